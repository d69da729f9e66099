// What tells one file from another beyond its device and inode number: a file removed and another made
// in its place may get the freed number (ext4 hands it out again at once), but not its inode generation
// nor its birth time. The stand-in judges by this whether a descriptor it is given is the very image a
// volume was bound to when it holds no descriptor of that file itself (its daemon was restarted).
#pragma once

#include <cstdint>

struct file_identity {
    uint64_t dev = 0;  // 0: unknown
    uint64_t ino = 0;
    uint32_t generation = 0;  // the inode generation (FS_IOC_GETVERSION), when the file system has one
    int64_t birth_sec = 0;    // the birth time (statx), when the file system keeps one
    uint32_t birth_nsec = 0;
    bool generation_known = false;
    bool birth_known = false;
};

// The identity of the file open as `fd`. 0 or -errno of fstat.
int file_identity_of(int fd, file_identity* out);

// Whether `now` is the file `recorded` was taken of, when no descriptor kept that file alive meanwhile:
// the same device and inode, and the same generation and birth time where both sides know them. A
// file whose identity has neither is never taken for the recorded one: its number alone proves nothing.
bool same_file_since(const file_identity& recorded, const file_identity& now);
