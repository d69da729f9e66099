// Guard folders. Before a folder-backed volume is mounted, its source folder is moved aside to its
// guard (the source's path with ".quilmem" appended) and an empty folder of mode 0700 takes its place
// as the mount point; at unmount the guard moves back. The guard is the one copy of the user's data on
// disk meanwhile, so every step here is a single rename with an explicit way back, made through the
// source's parent folder, which is opened once without following links.
//
// Results: 0 or a negative errno value.
#pragma once

#include "service/mirror/foldsync.h"

#include <cstddef>

// The guard path of a source path into `buf` (-36 when it does not fit).
int guard_name(const char* source, char* buf, size_t size);

// 1 when the guard path exists (lstat), else 0 (also when the name does not fit).
int guard_exists(const char* source);

// Moves the source folder to its guard and puts an empty root-owned folder (0700) in its place.
// Refused with -16 while a process uses the folder, -17 when a guard exists, -20 for a non-folder.
// `out` (optional) receives the guard's device and inode.
int guard_swap(const char* source, fold_guard_id* out = nullptr);

// Gives the mounted volume's root the guard's owner, group and owner permission bits.
int guard_adopt_owner(const char* source);

// Moves the guard back over the (empty) source folder and forgets the mirror's state of the volume;
// a write-back cut short is finished in the guard first (foldsync_recover). A non-empty or still
// mounted source folder is left alone (the failure is returned).
int guard_unswap(const char* source);
