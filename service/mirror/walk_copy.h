// Copying into the destination: a file is updated in place block by block when it may be written
// through, else written whole under a temporary name and then named; a hard link is linked to the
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

}  // namespace walk
