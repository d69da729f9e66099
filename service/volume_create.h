// Mounting one volume for a caller: the one place where the service mounts.
#pragma once

#include "wire/protocol.h"

#include <cstdint>

struct service_state;

// Checks a volume request; the resolved mount point goes to mount_point_out and, when an image is
// named, the resolved image path to image_out (both QUIL_PATH_FIELD bytes). 0 or -errno.
int validate_volume_config(const quil_wire_volume_config* request, char* image_out, char* mount_point_out);

// Whether `uid` may have a volume mounted at the resolved path: root may anywhere; another user only
// below the default mount folder, or where (tested as that user) it may change the folder itself:
// write the mount point, or its parent when the mount point does not exist yet. 0, or -13 after
// logging "<verb> [path] refused: ..." (or the access test's -110).
int caller_may_mount_at(const char* resolved, uint32_t uid, uint32_t gid, const char* verb);

// Mounts the volume the request describes for the caller. The caller has put a NUL into the last
// byte of the mount point. 0 or -errno (a source folder: see folder_volume_create); -17 already mounted; -28 when
// QUIL_MAX_VOLUMES volumes are live; -13 a place the caller may not change, or an image it may not
// open; -16 an image already bound to another live volume; -22, -36 and the path codes for the request.
int volume_create(service_state* state, const quil_wire_volume_config* request, uint32_t uid, uint32_t gid);
