#include "service/folder/volume_folder.h"

#include "service/config.h"
#include "service/folder/folder_hooks.h"
#include "service/folder/foldbook.h"
#include "service/folder/foldwatch.h"
#include "service/folder/guard.h"
#include "service/mirror/foldsync.h"
#include "service/mirror/foldtree.h"
#include "service/folder/foldvet.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/module_link.h"
#include "service/base/state.h"
#include "service/base/unit_order.h"
#include "service/volume_options.h"
#include "service/base/volume_dirs.h"
#include "service/base/volume_place.h"
#include "service/volume_holders.h"
#include "service/volume_records.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kOptionsMax = 192;
constexpr unsigned long kMountFlags = MS_NOSUID | MS_NODEV;

// Puts the folder back after a mount that this call swapped for could not be completed.
void unswap_after_failure(service_state* state, const char* mount_point) {
    int rc = guard_unswap(mount_point);
    if (rc == 0) {
        (void)record_sync_state(state->config_path, mount_point, 0, 0);
        return;
    }
    syslog(LOG_ERR, "create [%s]: the folder stays at its guard %s.quilmem: %s (swapped state kept)",
           log_text(mount_point).text, log_text(mount_point).text, strerror(-rc));
}

}  // namespace

int folder_volume_create(service_state* state, const quil_wire_volume_config* req, const daemon_config* cfg,
                         const recipe* r, const char* m, uint32_t uid, uint32_t gid) {
    if (!r || !config_value_set(r->source)) return -ENOENT;
    const bool previously_swapped = r->swapped != 0;
    if (volume_fsid(m, nullptr) == 1) return -EEXIST;
    if (live_volume_count() >= LIVE_MAX) return -ENOSPC;
    // A folder-backed volume counts against its user's bounds like every other: the caller's, or the
    // pinned owner's when root mounts it. Without a limit it gets the user's share.
    static quil_wire_volume_config sized;
    sized = *req;
    req = &sized;
    const uint32_t user = uid != 0 ? uid : (r->owner_set ? r->owner : 0);
    if (user != 0 && sized.size == 0) sized.size = user_memory_share();
    int rc = user_may_hold(state, cfg, user, sized.size, 0, m, "create");
    if (rc < 0) return rc;

    fold_guard_id guard_id{};
    bool swapped_here = false;
    if (!previously_swapped) {
        uint32_t owner = 0;
        rc = foldvet_folder(m, cfg, uid, gid, &owner);
        if (rc < 0) return rc;
        if (!r->owner_set || r->owner != owner) {
            log_pin_mismatch("create", m, r, owner);
            return -EACCES;
        }
        if (guard_exists(m)) return -EEXIST;
        rc = guard_swap(m, &guard_id);
        if (rc < 0) return rc;
        swapped_here = true;
        // Recorded before anything is mounted: a service that dies from here on finds the guard
        // named in the configuration.
        rc = record_sync_state(state->config_path, m, 1, 0);
        if (rc < 0) {
            unswap_after_failure(state, m);
            return rc;
        }
    } else {
        char guard[FOLD_PATH_MAX];
        if (guard_name(m, guard, sizeof guard) < 0) return -ENAMETOOLONG;
        if (uid != 0 && (!r->owner_set || r->owner != uid)) return -EACCES;
        struct stat gst;
        rc = foldvet_structure(guard, 1, &gst);
        if (rc < 0) return rc;
        if (!r->owner_set || r->owner != gst.st_uid) {
            log_pin_mismatch("recover", m, r, gst.st_uid);
            return -EACCES;
        }
        rc = mkdir_p(m, 0755);
        if (rc < 0) return rc;
        rc = dir_is_empty(m);
        if (rc < 0) return rc;
        if (rc == 0) return -ENOTEMPTY;
        guard_id = {gst.st_dev, gst.st_ino};
    }

    // The folder the volume covers, reached through descriptors: the mount lands on that very folder.
    unique_fd covered;
    unique_fd parent;
    rc = mkdir_p(m, 0755, &covered, &parent);
    char options[kOptionsMax];
    if (rc == 0) rc = volume_mount_options(req, -1, options);
    if (rc == 0) {
        char target[64];
        snprintf(target, sizeof target, "/proc/self/fd/%d", covered.get());
        holder_intend(m, r->owner);
        rc = module_mount(state->ctl_fd, target, kMountFlags, options);
    }
    covered.reset();
    if (rc < 0) {
        if (swapped_here) unswap_after_failure(state, m);
        return rc;
    }
    save_result_forget(m);
    users_cache_reset();
    // The volume this call mounted, found over the folder it covered: its holder is noted, and a copy
    // cut short detaches that volume, whatever the path leads to by now.
    volume_place mounted;
    const char* slash = strrchr(m, '/');
    if (volume_place_at(parent.get(), slash ? slash + 1 : m, &mounted) == 0) {
        holder_record(mounted, m, r->owner);
    } else {
        syslog(LOG_WARNING, "created volume at %s but cannot find it there to note its holder (only root may change it)",
               log_text(m).text);
        mounted.parent = std::move(parent);
        snprintf(mounted.leaf, sizeof mounted.leaf, "%s", slash ? slash + 1 : m);
    }

    // Only a complete copy-in counts: anything else (a failed entry included) undoes the mount.
    rc = foldsync_populate(m, &guard_id);
    if (rc != 0) {
        if (rc > 0) rc = -EIO;
        syslog(LOG_ERR, "create [%s]: copy-in failed: %s (volume detached)", log_text(m).text, strerror(-rc));
        int detached = volume_place_unmount(mounted, MNT_DETACH);
        if (detached < 0) {
            syslog(
                LOG_ERR,
                "create [%s]: cannot detach the half-filled volume: %s (left mounted; its guard is never written to)",
                log_text(m).text, strerror(-detached));
            return rc;
        }
        if (swapped_here) unswap_after_failure(state, m);
        return rc;
    }
    folder_clean_clear(m);
    foldwatch_watch(m);
    syslog(LOG_INFO, "created folder-backed volume at %s (size %llu)%s", log_text(m).text,
           static_cast<unsigned long long>(req->size), previously_swapped ? " [recovered]" : "");
    unit_order_volume(m);
    return 0;
}
