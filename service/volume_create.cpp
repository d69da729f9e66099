#include "service/volume_create.h"

#include "service/bound_save.h"
#include "service/config.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/module_link.h"
#include "service/mount_place.h"
#include "service/base/paths.h"
#include "service/base/run_as_caller.h"
#include "service/savedrop.h"
#include "service/base/state.h"
#include "service/base/volume_dirs.h"
#include "service/base/volume_place.h"
#include "service/volume_holders.h"
#include "service/volume_records.h"
#include "service/folder/volume_folder.h"
#include "service/volume_rename.h"
#include "service/base/unit_order.h"
#include "service/volume_options.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kOptionsMax = 192;  // the option text holds at most 191 characters
constexpr mode_t kDefaultRootMode = 01777;
constexpr unsigned long kMountFlags = MS_NOSUID | MS_NODEV;

// The working copy of the configuration of one creation (reconcile iterates its own copy meanwhile).
daemon_config g_create_cfg;

bool nul_within(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// Logs and refuses a stored path that leads elsewhere now than where it led when it was stored.
int stored_path_moved(const char* what, const char* stored, const char* now) {
    syslog(LOG_WARNING, "security: refused %s %s: it now leads to %s (a link was put on the way since it was stored)",
           what, log_text(stored).text, log_text(now).text);
    return -ELOOP;
}

// The recipe a request names. A request that names a stored recipe by the text it was stored under
// is for that recipe, and its volume goes where that text leads without a link: `resolved` must be
// the text itself (-ELOOP otherwise). A request that names the place another way finds the recipe
// stored under the path it resolves to, or none.
int recipe_of_request(const daemon_config* cfg, const char* text, const char* resolved, const recipe** out) {
    const recipe* r = config_find(cfg, text);
    if (r && strcmp(r->mount_point, resolved) != 0) return stored_path_moved("the mount point", r->mount_point, resolved);
    *out = r ? r : config_find(cfg, resolved);
    return 0;
}

// The file another recipe's image path names, reached through no link but root's: a link its owner
// put there later leads to no other user's image. 0 or -errno.
int stat_recipe_image(const char* image, struct stat* st) {
    char resolved[RESOLVED_MAX];
    int rc = realpath_guarded(image, resolved, 0, link_trust::follower_only);
    if (rc < 0) return rc;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    unique_fd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, resolved, &how, sizeof how)));
    if (!fd) return -errno;
    return fstat(fd.get(), st) < 0 ? -errno : 0;
}

// -EBUSY when the image open as `image_fd` is the image of a recipe whose volume is live elsewhere.
int image_bound_elsewhere(const daemon_config* cfg, const char* mount_point, int image_fd) {
    struct stat mine;
    if (fstat(image_fd, &mine) < 0) return 0;
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (!config_value_set(r.image) || strcmp(r.mount_point, mount_point) == 0) continue;
        struct stat st;
        if (stat_recipe_image(r.image, &st) < 0 || st.st_dev != mine.st_dev || st.st_ino != mine.st_ino) continue;
        if (volume_fsid(r.mount_point, nullptr) == 1) return -EBUSY;
    }
    return 0;
}

// The root of the volume just mounted over the folder `name` of `parent`; -ESTALE when the name no
// longer leads to a volume's root.
int open_volume_root(int parent, const char* name, int covered, unique_fd* out) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    unique_fd root(static_cast<int>(syscall(SYS_openat2, parent, name, &how, sizeof how)));
    if (!root) return -errno;
    struct stat below, top;
    if (fstat(covered, &below) < 0 || fstat(root.get(), &top) < 0) return -errno;
    if (below.st_dev == top.st_dev) return -ESTALE;
    *out = std::move(root);
    return 0;
}

// The listed folders, created below the volume's root through descriptors.
void create_folders(int root, const char* mount_point, const char* folders, mode_t mode) {
    char list[QUIL_FOLDERS_FIELD];
    snprintf(list, sizeof list, "%s", folders);
    char* save = nullptr;
    for (char* piece = strtok_r(list, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        char* token = trim(piece);
        if (!*token) continue;
        if (check_folder_token(token) < 0) {
            syslog(LOG_WARNING, "rejecting folder token: %s", log_text(token).text);
            continue;
        }
        char path[RESOLVED_MAX];
        int n = snprintf(path, sizeof path, "%s/%s", mount_point, token);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            syslog(LOG_WARNING, "failed to create folder %s/%s: %s", log_text(mount_point).text, log_text(token).text,
                   strerror(ENAMETOOLONG));
            continue;
        }
        unique_fd leaf;
        int rc = mkdirs_at(root, token, mode, DIRS_BENEATH, &leaf, nullptr);
        if (rc == 0) rc = fchmod_if_needed(leaf.get(), mode);
        if (rc < 0) syslog(LOG_WARNING, "failed to create folder %s: %s", log_text(path).text, strerror(-rc));
    }
}

}  // namespace

int validate_volume_config(const quil_wire_volume_config* req, char* image_out, char* mount_point_out,
                           uint32_t uid) {
    int rc = validate_new_mountpoint(req->mount_point, mount_point_out, uid);
    if (rc < 0) return rc;
    if (!nul_within(req->folders, sizeof req->folders)) return -ENAMETOOLONG;
    if (ini_check_opt(req->folders) < 0) return -EINVAL;
    if (req->size != 0 && req->size < QUIL_MIN_VOLUME_SIZE) return -EINVAL;
    if (req->compress > QUIL_COMPRESS_MAX_LEVEL || (req->flags & ~QUIL_VOLUME_FLAGS_ALL) || req->noautosave > 1 ||
        req->mode >= 010000)
        return -EINVAL;
    if (!nul_within(req->image, sizeof req->image)) return -EINVAL;
    if (config_value_set(req->image)) {
        if (req->image[0] != '/') return -EINVAL;
        rc = validate_image_path(req->image, image_out, QUIL_PATH_FIELD, uid);
        if (rc < 0) return rc;
    }
    if (!nul_within(req->source, sizeof req->source)) return -EINVAL;
    if (!config_value_set(req->source)) return 0;
    if (req->source[0] != '/') return -EINVAL;
    if (ini_check_opt(req->source) < 0) return -EINVAL;
    char resolved[RESOLVED_MAX];
    if (resolve_path(req->source, resolved, sizeof resolved) < 0) return -EINVAL;
    if (strcmp(resolved, mount_point_out) != 0) return -EINVAL;
    if (config_value_set(req->image) || req->folders[0]) return -EINVAL;
    return 0;
}

int volume_create(service_state* state, const quil_wire_volume_config* request, uint32_t uid, uint32_t gid) {
    char image[QUIL_PATH_FIELD] = "";
    char mount_point[QUIL_PATH_FIELD];
    int rc = validate_volume_config(request, image, mount_point, uid);
    if (rc < 0) return rc;

    if (config_read(state->config_path, &g_create_cfg) < 0) memset(&g_create_cfg, 0, sizeof g_create_cfg);
    const recipe* r = nullptr;
    rc = recipe_of_request(&g_create_cfg, request->mount_point, mount_point, &r);
    if (rc < 0) return rc;
    // A place no recipe is stored under is one a recipe could name: the configuration file gives it
    // back as sent, and no control character reaches a listing.
    if (!r && (!config_text_exact(request->mount_point) || !config_text_exact(mount_point))) {
        syslog(LOG_NOTICE, "create [%s] refused: no recipe could name that mount point",
               log_text(request->mount_point).text);
        return -EINVAL;
    }
    if (config_value_set(request->source))
        return folder_volume_create(state, request, &g_create_cfg, r, mount_point, uid, gid);
    if (r && config_value_set(r->source)) return -EINVAL;
    uint32_t pin = r ? r->owner : 0;
    bool pinned = r && r->owner_set;
    // A recipe pinned to a user is that user's: mounted by that user or by root. Another user's mount
    // would bind the image it names to that user's recipe, where that user's next saves would go.
    if (uid != 0 && pinned && pin != uid) {
        syslog(LOG_NOTICE, "create [%s] refused: the volume is held by uid %u, caller is uid %u",
               log_text(mount_point).text, pin, uid);
        return -EACCES;
    }
    // The user the volume is for: the caller, or the user a recipe is pinned to when root mounts it
    // (at start-up, say). Where it lands and how much it may take are that user's.
    const uint32_t user = uid != 0 ? uid : (pinned ? pin : 0);
    const uint32_t user_gid = uid != 0 ? gid : QUIL_UNKNOWN_ID;

    // A live volume keeps its mount point: its pending rename waits for its next mount, and a second
    // volume at the new place would be bound to the same image.
    if (volume_fsid(mount_point, nullptr) == 1) return -EEXIST;
    if (r && r->pending_mount[0]) {
        // The new name was resolved when it was stored, and is taken only where it still leads itself.
        char pending[QUIL_PATH_FIELD];
        snprintf(pending, sizeof pending, "%s", r->pending_mount);
        char now[QUIL_PATH_FIELD];
        char renamed[QUIL_PATH_FIELD];
        rc = validate_mountpoint(pending, now);
        if (rc == 0 && strcmp(now, pending) != 0) rc = stored_path_moved("the pending rename to", pending, now);
        if (rc == 0) rc = volume_rename(state, mount_point, pending, pending, renamed);
        if (rc == 0) {
            snprintf(mount_point, sizeof mount_point, "%s", renamed);
        } else {
            syslog(LOG_WARNING, "[%s]: pending rename to %s not applied; kept for the next mount",
                   log_text(mount_point).text, log_text(pending).text);
        }
        if (volume_fsid(mount_point, nullptr) == 1) return -EEXIST;
    }
    if (live_volume_count() >= LIVE_MAX) return -ENOSPC;
    // A user's volume asked for without a limit gets the one the shared-memory folder has.
    static quil_wire_volume_config req;
    req = *request;
    if (user != 0 && req.size == 0) req.size = user_memory_share();

    char name[QUIL_PATH_FIELD];
    const char* leaf = last_component(mount_point, name);
    if (!leaf || !*leaf) return -EINVAL;
    mount_place place;
    rc = mount_place_open(mount_point, user, user_gid, "create", &place);
    if (rc < 0) return rc;
    // A mount point this call created goes again when the volume cannot be mounted.
    struct created_folder {
        int parent;
        const char* name;
        bool remove;
        ~created_folder() {
            if (remove) (void)unlinkat(parent, name, AT_REMOVEDIR);
        }
    } created{place.parent.get(), leaf, place.created};
    rc = user_may_hold(state, &g_create_cfg, user, req.size, 0, mount_point, "create");
    if (rc < 0) return rc;

    unique_fd image_fd;
    bool image_missing = false;
    if (image[0]) {
        uint32_t open_uid = uid;
        uint32_t open_gid = gid;
        if (uid == 0 && pinned) {
            open_uid = pin;
            open_gid = QUIL_UNKNOWN_ID;
        }
        // The image is reached as the user who opens it: root's own by root's links alone.
        rc = validate_image_to_open(request->image, image, sizeof image, open_uid);
        if (rc < 0) return rc;
        // An image that is not there is made empty: the log says so, as a volume saved before then
        // comes back empty (its image was removed or moved away since).
        image_missing = image_path_missing(image);
        int fd = savedrop_open(image, open_uid, open_gid);
        if (fd < 0) return fd;
        image_fd.reset(fd);
        rc = image_bound_elsewhere(&g_create_cfg, mount_point, image_fd.get());
        if (rc < 0) return rc;
    }

    char options[kOptionsMax];
    rc = volume_mount_options(&req, image_fd.get(), options);
    if (rc < 0) return rc;
    char target[64];
    snprintf(target, sizeof target, "/proc/self/fd/%d", place.covered.get());
    holder_intend(mount_point, user);
    rc = module_mount(state->ctl_fd, target, kMountFlags, options);
    if (rc < 0) return rc;
    created.remove = false;

    if (image_missing)
        syslog(LOG_NOTICE, "create [%s]: image %s did not exist (new, or removed or moved away since it was saved); the volume starts empty",
               log_text(mount_point).text, log_text(image).text);
    bool restored = false;
    if (image_fd) {
        struct stat st;
        restored = fstat(image_fd.get(), &st) == 0 && st.st_size > 0;
        image_fd.reset();
    }
    save_result_forget(mount_point);
    users_cache_reset();
    // The holder is noted for the volume this call mounted, found over the folder it covered.
    volume_place mounted;
    if (volume_place_at(place.parent.get(), leaf, &mounted) == 0)
        holder_record(mounted, mount_point, user);
    else
        syslog(LOG_WARNING, "created volume at %s but cannot find it there to note its holder (only root may change it)",
               log_text(mount_point).text);

    const mode_t root_mode = req.mode ? req.mode : kDefaultRootMode;
    const bool as_restored = req.mode == 0 && restored;
    unique_fd root;
    rc = open_volume_root(place.parent.get(), leaf, place.covered.get(), &root);
    if (rc < 0) {
        syslog(LOG_WARNING, "created volume at %s but cannot reach its root: %s (mode and folders not set)",
               log_text(mount_point).text, strerror(-rc));
    } else {
        if (!as_restored) {
            rc = fchmod_if_needed(root.get(), root_mode);
            if (rc < 0) syslog(LOG_WARNING, "chmod %o %s: %s", root_mode, log_text(mount_point).text, strerror(-rc));
        }
        create_folders(root.get(), mount_point, req.folders, as_restored ? kDefaultRootMode : root_mode);
    }
    char root_text[16];
    if (as_restored)
        snprintf(root_text, sizeof root_text, "as restored");
    else
        snprintf(root_text, sizeof root_text, "%04o", root_mode);
    syslog(LOG_INFO, "created volume at %s (size %llu, compress %u, root %s)", log_text(mount_point).text,
           static_cast<unsigned long long>(req.size), req.compress, root_text);
    unit_order_volume(mount_point);
    return 0;
}
