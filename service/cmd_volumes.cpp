#include "service/cmd_volumes.h"

#include "service/bound_save.h"
#include "service/config.h"
#include "service/config_edit.h"
#include "service/base/ctl.h"
#include "service/request.h"
#include "service/folder/folder_hooks.h"
#include "service/folder/foldbook.h"
#include "service/folder/foldwatch.h"
#include "service/folder/guard.h"
#include "service/mirror/foldsync.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/paths.h"
#include "service/base/proc_users.h"
#include "service/base/run_as_caller.h"
#include "service/savedrop.h"
#include "service/base/state.h"
#include "service/base/text_index.h"
#include "service/base/unit_order.h"
#include "service/base/volume_place.h"
#include "service/mount_place.h"
#include "service/volume_create.h"
#include "service/folder/volume_readonly.h"
#include "service/volume_holders.h"
#include "service/volume_records.h"
#include "service/volume_rename.h"
#include "service/volume_rights.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

// The handlers' reading of the configuration (volume creation and the start-up pass have their own).
daemon_config g_cfg;

// The answer to a failed write-back: a full guard (-28) and a volume that kept changing under every
// walk (-11: it is written back again later) as they are, anything else a failed sync.
int32_t writeback_status(int rc) { return rc == -ENOSPC || rc == -EAGAIN ? rc : ERR_SYNC_FAILED; }

const recipe* read_recipe(const service_state* state, const char* resolved) {
    if (config_read(state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    return config_find(&g_cfg, resolved);
}

// The recipe the live volume at `place` (resolved mount point `m`) was mounted from, read afresh
// (volume_recipe): none for a volume a rename of a folder above moved here from where it was mounted.
const recipe* recipe_of_live(const service_state* state, const char* m, const volume_place& place) {
    if (config_read(state->config_path, &g_cfg) < 0) memset(&g_cfg, 0, sizeof g_cfg);
    return volume_recipe(&g_cfg, place, m);
}

// How long an unmount waits for a hold that no process shows to end, and how often it tries again.
constexpr int kPassingHoldMs = 5000;
constexpr long kPassingHoldStepMs = 20;

// Unmounts the volume at `place` (mount point `m`; not forced) after the scan found no process using
// it. The volume can still be held for a moment by what no process's descriptors or folders show:
// another program's path lookup passing through the new mount, a descriptor in flight between two
// programs. Such a hold ends by itself, so the unmount is tried again for a while before the volume
// counts as busy. Every try unmounts the name in the folder opened when the request came, so no
// rename or link put on the path meanwhile makes it unmount another volume. 0 or -errno.
int unmount_unused(const volume_place& place, const char* m) {
    int rc = volume_place_unmount(place, 0);
    if (rc != -EBUSY) return rc;
    syslog(LOG_INFO, "destroy [%s]: held by no process; waiting for the hold to end", log_text(m).text);
    for (int waited = 0; waited < kPassingHoldMs; waited += static_cast<int>(kPassingHoldStepMs)) {
        struct timespec step = {0, kPassingHoldStepMs * 1000000L};
        (void)nanosleep(&step, nullptr);
        rc = volume_place_unmount(place, 0);
        if (rc != -EBUSY) return rc;
    }
    return -EBUSY;
}

// Resolve and live: the resolved path and the volume mounted there, reached without following a
// link (volume_place.h); -ENOENT when no volume is mounted there.
int resolve_live(const char* text, char* resolved, volume_place* place) {
    int rc = validate_mountpoint(text, resolved);
    if (rc < 0) return rc;
    return volume_place_open(resolved, place);
}

// The live values the control device gives for a mounted volume.
void info_from_live(quil_wire_volume_info* info, const ctl_volume& v) {
    info->size = v.size_limit;
    info->used = v.used;
    info->ram_used = v.mem_held;
    info->algorithm = v.algorithm;
    info->flags = v.flags & QUIL_VOLUME_FLAGS_ALL;
    info->dirty = v.generation != v.saved_generation;
    if (v.last_save_ns) info->last_save_time = v.last_save_ns / 1000000000ull;
}

static_assert(CONFIG_MAX_RECIPES <= TEXT_INDEX_MAX);

}  // namespace

int cmd_create(const request_context& ctx) {
    static quil_wire_volume_config req;
    int rc = take_request(ctx, &req, &quil_wire_volume_config::mount_point);
    if (rc == 0) rc = volume_create(ctx.state, &req, ctx.uid, ctx.gid);
    return reply_status(ctx, rc);
}

int cmd_destroy(const request_context& ctx) {
    quil_destroy_request req;
    int rc = take_request(ctx, &req, &quil_destroy_request::mount_point);
    if (rc == 0 && (req.flags & ~QUIL_DESTROY_FLAGS_ALL)) rc = -EINVAL;
    if (rc < 0) return reply_status(ctx, rc);
    char m[QUIL_PATH_FIELD];
    volume_place place;
    rc = resolve_live(req.mount_point, m, &place);
    if (rc < 0) return reply_status(ctx, rc);
    const uint64_t id = place.id;
    const bool force = req.flags & QUIL_DESTROY_FORCE;
    const bool discard = req.flags & QUIL_DESTROY_DISCARD;
    service_state* state = ctx.state;

    const recipe* r = recipe_of_live(state, m, place);
    const bool swapped = folder_swapped(r, m);
    const bool noautosave = r && (r->noautosave & RECIPE_NOAUTOSAVE);
    const bool no_save = discard || noautosave;
    const bool alias = volume_mounts_of(place.dev) > 1;
    // Any user may unmount a volume whose unmount saves it first. Only its holder may have its data
    // thrown away (a discard, or an unmount that saves nothing: the volume has no image, or does not
    // save), have it detached while in use (what is written after the save is lost), or have a folder
    // written back and put back in place. Unmounting one of two mount points of a volume loses nothing.
    const char* verb = discard ? "destroy (discard)" : force ? "destroy (force)" : "destroy";
    if (swapped || force || (no_save && !alias)) {
        rc = may_change(ctx, r, id, m, verb);
        if (rc < 0) return reply_status(ctx, rc);
    }

    if (!force) {
        quil_proc_user user;
        uint32_t count = 0, truncated = 0;
        find_volume_users(m, &user, 1, &count, &truncated);
        if (count > 0) return reply_status(ctx, -EBUSY);
    }

    // A forced unmount whose final write-back failed leaves the folder at its guard.
    bool keep_guard = false;
    // The volume made read-only for its final write-back, until it is gone.
    bool frozen = false;
    if (swapped) {
        if (!no_save) {
            // Nothing written after the final write-back may be lost with the volume: from here on the
            // volume takes no more writes.
            rc = volume_set_readonly(m, true);
            if (rc == 0) {
                frozen = true;
            } else if (!force) {
                return reply_status(ctx, rc);
            } else {
                syslog(
                    LOG_WARNING,
                    "destroy [%s]: cannot make the volume read-only: %s (writes after the final write-back are lost)",
                    log_text(m).text, strerror(-rc));
            }
            rc = folder_writeback(state, m, nullptr, FOLDSYNC_FINAL);
            if (rc < 0) {
                syslog(LOG_ERR, "destroy [%s]: final write-back failed: %s", log_text(m).text, strerror(-rc));
                if (!force) {
                    if (frozen) (void)volume_set_readonly(m, false);
                    return reply_status(ctx, writeback_status(rc));
                }
                keep_guard = true;
            }
        } else if (noautosave) {
            syslog(LOG_INFO, "destroy [%s]: write-back skipped (automatic saving is off for this volume)",
                   log_text(m).text);
        }
    } else if (!no_save && !alias) {
        // The save always runs: writes made only through shared memory maps may not show in the
        // generations, and a save of unchanged data reuses what the image holds. It is the last save
        // before the contents leave memory, so it checks what it keeps of the image first (a block
        // damaged on the disk is written again from the volume): answered 0, the image restores.
        ctl_save_result res{};
        rc = bound_image_save(state, m, id, r, &res, true);
        // No image is bound: the unmount saves nothing, and throws the data away.
        if (rc == -EINVAL) {
            int allowed = may_change(ctx, r, id, m, verb);
            if (allowed < 0) return reply_status(ctx, allowed);
        }
        save_result_record(m, rc, rc == 0 ? &res : nullptr);
        if (rc == 0) {
            syslog(LOG_INFO, "destroy [%s]: saved gen %llu", log_text(m).text,
                   static_cast<unsigned long long>(res.generation));
        } else if (rc == -EINVAL) {
            syslog(LOG_INFO, "destroy [%s]: no image bound (or not a regular file), nothing saved", log_text(m).text);
        } else {
            syslog(LOG_ERR, "destroy [%s] save failed: %s (delta lost; prior image generation intact)",
                   log_text(m).text, strerror(-rc));
            // Unmounting now would lose what the image does not hold: the volume stays mounted, and
            // force is the way out.
            if (!force) {
                syslog(LOG_ERR,
                       "destroy [%s]: not unmounted: the volume stays mounted with all it holds, as its image may not "
                       "(unmount it again once a save succeeds; a forced unmount loses what the image lacks)",
                       log_text(m).text);
                return reply_status(ctx, rc);
            }
            syslog(LOG_ERR,
                   "destroy [%s]: forced detach after a failed save: the delta is lost (the deferred fallback "
                   "would land under whatever binds the image next)",
                   log_text(m).text);
        }
    }

    const bool suppress = !swapped || no_save;
    if (!alias) {
        rc = ctl_set_nosave(state->ctl_fd, id, suppress ? 1 : 0);
        if (rc < 0 && suppress) {
            if (discard) return reply_status(ctx, rc);
            syslog(LOG_WARNING,
                   "destroy [%s]: could not suppress the final save: %s (the volume may still be written back)",
                   log_text(m).text, strerror(-rc));
        }
    }
    rc = force ? volume_place_unmount(place, MNT_DETACH) : unmount_unused(place, m);
    if (rc < 0) {
        if (!alias && suppress) (void)ctl_set_nosave(state->ctl_fd, id, 0);
        if (frozen) (void)volume_set_readonly(m, false);
        return reply_status(ctx, rc);
    }
    users_cache_reset();
    unit_order_forget(m);
    if (!alias) holder_forget(id);

    if (swapped && keep_guard) {
        foldwatch_unwatch(m);
        syslog(LOG_ERR,
               "destroy [%s]: forced unmount after a failed write-back: the folder stays at %s.quilmem as last written "
               "back, the volume's later changes are lost (swapped state kept; it is mounted again from there, or put "
               "back by removing the recipe)",
               log_text(m).text, log_text(m).text);
    } else if (swapped) {
        foldwatch_unwatch(m);
        rc = guard_unswap(m);
        if (rc == 0) {
            (void)config_set_sync_state(state->config_path, m, 0, 0);
        } else {
            syslog(LOG_ERR,
                   "destroy [%s]: un-swap failed: %s (the folder is still at its .quilmem guard; swapped state kept%s)",
                   log_text(m).text, strerror(-rc),
                   rc == -ENOTEMPTY
                       ? " — the mount point holds files written underneath the mount, e.g. from another mount "
                         "namespace: empty it and reload the daemon"
                       : "");
        }
    }
    if (alias)
        syslog(LOG_INFO, "%s %s%s", "detached alias", log_text(m).text, "");
    else
        syslog(LOG_INFO, "%s %s%s", "destroyed volume at", log_text(m).text, discard ? " (discarded)" : "");
    return reply_status(ctx, 0);
}

int cmd_list(const request_context& ctx) {
    // The listing's own reading of the configuration, copied only when the file changed.
    static daemon_config cfg;
    static uint64_t cfg_held;
    static quil_list_reply list;
    static ctl_volume live[LIVE_MAX];
    static live_mount mounts[LIVE_MAX];
    static text_index recipes;   // recipe mount points by the first recipe that has one
    static bool listed[CONFIG_MAX_RECIPES];
    memset(&list, 0, sizeof list);
    unsigned live_count = LIVE_MAX;
    if (ctl_list(ctx.state->ctl_fd, live, &live_count) < 0) live_count = 0;
    (void)config_refresh(ctx.state->config_path, &cfg, &cfg_held);
    unsigned n = scan_live_mounts(mounts, LIVE_MAX);
    // Each recipe is listed under the mount point it was stored under, and is a live volume's only
    // when that volume is mounted there: a link put on its path later makes it no other volume's.
    recipes.clear();
    for (int i = 0; i < cfg.count; ++i) {
        recipes.add(cfg.recipes[i].mount_point, i);
        listed[i] = false;
    }

    for (unsigned i = 0; i < n && list.count < LIVE_MAX; ++i) {
        if (!mounts[i].ok) continue;
        const struct statfs& st = mounts[i].st;
        const uint64_t id = ctl_volume_id(st);
        quil_wire_volume_info& e = list.entries[list.count++];
        info_init(&e, mounts[i].path);
        e.mounted = 1;
        const int k = recipes.find(mounts[i].path);
        const recipe* r = k >= 0 ? &cfg.recipes[k] : nullptr;
        if (k >= 0) listed[k] = true;
        e.holders = holders_field(ctx, r, id, mounts[i].path);
        const ctl_volume* v = nullptr;
        for (unsigned j = 0; j < live_count && !v; ++j) v = ctl_volume_id(live[j]) == id ? &live[j] : nullptr;
        if (v) {
            info_from_live(&e, *v);
            if (r) {
                info_from_recipe(&e, r);
                if (config_value_set(r->source)) e.dirty = !folder_clean_at(&e, v->generation);
            }
        } else {
            e.dirty = 1;
            e.size = uint64_t(st.f_blocks) * uint64_t(st.f_bsize);
            e.used = (uint64_t(st.f_blocks) - uint64_t(st.f_bfree)) * uint64_t(st.f_bsize);
            if (r) {
                info_from_recipe(&e, r);
                e.flags = r->flags & QUIL_VOLUME_FLAGS_ALL;
            }
        }
    }
    // Recipes without a live volume, each mount point once.
    for (int i = 0; i < cfg.count && list.count < LIVE_MAX; ++i) {
        const char* m = cfg.recipes[i].mount_point;
        if (listed[i] || recipes.find(m) != i) continue;
        quil_wire_volume_info& e = list.entries[list.count++];
        info_init(&e, m);
        info_from_recipe(&e, &cfg.recipes[i]);
        e.holders = holders_field(ctx, &cfg.recipes[i], 0, m);
    }
    return reply_bytes(ctx, &list, quil_list_reply_size(list.count));
}

int cmd_resize(const request_context& ctx) {
    quil_resize_request req;
    int rc = take_request(ctx, &req, &quil_resize_request::mount_point);
    // The same bound as for a new volume: no limit, or at least 2 MiB.
    if (rc == 0 && req.size != 0 && req.size < QUIL_MIN_VOLUME_SIZE) rc = -EINVAL;
    if (rc < 0) return reply_status(ctx, rc);
    char m[QUIL_PATH_FIELD];
    volume_place place;
    rc = resolve_live(req.mount_point, m, &place);
    if (rc < 0) return reply_status(ctx, rc);
    const uint64_t id = place.id;
    rc = may_change(ctx, recipe_of_live(ctx.state, m, place), id, m, "resize");
    if (rc < 0) return reply_status(ctx, rc);
    // A user's volume is never without a limit, nor beyond what the user may hold.
    if (ctx.uid != 0 && req.size == 0) req.size = user_memory_share();
    rc = user_may_hold(ctx.state, &g_cfg, ctx.uid, req.size, id, m, "resize");
    if (rc < 0) return reply_status(ctx, rc);
    rc = ctl_resize(ctx.state->ctl_fd, id, req.size);
    if (rc == 0) syslog(LOG_INFO, "resized %s to %llu", log_text(m).text, static_cast<unsigned long long>(req.size));
    return reply_status(ctx, rc);
}

int cmd_set_compress(const request_context& ctx) {
    quil_compress_request req;
    int rc = take_request(ctx, &req, &quil_compress_request::mount_point);
    if (rc < 0) return reply_status(ctx, rc);
    char m[QUIL_PATH_FIELD];
    volume_place place;
    rc = resolve_live(req.mount_point, m, &place);
    if (rc < 0) return reply_status(ctx, rc);
    const uint64_t id = place.id;
    rc = may_change(ctx, recipe_of_live(ctx.state, m, place), id, m, "set compression");
    if (rc < 0) return reply_status(ctx, rc);
    rc = ctl_set_compress(ctx.state->ctl_fd, id, req.level);
    if (rc == 0) syslog(LOG_INFO, "set compression level %u on %s", req.level, log_text(m).text);
    return reply_status(ctx, rc);
}

int cmd_rename(const request_context& ctx) {
    quil_rename_request req;
    int rc = take_request(ctx, &req, &quil_rename_request::mount_point, &quil_rename_request::new_mount_point);
    if (rc < 0) return reply_status(ctx, rc);
    service_state* state = ctx.state;
    char old_path[QUIL_PATH_FIELD];
    char new_path[QUIL_PATH_FIELD];
    rc = validate_mountpoint(req.mount_point, old_path);
    if (rc == 0) rc = validate_new_mountpoint(req.new_mount_point, new_path, ctx.uid);
    if (rc < 0) return reply_status(ctx, rc);
    // The new name is stored resolved, as the file will give it back, or not at all.
    if (!config_text_exact(req.new_mount_point) || !config_text_exact(new_path)) return reply_status(ctx, -EINVAL);

    const recipe* r = read_recipe(state, old_path);
    if (r && config_value_set(r->source)) return reply_status(ctx, -EPERM);
    const bool has_recipe = r != nullptr;
    const bool has_pending = r && r->pending_mount[0];
    uint64_t id = 0;
    const bool mounted = volume_fsid(old_path, &id) == 1;
    if (!has_recipe && !mounted) return reply_status(ctx, -ENOENT);
    // A stored recipe is renamed by its holder: the live volume at its place gives no right over it.
    rc = may_change(ctx, r, mounted && !has_recipe ? id : 0, old_path, "rename");
    if (rc < 0) return reply_status(ctx, rc);

    quil_rename_reply out{};
    const bool same = strcmp(old_path, new_path) == 0;
    if (same && !differs_only_in_case(old_path, req.new_mount_point)) {
        if (has_pending) {
            rc = config_set_pending_mount(state->config_path, old_path, "");
            if (rc < 0) return reply_status(ctx, rc);
            syslog(LOG_INFO, "rename %s: pending change cancelled (current name re-picked)", log_text(old_path).text);
        }
        return reply_record(ctx, out);
    }
    // The new name is no other recipe's, nor the one another deferred rename will take.
    if (!same && (config_find(&g_cfg, new_path) || config_find_pending(&g_cfg, new_path, r)))
        return reply_status(ctx, -EEXIST);
    // The volume will be mounted at the new place, by this user or by the service at start-up.
    if (!same) {
        rc = mount_place_check(new_path, ctx.uid, ctx.gid, "rename");
        if (rc < 0) return reply_status(ctx, rc);
    }
    if (mounted) {
        if (!has_recipe) return reply_status(ctx, -EOPNOTSUPP);
        if (!same && rename_target_occupied(new_path)) return reply_status(ctx, -EEXIST);
        rc = config_set_pending_mount(state->config_path, old_path, new_path);
        if (rc < 0) return reply_status(ctx, rc);
        syslog(LOG_INFO, "rename %s -> %s deferred (volume is mounted; applies at its next mount)",
               log_text(old_path).text, log_text(new_path).text);
        out.deferred = 1;
    } else {
        char result[QUIL_PATH_FIELD];
        rc = volume_rename(state, old_path, new_path, req.new_mount_point, result);
        if (rc < 0) return reply_status(ctx, rc);
    }
    return reply_record(ctx, out);
}

int cmd_save(const request_context& ctx) {
    static quil_save_request req;
    int rc = take_request(ctx, &req, &quil_save_request::mount_point, &quil_save_request::image);
    if (rc == 0 && req.image[0] && req.image[0] != '/') rc = -EINVAL;
    if (rc < 0) return reply_status(ctx, rc);
    service_state* state = ctx.state;
    static char image[QUIL_SAVE_AS_FIELD];
    image[0] = '\0';
    if (req.image[0]) {
        // Save-as opens the file as the caller, and the recipe then names it: the whole path must fit
        // the recipe and read back from the file as written before anything is saved.
        rc = validate_image_to_open(req.image, image, sizeof image, ctx.uid);
        if (rc < 0) return reply_status(ctx, rc);
        if (strlen(image) >= QUIL_PATH_FIELD) {
            syslog(LOG_NOTICE, "save-as [%s] refused: the image path does not fit the recipe (%zu bytes, at most %zu)",
                   log_text(req.mount_point).text, strlen(image), QUIL_PATH_FIELD - 1);
            return reply_status(ctx, -ENAMETOOLONG);
        }
        if (!config_text_exact(req.image) || !config_text_exact(image)) return reply_status(ctx, -EINVAL);
    }
    char m[QUIL_PATH_FIELD];
    volume_place place;
    rc = resolve_live(req.mount_point, m, &place);
    if (rc < 0) return reply_status(ctx, rc);
    const uint64_t id = place.id;

    // Save-as binds the volume to another image: a change of the volume, its holder's. A save, which
    // keeps what the image already holds up to date, is anyone's; the write-back of a folder-backed
    // volume is its holder's as well.
    // The recipe stored at m is the volume's only when the volume was mounted there.
    const bool moved = holder_moved(place, m);
    const recipe* r = recipe_of_live(state, m, place);
    if (image[0]) {
        rc = may_change(ctx, r, id, m, "save-as");
        if (rc < 0) return reply_status(ctx, rc);
    }

    rc = access_as_user(ctx.uid, ctx.gid, m, R_OK | X_OK);
    if (rc < 0) {
        syslog(LOG_NOTICE, "save [%s] refused: uid %u cannot read the volume", log_text(m).text, ctx.uid);
        return reply_status(ctx, rc);
    }

    r = recipe_of_live(state, m, place);
    if (folder_swapped(r, m)) {
        rc = may_change(ctx, r, id, m, "folder write-back");
        if (rc < 0) return reply_status(ctx, rc);
        if (image[0]) return reply_status(ctx, -EINVAL);
        uint64_t bytes = 0;
        rc = folder_writeback(state, m, &bytes);
        if (rc < 0) return reply_status(ctx, writeback_status(rc));
        syslog(LOG_INFO, "saved %s (folder write-back, %llu bytes)", log_text(m).text,
               static_cast<unsigned long long>(bytes));
        quil_save_result out{0, bytes, 0, 0};
        return reply_record(ctx, out);
    }

    ctl_save_result res{};
    rc = image[0] ? savedrop_save(state->ctl_fd, id, image, ctx.uid, ctx.gid, &res)
                  : bound_image_save(state, m, id, r, &res, false);
    save_result_record(m, rc, rc == 0 ? &res : nullptr);
    if (rc < 0) return reply_status(ctx, rc);
    // The recipe names the new image; root's save-as leaves the volume to its holder. A recipe no user
    // holds is root's: a user's save-as of the volume mounted from it leaves it as it is.
    const uint32_t pin = ctx.uid == 0 ? CONFIG_NO_OWNER : ctx.uid;
    const bool roots_recipe = r && !r->owner_set && ctx.uid != 0;
    if (image[0] && roots_recipe && !moved)
        syslog(LOG_INFO, "save-as [%s]: the recipe is held by no user (it is root's) and keeps its image",
               log_text(m).text);
    if (image[0] && !moved && !roots_recipe && config_set_image(state->config_path, m, image, pin) < 0) {
        // The volume saves to the new image from now on; the recipe names it.
        syslog(LOG_WARNING, "save-as: recipe image update failed for %s", log_text(m).text);
    }
    syslog(LOG_INFO, "saved %s (gen %llu, %llu written, %llu reused)", log_text(m).text,
           static_cast<unsigned long long>(res.generation), static_cast<unsigned long long>(res.written),
           static_cast<unsigned long long>(res.reused));
    quil_save_result out{res.generation, res.bytes, res.written, res.reused};
    return reply_record(ctx, out);
}

int cmd_details(const request_context& ctx) {
    quil_path_request req;
    int rc = take_request(ctx, &req, &quil_path_request::path);
    if (rc < 0) return reply_status(ctx, rc);
    char m[QUIL_PATH_FIELD];
    rc = validate_mountpoint(req.path, m);
    if (rc < 0) return reply_status(ctx, rc);
    static quil_wire_volume_details d;
    memset(&d, 0, sizeof d);
    info_init(&d.info, m);
    uint64_t id = 0;
    ctl_volume v{};
    bool have_entry = false;
    if (volume_fsid(m, &id) == 1) {
        d.info.mounted = 1;
        if (ctl_find_volume(ctx.state->ctl_fd, id, &v) < 0) {
            d.info.dirty = 1;
        } else {
            have_entry = true;
            info_from_live(&d.info, v);
            d.generation = v.generation;
            d.saved_generation = v.saved_generation;
        }
    }
    const recipe* r = read_recipe(ctx.state, m);
    if (r) {
        info_from_recipe(&d.info, r);
        if (d.info.mounted && config_value_set(r->source))
            d.info.dirty = have_entry ? !folder_clean_at(&d.info, v.generation) : 1;
        snprintf(d.folders, sizeof d.folders, "%s", r->folders);
        if (config_value_set(r->source)) snprintf(d.source, sizeof d.source, "%s", r->source);
        d.config_size = r->size;
        d.config_flags = r->flags;
        d.config_noautosave = r->noautosave;
        if (d.info.mounted && !have_entry) d.info.flags = r->flags & QUIL_VOLUME_FLAGS_ALL;
    }
    if (!d.info.mounted && !r) return reply_status(ctx, -ENOENT);
    d.info.holders = holders_field(ctx, r, d.info.mounted ? id : 0, m);
    if (const save_result_slot* s = save_result_find(m)) {
        d.last_save_generation = s->generation;
        d.last_save_time = s->time;
        d.last_save_bytes = s->bytes;
        d.last_save_result = s->code;
    }
    if (have_entry && v.last_save_ns) {
        d.last_save_generation = v.image_generation;
        d.last_save_time = v.last_save_ns / 1000000000ull;
    }
    d.ram_used = d.info.ram_used;
    return reply_bytes(ctx, &d, quil_details_reply_size(strlen(d.folders)));
}

int cmd_users(const request_context& ctx) {
    quil_path_request req;
    int rc = take_request(ctx, &req, &quil_path_request::path);
    if (rc < 0) return reply_status(ctx, rc);
    char m[QUIL_PATH_FIELD];
    rc = validate_mountpoint(req.path, m);
    if (rc < 0) return reply_status(ctx, rc);
    if (volume_fsid(m, nullptr) != 1) return reply_status(ctx, -ENOENT);
    users_cache& cache = users_cache_get();
    time_t now = time(nullptr);
    if (strcmp(cache.path, m) != 0 || now - cache.time > 1 || cache.time == 0) {
        (void)users_reply_fill(m, &cache.reply);
        snprintf(cache.path, sizeof cache.path, "%s", m);
        cache.time = now;
    }
    return reply_bytes(ctx, &cache.reply, quil_users_reply_size(cache.reply.count));
}
