// Where the holders of live volumes are kept between two runs of the service: a file of fixed records
// under /run, which a reboot empties together with the volumes themselves. The file is root's alone:
// one in a folder that is not root's alone, a link, one that another user owns or may read or write,
// or one of the wrong size or kind is not read.
#pragma once

#include "wire/protocol.h"

#include <cstddef>
#include <cstdint>

inline constexpr char HOLDER_STORE_DIR[] = "/run/quilmemd";
inline constexpr char HOLDER_STORE_NAME[] = "holders";
inline constexpr unsigned HOLDER_STORE_MAX = QUIL_MAX_VOLUMES + 1;  // the live volumes and one mount under way

// One volume and the user it was mounted for. A volume is known by its id and the birth time of its
// root folder, so that a later volume that happens to get the same id is not taken for it.
struct holder_entry {
    uint64_t volume_id;  // 0: a mount under way at mount_point, the volume not known yet
    int64_t birth_sec;   // the root folder's birth time; 0 and 0 when the file system has none
    uint32_t birth_nsec;
    uint32_t uid;                       // the user; 0xFFFFFFFF for a volume nobody holds (root's own)
    char mount_point[QUIL_PATH_FIELD];  // where it was mounted
};
static_assert(sizeof(holder_entry) == 280);
static_assert(offsetof(holder_entry, birth_sec) == 8);
static_assert(offsetof(holder_entry, birth_nsec) == 16);
static_assert(offsetof(holder_entry, uid) == 20);
static_assert(offsetof(holder_entry, mount_point) == 24);

// The file's head, ahead of `count` entries.
struct holder_store_head {
    char magic[8];  // "QUILHOLD"
    uint32_t version;
    uint32_t count;
};
static_assert(sizeof(holder_store_head) == 16);
static_assert(offsetof(holder_store_head, version) == 8);
static_assert(offsetof(holder_store_head, count) == 12);

inline constexpr uint32_t HOLDER_STORE_VERSION = 1;

// What holder_store_prepare found and did.
struct holder_dir_check {
    enum { as_it_was, created, replaced, made_roots } what;
    uint32_t uid;  // made_roots: the folder's owner, group and mode as found
    uint32_t gid;
    uint32_t mode;
};

// Makes the folder root's own with mode 0700 at start, before anything is read from it: a folder of
// another owner or group, or with another mode, is given root and 0700 through a descriptor of the
// folder itself; a link, or anything else that is no folder, is removed and a folder made in its
// place; a missing one is made. 0 and what was done in `out`, or -errno.
int holder_store_prepare(holder_dir_check* out);

// Reads the entries into `out` (HOLDER_STORE_MAX of them) and their number into `count`. 0; -ENOENT
// when there is no file (a fresh boot); -EPERM when the folder or the file is not root's alone; -EINVAL
// for a file of the wrong size, magic or version; or -errno of a failed call. `count` is set only on 0.
int holder_store_read(holder_entry* out, unsigned* count);

// Replaces the file with `count` entries (through a new file renamed over the old one), creating the
// folder (mode 0700) when it is missing. 0, -EPERM for a folder that is not root's alone, or -errno.
int holder_store_write(const holder_entry* entries, unsigned count);

// The birth time of the root folder of the volume mounted at `mount_point` into the entry (0 and 0
// when it cannot be learned).
void holder_birth(const char* mount_point, holder_entry* entry);

// holder_birth of the volume mounted over the folder `name` of the folder open as `dirfd`.
void holder_birth_at(int dirfd, const char* name, holder_entry* entry);

// Whether the birth times of two entries match: equal, or unknown in either.
bool holder_same_birth(const holder_entry& a, const holder_entry& b);
