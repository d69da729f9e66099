// Copying into the destination: a file is updated in place block by block when it may be written
// through, else written whole and then named (in the guard by the batch, walk_batch.h); a hard link is linked to the
// first copy of its group; a symbolic link is made, or replaced in one step. On write-back the
// volume's change bitmaps name the chunks to copy, and are acknowledged once the guard copy is synced.
#pragma once

#include "service/mirror/walker.h"

#include <sys/stat.h>

namespace walk {

// Mirrors the regular file `name` of level `L` (`st0` as the listing found it).
void handle_file(walker& w, walk_level& L, const char* name, const struct stat& st0);

// Mirrors the symbolic link `name` of level `L` (`st0` as the listing found it).
void handle_link(walker& w, walk_level& L, const char* name, const struct stat& st0);

// Tells the volume that the changes reported under `count` tokens of its file `src` are mirrored.
void ack_changes(int src, const uint64_t* tokens, int count);

}  // namespace walk
