// The option text of a volume mount: "zeroelide,size=N,compress=fast,wipe,notrash,imagefd=N,synctrack".
#pragma once

#include <cstdint>
#include <string_view>

struct mount_options {
    uint64_t size = 0;   // bytes, 0 = no limit
    uint32_t level = 0;  // 0 none, 1 fast, 2 normal, 3 max
    int imagefd = -1;    // the caller's descriptor of the image, -1 = none
    bool zeroelide = false;
    bool wipe = false;
    bool notrash = false;
    bool synctrack = false;
};

// 0, or -EINVAL for an unknown word, an empty word or a bad value.
int parse_mount_options(std::string_view text, mount_options* out);
