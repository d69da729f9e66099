// What moved in the volume while a write-back walked it. The walk lists each folder once; a file that
// a program moves into a folder the walk has already left (or links there, or renames over a name the
// walk already passed) is not met where it now lives, and its old place is found empty. A watch on the
// volume's whole file system, set before the walk begins, names every entry that appeared meanwhile;
// after the walk each of them is looked at: one the walk met, or one born after the walk began, is
// covered; any other (a file that existed before the walk and was not met, a folder or link moved in)
// means the walk may have missed part of the volume. Such a walk removes nothing from the guard and is
// walked again.
#pragma once

#include "service/mirror/foldmap.h"

#include <time.h>

namespace walk {

struct move_watch {
    int fd = -1;              // the fanotify group; -1 when the volume could not be watched
    int error = 0;            // why it could not be watched (-errno)
    struct timespec born{};   // CLOCK_REALTIME when the watch began: entries born since are new

    move_watch() = default;
    move_watch(const move_watch&) = delete;
    move_watch& operator=(const move_watch&) = delete;
    ~move_watch();
};

// Starts watching the file system of the volume root `volume` for entries that appear. Called before
// the walk opens the root. The watch's error is kept (the walk then cannot tell what moved).
void move_watch_start(move_watch* watch, int volume);

// After the walk: true when every entry that appeared in the volume since the watch began is covered
// (the walk met it, or it did not exist when the walk began). Without a watch, true only for a volume
// mounted read-only, where nothing can appear. `met` holds the volume files the walk mirrored.
bool move_watch_settled(move_watch* watch, int volume, const inode_map* met);

void move_watch_stop(move_watch* watch);

}  // namespace walk
