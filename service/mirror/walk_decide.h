// Deciding what a walk must change: a source entry against its destination counterpart and against
// what the last walk recorded. Nothing here writes to either tree; the decisions are the copy's
// (walk_copy.h) and the pruning's (walk_prune.h) to act on.
#pragma once

#include "service/mirror/walker.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace walk {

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

// A file the write-back may pass over: a volume without change bitmaps whose file and guard copy are
// both as the last walk left them. True when it was passed over (its record carried into the new
// identity map).
bool fast_path(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0);

// Whether the guard file at `name` may be overwritten with the volume file open as `src` (`size`
// bytes). A guard file that someone changed since the last sync is not overwritten unless it already
// holds the same bytes, which makes it the mirror's own again. False when the entry is kept (reported).
bool guard_file_may_change(walker& w, walk_level& L, const char* name, const char* rel, int src, off_t size);

// Whether the files open as `a` and `b` hold the same `size` bytes (false when either cannot be read).
bool same_bytes(int a, int b, off_t size);

// Whether the volume file `key` is compared by content whatever its times say (see walk_context).
bool compare_by_content(const walker& w, inode_key key);

// How an existing destination file `dst_st` is brought up to date from the source `sst` (`size`
// bytes; `old` its record from the last walk, `query` and `answer` what the change bitmaps said;
// `compare` when its content must be compared whatever its times say).
copy_plan plan_update(const struct stat& sst, off_t size, const struct stat& dst_st, const tracked_file* old,
                      int query, const sync_query_record& answer, bool compare);

// Whether a file was stamped too close to the walk's start for its times to show a later change: it
// is then compared by content on the next walk.
bool recent(const walk_context* ctx, const struct stat& st);

}  // namespace walk
