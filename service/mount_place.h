// Where a volume may be mounted for a user other than root: by the rule the system's own user-mount
// helper for FUSE applies. An existing folder needs the user's write access to the folder itself, and a
// sticky folder (a shared temporary folder) must be the user's own; a folder that does not exist yet
// is created by the service for the user (owned by the user) directly below the default mount folder,
// or where the user may create entries. Either way the user must get to the folder by its path as
// itself, searching every folder on the way with its own rights, as the helper does. Root may mount
// anywhere the path checks allow.
//
// The folder is reached component by component through descriptors without following links, the
// test runs as the user on the descriptor, and the mount then lands on that same descriptor, so no
// change of the path in between can move the volume onto another folder.
#pragma once

#include "wire/unique_fd.h"

#include <cstdint>

// The folder a volume is mounted on, open.
struct mount_place {
    unique_fd covered;  // the folder itself
    unique_fd parent;   // the folder that holds it
    bool created = false;  // this call created it (it goes again when the mount fails)
};

// Opens the folder at the resolved path `m` for a volume of `uid` (gid 0xFFFFFFFF: the user's primary
// group), creating what is missing. 0; -EACCES after logging "<verb> [m] refused: uid U may not
// change that folder"; -ETIMEDOUT when the access test did not finish; -ELOOP a link on the way;
// -ENOENT, -ENOTDIR or another -errno of the walk or of mkdir.
int mount_place_open(const char* m, uint32_t uid, uint32_t gid, const char* verb, mount_place* out);

// The same rule now, creating nothing, for a recipe stored or renamed now and mounted later (it is
// checked again then).
int mount_place_check(const char* m, uint32_t uid, uint32_t gid, const char* verb);

// mount_place_check for the place of a live volume at `m`: the folder the volume covers is judged, as
// it was when the volume was mounted, not the volume's own root.
int mount_place_check_covered(const char* m, uint32_t uid, uint32_t gid, const char* verb);
