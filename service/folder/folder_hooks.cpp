// The folder rows of the start-up and reload pass: what a crash, a reboot or a user left behind is
// recognised from the guard, the recorded state and the source folder, and brought back in line.
#include "service/folder/folder_hooks.h"

#include "service/config.h"
#include "service/folder/foldbook.h"
#include "service/folder/foldwatch.h"
#include "service/folder/guard.h"
#include "service/mirror/foldsync.h"
#include "service/mirror/foldtree.h"
#include "service/folder/foldvet.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/paths.h"
#include "service/base/state.h"
#include "service/base/volume_dirs.h"
#include "service/folder/volume_readonly.h"
#include "service/volume_records.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>

namespace {

enum class guard_fit { failed_vet, other_owner, fits };

// Whether a guard may stand in for the recipe's folder: a plain folder on a file system the mirror
// serves, owned by the recipe's pinned owner. Its owner goes to `owner` once it passed the vet.
guard_fit guard_fits(const recipe& r, const char* m, uint32_t* owner) {
    char guard[FOLD_PATH_MAX];
    if (guard_name(m, guard, sizeof guard) < 0) return guard_fit::failed_vet;
    struct stat st;
    if (foldvet_structure(guard, 1, &st) < 0) return guard_fit::failed_vet;
    *owner = st.st_uid;
    return r.owner_set && r.owner == st.st_uid ? guard_fit::fits : guard_fit::other_owner;
}

// A live folder-backed volume: its record, its copy-in and its watch.
void reconcile_live(service_state* state, const recipe& r, const char* m) {
    const bool guard = guard_exists(m) == 1;
    if (!r.swapped && !guard) return;  // not mounted over its folder's guard
    if (!r.swapped && record_sync_state(state->config_path, m, 1, 0) == 0)
        syslog(LOG_INFO, "adopted swapped folder at %s (live volume over its guard)", log_text(m).text);
    const int populated = foldsync_populated(m);
    if (populated == 0) {
        // The service stopped during the copy-in: the volume stayed closed to everyone but root, so
        // what it holds is part of the guard and the copy can go on where it stopped.
        int rc = foldsync_populate(m);
        if (rc != 0) {
            syslog(LOG_ERR,
                   "copy-in of %s was cut short and cannot be completed: %s (the volume stays mounted; its guard "
                   "%s.quilmem is never written to from it: unmount it and mount it again)",
                   log_text(m).text, strerror(rc < 0 ? -rc : EIO), log_text(m).text);
            return;
        }
        folder_clean_clear(m);
        syslog(LOG_INFO, "completed the cut-short copy-in of %s", log_text(m).text);
    } else if (populated == 1) {
        // The service stopped after the copy-in marked the volume complete and before its root opened.
        int rc = foldsync_finish_root(m);
        if (rc == 1)
            syslog(LOG_INFO,
                   "completed the cut-short copy-in of %s (its root takes the owner, mode and times of %s.quilmem)",
                   log_text(m).text, log_text(m).text);
        else if (rc < 0)
            syslog(
                LOG_ERR,
                "copy-in of %s was cut short before its root opened, which cannot be completed: %s (the volume stays "
                "closed to all but root; its guard %s.quilmem keeps its owner, mode and times)",
                log_text(m).text, strerror(-rc), log_text(m).text);
    }
    // An unmount stopped after its volume was made read-only for the final write-back.
    struct statvfs sv;
    if (statvfs(m, &sv) == 0 && (sv.f_flag & ST_RDONLY) && volume_set_readonly(m, false) == 0)
        syslog(LOG_NOTICE, "volume at %s was left read-only by an unmount that did not finish: writable again",
               log_text(m).text);
    foldwatch_watch(m);
}

// A folder-backed recipe whose volume is not mounted: the first row of the table that applies.
void reconcile_resting(service_state* state, const recipe& r, const char* m) {
    foldwatch_unwatch(m);
    const bool guard = guard_exists(m) == 1;
    // A write-back whose volume went before it completed (a power cut, a reboot) is finished in the
    // guard before anything copies it or moves it back.
    if (guard) (void)foldsync_recover(m);
    const int empty = dir_is_empty(m);
    const char* conf = state->config_path;
    if (guard && !r.swapped && !r.stranded && empty == 1) {
        uint32_t owner = 0;
        if (guard_fits(r, m, &owner) == guard_fit::fits) {
            if (record_sync_state(conf, m, 1, 0) == 0)
                syslog(LOG_INFO, "adopted swapped folder at %s (recovered orphaned guard)", log_text(m).text);
        } else {
            syslog(LOG_WARNING,
                   "NOT adopting guard at %s.quilmem: failed structural vet or owner pin (left in place for manual "
                   "review)",
                   log_text(m).text);
        }
    } else if (guard && r.swapped && empty == 0) {
        if (record_sync_state(conf, m, 0, 1) == 0)
            syslog(
                LOG_ERR,
                "STRANDED folder recipe at %s: a real directory occupies the source while %s.quilmem still holds the "
                "mirrored tree \xe2\x80\x94 empty (or remove) the directory and reload the daemon to recover, or "
                "rename "
                "the guard back by hand after salvaging what you need",
                log_text(m).text, log_text(m).text);
    } else if (!guard && (r.swapped || r.stranded)) {
        if (record_sync_state(conf, m, 0, 0) == 0)
            syslog(LOG_INFO, "cleared stale sync state at %s (no guard present)", log_text(m).text);
    } else if (guard && r.stranded && empty == 1) {
        if (record_sync_state(conf, m, 1, 0) == 0)
            syslog(LOG_INFO, "healed stranded folder at %s (obstruction gone; guard readopted)", log_text(m).text);
    }
}

}  // namespace

bool folder_swapped(const recipe* r, const char* m) {
    if (!r || !config_value_set(r->source)) return false;
    return r->swapped || guard_exists(m) == 1;
}

void log_pin_mismatch(const char* verb, const char* m, const recipe* r, uint32_t current) {
    syslog(LOG_NOTICE, "%s [%s]: owner pin mismatch (pin %s%u, current uid %u)", verb, log_text(m).text,
           r->owner_set ? "" : "MISSING ", r->owner, current);
}

void reconcile_guards(service_state* state, const daemon_config* cfg) {
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (!config_value_set(r.source)) continue;
        // As stored: no link put on its way later makes it another place's. One whose folders are
        // not there (a disk not attached yet) is left as it is.
        const char* m = r.mount_point;
        char resolved[QUIL_PATH_FIELD];
        if (resolve_path(m, resolved, sizeof resolved) < 0) continue;
        if (volume_fsid(m, nullptr) == 1)
            reconcile_live(state, r, m);
        else
            reconcile_resting(state, r, m);
    }
}

void restore_unused_guards(service_state* state, const daemon_config* cfg) {
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (!r.swapped || r.mountable || !config_value_set(r.source)) continue;
        const char* m = r.mount_point;
        char resolved[QUIL_PATH_FIELD];
        if (resolve_path(m, resolved, sizeof resolved) < 0) continue;
        if (volume_fsid(m, nullptr) == 1) continue;
        uint32_t owner = 0;
        guard_fit fit = guard_fits(r, m, &owner);
        if (fit != guard_fit::fits) {
            if (fit == guard_fit::other_owner) log_pin_mismatch("restore", m, &r, owner);
            syslog(LOG_ERR, "cannot restore folder at %s: guard failed the vet or owner pin (kept; swapped state kept)",
                   log_text(m).text);
            continue;
        }
        int rc = guard_unswap(m);
        if (rc < 0) {
            syslog(LOG_ERR, "cannot restore folder at %s: %s (guard kept; swapped state kept)", log_text(m).text,
                   strerror(-rc));
            continue;
        }
        if (record_sync_state(state->config_path, m, 0, 0) == 0)
            syslog(LOG_INFO, "restored folder at %s (swap left by a previous session)", log_text(m).text);
    }
}
