// What the service remembers about volumes between requests (fixed tables, lost when it stops), and
// the records it builds for the list and details replies.
#pragma once

#include "wire/protocol.h"

#include <cstdint>
#include <ctime>

struct recipe;
struct ctl_save_result;

inline constexpr unsigned SAVE_RESULTS_MAX = 32;
inline constexpr unsigned AUTOMOUNT_FAILURES_MAX = 32;

// The last save attempt of one volume, keyed by its mount point.
struct save_result_slot {
    char path[QUIL_PATH_FIELD];  // empty: free
    uint64_t generation;         // of the last successful save
    uint64_t time;               // time() of the last successful save
    uint64_t bytes;              // of the last successful save or write-back
    int32_t code;                // of the last attempt
    uint32_t sequence;           // creation order
};

// Records one save attempt. A failure keeps the figures of the last success.
void save_result_record(const char* path, int32_t code, const ctl_save_result* result);
void save_result_forget(const char* path);
void save_results_clear();
// Re-keys every slot of `old_path` to `new_path`.
void save_results_rekey(const char* old_path, const char* new_path);
// The slot of `path`, or null.
const save_result_slot* save_result_find(const char* path);

// The auto-mount failures of the last start-up or reload pass.
void automount_failures_clear();
void automount_failure_add(const char* path, int32_t code);  // dropped when the table is full
int32_t automount_error_of(const char* path);                 // 0 when none

// CMD_USERS answers from this cache for a second.
struct users_cache {
    char path[QUIL_PATH_FIELD];
    time_t time;
    quil_users_reply reply;
};
users_cache& users_cache_get();
void users_cache_reset();

// Zeroes the record, copies the mount point, and takes last_save_time from the save results.
void info_init(quil_wire_volume_info* info, const char* mount_point);
// The configured values of a recipe; size and flags only when the volume is not mounted.
void info_from_recipe(quil_wire_volume_info* info, const recipe* r);

// config_set_sync_state that logs a failure to persist.
int record_sync_state(const char* config_path, const char* mount_point, uint32_t swapped, uint32_t stranded);
