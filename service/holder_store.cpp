/*
 * Keeps the holder records in one file in a root-only folder: a 16-byte head (magic, version,
 * count) followed by `count` fixed 280-byte holder_entry records. Reading checks the folder, then
 * the file's owner, mode, kind and exact size before any entry is trusted. Writing fills a
 * temporary file, syncs it and renames it over the old one, so the holders file is always either
 * the old one or the new one whole. holder_store_prepare puts the folder right at start, and statx
 * birth times let a record be matched to the volume it was made for.
 */
#include "service/holder_store.h"

#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kMagic[8] = {'Q', 'U', 'I', 'L', 'H', 'O', 'L', 'D'};
constexpr char kTempName[] = "holders.tmp";

// Root's alone: owned by root, and nobody else may write it (a file: nor read it).
bool roots_alone(const struct stat& st, mode_t others) { return st.st_uid == 0 && (st.st_mode & others) == 0; }

// The folder, opened without following a link; created when missing and `create` is set.
int open_dir(bool create, unique_fd* out) {
    if (create && mkdir(HOLDER_STORE_DIR, 0700) < 0 && errno != EEXIST) return -errno;
    unique_fd dir(open(HOLDER_STORE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Under O_NOFOLLOW a link at the folder's name fails with ELOOP, and a non-folder fails with
    // ENOTDIR; both are reported as -EPERM, like a folder that others may write.
    if (!dir) return errno == ELOOP || errno == ENOTDIR ? -EPERM : -errno;
    struct stat st;
    if (fstat(dir.get(), &st) < 0) return -errno;
    if (!roots_alone(st, S_IWGRP | S_IWOTH)) return -EPERM;
    *out = std::move(dir);
    return 0;
}

// The whole of `size` bytes, or -EINVAL when the file ends sooner.
int read_all(int fd, void* buf, size_t size) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EINVAL;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int write_all(int fd, const void* buf, size_t size) {
    const auto* p = static_cast<const char*>(buf);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int holder_store_prepare(holder_dir_check* out) {
    *out = holder_dir_check{holder_dir_check::as_it_was, 0, 0, 0};
    // The folder is looked at in the one above it, by its name there.
    char above[sizeof HOLDER_STORE_DIR];
    memcpy(above, HOLDER_STORE_DIR, sizeof above);
    char* slash = strrchr(above, '/');
    const char* name = HOLDER_STORE_DIR + (slash - above) + 1;
    // With "/run/quilmemd", `above` becomes "/run" and `name` "quilmemd"; for a folder directly
    // under the root, such as "/x", the slash itself is kept and the parent is "/".
    slash[slash == above ? 1 : 0] = '\0';
    unique_fd parent(open(above, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -errno;
    struct stat st;
    // Examined without following a link, so a link at the name counts as a non-folder below and is
    // removed, not followed.
    if (fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT) return -errno;
        if (mkdirat(parent.get(), name, 0700) < 0 && errno != EEXIST) return -errno;
        out->what = holder_dir_check::created;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(parent.get(), name, 0) < 0) return -errno;
        if (mkdirat(parent.get(), name, 0700) < 0) return -errno;
        out->what = holder_dir_check::replaced;
        return 0;
    }
    unique_fd dir(openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return -errno;
    if (fstat(dir.get(), &st) < 0) return -errno;
    // Already root:root with exactly 0700 and no set-id or sticky bit: nothing is changed and
    // `out` stays as_it_was.
    if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0700) return 0;
    // Changed through the descriptor just checked, so the folder inspected is the folder changed;
    // `out` then holds the owner, group and mode as they were found.
    if (fchown(dir.get(), 0, 0) < 0 || fchmod(dir.get(), 0700) < 0) return -errno;
    *out = holder_dir_check{holder_dir_check::made_roots, st.st_uid, st.st_gid, st.st_mode & 07777};
    return 0;
}

int holder_store_read(holder_entry* out, unsigned* count) {
    unique_fd dir;
    int rc = open_dir(false, &dir);
    if (rc < 0) return rc;
    // O_NONBLOCK keeps the open from waiting on a FIFO placed at the name; the S_ISREG check below
    // then refuses it.
    unique_fd file(openat(dir.get(), HOLDER_STORE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return errno == ELOOP ? -EPERM : -errno;
    struct stat st;
    if (fstat(file.get(), &st) < 0) return -errno;
    if (!S_ISREG(st.st_mode) || !roots_alone(st, S_IRWXG | S_IRWXO)) return -EPERM;
    holder_store_head head;
    if (st.st_size < static_cast<off_t>(sizeof head)) return -EINVAL;
    rc = read_all(file.get(), &head, sizeof head);
    if (rc < 0) return rc;
    // The size must be the head plus exactly `count` entries, e.g. 16 + 2 × 280 = 576 bytes for
    // two. `count` is bounded first, so the product stays small.
    if (memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.version != HOLDER_STORE_VERSION ||
        head.count > HOLDER_STORE_MAX ||
        st.st_size != static_cast<off_t>(sizeof head + head.count * sizeof(holder_entry)))
        return -EINVAL;
    static holder_entry read_in[HOLDER_STORE_MAX];
    rc = read_all(file.get(), read_in, head.count * sizeof(holder_entry));
    if (rc < 0) return rc;
    for (unsigned i = 0; i < head.count; ++i) {
        holder_entry& e = read_in[i];
        // Every mount_point must end within its field. If a later entry fails, earlier ones are
        // already copied to `out`, but `count` is not set.
        if (memchr(e.mount_point, '\0', sizeof e.mount_point) == nullptr) return -EINVAL;
        out[i] = e;
    }
    *count = head.count;
    return 0;
}

int holder_store_write(const holder_entry* entries, unsigned count) {
    if (count > HOLDER_STORE_MAX) return -EINVAL;
    unique_fd dir;
    int rc = open_dir(true, &dir);
    if (rc < 0) return rc;
    // A new file every time: whatever stood at the temporary name (a write cut short) goes first.
    if (unlinkat(dir.get(), kTempName, 0) < 0 && errno != ENOENT) return -errno;
    // O_EXCL makes the open fail if anything reappeared at the name after the unlink above.
    unique_fd file(openat(dir.get(), kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return -errno;
    holder_store_head head{};
    memcpy(head.magic, kMagic, sizeof kMagic);
    head.version = HOLDER_STORE_VERSION;
    head.count = count;
    rc = write_all(file.get(), &head, sizeof head);
    if (rc == 0) rc = write_all(file.get(), entries, count * sizeof(holder_entry));
    if (rc == 0 && fsync(file.get()) < 0) rc = -errno;
    if (rc == 0 && renameat(dir.get(), kTempName, dir.get(), HOLDER_STORE_NAME) < 0) rc = -errno;
    // On any failure the temporary file is removed and the existing holders file is left
    // untouched.
    if (rc < 0) (void)unlinkat(dir.get(), kTempName, 0);
    return rc;
}

void holder_birth(const char* mount_point, holder_entry* entry) { holder_birth_at(AT_FDCWD, mount_point, entry); }

void holder_birth_at(int dirfd, const char* name, holder_entry* entry) {
    entry->birth_sec = 0;
    entry->birth_nsec = 0;
    struct statx stx;
    // AT_NO_AUTOMOUNT keeps an automount point from being triggered. A failed call, or a file
    // system that reports no birth time, leaves both fields 0.
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &stx) < 0) return;
    if (!(stx.stx_mask & STATX_BTIME)) return;
    entry->birth_sec = stx.stx_btime.tv_sec;
    entry->birth_nsec = stx.stx_btime.tv_nsec;
}

bool holder_same_birth(const holder_entry& a, const holder_entry& b) {
    const bool a_known = a.birth_sec != 0 || a.birth_nsec != 0;
    const bool b_known = b.birth_sec != 0 || b.birth_nsec != 0;
    // Only two known, different times mismatch: {5,0} against {0,0} matches, {5,0} against {6,0}
    // does not.
    return !a_known || !b_known || (a.birth_sec == b.birth_sec && a.birth_nsec == b.birth_nsec);
}
