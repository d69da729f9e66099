// Read-ahead of a copy-in. The guard lies on a disk, and a walk that reads one file after the other
// leaves the disk idle while it writes each file into the volume and waits for the next. A cursor goes
// through the guard in the walk's own order (depth first, folders in their listing order), ahead of
// it by at most AHEAD_FILES files and AHEAD_BYTES bytes: it opens each regular file, looks at it and
// asks the kernel to start reading it (POSIX_FADV_WILLNEED), so that the disk works on the next files
// while the walk copies the current one. The walk then takes the open file from the cursor instead of
// opening it again. The cursor only reads; one that loses its way (the tree changed meanwhile) costs
// nothing but the reads it asked for, and the walk opens its files itself.
#pragma once

#include "service/mirror/foldwalk.h"
#include "service/mirror/walk_decide.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

namespace walk {

inline constexpr unsigned AHEAD_FILES = 128;               // files open ahead of the walk at most
inline constexpr uint64_t AHEAD_BYTES = uint64_t(64) << 20;  // bytes asked for ahead of the walk at most
inline constexpr off_t AHEAD_FILE_BYTES = off_t(4) << 20;  // bytes asked for of one file at most

// One file the cursor opened: where it lies (its folder's device and inode, its name), the descriptor
// and what fstat said.
struct ahead_file {
    uint64_t dir_dev;
    uint64_t dir_ino;
    int fd;
    struct stat st;
    char name[FOLD_NAME_MAX];
};

struct read_ahead {
    DIR* levels[FOLDSYNC_LEVELS];
    struct stat level_st[FOLDSYNC_LEVELS];
    int depth = -1;       // -1: not started, or at its end
    unsigned first = 0;   // the ring of open files: the oldest, and how many
    unsigned count = 0;
    uint64_t bytes = 0;   // asked for of the files in the ring

    read_ahead() = default;
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;
    ~read_ahead();
};

// Starts the cursor at the source root `src_root` (a copy-in's guard).
void read_ahead_start(read_ahead* ra, int src_root);

// The walk comes to the regular file `name` of the folder `dir` (its stat): the cursor moves on ahead,
// and hands the file over into `src` when it holds it (true). Files the cursor holds from before this
// one are dropped.
bool read_ahead_take(read_ahead* ra, const struct stat& dir, const char* name, source_file* src);

}  // namespace walk
