// Mounting one volume for a caller: the one place where the service mounts.
#pragma once

#include "wire/protocol.h"

#include <cstdint>

struct service_state;

// Checks a volume request; the resolved mount point goes to mount_point_out and, when an image is
// named, the image path resolved for `uid` (who will open it) to image_out (both QUIL_PATH_FIELD
// bytes). 0 or -errno.
int validate_volume_config(const quil_wire_volume_config* request, char* image_out, char* mount_point_out,
                           uint32_t uid);

// Mounts the volume the request describes for the caller. The caller has put a NUL into the last
// byte of the mount point. A recipe pinned to a user is mounted for that user when root asks (its
// image opened, its place checked and its limits counted as that user's). 0 or -errno (a source
// folder: see folder_volume_create); -17 already mounted; -28 when QUIL_MAX_VOLUMES volumes are live
// (for a user other than root: the last ROOT_RESERVED_VOLUMES); -122 the user holds enough already;
// -13 a place the user may not change (mount_place.h), or an image it may not open; -16 an image
// already bound to another live volume; -22, -36 and the path codes for the request.
int volume_create(service_state* state, const quil_wire_volume_config* request, uint32_t uid, uint32_t gid);
