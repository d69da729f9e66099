/*
 * Re-keys a volume's recipe to a new mount point. volume_rename refuses an occupied target, only
 * clears the pending mount when nothing changes, or builds a re-spelled target when just the
 * letter case of the last name differs. It then re-keys the configuration, removes or re-spells
 * the leftover mount folder, and moves the save results, autosave timer and users cache to the new
 * key.
 */
#include "service/volume_rename.h"

#include "service/autosave.h"
#include "service/config.h"
#include "service/config_edit.h"
#include "service/base/log_text.h"
#include "service/base/paths.h"
#include "service/base/state.h"
#include "service/base/volume_dirs.h"
#include "service/mirror/foldtree.h"
#include "service/volume_records.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

const char* last_component(const char* path, char* buffer) {
    size_t n = strlen(path);
    // Paths too long for the caller's buffer are refused. Trailing slashes go, but a lone "/"
    // stays, so "/a/b//" gives "b" and "/" gives "".
    if (n > QUIL_PATH_FIELD - 1) return nullptr;
    memcpy(buffer, path, n + 1);
    while (n > 1 && buffer[n - 1] == '/') buffer[--n] = '\0';
    char* slash = strrchr(buffer, '/');
    if (!slash) return nullptr;
    return slash + 1;
}

int differs_only_in_case(const char* a, const char* b) {
    char ba[QUIL_PATH_FIELD];
    char bb[QUIL_PATH_FIELD];
    const char* la = last_component(a, ba);
    const char* lb = last_component(b, bb);
    if (!la || !lb) return 0;
    return strcasecmp(la, lb) == 0 && strcmp(la, lb) != 0;
}

int rename_target_occupied(const char* path) {
    struct statx stx{};
    // A missing path is free; any other statx failure counts as taken.
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) < 0) return errno == ENOENT ? 0 : 1;
    if (!S_ISDIR(stx.stx_mode)) return 1;
    // A folder is free only when the kernel reports the mount-root attribute, the folder is not
    // itself a mount root, and it is empty. A folder with a volume still mounted on it is taken.
    if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return 1;
    if (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) return 1;
    return dir_is_empty(path) == 1 ? 0 : 1;
}

int volume_rename(service_state* state, const char* old_path, const char* new_path, const char* new_text, char* out) {
    // The new name as the caller resolved and checked it: resolving the text again could lead through a
    // link put on the way since.
    char target[MOUNTPOINT_MAX];
    if (snprintf(target, sizeof target, "%s", new_path) >= static_cast<int>(sizeof target)) return -ENAMETOOLONG;
    int rc = 0;
    bool respell = false;
    if (strcmp(target, old_path) != 0) {
        if (rename_target_occupied(target)) return -EEXIST;
    } else {
        // Same resolved path and no case-only change of the last name: nothing moves, and only the
        // recipe's pending mount is cleared.
        if (!differs_only_in_case(old_path, new_text)) {
            rc = config_set_pending_mount(state->config_path, old_path, "");
            if (rc < 0) return rc;
            snprintf(out, QUIL_PATH_FIELD, "%s", old_path);
            return 0;
        }
        char buf[QUIL_PATH_FIELD];
        const char* leaf = last_component(new_text, buf);
        const char* slash = strrchr(old_path, '/');
        if (!leaf || !*leaf || !slash) return -EINVAL;
        int parent_len = static_cast<int>(slash - old_path);
        // Keeps old_path's parent and takes the new spelling of the last name: "/m/Data" with the
        // text "data" gives "/m/data".
        int n = snprintf(target, sizeof target, "%.*s/%s", parent_len, old_path, leaf);
        if (n < 0 || n > static_cast<int>(QUIL_PATH_FIELD - 1)) return -ENAMETOOLONG;
        respell = true;
    }
    rc = config_rename(state->config_path, old_path, target);
    if (rc < 0) return rc;
    // The leftover mount folder goes (or is re-spelled) in the folder that holds it, reached without
    // following a link: a link put on the path since it was resolved leads nowhere.
    char leaf[FOLD_NAME_MAX];
    int fd = open_parent_of(old_path, leaf);
    if (fd >= 0) {
        unique_fd parent(fd);
        // The empty leftover folder is removed. It is renamed to the new spelling only when
        // removal fails for a reason other than absence and this is a re-spelling. The recipe is
        // already re-keyed, so a failure here only warns.
        if (unlinkat(parent.get(), leaf, AT_REMOVEDIR) < 0 && errno != ENOENT && respell &&
            renameat(parent.get(), leaf, parent.get(), strrchr(target, '/') + 1) < 0)
            syslog(LOG_WARNING,
                   "rename [%s]: could not re-spell the leftover mount directory to %s: %s (the recipe is "
                   "re-keyed; the next mount may fold back to the old spelling until the directory is removed)",
                   log_text(old_path).text, log_text(target).text, strerror(errno));
    }
    save_results_rekey(old_path, target);
    autosave_rekey(old_path, target);
    users_cache_reset();
    syslog(LOG_INFO, "renamed volume %s -> %s (config re-key)", log_text(old_path).text, log_text(target).text);
    snprintf(out, QUIL_PATH_FIELD, "%s", target);
    return 0;
}
