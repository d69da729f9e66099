#include "service/folder/guard.h"

#include "service/mirror/foldmap.h"
#include "service/mirror/foldtree.h"
#include "service/base/log_text.h"
#include "service/base/proc_users.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char kGuardSuffix[] = ".quilmem";

// The source's parent (opened once, no links followed), the source's name and its guard's name.
struct guard_place {
    unique_fd parent;
    char leaf[FOLD_NAME_MAX];
    char guard_leaf[FOLD_NAME_MAX];
};

int open_place(const char* source, guard_place* p) {
    char guard[FOLD_PATH_MAX];
    int rc = guard_name(source, guard, sizeof guard);
    if (rc < 0) return rc;
    int fd = open_parent_of(source, p->leaf);
    if (fd < 0) return fd;
    p->parent.reset(fd);
    if (snprintf(p->guard_leaf, sizeof p->guard_leaf, "%s%s", p->leaf, kGuardSuffix) >= static_cast<int>(sizeof p->guard_leaf))
        return -ENAMETOOLONG;
    return 0;
}

}  // namespace

int guard_name(const char* source, char* buf, size_t size) {
    int n = snprintf(buf, size, "%s%s", source, kGuardSuffix);
    return n < 0 || static_cast<size_t>(n) >= size ? -ENAMETOOLONG : 0;
}

int guard_exists(const char* source) {
    char guard[FOLD_PATH_MAX];
    if (guard_name(source, guard, sizeof guard) < 0) return 0;
    struct stat st;
    return lstat(guard, &st) == 0 ? 1 : 0;
}

int guard_swap(const char* source, fold_guard_id* out) {
    guard_place p;
    int rc = open_place(source, &p);
    if (rc < 0) return rc;
    struct stat st;
    if (fstatat(p.parent.get(), p.leaf, &st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    struct stat gst;
    if (fstatat(p.parent.get(), p.guard_leaf, &gst, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
    // A program working in the folder would go on writing into the guard, behind the volume's back.
    quil_proc_user user{};
    uint32_t count = 0, truncated = 0;
    find_volume_users(source, &user, 1, &count, &truncated);
    if (count > 0) return -EBUSY;
    if (renameat2(p.parent.get(), p.leaf, p.parent.get(), p.guard_leaf, RENAME_NOREPLACE) < 0) return -errno;
    if (mkdirat(p.parent.get(), p.leaf, 0700) == 0) {
        // The mount point must not let anyone in before the volume covers it.
        (void)fchmodat(p.parent.get(), p.leaf, 0700, AT_SYMLINK_NOFOLLOW);
        if (out) *out = {st.st_dev, st.st_ino};
        return 0;
    }
    rc = -errno;
    if (renameat2(p.parent.get(), p.guard_leaf, p.parent.get(), p.leaf, RENAME_NOREPLACE) < 0) {
        char guard[FOLD_PATH_MAX];
        (void)guard_name(source, guard, sizeof guard);
        syslog(LOG_ERR, "foldsync: swap unwind FAILED for %s: %s (source is at %s \xe2\x80\x94 rename it back by hand)",
               log_text(source).text, strerror(errno), log_text(guard).text);
    }
    return rc;
}

int guard_adopt_owner(const char* source) {
    guard_place p;
    int rc = open_place(source, &p);
    if (rc < 0) return rc;
    struct stat gst;
    if (fstatat(p.parent.get(), p.guard_leaf, &gst, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
    // The volume's root: a mount point, so the open crosses into it; no link is followed.
    int fd = fold_openat2(p.parent.get(), p.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                          RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return fd;
    unique_fd root(fd);
    int chown_rc = fchown(fd, gst.st_uid, gst.st_gid) < 0 ? -errno : 0;
    int chmod_rc = fchmod(fd, gst.st_mode & 0700) < 0 ? -errno : 0;
    return chown_rc < 0 ? chown_rc : chmod_rc;
}

int guard_unswap(const char* source) {
    guard_place p;
    int rc = open_place(source, &p);
    if (rc < 0) return rc;
    struct stat gst;
    if (fstatat(p.parent.get(), p.guard_leaf, &gst, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
    if (!S_ISDIR(gst.st_mode)) return -ENOTDIR;
    // A write-back cut short with its volume gone is finished in the guard before the folder is back.
    (void)foldsync_recover(source);
    if (unlinkat(p.parent.get(), p.leaf, AT_REMOVEDIR) < 0 && errno != ENOENT) return -errno;
    if (renameat2(p.parent.get(), p.guard_leaf, p.parent.get(), p.leaf, RENAME_NOREPLACE) < 0) {
        rc = -errno;
        (void)mkdirat(p.parent.get(), p.leaf, 0700);
        return rc;
    }
    foldsync_track_release(source);
    return 0;
}
