#include "service/cmd_config.h"

#include "service/config.h"
#include "service/config_edit.h"
#include "service/request.h"
#include "service/folder/folder_hooks.h"
#include "service/folder/guard.h"
#include "service/folder/foldvet.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/mount_place.h"
#include "service/base/paths.h"
#include "service/base/run_as_caller.h"
#include "service/base/state.h"
#include "service/volume_create.h"
#include "service/volume_holders.h"
#include "service/volume_records.h"
#include "service/volume_rights.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace {

// Recipes one user other than root may hold, and the last recipes, kept for root: the bounds of the
// live volumes (volume_holders.h), applied to the table of recipes.
constexpr int kUserRecipesMax = 8;
constexpr int kRootReservedRecipes = 8;
static_assert(kRootReservedRecipes < CONFIG_MAX_RECIPES);

daemon_config g_cfg;

template <size_t N>
void copy_field(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src);
}

// Whether a new recipe of `holder` (the user it is pinned to; 0 for root) may take a place in the
// table, on the request of `uid`. 0; -ENOSPC when only root's last places are left; -EDQUOT when the
// holder has as many recipes as a user may. Refusals are logged.
int user_may_store(const daemon_config& cfg, uint32_t uid, uint32_t holder, const char* m) {
    if (uid == 0) return 0;
    if (cfg.count >= CONFIG_MAX_RECIPES - kRootReservedRecipes) {
        syslog(LOG_NOTICE, "config add [%s] refused for uid %u: the last %d recipes are kept for root",
               log_text(m).text, uid, kRootReservedRecipes);
        return -ENOSPC;
    }
    int held = 0;
    for (int i = 0; i < cfg.count; ++i) held += cfg.recipes[i].owner_set && cfg.recipes[i].owner == holder;
    if (holder != 0 && held >= kUserRecipesMax) {
        syslog(LOG_NOTICE, "config add [%s] refused: uid %u holds %d recipes (at most %d)", log_text(m).text, holder,
               held, kUserRecipesMax);
        return -EDQUOT;
    }
    return 0;
}

// The folder of the absolute path `path` into `out` ("/" for a name at the root). False when it does
// not fit.
bool folder_of(const char* path, char (&out)[RESOLVED_MAX]) {
    const char* slash = strrchr(path, '/');
    if (!slash) return false;
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof out) return false;
    memcpy(out, path, len);
    out[len] = '\0';
    return true;
}

// Whether the caller `uid` could open the image at the resolved path `image` as its mounts and saves
// will: read-write when the file is there, else created in its folder. The test runs as the caller, so
// a folder the caller may not search (below /root, another user's 0700 folder) refuses it, whatever
// stands in it. 0, -EACCES, or the test's own failure.
int caller_may_open_image(uint32_t uid, uint32_t gid, const char* image) {
    int rc = access_as_user_seen(uid, gid, image, R_OK | W_OK);
    if (rc != -ENOENT) return rc;
    char folder[RESOLVED_MAX];
    if (!folder_of(image, folder)) return -ENAMETOOLONG;
    return access_as_user_seen(uid, gid, folder, W_OK | X_OK);
}

// A user's configuration add that names an image it could not open: logged and refused.
int refuse_image(const char* m, uint32_t uid, const char* image, int rc) {
    syslog(LOG_NOTICE, "config add [%s] refused: uid %u may not open or create the image %s", log_text(m).text, uid,
           log_text(image).text);
    return rc;
}

}  // namespace

int cmd_config_add(const request_context& ctx) {
    static quil_wire_volume_config req;
    int rc = take_request(ctx, &req, &quil_wire_volume_config::mount_point);
    if (rc < 0) return reply_status(ctx, rc);
    char image[QUIL_PATH_FIELD] = "";
    char m[QUIL_PATH_FIELD];
    rc = validate_volume_config(&req, image, m, ctx.uid);
    // The image's path is resolved as root: a user learns from it nothing about a folder it may not
    // search itself.
    const bool users_image = ctx.uid != 0 && config_value_set(req.image) && req.image[0] == '/' &&
                             memchr(req.image, '\0', sizeof req.image) != nullptr;
    if (rc == -ENOENT && users_image) {
        char folder[RESOLVED_MAX];
        int seen = folder_of(req.image, folder) ? access_as_user_seen(ctx.uid, ctx.gid, folder, X_OK) : rc;
        if (seen == -EACCES || seen == -ETIMEDOUT) rc = refuse_image(req.mount_point, ctx.uid, req.image, seen);
    }
    if (rc < 0) return reply_status(ctx, rc);
    // Every text is stored as the file will give it back, or not at all.
    req.folders[sizeof req.folders - 1] = '\0';
    const char* texts[] = {req.mount_point, m, req.image, image, req.source, req.folders};
    for (const char* text : texts)
        if (!config_text_exact(text)) return reply_status(ctx, -EINVAL);

    if (config_read(ctx.state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    const recipe* stored = config_find(&g_cfg, m);
    uint64_t id = 0;
    const bool live = volume_fsid(m, &id) == 1;
    // A stored recipe is changed by its holder (or root) alone, and a live volume given a recipe by
    // the volume's holder. A live volume gives no right over a recipe stored at its place: one mounted
    // from a recipe no user holds is the user's, the recipe stays root's; one that a rename of a folder
    // above it moved here is no volume of that recipe.
    if (stored || live) {
        rc = may_change(ctx, stored, live && !stored ? id : 0, m, "config add");
        if (rc < 0) return reply_status(ctx, rc);
    }
    // The place another recipe's deferred rename will take is that recipe's.
    const recipe* renaming = stored ? nullptr : config_find_pending(&g_cfg, m, nullptr);
    if (renaming) {
        syslog(LOG_NOTICE, "config add [%s] refused: the recipe [%s] is to be renamed to it", log_text(m).text,
               log_text(renaming->mount_point).text);
        return reply_status(ctx, -EEXIST);
    }
    // A folder named here is vetted for the caller, unless it is the live volume's own folder (then at
    // its guard). The vetting proves the caller may move the folder away and pins it to its owner.
    const bool names_source = config_value_set(req.source);
    const bool live_folder = stored && stored->swapped && config_value_set(stored->source) && live;
    static recipe r;
    memset(&r, 0, sizeof r);
    if (names_source && !live_folder) {
        uint32_t owner = 0;
        rc = foldvet_folder(m, &g_cfg, ctx.uid, ctx.gid, &owner);
        if (rc < 0) return reply_status(ctx, rc);
        r.owner = owner;
        r.owner_set = 1;
    } else if (!names_source) {
        // The service mounts recipes at start-up as root: a user may store one only where it could
        // mount it, and the recipe is the user's, so that the place is checked again for the user then.
        // The place of a live volume the caller holds is the folder the volume covers.
        rc = live ? mount_place_check_covered(m, ctx.uid, ctx.gid, "config add")
                  : mount_place_check(m, ctx.uid, ctx.gid, "config add");
        if (rc < 0) return reply_status(ctx, rc);
        if (ctx.uid != 0) {
            r.owner = ctx.uid;
            r.owner_set = 1;
        }
    }
    if (config_value_set(req.image)) {
        if (ctx.uid == QUIL_UNKNOWN_ID) return reply_status(ctx, -EACCES);
        // The service opens a user's image as that user: one the user could not open or create would
        // only fail every mount, and hold one of the user's places meanwhile.
        if (ctx.uid != 0) {
            rc = caller_may_open_image(ctx.uid, ctx.gid, image);
            if (rc < 0) return reply_status(ctx, refuse_image(m, ctx.uid, image, rc));
        }
        r.owner = ctx.uid;
        r.owner_set = 1;
    }
    if (!stored) {
        rc = user_may_store(g_cfg, ctx.uid, r.owner_set ? r.owner : 0, m);
        if (rc < 0) return reply_status(ctx, rc);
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
    return reply_status(ctx, config_upsert(ctx.state->config_path, &r));
}

int cmd_config_remove(const request_context& ctx) {
    quil_path_request req;
    int rc = take_request(ctx, &req, &quil_path_request::path);
    if (rc < 0) return reply_status(ctx, rc);
    char m[QUIL_PATH_FIELD];
    rc = validate_mountpoint(req.path, m);
    if (rc < 0) return reply_status(ctx, rc);
    if (config_read(ctx.state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    const recipe* r = config_find(&g_cfg, m);
    if (!r) return reply_status(ctx, -ENOENT);
    rc = may_change(ctx, r, 0, m, "config remove");
    if (rc < 0) return reply_status(ctx, rc);
    if (folder_swapped(r, m) || r->stranded) {
        if (r->stranded) {
            syslog(LOG_ERR,
                   "config remove [%s] refused: recipe is STRANDED — resolve the guard at %s.quilmem first (empty "
                   "the source directory and reload the daemon, or rename the guard back by hand)",
                   log_text(m).text, log_text(m).text);
            return reply_status(ctx, -EBUSY);
        }
        if (volume_fsid(m, nullptr) == 1) return reply_status(ctx, -EBUSY);
        rc = guard_unswap(m);
        if (rc < 0) return reply_status(ctx, rc);
        (void)config_set_sync_state(ctx.state->config_path, m, 0, 0);
        syslog(LOG_INFO, "config remove: restored folder at %s", log_text(m).text);
    }
    rc = config_remove(ctx.state->config_path, m);
    if (rc == 0) save_result_forget(m);
    return reply_status(ctx, rc);
}

int cmd_config_clear(const request_context& ctx) {
    if (config_read(ctx.state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    for (int i = 0; i < g_cfg.count; ++i) {
        const recipe& r = g_cfg.recipes[i];
        const char* m = r.mount_point;
        uint64_t id = 0;
        const bool live = volume_fsid(m, &id) == 1;
        int rc = may_change(ctx, &r, 0, m, "config clear");
        if (rc < 0) return reply_status(ctx, rc);
        const bool swapped = r.swapped || folder_swapped(&r, m);
        if (ctx.uid != 0 && (swapped || r.stranded)) return reply_status(ctx, -EACCES);
        if (r.stranded) {
            syslog(LOG_ERR, "config clear refused: recipe [%s] is STRANDED (resolve its guard first)",
                   log_text(m).text);
            return reply_status(ctx, -EBUSY);
        }
        if (swapped && live) return reply_status(ctx, -EBUSY);
    }
    for (int i = 0; i < g_cfg.count; ++i) {
        const recipe& r = g_cfg.recipes[i];
        const char* m = r.mount_point;
        char resolved[QUIL_PATH_FIELD];
        if (resolve_path(m, resolved, sizeof resolved) < 0 || !(r.swapped || folder_swapped(&r, m))) continue;
        int rc = guard_unswap(m);
        if (rc < 0) return reply_status(ctx, rc);
        (void)config_set_sync_state(ctx.state->config_path, m, 0, 0);
    }
    int rc = config_clear(ctx.state->config_path);
    if (rc == 0) save_results_clear();
    return reply_status(ctx, rc);
}
