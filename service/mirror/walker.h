// What the pieces of one walk share: the folders the walk holds open and the walker, which carries the
// walk's context, its report and its hard links. The walk itself (foldwalk.cpp) goes through the two
// trees level by level; for each file or link (walk_file.h) it first decides what must change
// (walk_decide.h), then has the copy write that (walk_copy.h); it removes what the source no longer
// has (walk_prune.h), and gives each folder its metadata as it leaves it (walk_meta.h). What could not
// be mirrored goes into the report (walk_report.cpp). Only the walk's own files include this header.
#pragma once

#include "service/mirror/foldwalk.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace walk {

struct move_watch;  // walk_moves.h

// One folder of the walk: the source folder, open and being read, and its counterpart in the
// destination.
struct walk_level {
    DIR* dir;       // the source folder's stream; owns src_fd
    int src_fd;
    int dst_fd;
    name_set seen;  // source names met in this folder
    name_ino_map listing;  // write-back: the destination folder's names and inodes when entered
    bool listed;           // the listing is complete
    bool fresh;            // copy-in: the destination folder was made empty by this walk
    struct stat src_st;
    unsigned cleared;  // protective flags cleared on the destination folder
    size_t path_len;
    char path[FOLD_PATH_MAX];  // relative to the roots; empty for the root
};

// One walk: its context and report, how deep it is, and whether it must stop.
struct walker {
    walk_context* ctx;
    walk_report* report;
    int depth = -1;
    int abandon = 0;
    inode_map links{};  // hard links of this walk: source inode -> relative path of the first copy

    bool writeback() const { return ctx->direction == walk_direction::writeback; }

    // The report of an entry (walk_report.cpp). `dir` is the folder's relative path, empty for the root.
    void fail(const char* dir, const char* name, const char* what, int rc);
    void unmirrorable(const char* dir, const char* name, const char* what);
    void kept(const char* dir, const char* name, const char* why);
    // A guard entry kept because it is not provably the mirror's own while the volume changed it.
    void conflict(const char* dir, const char* name, const char* why = "changed in the guard since the last sync (kept)");
    void raced() { report->raced++; }
    // An entry beyond the walk's reach: on copy-in it stays in the guard, untouched (unmirrorable);
    // on write-back it exists only in the volume, so the write-back has failed.
    void too_far(const char* dir, const char* name, const char* what, int rc);
    // The error `rc` of writing an entry's copy: gone meanwhile (raced), a mount point at its place in
    // the destination (too far), or a failure of `what`.
    void lost(const char* dir, const char* name, const char* what, int rc);
    void nomem() {
        if (abandon == 0) abandon = -ENOMEM;
    }
    // Logs once per walk that no earlier sync of the guard is known.
    void note_none();
    // Reports the attributes the last metadata step left out of the entry (unmirrorable, with the
    // first one's name and why). True when it left any out.
    bool left_out(const char* dir, const char* name);
    // The options of the metadata of an entry: in the guard, what it cannot hold is left out.
    unsigned meta_options(unsigned options) const { return writeback() ? options | META_FIT : options; }

    // Records a destination entry as the mirror's own.
    void record(const char* rel, uint32_t type, const file_identity* id) {
        if (mirrored_put(ctx->mirrored, rel, type, id) < 0) nomem();
    }
};

inline bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// The relative path of `name` in `dir` into `out` (FOLD_PATH_MAX bytes). 0 or -36.
inline int join(const char* dir, const char* name, char* out) {
    int n = snprintf(out, FOLD_PATH_MAX, "%s%s%s", dir, dir[0] ? "/" : "", name);
    return n < 0 || static_cast<size_t>(n) >= FOLD_PATH_MAX ? -ENAMETOOLONG : 0;
}

}  // namespace walk
