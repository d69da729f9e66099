// Read-ahead of a copy-in. The guard lies on a disk, and a walk that reads one file after the other
// leaves the disk idle while it writes each file into the volume and waits for the next. A cursor goes
// through the guard in the walk's own order (depth first, folders in their listing order), a bounded
// number of files ahead of it, and asks the kernel to start reading each file's first bytes
// (POSIX_FADV_WILLNEED), so that the disk works on the next files while the walk copies the current
// one. It only reads: a cursor that loses its way (the tree changed meanwhile) costs nothing but the
// hints it gave.
#pragma once

#include "service/mirror/foldwalk.h"

#include <dirent.h>

#include <cstdint>

namespace walk {

inline constexpr uint32_t AHEAD_FILES = 64;                // files hinted ahead of the walk at most
inline constexpr off_t AHEAD_FILE_BYTES = off_t(2) << 20;  // bytes hinted of each file at most

struct read_ahead {
    DIR* levels[FOLDSYNC_LEVELS];
    int depth = -1;       // -1: not started, or done
    uint64_t hinted = 0;  // regular files hinted so far
    uint64_t taken = 0;   // regular files the walk has come to

    read_ahead() = default;
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;
    ~read_ahead();
};

// Starts the cursor at the source root `src_root` (a copy-in's guard).
void read_ahead_start(read_ahead* ra, int src_root);

// The walk comes to its next regular file: the cursor moves on until it is AHEAD_FILES files ahead.
void read_ahead_next(read_ahead* ra);

}  // namespace walk
