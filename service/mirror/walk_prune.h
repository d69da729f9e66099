// Pruning the destination: what the source no longer has is removed. In the guard only what the
// mirror provably made (or proved its own) and nobody changed since may go, and it goes with the
// rights of the folder's owner; anything else is kept and reported. A folder is pruned when the walk
// leaves it, against the names its source held; what it no longer has goes after the whole walk, once
// everything the walk made is on disk (walk_batch.h), so that a file the walk may still meet
// elsewhere is not removed before it was seen, nor before its new copy is safe. Nothing goes from a
// guard whose volume changed under the walk in ways it may have missed (walk_moves.h), nor while the
// volume holds that name again.
#pragma once

#include "service/mirror/walker.h"

#include <sys/stat.h>

namespace walk {

// The names and inode numbers of a destination folder. false when the listing is not complete.
bool list_folder(walker& w, int dir, name_ino_map* out);

// Makes room for a new entry: removes what stands at `name` (in the guard only when proven).
// 0 done, 1 kept (reported), -errno.
int remove_dest(walker& w, int dirfd, const char* name, const char* rel, const struct stat& st,
                const char* dir_for_report);

// Empties the guard folder `name` of what the mirror may remove (write-back), keeping the folder:
// 0 when it is empty now, 1 when something was kept (reported), -errno.
int empty_proven(walker& w, int dirfd, const char* name, const char* rel, const char* dir_for_report);

// Prunes the destination folder of level `L`: what the source no longer has is set aside for
// remove_pending. Whether anything was.
bool prune(walker& w, walk_level& L);

// Whether the source (the volume) has an entry at the relative path `path`; also when that cannot be
// told.
bool in_volume(walker& w, const char* path);

// Removes what the pruning set aside (folders as far as they are proven), once the walk is complete
// (and, on write-back, settled); an entry whose name the volume holds again stays, and the walk
// counts as disturbed.
void remove_pending(walker& w);

}  // namespace walk
