// The live volumes are whatever volumes the mount table shows: the service keeps no list of its own.
#pragma once

#include "wire/protocol.h"

#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>

inline constexpr unsigned LIVE_MAX = QUIL_MAX_VOLUMES;  // volumes the service lists and creates at most
inline constexpr size_t MOUNTINFO_LINE_MAX = 8448;

using mount_point_text = char[QUIL_PATH_FIELD];

// Mount points of live volumes in mount-table order, at most `capacity` of them; returns the number
// written (0 when /proc/self/mountinfo cannot be read). `total` (optional) gets the number of live
// volume mounts in the whole table, beyond the capacity too.
unsigned scan_quilmem_mounts(mount_point_text* out, unsigned capacity = LIVE_MAX, unsigned* total = nullptr);

// One live volume mount with a statfs of it taken at the call (`ok` false when statfs failed).
struct live_mount {
    char path[QUIL_PATH_FIELD];
    struct statfs st;
    bool ok;
};

// scan_quilmem_mounts with a statfs of each mount point, for the listing. The table is kept between
// calls and read again only when the kernel reports a change of it, or when a mount point no longer
// leads to the file system it led to when the table was read (a folder above it was renamed).
unsigned scan_live_mounts(live_mount* out, unsigned capacity = LIVE_MAX);

// Number of live volume mounts, however many there are.
unsigned live_volume_count();

// 1 when `path` is the mount point of a live volume (looked up in the whole table), else 0. `id`
// (optional) gets the statfs file system id of the path: the volume id (0 when statfs fails).
int volume_fsid(const char* path, uint64_t* id);

// Whether the mount whose id is `mount_id` (as statx gives it) is a live volume's; its file system's
// device goes to `dev` (optional).
bool volume_mount_listed(uint64_t mount_id, dev_t* dev = nullptr);

// Number of live volume mounts of the file system with device `dev` (more than one: aliases). Read
// from the table alone: no path is looked up, so no folder renamed meanwhile makes one volume count
// as another's.
unsigned volume_mounts_of(dev_t dev);

// Decodes the octal escapes of a mountinfo field (a backslash and three octal digits is one byte;
// any other backslash stays) into out (QUIL_PATH_FIELD bytes). False when the result is too long.
bool decode_mount_field(const char* field, size_t length, char* out);
