// Files of a volume that some process maps shared. Writes through a shared mapping change a file's data
// without moving its size or times (a tmpfs moves neither), so a write-back of a volume without change
// bitmaps compares these files by content whatever their times say. Any shared mapping counts: one
// made read-only may be made writable again while the file stays open for writing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A set of inode numbers, kept sorted once collected.
struct ino_set {
    uint64_t* inos;
    size_t count;
    size_t cap;
};
bool ino_set_contains(const ino_set* set, uint64_t ino);
void ino_set_free(ino_set* set);

// Adds the inode numbers of the shared mappings of files on device `dev` that one /proc/PID/maps text
// lists (`len` bytes, complete lines). 0 or -12.
int shared_maps_parse(const char* text, size_t len, dev_t dev, ino_set* out);

// Every process's shared mappings of files on device `dev`, sorted. 0 or -errno (/proc cannot be read;
// -12).
int shared_maps_collect(dev_t dev, ino_set* out);
