// Mounting a folder-backed volume: the source folder moves to its guard, a volume is mounted over the
// source path and the guard is copied in. The swap is recorded before anything is mounted, and the
// volume counts as populated only once its copy-in is complete (the mirror's populated mark), so a
// service killed at any step leaves a state the next start recognises and repairs.
#pragma once

#include "wire/protocol.h"

#include <cstdint>

struct daemon_config;
struct recipe;
struct service_state;

// The folder branch of volume creation: `cfg` is the configuration just read, `r` the recipe of the
// resolved mount point `mount_point` (or null). The volume counts against the bounds of its user (the
// caller, or the pinned owner when root mounts it: volume_holders.h), and one asked for without a
// limit gets that user's share. 0 or -errno: -ENOENT without a folder-backed recipe; -EACCES an owner
// pin the folder (or its guard) does not match, or a caller other than the pinned owner; -EBUSY a
// program works in the folder; -EEXIST already mounted, or a guard is in the way; -ENOSPC too many
// volumes (for a user other than root: the last ones are root's); -EDQUOT the user holds enough
// already; -ENOTEMPTY the source path of a recorded swap holds files; the vetting's codes; the
// copy-in's failure (the volume is then detached and the folder put back in place).
int folder_volume_create(service_state* state, const quil_wire_volume_config* request, const daemon_config* cfg,
                         const recipe* r, const char* mount_point, uint32_t uid, uint32_t gid);
