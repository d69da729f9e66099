/*
 * Folders are created one component at a time. mkdir_p opens "/" and passes the rest of the path
 * to mkdirs_at. mkdirs_at splits the path with strtok_r and opens each name through
 * open_component, relative to the descriptor of the folder before it. A missing name is made with
 * mkdirat and opened again, and fchmod_if_needed then sets its bits. Two descriptors, the current
 * folder and its parent, move down together, so the caller gets both at the end. dir_is_empty
 * stands apart from this walk.
 */
#include "service/base/volume_dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Counts the terminator, so a path of 4,096 characters or more is refused with -36.
constexpr size_t kPathMax = 4096;

}  // namespace

int open_component(int dirfd, const char* name, bool beneath) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (beneath) how.resolve |= RESOLVE_BENEATH | RESOLVE_NO_XDEV;
    int fd = static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    return fd < 0 ? -errno : fd;
}

int dir_is_empty(const char* path) {
    DIR* d = opendir(path);
    // A missing folder counts as empty.
    if (!d) return errno == ENOENT ? 1 : -errno;
    int empty = 1;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    closedir(d);
    return empty;
}

int fchmod_if_needed(int fd, mode_t mode) {
    struct stat st;
    // When fstat fails, fchmod runs anyway and reports the error. Equal bits skip the write.
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == (mode & 07777)) return 0;
    return fchmod(fd, mode & 07777) < 0 ? -errno : 0;
}

int mkdirs_at(int dirfd, const char* rel, mode_t mode, bool beneath, unique_fd* leaf, unique_fd* parent) {
    char buf[kPathMax];
    size_t len = strnlen(rel, kPathMax);
    // strtok_r writes NULs into the path, so it works on a copy of the const `rel`.
    if (len >= kPathMax) return -36;
    memcpy(buf, rel, len + 1);
    unique_fd up;
    // A duplicate, so moving `cur` into `up` and closing it never closes the caller's `dirfd`.
    unique_fd cur(fcntl(dirfd, F_DUPFD_CLOEXEC, 3));
    if (!cur) return -errno;
    bool any = false;
    char* save = nullptr;
    // Repeated or trailing slashes yield no empty names: "a//b/" gives "a", "b".
    for (char* name = strtok_r(buf, "/", &save); name; name = strtok_r(nullptr, "/", &save)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return -EINVAL;
        bool created = false;
        int fd = open_component(cur.get(), name, beneath);
        if (fd == -ENOENT) {
            // A folder that appeared meanwhile is someone else's: it is used, never changed.
            created = mkdirat(cur.get(), name, 0755) == 0;
            // On EEXIST `created` stays false, so the folder found is opened but its mode is left
            // alone.
            if (!created && errno != EEXIST) return -errno;
            fd = open_component(cur.get(), name, beneath);
        }
        if (fd < 0) return fd;
        unique_fd next(fd);
        if (created && mode != 0) {
            int rc = fchmod_if_needed(next.get(), mode);
            if (rc < 0) return rc;
        }
        // `up` trails `cur` by one folder. For "a/b" the walk ends with up = a and cur = b. For a
        // single name, up is the duplicate of `dirfd`.
        up = std::move(cur);
        cur = std::move(next);
        any = true;
    }
    // A path made only of slashes has no component.
    if (!any) return -EINVAL;
    if (leaf) *leaf = std::move(cur);
    if (parent) *parent = std::move(up);
    return 0;
}

int mkdir_p(const char* path, mode_t mode, unique_fd* leaf, unique_fd* parent) {
    if (!path || !*path) return -22;
    if (strnlen(path, kPathMax) >= kPathMax) return -36;
    if (path[0] != '/') return -22;
    unique_fd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return -errno;
    // Not `beneath`, so the walk may cross mounts on the way to a mount point.
    return mkdirs_at(root.get(), path + 1, mode, false, leaf, parent);
}
