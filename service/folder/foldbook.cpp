/*
 * Keeps a fixed table of clean marks keyed by mount point, filled only by folder_writeback. A
 * write-back reads the volume's kernel generation first; on success it stores that generation in a
 * slot. folder_clean_at and folder_is_clean later treat the volume as clean only while that
 * generation still matches and the guard watch reports nothing dirty.
 */
#include "service/folder/foldbook.h"

#include "service/base/ctl.h"
#include "service/mirror/foldsync.h"
#include "service/folder/foldwatch.h"
#include "service/lifetime.h"
#include "service/base/live_volumes.h"
#include "service/base/state.h"
#include "service/volume_records.h"
#include "wire/protocol.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace {

// A slot whose path is empty is free, so assigning clean_slot{} frees it.
clean_slot g_clean[CLEAN_TABLE_SLOTS];

clean_slot* find(const char* path) {
    for (clean_slot& s : g_clean)
        if (s.path[0] && strcmp(s.path, path) == 0) return &s;
    return nullptr;
}

// The kernel's entry of the live volume at `path`: 0 and the entry, or -errno.
int live_entry(service_state* state, const char* path, ctl_volume* out) {
    uint64_t id = 0;
    // Any result of volume_fsid other than 1 counts as not live.
    if (volume_fsid(path, &id) != 1) return -ENOENT;
    return ctl_find_volume(state->ctl_fd, id, out);
}

}  // namespace

int folder_writeback(service_state* state, const char* path, uint64_t* bytes_out, unsigned flags) {
    ctl_volume entry{};
    // The generation is taken before the write-back, so the mark holds the generation the
    // write-back started from.
    bool found = live_entry(state, path, &entry) == 0;
    uint64_t generation = found ? entry.generation : 0;
    uint64_t bytes = 0;
    int rc = foldsync_writeback(path, &bytes, flags);
    // Bytes count into the lifetime totals even when the write-back failed.
    lifetime_add_disk_bytes(bytes);
    if (rc == 0) {
        // The write-back's own changes in the guard are not changes to write back.
        foldwatch_on_events();
        foldwatch_mark_clean(path);
        // Only a live volume whose path is under 256 bytes gets a mark.
        if (found && strlen(path) < sizeof g_clean[0].path) {
            clean_slot* s = find(path);
            if (!s) {
                for (clean_slot& f : g_clean) {
                    if (!f.path[0]) {
                        s = &f;
                        break;
                    }
                }
            }
            // With no slot for this path and none free, slot 0 is taken over and another volume's
            // mark is lost.
            if (!s) s = &g_clean[0];
            // A slot taken from another path is reset first, so none of its old mark survives.
            if (strcmp(s->path, path) != 0) {
                *s = clean_slot{};
                snprintf(s->path, sizeof s->path, "%s", path);
            }
            s->clean = 1;
            s->generation = generation;
        }
    } else if (clean_slot* s = find(path)) {
        // A failed write-back keeps the slot but clears its mark.
        s->clean = 0;
    }
    ctl_save_result result{bytes, generation, 0, 0};
    save_result_record(path, rc, &result);
    if (bytes_out) *bytes_out = bytes;
    return rc;
}

int folder_clean_at(const quil_wire_volume_info* info, uint64_t generation) {
    // The mount_point field may be full with no terminator, hence the extra byte.
    char path[sizeof info->mount_point + 1];
    memcpy(path, info->mount_point, sizeof info->mount_point);
    path[sizeof info->mount_point] = '\0';
    const clean_slot* s = find(path);
    if (!s || !s->clean) return 0;
    return s->generation == generation && foldwatch_dirty(path) == 0 ? 1 : 0;
}

int folder_is_clean(service_state* state, const char* path) {
    ctl_volume entry{};
    if (live_entry(state, path, &entry) < 0) return 0;
    const clean_slot* s = find(path);
    if (!s || !s->clean) return 0;
    if (s->generation != entry.generation || foldwatch_dirty(path) != 0) return 0;
    if (foldsync_keeps_bitmaps(path)) return 1;
    // Without change bitmaps a write through a shared map moves no generation: a file mapped shared
    // now, or when the last write-back read it, may hold what no write-back has seen.
    return foldsync_rechecks(path) == 0 && foldsync_maps_shared(path) == 0 ? 1 : 0;
}

void folder_clean_clear(const char* path) {
    if (clean_slot* s = find(path)) *s = clean_slot{};
}

const clean_slot* folder_clean_find(const char* path) { return find(path); }
