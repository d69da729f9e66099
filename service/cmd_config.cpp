#include "service/cmd_config.h"

#include "service/config.h"
#include "service/config_edit.h"
#include "service/request.h"
#include "service/folder/folder_hooks.h"
#include "service/folder/guard.h"
#include "service/folder/foldvet.h"
#include "service/base/live_volumes.h"
#include "service/mount_place.h"
#include "service/base/paths.h"
#include "service/base/run_as_caller.h"
#include "service/base/state.h"
#include "service/volume_create.h"
#include "service/volume_records.h"
#include "wire/transport.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace {

daemon_config g_cfg;

int reply(const request_context& c, int status) { return wire_send_reply(c.sock, status, nullptr, 0); }

bool pin_holder(const recipe& r, uint32_t uid) { return uid == 0 || (r.owner_set && r.owner == uid); }

template <size_t N>
void copy_field(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src);
}

}  // namespace

int cmd_config_add(const request_context& ctx) {
    static quil_wire_volume_config req;
    if (ctx.length < sizeof req) return reply(ctx, -22);
    memcpy(&req, ctx.payload, sizeof req);
    req.mount_point[sizeof req.mount_point - 1] = '\0';
    char image[QUIL_PATH_FIELD] = "";
    char m[QUIL_PATH_FIELD];
    int rc = validate_volume_config(&req, image, m, ctx.uid);
    if (rc < 0) return reply(ctx, rc);
    // Every text is stored as the file will give it back, or not at all.
    req.folders[sizeof req.folders - 1] = '\0';
    const char* texts[] = {req.mount_point, m, req.image, image, req.source, req.folders};
    for (const char* text : texts)
        if (!config_text_exact(text)) return reply(ctx, -22);

    if (config_read(ctx.state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    const recipe* stored = config_find(&g_cfg, m);
    // A folder named here is vetted for the caller, unless it is the live volume's own folder (then at
    // its guard). The vetting proves the caller may move the folder away and pins it to its owner.
    const bool names_source = config_value_set(req.source);
    const bool live_folder = stored && stored->swapped && config_value_set(stored->source) && volume_fsid(m, nullptr) == 1;
    const bool vet = names_source && !live_folder;
    // Without that proof a pinned recipe is changed by its owner alone.
    if (!vet && stored && stored->owner_set && ctx.uid != 0 && ctx.uid != stored->owner) {
        syslog(LOG_NOTICE, "config add [%s] refused: recipe is owned by uid %u, caller is uid %u", m, stored->owner,
               ctx.uid);
        return reply(ctx, -13);
    }
    static recipe r;
    memset(&r, 0, sizeof r);
    if (vet) {
        uint32_t owner = 0;
        rc = foldvet_folder(m, &g_cfg, ctx.uid, ctx.gid, &owner);
        if (rc < 0) return reply(ctx, rc);
        r.owner = owner;
        r.owner_set = 1;
    } else if (!names_source) {
        // The service mounts recipes at start-up as root: a user may store one only where it could
        // mount it, and the recipe is the user's, so that the place is checked again for the user then.
        rc = mount_place_check(m, ctx.uid, ctx.gid, "config add");
        if (rc < 0) return reply(ctx, rc);
        if (ctx.uid != 0) {
            r.owner = ctx.uid;
            r.owner_set = 1;
        }
    }
    if (config_value_set(req.image)) {
        if (ctx.uid == QUIL_UNKNOWN_ID) return reply(ctx, -13);
        r.owner = ctx.uid;
        r.owner_set = 1;
    }
    copy_field(r.mount_point, m);
    r.size = req.size;
    r.compress = req.compress;
    r.mode = req.mode;
    copy_field(r.folders, req.folders);
    r.flags = req.flags & QUIL_VOLUME_FLAGS_ALL;
    r.autosave = req.autosave;
    r.mountable = req.mountable != 0;
    r.noautosave = req.noautosave & RECIPE_NOAUTOSAVE;
    copy_field(r.image, image[0] ? image : req.image);
    copy_field(r.source, req.source);
    return reply(ctx, config_upsert(ctx.state->config_path, &r));
}

int cmd_config_remove(const request_context& ctx) {
    quil_path_request req;
    if (ctx.length < sizeof req) return reply(ctx, -22);
    memcpy(&req, ctx.payload, sizeof req);
    req.path[sizeof req.path - 1] = '\0';
    char m[QUIL_PATH_FIELD];
    int rc = validate_mountpoint(req.path, m);
    if (rc < 0) return reply(ctx, rc);
    if (config_read(ctx.state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    const recipe* r = config_find(&g_cfg, m);
    // A user may remove only a recipe pinned to it or to no one.
    if (r && r->owner_set && !pin_holder(*r, ctx.uid)) {
        syslog(LOG_NOTICE, "config remove [%s] refused: recipe is owned by uid %u, caller is uid %u", m, r->owner,
               ctx.uid);
        return reply(ctx, -13);
    }
    if (r && (folder_swapped(r, m) || r->stranded)) {
        if (!pin_holder(*r, ctx.uid)) return reply(ctx, -13);
        if (r->stranded) {
            syslog(LOG_ERR,
                   "config remove [%s] refused: recipe is STRANDED — resolve the guard at %s.quilmem first (empty "
                   "the source directory and reload the daemon, or rename the guard back by hand)",
                   m, m);
            return reply(ctx, -16);
        }
        if (volume_fsid(m, nullptr) == 1) return reply(ctx, -16);
        rc = guard_unswap(m);
        if (rc < 0) return reply(ctx, rc);
        (void)config_set_sync_state(ctx.state->config_path, m, 0, 0);
        syslog(LOG_INFO, "config remove: restored folder at %s", m);
    }
    rc = config_remove(ctx.state->config_path, m);
    if (rc == 0) save_result_forget(m);
    return reply(ctx, rc);
}

int cmd_config_clear(const request_context& ctx) {
    if (config_read(ctx.state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    for (int i = 0; i < g_cfg.count; ++i) {
        const recipe& r = g_cfg.recipes[i];
        char m[QUIL_PATH_FIELD];
        const bool resolved = resolve_path(r.mount_point, m, sizeof m) == 0;
        const bool swapped = r.swapped || (resolved && folder_swapped(&r, m));
        if (ctx.uid != 0 && (swapped || r.stranded)) return reply(ctx, -13);
        if (r.owner_set && !pin_holder(r, ctx.uid)) {
            syslog(LOG_NOTICE, "config clear refused: recipe [%s] is owned by uid %u, caller is uid %u", r.mount_point,
                   r.owner, ctx.uid);
            return reply(ctx, -13);
        }
        if (r.stranded) {
            syslog(LOG_ERR, "config clear refused: recipe [%s] is STRANDED (resolve its guard first)", r.mount_point);
            return reply(ctx, -16);
        }
        if (swapped && resolved && volume_fsid(m, nullptr) == 1) return reply(ctx, -16);
    }
    for (int i = 0; i < g_cfg.count; ++i) {
        const recipe& r = g_cfg.recipes[i];
        char m[QUIL_PATH_FIELD];
        if (resolve_path(r.mount_point, m, sizeof m) < 0 || !(r.swapped || folder_swapped(&r, m))) continue;
        int rc = guard_unswap(m);
        if (rc < 0) return reply(ctx, rc);
        (void)config_set_sync_state(ctx.state->config_path, m, 0, 0);
    }
    int rc = config_clear(ctx.state->config_path);
    if (rc == 0) save_results_clear();
    return reply(ctx, rc);
}
