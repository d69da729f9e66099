/*
 * Keeps the service's volume tables in namespace-level globals: the last save result of each mount
 * point, the auto-mount failures of the last pass, and the users reply cache. info_init and
 * info_from_recipe fill a list or details record from these tables and a recipe. info_init must
 * come first, because it zeroes the record and sets the mount point that both lookups key on.
 */
#include "service/volume_records.h"

#include "service/config.h"
#include "service/config_edit.h"
#include "service/base/ctl.h"
#include "service/base/log_text.h"
#include "service/base/text_field.h"

#include <string.h>
#include <syslog.h>

namespace {

save_result_slot g_save_results[SAVE_RESULTS_MAX];
// Counts slot creations. A slot keeps the number it got when first taken, so the lowest number
// marks the slot reused first.
uint32_t g_save_sequence;

struct automount_failure {
    char path[QUIL_PATH_FIELD];
    int32_t code;
};
automount_failure g_failures[AUTOMOUNT_FAILURES_MAX];
unsigned g_failure_count;

users_cache g_users;

}  // namespace

void save_result_record(const char* path, int32_t code, const ctl_save_result* result) {
    save_result_slot* slot = nullptr;
    save_result_slot* free_slot = nullptr;
    save_result_slot* oldest = nullptr;
    // One pass finds the path's own slot, else the first free one, else the occupied slot with the
    // lowest sequence. For example, with all 32 taken and sequences 5 to 36, the slot of 5 is
    // cleared and gets path and sequence 37.
    for (save_result_slot& s : g_save_results) {
        if (s.path[0] == '\0') {
            if (!free_slot) free_slot = &s;
            continue;
        }
        if (strcmp(s.path, path) == 0) {
            slot = &s;
            break;
        }
        if (!oldest || s.sequence < oldest->sequence) oldest = &s;
    }
    if (!slot) {
        slot = free_slot ? free_slot : oldest;
        memset(slot, 0, sizeof *slot);
        (void)copy_text(slot->path, path);
        slot->sequence = ++g_save_sequence;
    }
    slot->code = code;
    // A failure, or a call without a result, changes only the code, so generation, bytes and time
    // stay those of the last success.
    if (code == 0 && result) {
        slot->generation = result->generation;
        slot->bytes = result->bytes;
        slot->time = static_cast<uint64_t>(time(nullptr));
    }
}

void save_result_forget(const char* path) {
    for (save_result_slot& s : g_save_results) {
        if (s.path[0] && strcmp(s.path, path) == 0) memset(&s, 0, sizeof s);
    }
}

void save_results_clear() { memset(g_save_results, 0, sizeof g_save_results); }

void save_results_rekey(const char* old_path, const char* new_path) {
    for (save_result_slot& s : g_save_results) {
        if (s.path[0] && strcmp(s.path, old_path) == 0) (void)copy_text(s.path, new_path);
    }
}

const save_result_slot* save_result_find(const char* path) {
    for (const save_result_slot& s : g_save_results) {
        if (s.path[0] && strcmp(s.path, path) == 0) return &s;
    }
    return nullptr;
}

void automount_failures_clear() {
    memset(g_failures, 0, sizeof g_failures);
    g_failure_count = 0;
}

void automount_failure_add(const char* path, int32_t code) {
    // Failures past the table's 32 entries are dropped, and automount_error_of then reports 0 for
    // their paths.
    if (g_failure_count >= AUTOMOUNT_FAILURES_MAX) return;
    (void)copy_text(g_failures[g_failure_count].path, path);
    g_failures[g_failure_count].code = code;
    ++g_failure_count;
}

int32_t automount_error_of(const char* path) {
    for (unsigned i = 0; i < g_failure_count; ++i) {
        if (strcmp(g_failures[i].path, path) == 0) return g_failures[i].code;
    }
    return 0;
}

users_cache& users_cache_get() { return g_users; }

void users_cache_reset() {
    g_users.path[0] = '\0';
    g_users.time = 0;
}

void info_init(quil_wire_volume_info* info, const char* mount_point) {
    memset(info, 0, sizeof *info);
    (void)copy_text(info->mount_point, mount_point);
    if (const save_result_slot* s = save_result_find(info->mount_point)) info->last_save_time = s->time;
}

void info_from_recipe(quil_wire_volume_info* info, const recipe* r) {
    info->has_config = 1;
    info->mountable = r->mountable != 0;
    info->compress = r->compress;
    info->mode = r->mode;
    info->autosave = r->autosave;
    info->noautosave = r->noautosave;
    if (config_value_set(r->image)) (void)copy_text(info->image, r->image);
    info->folder_backed = config_value_set(r->source) ? 1 : 0;
    info->sync_state = r->stranded ? QUIL_SYNC_STRANDED : r->swapped ? QUIL_SYNC_SWAPPED : QUIL_SYNC_NORMAL;
    if (r->pending_mount[0]) (void)copy_text(info->pending_mount, r->pending_mount);
    info->automount_error = automount_error_of(info->mount_point);
    // info->mounted must already be set. For a live volume the recipe's size and flags are not
    // copied, so the caller's values stay.
    if (!info->mounted) {
        info->size = r->size;
        info->flags = r->flags & QUIL_VOLUME_FLAGS_ALL;
    }
}

int record_sync_state(const char* config_path, const char* mount_point, uint32_t swapped, uint32_t stranded) {
    int rc = config_set_sync_state(config_path, mount_point, swapped, stranded);
    if (rc < 0)
        syslog(LOG_ERR, "sync state for %s NOT recorded (swapped=%d stranded=%d): %s", log_text(mount_point).text,
               static_cast<int>(swapped), static_cast<int>(stranded), strerror(-rc));
    return rc;
}
