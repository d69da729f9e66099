// The bindings record /run/quilmem-module/volumes: what a restarted daemon needs to adopt the volumes
// a dead one left mounted. One line per volume; paths are escaped (\ooo) so any byte survives. It
// names every volume's image, so only root may read it (mode 0600).
#pragma once

#include "module/file_identity.h"

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct binding {
    uint64_t id = 0;     // statfs f_fsid of the volume
    uint64_t size = 0;   // size limit, 0 = none
    uint32_t flags = 0;  // wipe, notrash
    uint32_t level = 0;
    bool nosave = false;
    bool zeroelide = false;
    std::string target;  // mount point at mount time
    std::string image;   // path of the bound image as read from its descriptor, empty = none
    file_identity image_id;  // that image file's identity (device 0: unknown)
};

std::string format_bindings(std::span<const binding> list);

// The well-formed lines of `text`; malformed lines are skipped. Lines of the earlier form without the
// image's generation and birth time are read with both unknown.
std::vector<binding> parse_bindings(std::string_view text);

// Replaces `path` atomically (temporary file, fsync, rename) with a file of `mode`. 0 or -errno.
int replace_file(const char* path, std::string_view content, mode_t mode = 0644);
