// The service's bookkeeping of folder-backed volumes: the one way a volume is written back
// (folder_writeback) and the clean marks that let periodic and shutdown saves skip a volume nothing
// changed.
#pragma once

#include "service/mirror/foldsync.h"

#include <cstdint>

struct service_state;
struct quil_wire_volume_info;

inline constexpr int CLEAN_TABLE_SLOTS = 32;

// One clean mark: the volume was written back completely at the kernel generation `generation`.
struct clean_slot {
    char path[256];  // the mount point; empty = free
    uint64_t generation;
    uint32_t clean;
};

// Writes the volume at `path` back into its guard and records the attempt in the save results; the
// result of the write-back. The bytes written count into the lifetime totals and go to `bytes_out`
// (optional). A complete write-back marks the volume clean at the generation it started from, once
// the guard watch has taken in the write-back's own changes; a failed one marks it not clean.
// `flags`: FOLDSYNC_FINAL for the last write-back before an unmount or the service's stop.
int folder_writeback(service_state* state, const char* path, uint64_t* bytes_out, unsigned flags = 0);

// 1 when the volume of `info` was written back at `generation` and its guard has not changed since.
int folder_clean_at(const quil_wire_volume_info* info, uint64_t generation);
// The same test for a live volume at its current generation; 0 when it is not live, and 0 for a
// volume without change bitmaps while some process maps one of its files shared or the last
// write-back left a file to be compared by content (writes through a map move no generation).
int folder_is_clean(service_state* state, const char* path);
// Drops the clean mark of a mount point (a fresh mount starts not clean).
void folder_clean_clear(const char* path);
// The clean mark of a mount point, or null.
const clean_slot* folder_clean_find(const char* path);
