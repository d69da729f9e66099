// The mount table as this process sees it (/proc/self/mountinfo), read for the facts the folder
// vetting checks (the mount that holds a path, mounts below it) and for the mirror's test that a volume
// is mounted at a path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t FOLDVET_MOUNTINFO_LINE = 8448;

// The mount facts of a path.
struct mount_facts {
    char fstype[64];        // type of the mount that holds the path
    uint32_t is_mount_root;  // the path is that mount's mount point
    uint32_t has_submount;   // some mount point lies strictly below the path
};

// One line of /proc/self/mountinfo, split in place (the texts point into the line).
struct mountinfo_line {
    const char* mount_point;  // octal escapes decoded
    const char* fstype;
    const char* source;       // empty when the line has none
    unsigned major;
    unsigned minor;
};

// Splits a line (without its '\n'). 0, or -22 for a line without a separator or too few fields.
int foldvet_parse_mountinfo_line(char* line, mountinfo_line* out);

int foldvet_mount_of(const char* path, mount_facts* facts);  // 0, -2 (no mount holds it), -errno
// 1 and the mount's device when the top mount at `path` is a volume, 0 when not, -errno.
int foldvet_volume_at(const char* path, dev_t* dev);
