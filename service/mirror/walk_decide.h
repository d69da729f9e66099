// Deciding what a walk must change: a source entry against its destination counterpart and against
// what the last walk recorded. Nothing here writes to either tree: a file or link is decided whole,
// into a plan, before the copy (walk_copy.h) writes it; what the source no longer has is the
// pruning's (walk_prune.h) to act on.
#pragma once

#include "service/mirror/walk_sync.h"
#include "service/mirror/walker.h"
#include "wire/unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace walk {

// The source file of a copy, as the decision opened it.
struct source_file {
    unique_fd fd;
    struct stat st{};
    off_t size = 0;  // the size the copy ends with: the change bitmaps' answer on write-back, else the stat's
};

// What stood at a file's name in the guard when the write-back decided to give the name a new copy.
enum class in_the_way { nothing, entry, folder };

// What becomes of one regular file.
enum class file_step {
    skip,      // nothing changed: its record is carried over as the last walk left it
    done,      // nothing to write (it raced, or it was kept or failed, and was reported)
    replaced,  // another file stood at the name by the time it was opened: look again
    update,    // the destination file is brought up to date in place
    create,    // a new copy is written whole (and on write-back named by the batch)
    move,      // the guard's copy under the file's old name is linked (or, when the volume no longer has
               // the old name, moved) to this name, then decided again
};

struct file_plan {
    file_step step = file_step::done;
    const tracked_file* old = nullptr;  // write-back: what the last walk recorded of the volume file
    uint32_t track_flags = 0;           // what the identity map records with the file (TRACK_CHECK_CONTENT)
    // update: the destination open read-write, as found, the protective flags cleared to open it, and
    // how its content is brought up to date.
    unique_fd dst;
    struct stat dst_st{};
    unsigned cleared = 0;
    copy_plan how = copy_plan::whole;
    // create (also what a move falls back to): what stands at the name, and on write-back what it is;
    // `base` the guard's copy that a new copy replaces, when it may start as a clone of it.
    dest_action action = dest_action::create;
    unique_fd base;
    in_the_way way = in_the_way::nothing;
    struct stat seen{};
    // move: the guard's copy, `from_leaf` in the folder `from_dir`, as found there; whether the volume
    // still has the old name (the copy then gets the new name as a second one, and keeps the old until
    // the walk gives that other content); once linked to the file's name, how many names it has there.
    unique_fd from_dir;
    char from_leaf[FOLD_NAME_MAX] = "";
    struct stat from_st{};
    bool old_name_stays = false;
    nlink_t guard_names = 0;
};

// Opens the regular file `name` of `L` into `src` and looks at it. False when it is gone or no longer a
// regular file (reported).
bool open_source(walker& w, walk_level& L, const char* name, source_file* src);

// Decides what becomes of the regular file `name` of `L` (`rel` its relative path, `st0` as the
// listing found it): opens it into `src` (unless open already), asks the volume what changed
// (write-back) into `ch`, and looks at the destination's copy. `now` receives the file found at the
// name for file_step::replaced.
file_step decide_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key,
                      const struct stat& st0, source_file* src, file_changes* ch, file_plan* plan, struct stat* now);

// Decides again after the guard's copy was linked or moved to the file's name (`moved` its identity
// there).
file_step decide_moved(walker& w, walk_level& L, const char* name, const char* rel, inode_key key,
                       const source_file& src, const file_changes& ch, const file_identity& moved, file_plan* plan);

// What becomes of one symbolic link.
enum class link_step {
    done,     // reported: nothing to do
    keep,     // the destination is this link already: only its owner and time are brought up to date
    create,   // nothing stands at the name
    replace,  // another entry stands at the name: a new link under a temporary name is renamed over it
    clear,    // a folder stands at the name: it goes (in the guard as far as it is proven), then create
};

struct link_plan {
    link_step step = link_step::done;
    char target[FOLD_PATH_MAX];
    struct stat dst{};  // what stands at the name (keep, replace, clear)
};

// Decides what becomes of the symbolic link `name` of `L` (`st0` as the listing found it).
link_step decide_link(walker& w, walk_level& L, const char* name, const char* rel, const struct stat& st0,
                      link_plan* plan);

// Whether a guard entry may be removed or replaced: the mirror made it (or proved it its own) and,
// for a file, nobody wrote it since. Null when it may, else the reason to keep it. On copy-in every
// destination entry may go.
const char* unproven(walker& w, const char* rel, const struct stat& st);

// Whether the guard folder open as `dir` (`st`) is an empty folder as a walk makes it: root's, mode
// 0700, empty (another folder may have been put at its name after the walk made it).
bool made_here(int dir, const struct stat& st);

// Whether an existing guard folder or link (`st`; MIRROR_DIR or MIRROR_LINK) at `rel` may be given the
// owner, mode and attributes of the source entry `src` (and a folder entered): it is the entry the
// mirror recorded there (by identity, not by name), or, where no identity was recorded, it already
// belongs to the source's owner. Null when it may, else the reason it is kept (a conflict).
const char* foreign_entry(walker& w, const char* rel, uint32_t type, const struct stat& st, const struct stat& src);

}  // namespace walk
