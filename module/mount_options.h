// The option text of a volume mount: "zeroelide,size=N,compress=fast,wipe,notrash,imagefd=N,synctrack".
#pragma once

#include <cstdint>
#include <string_view>

// The largest size limit a volume can have. tmpfs cannot put a limit back on a mount made without one,
// so a volume without a limit is a tmpfs of 1 PiB (kNoLimitSize in volumes.cpp), and limits stay
// below that. (tmpfs itself would take a larger size and, past 2^64 - 4096, quietly set no limit.)
inline constexpr uint64_t kMaxSizeLimit = (1ull << 50) - 1;

struct mount_options {
    uint64_t size = 0;   // bytes, 0 = no limit
    uint32_t level = 0;  // 0 none, 1 fast, 2 normal, 3 max
    int imagefd = -1;    // the caller's descriptor of the image, -1 = none
    bool zeroelide = false;
    bool wipe = false;
    bool notrash = false;
    bool synctrack = false;
};

// 0, or -EINVAL for an unknown word, an empty word or a bad value (a size above kMaxSizeLimit too).
int parse_mount_options(std::string_view text, mount_options* out);
