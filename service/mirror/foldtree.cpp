/*
 * Gives the mirror its tree primitives: opening paths with openat2 so that resolution never
 * crosses a mount or follows a symbolic or magic link, splitting paths and walking them one folder
 * at a time from a descriptor, reading small regular files whole, and removing entries or whole
 * trees even where protect flags stand in the way. Most openers end in open_beneath. unlink_forced
 * and rename_over_at clear FOLD_PROTECT_FLAGS only after a plain attempt fails with EPERM, and put
 * the flags back when the operation still fails. owner_scope switches this thread's file rights to
 * an owner's for its lifetime and must end on the same thread.
 */
#include "service/mirror/foldtree.h"

#include "service/mirror/foldops.h"
#include "wire/unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Every path opened beneath a folder must stay on that folder's mount and may hold no link in any
// component.
constexpr uint64_t kTreeResolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;

// Zeroing first leaves each stat field that statx does not carry at 0.
void fill_stat(const struct statx& sx, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
}

// True only for "." and ".."; "..a" fails because its third byte is not the terminator.
bool is_dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

}  // namespace

// Returns the descriptor or -errno, retrying on EINTR. The mode is passed only with O_CREAT or the
// full O_TMPFILE bits, since openat2 rejects a nonzero mode otherwise; O_DIRECTORY alone, which
// shares bits with O_TMPFILE, does not count.
int fold_openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = resolve;
    for (;;) {
        long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR) return -errno;
    }
}

int open_beneath(int dirfd, const char* path, int flags, mode_t mode) {
    return fold_openat2(dirfd, path, flags | O_CLOEXEC, mode, kTreeResolve);
}

// O_NOATIME fails with EPERM on a file the caller neither owns nor has the capability over; it is
// then opened without it.
int open_beneath_noatime(int dirfd, const char* path, int flags) {
    int fd = open_beneath(dirfd, path, flags | O_NOATIME);
    return fd == -EPERM ? open_beneath(dirfd, path, flags) : fd;
}

int open_dir_beneath(int dirfd, const char* path) {
    return open_beneath(dirfd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Reads a second descriptor opened on ".", so the caller's descriptor keeps its position and stays
// open; closedir closes only the copy. Any open or read error gives false, so false also means
// "cannot tell". errno is cleared so that a null readdir at the end can be told from a failed one.
bool folder_is_empty(int fd) {
    int dup = open_dir_beneath(fd, ".");
    if (dup < 0) return false;
    DIR* d = fdopendir(dup);
    if (!d) {
        close(dup);
        return false;
    }
    bool empty = true;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    empty = empty && errno == 0;
    closedir(d);
    return empty;
}

// Unlike open_beneath, this may cross mounts; only links are refused.
int open_path_nofollow(const char* path, int flags) {
    return fold_openat2(AT_FDCWD, path, flags | O_CLOEXEC | O_NOFOLLOW, 0, RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
}

// Example: "/srv/data/" loses its trailing slash, the last slash is found at index 4, parent gets
// "/srv" and leaf "data". "/x" gives parent "/". "/", "//", a relative path, or a leaf of "." or
// ".." give -EINVAL. The leaf buffer must hold FOLD_NAME_MAX bytes.
int split_parent(const char* path, char* parent, size_t parent_size, char* leaf) {
    if (path == nullptr || path[0] != '/') return -EINVAL;
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') end--;
    if (end <= 1) return -EINVAL;
    const char* slash = static_cast<const char*>(memrchr(path, '/', end));
    size_t leaf_len = end - static_cast<size_t>(slash + 1 - path);
    size_t parent_len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (leaf_len == 0) return -EINVAL;
    if (leaf_len >= FOLD_NAME_MAX || parent_len >= parent_size) return -ENAMETOOLONG;
    memcpy(parent, path, parent_len);
    parent[parent_len] = '\0';
    memcpy(leaf, slash + 1, leaf_len);
    leaf[leaf_len] = '\0';
    if (is_dot(leaf)) return -EINVAL;
    return 0;
}

// Returns an O_PATH descriptor on the parent that the caller must close; leaf receives the last
// component.
int open_parent_of(const char* path, char* leaf) {
    char parent[FOLD_PATH_MAX];
    int rc = split_parent(path, parent, sizeof parent, leaf);
    if (rc < 0) return rc;
    return open_path_nofollow(parent, O_PATH | O_DIRECTORY);
}

// Only regular files no larger than max. At most st_size bytes are read, so a file that grew is
// cut at its stated size and one that shrank gives a smaller *size. An empty file still gets a
// one-byte buffer, so *data is non-null on success; the caller frees it. On error nothing is
// stored.
int read_whole(int fd, const struct stat& st, off_t max, uint8_t** data, size_t* size) {
    if (!S_ISREG(st.st_mode) || st.st_size > max) return -EINVAL;
    const size_t want = static_cast<size_t>(st.st_size);
    auto* buf = static_cast<uint8_t*>(malloc(want ? want : 1));
    if (!buf) return -ENOMEM;
    size_t done = 0;
    while (done < want) {
        ssize_t n = read(fd, buf + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            free(buf);
            return -err;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *data = buf;
    *size = done;
    return 0;
}

// Both branches refuse a mount point with -EXDEV: here through the mount-root attribute, below
// because RESOLVE_NO_XDEV makes openat2 fail when it would enter another mount.
int stat_beneath(int dirfd, const char* name, struct stat* st) {
    if (strchr(name, '/') == nullptr) {
        // One component cannot lead through a link; a mount point shows as the mount's root.
        struct statx sx{};
        if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) < 0) return -errno;
        if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
            return -EXDEV;
        fill_stat(sx, st);
        return 0;
    }
    int fd = open_beneath(dirfd, name, O_PATH | O_NOFOLLOW);
    if (fd < 0) return fd;
    int rc = fstat(fd, st) < 0 ? -errno : 0;
    close(fd);
    return rc;
}

// Walks each folder component through open_dir_beneath, so no step follows a link or crosses a
// mount. Empty components are skipped: "a//b/c" opens a, then b, and leaves "c" in leaf; a
// trailing slash gives -EINVAL. The descriptor is duplicated at 3 or above and returned for the
// caller to close, so the caller's own dirfd is never consumed.
int open_parent_beneath(int dirfd, const char* path, char* leaf) {
    unique_fd cur(fcntl(dirfd, F_DUPFD_CLOEXEC, 3));
    if (!cur) return -errno;
    const char* p = path;
    for (;;) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        if (len >= FOLD_NAME_MAX) return -ENAMETOOLONG;
        if (!slash) {
            if (len == 0) return -EINVAL;
            memcpy(leaf, p, len);
            leaf[len] = '\0';
            return cur.release();
        }
        if (len > 0) {
            char comp[FOLD_NAME_MAX];
            memcpy(comp, p, len);
            comp[len] = '\0';
            int fd = open_dir_beneath(cur.get(), comp);
            if (fd < 0) return fd;
            cur.reset(fd);
        }
        p = slash + 1;
    }
}

// 1 with flags 0 when the file system has no inode flags, 0 when they were read, -errno otherwise.
int inode_flags_get(int fd, unsigned* flags) {
    int value = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &value) < 0) {
        if (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS) {
            *flags = 0;
            return 1;
        }
        return -errno;
    }
    *flags = static_cast<unsigned>(value);
    return 0;
}

// Returns the old flags only when protect flags were actually cleared; 0 (also on any error) means
// there is nothing to restore.
unsigned flags_clear_protect(int fd) {
    int value = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &value) < 0) return 0;
    unsigned old = static_cast<unsigned>(value);
    if ((old & FOLD_PROTECT_FLAGS) == 0) return 0;
    int cleared = static_cast<int>(old & ~FOLD_PROTECT_FLAGS);
    if (ioctl(fd, FS_IOC_SETFLAGS, &cleared) < 0) return 0;
    return old;
}

void flags_restore(int fd, unsigned flags) {
    if (flags == 0) return;
    int value = static_cast<int>(flags);
    (void)ioctl(fd, FS_IOC_SETFLAGS, &value);
}

int rename_over(int dirfd, const char* temp, const char* name) { return rename_over_at(dirfd, temp, dirfd, name); }

// The retry clears the protect flags of the entry being replaced and restores them on that inode
// afterwards, whether the rename took its name or not. O_NONBLOCK keeps a FIFO or device target
// from blocking the open.
int rename_over_at(int from, const char* temp, int dirfd, const char* name) {
    int rc = fold_renameat2(from, temp, dirfd, name, 0);
    if (rc != -EPERM) return rc;
    unique_fd old(open_beneath(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    unsigned flags = old ? flags_clear_protect(old.get()) : 0;
    rc = fold_renameat2(from, temp, dirfd, name, 0);
    if (old) flags_restore(old.get(), flags);
    return rc;
}

// Escalates in three steps: a plain unlink, then one with the entry's protect flags cleared, then
// one with the folder's cleared as well. The entry's flags stay cleared only when it was removed;
// the folder's are always put back.
int unlink_forced(int dirfd, const char* name, int flags) {
    int rc = fold_unlinkat(dirfd, name, flags);
    if (rc != -EPERM) return rc;
    int entry = open_beneath(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    unsigned entry_flags = 0;
    if (entry >= 0) {
        entry_flags = flags_clear_protect(entry);
        rc = fold_unlinkat(dirfd, name, flags);
        if (rc == 0) {
            close(entry);
            return 0;
        }
        if (rc != -EPERM) {
            flags_restore(entry, entry_flags);
            close(entry);
            return rc;
        }
    }
    // The folder itself may be append-only or immutable. Its flags need a real descriptor.
    int dir = open_beneath(dirfd, ".", O_RDONLY | O_DIRECTORY);
    unsigned dir_flags = dir >= 0 ? flags_clear_protect(dir) : 0;
    rc = fold_unlinkat(dirfd, name, flags);
    if (dir >= 0) {
        flags_restore(dir, dir_flags);
        close(dir);
    }
    if (entry >= 0) {
        if (rc < 0) flags_restore(entry, entry_flags);
        close(entry);
    }
    return rc;
}

// Depth-first without recursion: each level keeps its open listing and the protect flags cleared
// on entering it, and a folder is removed from its parent once its listing ends. Errors do not
// stop the walk; the first one is returned. A subfolder deeper than FOLD_REMOVE_DEPTH is left with
// -ELOOP noted, and a mount point is left silently, so the folders holding either then fail their
// own removal.
int remove_tree_beneath(int dirfd, const char* name) {
    struct level {
        DIR* dir;
        int fd;
        unsigned cleared;
        char name[FOLD_NAME_MAX];
    };
    level stack[FOLD_REMOVE_DEPTH];
    int depth = 0;
    int first = 0;
    auto note = [&first](int rc) {
        if (rc < 0 && first == 0) first = rc;
    };
    auto push = [&](int parent, const char* child) -> int {
        int fd = open_dir_beneath(parent, child);
        if (fd < 0) return fd;
        DIR* dir = fdopendir(fd);
        if (!dir) {
            int err = errno;
            close(fd);
            return -err;
        }
        level& l = stack[depth++];
        l.dir = dir;
        l.fd = fd;
        l.cleared = flags_clear_protect(fd);
        snprintf(l.name, sizeof l.name, "%s", child);
        return 0;
    };
    if (strlen(name) >= FOLD_NAME_MAX) return -ENAMETOOLONG;
    int rc = push(dirfd, name);
    if (rc < 0) return rc;
    while (depth > 0) {
        level& top = stack[depth - 1];
        errno = 0;
        struct dirent* ent = readdir(top.dir);
        // A folder that cannot be removed gets its protect flags back.
        if (ent == nullptr) {
            note(errno ? -errno : 0);
            int parent = depth >= 2 ? stack[depth - 2].fd : dirfd;
            int removed = unlink_forced(parent, top.name, AT_REMOVEDIR);
            if (removed < 0) flags_restore(top.fd, top.cleared);
            note(removed);
            closedir(top.dir);
            depth--;
            continue;
        }
        if (is_dot(ent->d_name)) continue;
        bool is_dir = ent->d_type == DT_DIR;
        // When fstatat fails too, the entry is treated as a file, and unlink_forced reports the
        // error.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(top.fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            note(unlink_forced(top.fd, ent->d_name, 0));
            continue;
        }
        if (depth >= FOLD_REMOVE_DEPTH) {
            note(-ELOOP);
            continue;
        }
        rc = push(top.fd, ent->d_name);
        if (rc == -EXDEV) continue;  // a mount point stays where it is
        note(rc);
    }
    return first;
}

// A missing entry counts as removed; a mount point gives -EXDEV from stat_beneath and stays.
int remove_entry_beneath(int dirfd, const char* name) {
    struct stat st;
    int rc = stat_beneath(dirfd, name, &st);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    if (S_ISDIR(st.st_mode)) return remove_tree_beneath(dirfd, name);
    return unlink_forced(dirfd, name, 0);
}

// The gid is handed to user_groups by address, and whatever it holds afterwards becomes out->gid.
void owner_ids_of(uint32_t uid, uint32_t gid, owner_ids* out) {
    out->uid = uid;
    uint32_t primary = gid;
    user_groups(uid, &primary, out->groups, &out->count);
    out->gid = primary;
}

// Saves this thread's groups, fsuid and fsgid, then takes the owner's. Passing -1 to setfsuid or
// setfsgid reads the current id without changing it, which is also how each switch is verified,
// since those calls report no error. switched_ is set before the first change so that the
// destructor restores even a partial switch; ok_ is false when the groups cannot be read, the gid
// is 0xFFFFFFFF, setgroups fails, or the ids read back differ.
owner_scope::owner_scope(const owner_ids* ids) {
    if (ids == nullptr) return;
    gid_t saved[QUIL_MAX_GROUPS];
    int n = getgroups(static_cast<int>(QUIL_MAX_GROUPS), saved);
    if (n < 0 || ids->gid == 0xFFFFFFFFu) {
        ok_ = false;
        return;
    }
    saved_count_ = n;
    for (int i = 0; i < n; ++i) saved_groups_[i] = saved[i];
    saved_fsuid_ = static_cast<uint32_t>(syscall(SYS_setfsuid, -1));
    saved_fsgid_ = static_cast<uint32_t>(syscall(SYS_setfsgid, -1));
    switched_ = true;
    gid_t groups[QUIL_MAX_GROUPS];
    for (size_t i = 0; i < ids->count; ++i) groups[i] = ids->groups[i];
    // Raw calls: they change this thread's credentials only.
    if (syscall(SYS_setgroups, ids->count, groups) < 0) {
        ok_ = false;
        return;
    }
    (void)syscall(SYS_setfsgid, ids->gid);
    (void)syscall(SYS_setfsuid, ids->uid);
    ok_ = static_cast<uint32_t>(syscall(SYS_setfsgid, -1)) == ids->gid &&
          static_cast<uint32_t>(syscall(SYS_setfsuid, -1)) == ids->uid;
}

// Each restored id is read back; if any differ, the process stops rather than go on with the
// owner's rights.
owner_scope::~owner_scope() {
    if (!switched_) return;
    (void)syscall(SYS_setfsuid, saved_fsuid_);
    (void)syscall(SYS_setfsgid, saved_fsgid_);
    gid_t groups[QUIL_MAX_GROUPS];
    for (int i = 0; i < saved_count_; ++i) groups[i] = saved_groups_[i];
    bool restored = syscall(SYS_setgroups, saved_count_, groups) == 0 &&
                    static_cast<uint32_t>(syscall(SYS_setfsuid, -1)) == saved_fsuid_ &&
                    static_cast<uint32_t>(syscall(SYS_setfsgid, -1)) == saved_fsgid_;
    if (!restored) {
        // Going on with a user's rights in place of the service's own would be worse than stopping.
        syslog(LOG_CRIT, "foldsync: cannot restore the service's own file rights");
        abort();
    }
}
