// Edits of the configuration file: each reads the whole file, changes one thing and writes the
// whole file back. A refused change writes nothing.
#include "service/config_edit.h"

#include "service/base/log_text.h"
#include "service/config.h"
#include "service/config_internal.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

namespace {

// The working copy of the edit in progress (the service has one thread).
daemon_config g_edit;

// Reads the file into g_edit. A missing file is an empty configuration; a file that cannot be
// opened or read in full for any other reason fails the edit, so that it cannot drop the volumes
// it did not see.
int edit_load(const char* path) {
    bool read_error = false;
    int rc = config_parse(path, &g_edit, &read_error);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    return read_error ? -EIO : 0;
}

// edit_load, then the recipe of a mount point: 0 and *out, -ENOENT when there is none.
int edit_load_find(const char* path, const char* resolved, recipe** out) {
    int rc = edit_load(path);
    if (rc < 0) return rc;
    *out = config_find(&g_edit, resolved);
    return *out ? 0 : -2;
}

// Upsert rule for image and source: "-" clears, empty keeps, anything else replaces.
template <size_t N>
void merge_text(char (&dst)[N], const char (&src)[N]) {
    if (strncmp(src, "-", N) == 0)
        dst[0] = '\0';
    else if (src[0])
        copy_text(dst, src);
}

}  // namespace

int config_upsert(const char* path, const recipe* in) {
    int rc = edit_load(path);
    if (rc < 0) return rc;
    char mount_point[CONFIG_PATH_FIELD];
    copy_text(mount_point, in->mount_point);
    recipe* t = config_find(&g_edit, mount_point);
    const char* action = "updated";
    if (!t) {
        if (g_edit.count >= CONFIG_MAX_RECIPES) return -ENOSPC;
        t = &g_edit.recipes[g_edit.count++];
        memset(t, 0, sizeof *t);
        action = "added";
    }

    if (in->owner_set) {
        t->owner = in->owner;
        t->owner_set = 1;
    }
    copy_text(t->mount_point, mount_point);
    t->size = in->size;
    t->compress = in->compress;
    t->mode = in->mode;
    // Size and mode are given anew: what the file held for them, read or not, is replaced.
    t->unreadable = 0;
    copy_text(t->unread_size, "");
    copy_text(t->unread_mode, "");
    copy_text(t->folders, in->folders);
    t->noautosave = in->noautosave;
    t->flags = in->flags;
    t->mountable = in->mountable;
    if (in->autosave != CONFIG_AUTOSAVE_KEEP) t->autosave = in->autosave;
    merge_text(t->image, in->image);
    merge_text(t->source, in->source);

    bool folder_backed = config_value_set(t->source);
    if (folder_backed && (config_value_set(t->image) || t->folders[0])) return -EINVAL;
    if (t->autosave && (t->noautosave & RECIPE_NOAUTOSAVE)) return -EINVAL;
    if ((t->swapped || t->stranded) && !folder_backed) return -EBUSY;

    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: %s [%s] in %s", action, log_text(t->mount_point).text, log_text(path).text);
    return 0;
}

int config_remove(const char* path, const char* resolved) {
    recipe* r;
    int rc = edit_load_find(path, resolved, &r);
    if (rc < 0) return rc;
    size_t index = static_cast<size_t>(r - g_edit.recipes);
    memmove(r, r + 1, (static_cast<size_t>(g_edit.count) - index - 1) * sizeof *r);
    g_edit.count--;
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: removed [%s] from %s", log_text(resolved).text, log_text(path).text);
    return 0;
}

int config_rename(const char* path, const char* old_resolved, const char* new_mount) {
    recipe* r;
    int rc = edit_load_find(path, old_resolved, &r);
    if (rc < 0) return rc;
    if (config_find(&g_edit, new_mount)) return -EEXIST;
    if (!copy_text(r->mount_point, new_mount)) return -ENAMETOOLONG;
    r->pending_mount[0] = '\0';
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: renamed [%s] -> [%s] in %s", log_text(old_resolved).text, log_text(new_mount).text,
           log_text(path).text);
    return 0;
}

int config_set_pending_mount(const char* path, const char* resolved, const char* new_mount) {
    recipe* r;
    int rc = edit_load_find(path, resolved, &r);
    if (rc < 0) return rc;
    if (!new_mount) new_mount = "";
    if (!copy_text(r->pending_mount, new_mount)) return -ENAMETOOLONG;
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    if (new_mount[0])
        syslog(LOG_INFO, "config: [%s] pending_mount %s%s", log_text(resolved).text, "-> ", log_text(new_mount).text);
    else
        syslog(LOG_INFO, "config: [%s] pending_mount %s%s", log_text(resolved).text, "cleared", "");
    return 0;
}

int config_clear(const char* path) {
    int rc = edit_load(path);
    if (rc < 0) return rc;
    g_edit.count = 0;
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: cleared all volume sections from %s", log_text(path).text);
    return 0;
}

int config_set_admin_only(const char* path, uint32_t flag) {
    int rc = edit_load(path);
    if (rc < 0) return rc;
    g_edit.admin_only = flag != 0;
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: admin_only = %s in %s", flag ? "yes" : "no", log_text(path).text);
    return 0;
}

int config_set_image(const char* path, const char* resolved, const char* image, uint32_t uid) {
    recipe* r;
    int rc = edit_load_find(path, resolved, &r);
    if (rc == -ENOENT) return 0;  // no recipe: nothing to bind
    if (rc < 0) return rc;
    if (config_value_set(r->source)) {
        syslog(LOG_WARNING, "config: [%s] is folder-backed — not binding image %s to its recipe",
               log_text(resolved).text, log_text(image).text);
        return -EINVAL;
    }
    if (!copy_text(r->image, image)) return -ENAMETOOLONG;
    if (uid != CONFIG_NO_OWNER) {
        r->owner = uid;
        r->owner_set = 1;
    }
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: [%s] image -> %s", log_text(resolved).text, log_text(image).text);
    return 0;
}

int config_set_sync_state(const char* path, const char* resolved, uint32_t swapped, uint32_t stranded) {
    recipe* r;
    int rc = edit_load_find(path, resolved, &r);
    if (rc < 0) return rc;
    r->swapped = swapped != 0;
    r->stranded = stranded != 0;
    rc = config_write(path, &g_edit);
    if (rc < 0) return rc;
    syslog(LOG_INFO, "config: [%s] swapped = %d, stranded = %d", log_text(resolved).text, static_cast<int>(r->swapped),
           static_cast<int>(r->stranded));
    return 0;
}
