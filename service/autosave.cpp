// Periodic and shutdown saving.
#include "service/autosave.h"

#include "service/base/ctl.h"
#include "service/bound_save.h"
#include "service/folder/folder_hooks.h"
#include "service/folder/foldbook.h"
#include "service/mirror/foldsync.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/state.h"
#include "service/base/text_field.h"
#include "service/base/text_index.h"
#include "service/base/volume_place.h"
#include "service/volume_holders.h"
#include "service/volume_records.h"

#include <string.h>
#include <syslog.h>
#include <time.h>

namespace {

autosave_run g_runs[AUTOSAVE_RUNS_MAX];

uint64_t wall_clock() { return static_cast<uint64_t>(time(nullptr)); }
autosave_clock_fn g_clock = wall_clock;

bool periodic(const recipe& r) { return r.autosave > 0 && !(r.noautosave & RECIPE_NOAUTOSAVE); }

// The slots in use by their path, so that each tick finds a recipe's slot without going through all.
text_index g_slot_of;
static_assert(AUTOSAVE_RUNS_MAX <= TEXT_INDEX_MAX && CONFIG_MAX_RECIPES <= TEXT_INDEX_MAX);

// The slot of `path`, created in the first free one when missing. The slots of recipes that are gone
// were freed before, so a configuration of at most 32 recipes always finds one.
autosave_run* slot_for(const char* path) {
    int held = g_slot_of.find(path);
    if (held >= 0) return &g_runs[held];
    autosave_run* free_slot = nullptr;
    for (autosave_run& s : g_runs) {
        if (!s.path[0]) {
            free_slot = &s;
            break;
        }
    }
    if (!free_slot) {
        // Not reached with at most 32 recipes; the first slot is taken over and the index built anew.
        free_slot = &g_runs[0];
        g_slot_of.clear();
        for (unsigned i = 1; i < AUTOSAVE_RUNS_MAX; ++i) g_slot_of.add(g_runs[i].path, static_cast<int>(i));
    }
    memset(free_slot, 0, sizeof *free_slot);
    (void)copy_text(free_slot->path, path);
    g_slot_of.add(free_slot->path, static_cast<int>(free_slot - g_runs));
    return free_slot;
}

// Frees the slots that no recipe with a period names any more, and indexes the others.
void free_unused_slots(const daemon_config* cfg) {
    static text_index periodic_paths;
    periodic_paths.clear();
    for (int i = 0; i < cfg->count; ++i) {
        if (periodic(cfg->recipes[i])) periodic_paths.add(cfg->recipes[i].mount_point, i);
    }
    g_slot_of.clear();
    for (autosave_run& s : g_runs) {
        if (!s.path[0]) continue;
        if (periodic_paths.find(s.path) < 0)
            memset(&s, 0, sizeof s);
        else
            g_slot_of.add(s.path, static_cast<int>(&s - g_runs));
    }
}

// Whether the live volume `id` has changes its image does not hold (also when the module gives no entry).
bool dirty(const service_state* state, uint64_t id) {
    ctl_volume v{};
    if (ctl_find_volume(state->ctl_fd, id, &v) < 0) return true;
    return v.generation != v.saved_generation;
}

// Whether the live volume at the stored mount point of `r` (reached without following a link) is
// that recipe's: mounted there from it, not moved there from another place by a rename of a folder
// above it. Its id in `id`. A volume that stands there without being the recipe's is not saved
// through it: not into its image, not at its period, not as its holder; `line` (the pass's word, as
// "autosave") logs that.
bool live_volume_of(const daemon_config* cfg, const recipe& r, const char* line, uint64_t* id) {
    volume_place place;
    if (volume_place_open(r.mount_point, &place) < 0) return false;
    if (volume_recipe(cfg, place, r.mount_point) != &r) {
        syslog(LOG_NOTICE,
               "%s [%s]: the volume there was mounted at another place (a folder above it was renamed); not saved "
               "through this recipe",
               line, log_text(r.mount_point).text);
        return false;
    }
    *id = place.id;
    return true;
}

}  // namespace

const autosave_run* autosave_run_find(const char* path) {
    for (const autosave_run& s : g_runs) {
        if (s.path[0] && strcmp(s.path, path) == 0) return &s;
    }
    return nullptr;
}

void autosave_rekey(const char* old_path, const char* new_path) {
    for (autosave_run& s : g_runs) {
        if (!s.path[0]) continue;
        if (strcmp(s.path, old_path) == 0) {
            (void)copy_text(s.path, new_path);
            return;
        }
    }
}

void autosave_set_clock(autosave_clock_fn clock) { g_clock = clock ? clock : wall_clock; }

int autosave_tick(service_state* state, daemon_config* cfg) {
    const uint64_t now = g_clock();
    int64_t result_ms = QUIL_AUTOSAVE_MAX_WAIT_MS;
    free_unused_slots(cfg);
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (!periodic(r)) continue;
        autosave_run* run = slot_for(r.mount_point);
        if (run->last == 0) run->last = now;
        const int64_t period = r.autosave;
        int64_t remaining = static_cast<int64_t>(run->last) + period - static_cast<int64_t>(now);
        if (remaining <= 0) {
            uint64_t id = 0;
            if (config_value_set(r.source)) {
                const char* m = r.mount_point;
                if (folder_swapped(&r, m) && live_volume_of(cfg, r, "autosync", &id) && !folder_is_clean(state, m)) {
                    int rc = folder_writeback(state, m, nullptr);
                    if (rc == 0)
                        syslog(LOG_INFO, "autosync [%s] done", log_text(r.mount_point).text);
                    else
                        syslog(LOG_ERR, "autosync [%s] failed: %s", log_text(r.mount_point).text, strerror(-rc));
                    run->last = g_clock();
                } else {
                    run->last = now;
                }
            } else if (config_value_set(r.image)) {
                // A clean volume whose image is gone from its path is saved all the same: the image is
                // made again there.
                if (live_volume_of(cfg, r, "autosave", &id) && (dirty(state, id) || image_path_missing(r.image))) {
                    ctl_save_result res{};
                    int rc = bound_image_save(state, r.mount_point, id, &r, &res, false);
                    save_result_record(r.mount_point, rc, rc == 0 ? &res : nullptr);
                    if (rc == 0)
                        syslog(LOG_INFO, "autosave [%s]: gen %llu (%llu written, %llu reused)",
                               log_text(r.mount_point).text, static_cast<unsigned long long>(res.generation),
                               static_cast<unsigned long long>(res.written),
                               static_cast<unsigned long long>(res.reused));
                    else
                        syslog(LOG_ERR, "autosave [%s] failed: %s", log_text(r.mount_point).text, strerror(-rc));
                    run->last = g_clock();
                } else {
                    run->last = now;
                }
            } else {
                run->last = now;
            }
            remaining = period;
        }
        if (remaining * 1000 < result_ms) result_ms = remaining * 1000;
    }
    if (result_ms < 0) result_ms = 0;
    return static_cast<int>(result_ms);
}

void shutdown_saves(service_state* state, daemon_config* cfg) {
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (r.noautosave & RECIPE_NOAUTOSAVE) {
            syslog(LOG_INFO, "shutdown [%s]: automatic saving is off, skipped", log_text(r.mount_point).text);
            continue;
        }
        if (config_value_set(r.source)) {
            const char* m = r.mount_point;
            uint64_t id = 0;
            if (!folder_swapped(&r, m) || !live_volume_of(cfg, r, "shutdown sync", &id)) continue;
            // Clean only where the volume's change bitmaps prove every file unchanged: without them a
            // write through a shared map shows nowhere, and this may be the last write-back.
            if (foldsync_keeps_bitmaps(m) && folder_is_clean(state, m)) {
                syslog(LOG_INFO, "shutdown sync [%s]: clean, skipped", log_text(r.mount_point).text);
                continue;
            }
            int rc = folder_writeback(state, m, nullptr, FOLDSYNC_FINAL);
            if (rc == 0)
                syslog(LOG_INFO, "shutdown sync [%s] done", log_text(r.mount_point).text);
            else
                syslog(LOG_ERR, "shutdown sync [%s] failed: %s (guard may be partially updated)",
                       log_text(r.mount_point).text, strerror(-rc));
            continue;
        }
        if (!config_value_set(r.image)) continue;
        uint64_t id = 0;
        if (!live_volume_of(cfg, r, "shutdown save", &id)) continue;
        if (!dirty(state, id) && !image_path_missing(r.image)) {
            syslog(LOG_INFO, "shutdown save [%s]: clean, skipped", log_text(r.mount_point).text);
            continue;
        }
        ctl_save_result res{};
        // The last save before the service goes: its image must restore whatever happens next.
        int rc = bound_image_save(state, r.mount_point, id, &r, &res, true);
        save_result_record(r.mount_point, rc, rc == 0 ? &res : nullptr);
        if (rc == 0)
            syslog(LOG_INFO, "shutdown save [%s]: gen %llu", log_text(r.mount_point).text,
                   static_cast<unsigned long long>(res.generation));
        else
            syslog(LOG_ERR, "shutdown save [%s] failed: %s (prior image generation intact)",
                   log_text(r.mount_point).text, strerror(-rc));
    }
}
