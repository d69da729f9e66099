// The module's mount options of a volume request: the one text both the plain and the folder-backed
// mounts are made with.
#pragma once

#include "wire/protocol.h"

// The module's option text for a request ("zeroelide" and its pieces; "synctrack" for a source
// folder) into `out` (192 bytes), with `image_fd` when an image is open (else -1). 0, or
// -ENAMETOOLONG when the text would not fit.
int volume_mount_options(const quil_wire_volume_config* request, int image_fd, char* out);
