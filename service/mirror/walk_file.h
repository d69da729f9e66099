// One file or symbolic link of the walk: what it must become is decided whole (walk_decide.h), then
// written (walk_copy.h). A file that another took the place of while the walk looked is looked at again;
// the names of a hard-link group after the first become links of its first copy.
#pragma once

#include "service/mirror/walk_decide.h"
#include "service/mirror/walker.h"

#include <sys/stat.h>

namespace walk {

// Mirrors the regular file `name` of level `L`: `listed` as the listing found it, or null (the file is
// looked at once it is open); `src`, when it holds a descriptor, the file opened and looked at already.
void handle_file(walker& w, walk_level& L, const char* name, const struct stat* listed, source_file* src);

// Mirrors the symbolic link `name` of level `L` (`st0` as the listing found it).
void handle_link(walker& w, walk_level& L, const char* name, const struct stat& st0);

}  // namespace walk
