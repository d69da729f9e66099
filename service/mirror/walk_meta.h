// The metadata of what the walk mirrors, where it is not the copy's own work: a folder takes its
// owner, mode, extended attributes, modification time and inode flags when the walk leaves it (its
// entries are complete by then, and a folder made read-only or immutable no longer stands in the way);
// a symbolic link takes its owner and time. Files take theirs as they are copied (mirror_metadata,
// foldcopy.h).
#pragma once

#include "service/mirror/walker.h"

#include <sys/stat.h>

namespace walk {

// Gives the folder of the innermost level `L` the metadata of its source as the walk leaves it, and
// puts back the protective flags the walk cleared on it. Nothing is given after the walk stopped, to
// the root of a copy-in that failed (it stays closed), or to a root the caller takes care of. In the
// guard, a folder whose entries still change after the walk (new names the batch gives, or `removals`
// the pruning set aside) takes its modification time after them (batch_folder_time).
void folder_metadata(walker& w, walk_level& L, bool removals);

// Gives the symbolic link `name` of `L` (as `dst` describes it) the owner and modification time of
// the source link `st0`. False when that failed (reported).
bool link_metadata(walker& w, walk_level& L, const char* name, const struct stat& st0, const struct stat& dst);

// Whether the link `dst` lacks the owner or modification time of the source link `st0`.
bool link_metadata_differs(const struct stat& st0, const struct stat& dst);

// Puts a folder's modification time back after the walk changed its entries.
void restore_mtime(int dirfd, const struct stat& before);

// The source keeps no inode flags: the destination's flags then stay what they were.
bool source_has_no_flags(int fd);

}  // namespace walk
