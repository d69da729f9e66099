/*
 * Finds a live volume by its mount point. volume_place_open cuts the path at its last slash and
 * opens the folder part without following any link. It passes that folder with the last name to
 * volume_place_at, which opens the name, checks that it is the root of a listed volume mount, and
 * records the parent, name, id and device. volume_place_unmount later reaches the name only
 * through that held parent descriptor.
 */
#include "service/base/volume_place.h"

#include "service/base/ctl.h"
#include "service/base/live_volumes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int open_no_links(int dirfd, const char* path) {
    open_how how{};
    // O_PATH opens for identity only and needs no read permission on the folder.
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = kNoLinks;
    int fd = static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    return fd < 0 ? -errno : fd;
}

}  // namespace

int volume_place_at(int parent, const char* leaf, volume_place* out) {
    // The name must fit `leaf` with its NUL, hold no slash and not be empty.
    if (strlen(leaf) >= sizeof out->leaf || strchr(leaf, '/') || !*leaf) return -EINVAL;
    // The root the name leads to now; closed again before anything unmounts it.
    int fd = open_no_links(parent, leaf);
    // A non-folder at the name means no volume is there.
    if (fd < 0) return fd == -ENOTDIR ? -ENOENT : fd;
    unique_fd root(fd);
    struct statx sx{};
    if (statx(root.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) < 0) return -errno;
    // The flag counts only when the kernel reports that it supports it and it is set.
    const bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    dev_t dev = 0;
    // Being a mount root is not enough: the mount id must be one volume_mount_listed knows, and
    // that list supplies `dev`.
    if (!mount_root || !(sx.stx_mask & STATX_MNT_ID) || !volume_mount_listed(sx.stx_mnt_id, &dev)) return -ENOENT;
    struct statfs st;
    if (fstatfs(root.get(), &st) < 0) return -errno;
    // The place owns its own descriptor, so the caller may close `parent`.
    int dup = fcntl(parent, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return -errno;
    out->parent.reset(dup);
    memcpy(out->leaf, leaf, strlen(leaf) + 1);
    out->id = ctl_volume_id(st);
    out->dev = dev;
    return 0;
}

int volume_place_open(const char* m, volume_place* out) {
    const char* slash = m ? strrchr(m, '/') : nullptr;
    if (!slash || slash[1] == '\0') return -EINVAL;
    char folder[QUIL_PATH_FIELD];
    // "/a" gives the folder "/" and "/x/y" gives "/x". A trailing slash was refused above.
    const size_t len = slash == m ? 1 : static_cast<size_t>(slash - m);
    if (len >= sizeof folder) return -ENAMETOOLONG;
    memcpy(folder, m, len);
    folder[len] = '\0';
    int fd = open_no_links(AT_FDCWD, folder);
    if (fd < 0) return fd == -ENOTDIR ? -ENOENT : fd;
    unique_fd parent(fd);
    return volume_place_at(parent.get(), slash + 1, out);
}

int volume_place_unmount(const volume_place& place, int flags) {
    // The held folder through its descriptor, then the name in it: no path that anyone can change
    // leads to another mount.
    char path[64 + QUIL_PATH_FIELD];
    // The kernel resolves the name in the folder held open, not along the original path.
    int n = snprintf(path, sizeof path, "/proc/self/fd/%d/%s", place.parent.get(), place.leaf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -ENAMETOOLONG;
    return umount2(path, flags | UMOUNT_NOFOLLOW) < 0 ? -errno : 0;
}
