// A live volume reached at its mount point through descriptors. A request names a volume by a path
// that was resolved when the request came; folders on that path may be a user's, who can rename them
// or put a link in their place at any moment. The volume is therefore looked up once, without
// following a link, and what the request then does (judge its holder, set its flags, unmount it) is
// done to that volume: to its id, and to the name in the folder that was opened.
#pragma once

#include "wire/protocol.h"
#include "wire/unique_fd.h"

#include <sys/types.h>

#include <cstdint>

struct volume_place {
    unique_fd parent;              // the folder that holds the mount point
    char leaf[QUIL_PATH_FIELD];    // the mount point's name in it
    uint64_t id = 0;               // the volume id
    dev_t dev = 0;                 // the device of the volume's file system
};

// Opens the live volume whose mount point is the resolved path `m`: the folders on the way are
// walked without following a link, and the name must lead to the root of a volume's mount. 0;
// -ENOENT when no volume's root is there (also when the path leads elsewhere now); -ELOOP for a link
// on the way; -EINVAL for a path without a name; or another -errno of the walk.
int volume_place_open(const char* m, volume_place* out);

// Opens the volume mounted over the folder `leaf` of the folder open as `parent` (the place a mount
// was just made on), as volume_place_open does. 0 or the same statuses.
int volume_place_at(int parent, const char* leaf, volume_place* out);

// Unmounts what is mounted at the place (umount2 with `flags`): the name is looked up in the folder
// that was opened, and a link there is not followed. 0 or -errno.
int volume_place_unmount(const volume_place& place, int flags);
