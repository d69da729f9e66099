// Mounting one volume for a caller: the one place where the service mounts.
#pragma once

#include "wire/protocol.h"

#include <cstdint>

struct service_state;

// Checks a volume request of `uid`; the mount point resolved for it (validate_new_mountpoint) goes
// to mount_point_out and, when an image is named, the image path resolved for `uid` (who will open it)
// to image_out (both QUIL_PATH_FIELD bytes). 0 or -errno: the path codes (paths.h); -ELOOP a link on
// the way to root's mount point that root does not own; -ENAMETOOLONG a folders list without its end;
// -EINVAL any other field out of range or of the wrong form.
int validate_volume_config(const quil_wire_volume_config* request, char* image_out, char* mount_point_out,
                           uint32_t uid);

// Mounts the volume the request describes for the caller. The caller has checked that the mount point
// field ends within it. A request that names a stored recipe by its text mounts that recipe where the
// text leads without a link (the folders on the way are walked through descriptors, whoever asks); a
// recipe pinned to a user is mounted by that user, or for that user when root asks (its image opened,
// its place checked and its limits counted as that user's); another user's request is refused. 0 or
// -errno (a source folder: see folder_volume_create): -EEXIST already mounted; -ENOSPC when
// QUIL_MAX_VOLUMES volumes are live (for a user other than root: the last ROOT_RESERVED_VOLUMES);
// -EDQUOT the user holds enough already; -EACCES a recipe pinned to another user, a place the user
// may not change (mount_place.h), or an image it may not open; -ELOOP a link on the way to the mount
// point (also one put on a stored recipe's path since it was stored); -EBUSY an image already bound
// to another live volume (as another recipe's image path names it through no link but root's);
// -EINVAL a mount point no recipe is stored under that a recipe could not name (config_text_exact),
// and as validate_volume_config; -ENAMETOOLONG and the path codes (paths.h) for the request.
int volume_create(service_state* state, const quil_wire_volume_config* request, uint32_t uid, uint32_t gid);
