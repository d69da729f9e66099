// The start-up and reload pass: folder-backed leftovers brought in line with their guards, then the
// configured volumes mounted. Volumes outlive the service, so the volumes still mounted from an
// earlier run are adopted as they are.
#include "service/automount.h"

#include "service/config.h"
#include "service/folder/folder_hooks.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/paths.h"
#include "service/base/state.h"
#include "service/base/text_field.h"
#include "service/base/unit_order.h"
#include "service/volume_create.h"
#include "service/volume_records.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace {

// The pass's own fresh reading: volume creation re-reads the file into a copy of its own meanwhile.
daemon_config g_fresh;

// The request that mounts a recipe's volume.
void request_of(const recipe& r, const char* mount_point, quil_wire_volume_config* req) {
    memset(req, 0, sizeof *req);
    (void)copy_text(req->mount_point, mount_point);
    req->size = r.size;
    req->compress = r.compress;
    req->mode = r.mode;
    (void)copy_text(req->folders, r.folders);
    req->flags = r.flags & QUIL_VOLUME_FLAGS_ALL;
    (void)copy_text(req->image, r.image);
    (void)copy_text(req->source, r.source);
}

void automount(service_state* state, const daemon_config* cfg) {
    automount_failures_clear();
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (!r.mountable) continue;
        if (r.stranded) {
            syslog(LOG_WARNING, "auto-mount [%s] skipped: recipe is STRANDED", log_text(r.mount_point).text);
            continue;
        }
        // The volume goes where the stored text leads without a link (volume_create walks it).
        const char* m = r.mount_point;
        char resolved[QUIL_PATH_FIELD];
        if (resolve_path(m, resolved, sizeof resolved) < 0) {
            syslog(LOG_WARNING, "auto-mount [%s]: unresolvable mountpoint, skipping", log_text(m).text);
            automount_failure_add(m, -ENOENT);
            continue;
        }
        if (volume_fsid(m, nullptr) == 1) continue;
        // A size or mode the file holds but the reader could not read is not taken for "none".
        if (r.unreadable & (RECIPE_UNREADABLE_SIZE | RECIPE_UNREADABLE_MODE)) {
            syslog(LOG_ERR, "auto-mount [%s] skipped: its %s cannot be read", log_text(r.mount_point).text,
                   (r.unreadable & RECIPE_UNREADABLE_SIZE) ? "size" : "mode");
            automount_failure_add(m, -EINVAL);
            continue;
        }
        static quil_wire_volume_config req;
        request_of(r, m, &req);
        int rc = volume_create(state, &req, 0, 0);
        if (rc < 0) {
            syslog(LOG_ERR, "auto-mount [%s] failed: %s", log_text(r.mount_point).text, strerror(-rc));
            automount_failure_add(m, rc);
        } else {
            syslog(LOG_INFO, "auto-mounted [%s]", log_text(r.mount_point).text);
        }
    }
}

}  // namespace

void reconcile_and_automount(service_state* state, daemon_config* cfg) {
    // systemd loads the shutdown order of every volume of the pass at once, at its end.
    unit_order_defer_begin();
    reconcile_guards(state, cfg);

    if (config_read(state->config_path, &g_fresh) < 0) memset(&g_fresh, 0, sizeof g_fresh);
    static mount_point_text live[LIVE_MAX];
    unsigned n = scan_quilmem_mounts(live, LIVE_MAX);
    for (unsigned i = 0; i < n; ++i) {
        syslog(LOG_INFO, "adopted live volume at %s", log_text(live[i]).text);
        unit_order_volume(live[i]);
    }
    if (g_fresh.count == 0) {
        automount_failures_clear();
    } else {
        restore_unused_guards(state, &g_fresh);
        automount(state, &g_fresh);
    }
    unit_order_defer_end();
}
