// The mount table of the daemon's mount namespace, as /proc/self/mountinfo lists it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct mount_entry {
    int id = 0;  // mount id
    dev_t dev = 0;
    std::string mount_point;  // decoded
    std::string fstype;
    std::string source;  // decoded
};

// The well-formed lines of a mountinfo text.
std::vector<mount_entry> parse_mountinfo(std::string_view text);

// Reads /proc/self/mountinfo. 0 or -errno.
int read_mountinfo(std::vector<mount_entry>* out);
