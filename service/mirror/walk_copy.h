// Writing into the destination what the decision planned (walk_decide.h): a file is updated in place
// block by block (in the guard only its metadata), or written into a new copy (in the guard named by
// the batch once its content and times are on disk, walk_batch.h); the guard's copy of a file the
// volume renamed (or gave another name) is linked or moved to the new name; a hard link is linked to the first copy of its group; a
// symbolic link is made, or replaced in one step.
// On write-back the volume's change bitmaps name the chunks to copy (walk_sync.h), and are acknowledged
// once the guard's copy is on disk. Nothing here asks what must change: the plan says it.
#pragma once

#include "service/mirror/walk_decide.h"

#include <sys/stat.h>

namespace walk {

// Writes the regular file `name` of `L` (`rel`) as `plan` says (file_step::update or create) and
// records it under the volume file's `key`.
void write_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, source_file& src,
                file_changes& ch, file_plan& plan);

// Links the guard's copy that `plan` found under the file's old name to `name` of `L` (`rel`;
// file_step::move), or moves it there when the volume no longer has the old name. True once it is
// there, with its identity at the new name in `moved` and its number of names in `plan`.
bool move_copy(walker& w, walk_level& L, const char* name, const char* rel, file_plan& plan, file_identity* moved);

// Makes `name` of `L` (`rel`) a hard link of `first`, the first copy of its group (`key`; `st0` as the
// listing found this name): at once on copy-in, named by the batch on write-back.
void link_to_first(walker& w, walk_level& L, const char* name, const char* rel, const char* first, inode_key key,
                   const struct stat& st0);

// Writes the symbolic link `name` of `L` (`rel`; `st0` the source link) as `plan` says and records it.
void write_link(walker& w, walk_level& L, const char* name, const char* rel, const struct stat& st0,
                const link_plan& plan);

}  // namespace walk
