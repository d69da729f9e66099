/*
 * Mirrors one file's contents and metadata onto its destination. copy_diff and copy_new both run
 * copy_range, which reads both sides in 1 MiB chunks into buffers shared by the whole process (so
 * one copy uses them at a time), compares 64 KiB blocks and, inside a block that differs, writes
 * only the runs of 4096-byte pages that differ. open_dest_for_update decides beforehand whether an
 * existing destination may be written in place. mirror_metadata then sets owner, mode, extended
 * attributes, modification time and inode flags in that order; mirror_xattrs keeps its growing
 * buffers in a copy_scratch that lasts the whole walk.
 */
#include "service/mirror/foldcopy.h"

#include "service/base/log_text.h"
#include "service/mirror/foldtree.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace {

// The two copy buffers, allocated once for the process.
alignas(64) char g_src_chunk[FOLD_COPY_CHUNK];
alignas(64) char g_dst_chunk[FOLD_COPY_CHUNK];
// all_zero compares against this block, so it holds only for lengths up to FOLD_COPY_BLOCK, which
// is the most copy_range passes.
alignas(64) const char g_zero_block[FOLD_COPY_BLOCK] = {};

// Attributes the mirror never touches on either side: labels that belong to the machine, and the
// volume's own mark.
constexpr std::string_view kUntouchedAttrs[] = {"security.selinux", "security.ima", "security.evm",
                                                FOLD_POPULATED_XATTR};

constexpr char kAccessAcl[] = "system.posix_acl_access";
// Entry tags of the POSIX ACL extended attribute format: owner, owning group and other, the three
// entries the permission bits already express.
constexpr uint16_t kAclUserObj = 1;
constexpr uint16_t kAclGroupObj = 4;
constexpr uint16_t kAclOther = 32;

bool untouched(const char* name) {
    for (std::string_view n : kUntouchedAttrs)
        if (n == name) return true;
    return false;
}

// pread until `want` bytes or the end of the file.
ssize_t pread_full(int fd, char* buf, size_t want, off_t offset) {
    // A short count means the file ended; the caller treats fewer bytes than `want` as the end.
    size_t done = 0;
    while (done < want) {
        ssize_t n = pread(fd, buf + done, want - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int pwrite_full(int fd, const char* buf, size_t len, off_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, buf + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        // A write that takes nothing would loop forever, so it ends as -EIO.
        if (n == 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

bool all_zero(const char* p, size_t len) { return memcmp(p, g_zero_block, len) == 0; }

// Grows a buffer to at least `need` bytes (contents are not kept). false when memory ran out.
bool grow(char** buf, size_t* cap, size_t need) {
    // The size doubles from the current capacity, or from 4096. For example, capacity 0 and need
    // 10000 gives 4096, 8192, then 16384. The old buffer is freed only after malloc succeeds, so
    // on failure the caller keeps its old buffer and capacity.
    if (*cap >= need) return true;
    size_t size = *cap ? *cap : 4096;
    while (size < need) size *= 2;
    char* p = static_cast<char*>(malloc(size));
    if (!p) return false;
    free(*buf);
    *buf = p;
    *cap = size;
    return true;
}

// fgetxattr into a growing buffer: the value's length or -errno.
ssize_t read_attr(int fd, const char* name, char** buf, size_t* cap) {
    // Room for twice the reported size plus one lets a value that grows between the two calls
    // still fit. After four ERANGE replies the call gives up with -ERANGE.
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return -errno;
        if (!grow(buf, cap, static_cast<size_t>(size) * 2 + 1)) return -ENOMEM;
        ssize_t n = fgetxattr(fd, name, *buf, *cap);
        if (n >= 0) return n;
        if (errno != ERANGE) return -errno;
    }
    return -ERANGE;
}

bool name_in_list(const char* list, ssize_t len, const char* name) {
    // Walks the NUL-separated list that flistxattr fills; strnlen bounds each name by the bytes
    // left.
    for (ssize_t off = 0; off < len;) {
        const char* n = list + off;
        size_t l = strnlen(n, static_cast<size_t>(len - off));
        if (strcmp(n, name) == 0) return true;
        off += static_cast<ssize_t>(l) + 1;
    }
    return false;
}

void keep_first(int* result, int rc) {
    // Only the first negative code is kept; later errors, 0 and positive values leave `*result` as
    // it is.
    if (rc < 0 && *result == 0) *result = rc;
}

// Whether the file system of `fd` has room for `len` bytes and the margin beyond them.
bool has_room(int fd, size_t len) {
    struct statvfs sv;
    if (fstatvfs(fd, &sv) < 0) return false;
    // f_files 0 means the file system reports no inode counts, so the inode test applies only when
    // counts exist.
    if (sv.f_files != 0 && sv.f_favail == 0) return false;  // no inode left for a value kept apart
    // For example, 300 free 4096-byte blocks give 1228800 bytes, which is at least a 100000-byte
    // value plus the 1 MiB margin (1148576), so the answer is true.
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize >= len + XATTR_ROOM_MARGIN;
}

void note_left_out(copy_scratch* s, const char* name, int err) {
    // Every attribute left out is counted, but only the first one's name and error are kept; the
    // name is cut to fit left_name.
    if (s->left_out++ == 0) {
        snprintf(s->left_name, sizeof s->left_name, "%s", name);
        s->left_error = err;
    }
}

}  // namespace

file_identity identity_of(const struct stat& st) {
    file_identity id{};
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_s = st.st_mtim.tv_sec;
    // tv_nsec stays below one billion, so it fits in 32 bits.
    id.mtime_ns = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    id.ctime_s = st.st_ctim.tv_sec;
    id.ctime_ns = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    return id;
}

int identity_matches(const file_identity* id, const struct stat& st) {
    if (id == nullptr) return 0;
    return content_matches(*id, st) && id->ctime_s == st.st_ctim.tv_sec &&
           id->ctime_ns == static_cast<uint32_t>(st.st_ctim.tv_nsec);
}

bool content_matches(const file_identity& id, const struct stat& st) {
    return id.ino == st.st_ino && id.size == st.st_size && id.mtime_s == st.st_mtim.tv_sec &&
           id.mtime_ns == static_cast<uint32_t>(st.st_mtim.tv_nsec);
}

bool same_content(const file_identity& a, const file_identity& b) {
    return a.ino == b.ino && a.size == b.size && a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns;
}

void copy_scratch_free(copy_scratch* s) {
    free(s->src_names);
    free(s->dst_names);
    free(s->value);
    free(s->dst_value);
    *s = copy_scratch{};
}

namespace {

// copy_diff with the destination's data known to end at `dst_end`; `sparse` false: the source has no
// holes to look for. The end of the last byte written goes to `*end` (when not null).
int copy_range(uint64_t* bytes, int src, int dst, off_t offset, off_t length, off_t dst_end, bool sparse, off_t* end) {
    // Stays 0 when nothing is written, so a fully equal or all-zero copy reports an end of 0.
    off_t written_end = 0;
    while (length > 0) {
        // Only past the destination's data do source holes need no comparison: they read as zeros
        // and would not be written anyway.
        if (sparse && offset >= dst_end) {
            // Past the destination's data only the source's data needs reading: skip its holes.
            off_t data = lseek(src, offset, SEEK_DATA);
            // ENXIO means that no data follows `offset`: the rest is a hole.
            if (data < 0 && errno == ENXIO) break;
            if (data > offset) {
                off_t skip = std::min(data - offset, length);
                offset += skip;
                length -= skip;
                if (length == 0) break;
            }
        }
        size_t want = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(FOLD_COPY_CHUNK)));
        ssize_t got = pread_full(src, g_src_chunk, want, offset);
        if (got < 0) return static_cast<int>(got);
        // The source ended early (it shrank meanwhile), so the copy stops there.
        if (got == 0) break;
        // The destination is read only where it holds data; `have` can be shorter than `got`.
        ssize_t have = offset < dst_end ? pread_full(dst, g_dst_chunk, static_cast<size_t>(got), offset) : 0;
        if (have < 0) return static_cast<int>(have);
        for (size_t at = 0; at < static_cast<size_t>(got); at += FOLD_COPY_BLOCK) {
            size_t len = std::min(FOLD_COPY_BLOCK, static_cast<size_t>(got) - at);
            bool write;
            // A block the destination holds entirely is written only when the bytes differ.
            // Otherwise it is written when the destination holds part of it, or when the source's
            // bytes are not all zero. For example, with have 100000 and a block at 65536, the
            // block is only partly held, so it is written.
            if (static_cast<size_t>(have) >= at + len) {
                write = memcmp(g_src_chunk + at, g_dst_chunk + at, len) != 0;
            } else {
                write = static_cast<size_t>(have) > at || !all_zero(g_src_chunk + at, len);
            }
            if (!write) continue;
            // The runs of pages that differ or that the destination does not wholly hold.
            const size_t block_end = at + len;
            for (size_t page = at; page < block_end;) {
                auto same = [&](size_t p) {
                    size_t n = std::min(FOLD_WRITE_UNIT, block_end - p);
                    // A page counts as the same only when the destination holds all of it and the
                    // bytes match. The last page of a short chunk can be smaller than 4096.
                    return static_cast<size_t>(have) >= p + n && memcmp(g_src_chunk + p, g_dst_chunk + p, n) == 0;
                };
                if (same(page)) {
                    page += std::min(FOLD_WRITE_UNIT, block_end - page);
                    continue;
                }
                size_t run = page;
                while (page < block_end && !same(page)) page += std::min(FOLD_WRITE_UNIT, block_end - page);
                // Adjacent differing pages are joined into one write. For example, if only bytes
                // 4096 to 12287 of a block differ, then run is 4096 and page reaches 12288, so one
                // pwrite of 8192 bytes goes to offset+4096.
                int rc = pwrite_full(dst, g_src_chunk + run, page - run, offset + static_cast<off_t>(run));
                if (rc < 0) return rc;
                *bytes += page - run;
                written_end = std::max(written_end, offset + static_cast<off_t>(page));
            }
        }
        offset += got;
        length -= got;
        // Keeps dst_end from falling behind the part already processed.
        if (offset > dst_end) dst_end = offset;
    }
    // `*end` is set only on success; an error returns before it.
    if (end) *end = written_end;
    return 0;
}

}  // namespace

int copy_diff(uint64_t* bytes, int src, int dst, off_t offset, off_t length) {
    struct stat dst_st;
    if (fstat(dst, &dst_st) < 0) return -errno;
    // The destination's current size marks where its data ends.
    return copy_range(bytes, src, dst, offset, length, dst_st.st_size, true, nullptr);
}

int copy_new(uint64_t* bytes, int src, int dst, off_t length, bool sparse, off_t* end) {
    // With dst_end 0 the destination is never read, and all-zero blocks are never written.
    return copy_range(bytes, src, dst, 0, length, 0, sparse, end);
}

int reserve_data(int src, int dst, off_t offset, off_t length) {
    off_t end = offset + length;
    off_t at = offset;
    // Walks the source's data extents with SEEK_DATA and SEEK_HOLE and reserves each part that
    // lies inside the range. For example, data at [0, 8192) and [1 MiB, 1 MiB+4096) with a range
    // of 2 MiB leads to two fallocate calls.
    while (at < end) {
        off_t data = lseek(src, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO ? 0 : -errno;
        if (data >= end) return 0;
        off_t hole = lseek(src, data, SEEK_HOLE);
        if (hole < 0) return errno == ENXIO ? 0 : -errno;  // cut short meanwhile: nothing more to hold
        off_t stop = std::min(hole, end);
        if (fallocate(dst, FALLOC_FL_KEEP_SIZE, data, stop - data) < 0) {
            // A file system that cannot allocate ahead gets no reservation, and this is still a
            // success.
            if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
            if (errno != EINTR) return -errno;
            // EINTR repeats the same extent, because `at` has not moved.
            continue;
        }
        at = stop;
    }
    return 0;
}

int open_dest_for_update(int dir, const char* name, const file_identity* identity, const struct stat& src,
                         struct stat* out, unsigned* cleared, dest_action* action, int* fd) {
    *cleared = 0;
    *fd = -1;
    struct stat st;
    int rc = stat_beneath(dir, name, &st);
    if (rc == -ENOENT) {
        *action = dest_action::create;
        return 0;
    }
    if (rc == -ENOTBLK || (rc == 0 && !S_ISREG(st.st_mode))) {
        *action = dest_action::replace_entry;
        return 0;
    }
    if (rc < 0) return rc;
    // A read-only open comes first, so the inode can be checked before write access is asked for.
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking, and O_NOFOLLOW turns a
    // symbolic link into ELOOP.
    unique_fd ro(open_beneath_noatime(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!ro) {
        // A failed open leaves the negated errno in the descriptor.
        if (ro.get() == -ENOENT) {
            *action = dest_action::create;
            return 0;
        }
        if (ro.get() == -ENOTBLK || ro.get() == -ELOOP) {
            *action = dest_action::replace_entry;
            return 0;
        }
        return ro.get();
    }
    if (fstat(ro.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
        *action = dest_action::replace_entry;
        return 0;
    }
    bool sole = st.st_nlink == 1 && st.st_uid == src.st_uid;
    // An identity the mirror recorded, with the same link count as the source, also permits
    // writing in place, even when the file has several links.
    bool known = identity_matches(identity, st) && st.st_nlink == src.st_nlink;
    if (!sole && !known) {
        *action = dest_action::replace_file;
        return 0;
    }
    int rw = open_beneath_noatime(dir, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    // EPERM on the read-write open is taken as a protective flag. The flags are cleared through
    // the read-only descriptor, and the caller gets them in `cleared` to restore.
    if (rw == -EPERM) {
        *cleared = flags_clear_protect(ro.get());
        rw = open_beneath_noatime(dir, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    }
    if (rw < 0) {
        flags_restore(ro.get(), *cleared);
        *cleared = 0;
        return rw;
    }
    struct stat rw_st;
    // Device and inode are compared again, because the name was opened twice.
    if (fstat(rw, &rw_st) < 0 || rw_st.st_ino != st.st_ino || rw_st.st_dev != st.st_dev) {
        // Something else took the name between the two opens.
        flags_restore(ro.get(), *cleared);
        *cleared = 0;
        close(rw);
        *action = dest_action::replace_file;
        return 0;
    }
    *out = rw_st;
    *action = dest_action::update;
    *fd = rw;
    return 0;
}

ssize_t xattr_list(int fd, char** buffer, size_t* capacity) {
    // The list is read into a buffer of at least 4096 bytes. On ERANGE the buffer grows to the
    // larger of double its size and the reported need plus one, then the read is retried, since
    // the list may grow meanwhile.
    if (!grow(buffer, capacity, 4096)) return -ENOMEM;
    for (;;) {
        ssize_t n = flistxattr(fd, *buffer, *capacity);
        if (n >= 0) return n;
        if (errno != ERANGE) return -errno;
        ssize_t need = flistxattr(fd, nullptr, 0);
        if (need < 0) return -errno;
        if (!grow(buffer, capacity, std::max(*capacity * 2, static_cast<size_t>(need) + 1))) return -ENOMEM;
    }
}

int acl_is_minimal(const char* name, const char* value, size_t length) {
    if (strcmp(name, kAccessAcl) != 0) return 0;
    // The value is a 4-byte header followed by 8-byte entries, with each entry's tag a
    // little-endian u16 at its start. For example, length 28 with tags 1, 4 and 32 gives 1, while
    // a named-user entry gives 0.
    if (length < 4 || (length - 4) % 8 != 0) return 0;
    for (size_t at = 4; at < length; at += 8) {
        uint16_t tag = static_cast<uint16_t>(static_cast<uint8_t>(value[at]) | (static_cast<uint8_t>(value[at + 1]) << 8));
        if (tag != kAclUserObj && tag != kAclGroupObj && tag != kAclOther) return 0;
    }
    return 1;
}

namespace {

// Extended attributes of `src` onto `dst`; the first error, 0 otherwise.
int mirror_xattrs(copy_scratch* s, int src, int dst, unsigned options) {
    ssize_t src_len = xattr_list(src, &s->src_names, &s->src_cap);
    // A source without attribute support lists nothing. Its fgetxattr calls then fail with that
    // error and not ENODATA, so no destination attribute is removed.
    if (src_len == -EOPNOTSUPP || src_len == -ENOTSUP) src_len = 0;
    if (src_len < 0) return static_cast<int>(src_len);
    ssize_t dst_len = (options & META_NEW) ? 0 : xattr_list(dst, &s->dst_names, &s->dst_cap);
    if (dst_len == -EOPNOTSUPP) dst_len = 0;
    if (dst_len < 0) return static_cast<int>(dst_len);
    int result = 0;

    for (ssize_t off = 0; off < dst_len;) {
        const char* name = s->dst_names + off;
        off += static_cast<ssize_t>(strnlen(name, static_cast<size_t>(dst_len - off))) + 1;
        if (untouched(name) || name_in_list(s->src_names, src_len, name)) continue;
        // Removed only when the source could hold it and does not: a namespace that the source's file
        // system does not support says nothing about the attribute.
        if (fgetxattr(src, name, nullptr, 0) >= 0 || errno != ENODATA) continue;
        if (fremovexattr(dst, name) < 0 && errno != ENODATA) keep_first(&result, -errno);
    }

    for (ssize_t off = 0; off < src_len;) {
        const char* name = s->src_names + off;
        off += static_cast<ssize_t>(strnlen(name, static_cast<size_t>(src_len - off))) + 1;
        if (untouched(name)) continue;
        ssize_t len = read_attr(src, name, &s->value, &s->value_cap);
        // The attribute went away between the listing and the read, so it is skipped.
        if (len == -ENODATA) continue;
        if (len < 0) {
            keep_first(&result, static_cast<int>(len));
            continue;
        }
        ssize_t dst_val = (options & META_NEW) ? -ENODATA : read_attr(dst, name, &s->dst_value, &s->dst_value_cap);
        // A minimal access ACL says only what the mode bits already carry, so it is not set, and
        // any copy on the destination is removed.
        if (acl_is_minimal(name, s->value, static_cast<size_t>(len))) {
            if (dst_val >= 0 && fremovexattr(dst, name) < 0 && errno != ENODATA) keep_first(&result, -errno);
            continue;
        }
        // Equal values are not written again.
        if (dst_val == len && memcmp(s->value, s->dst_value, static_cast<size_t>(len)) == 0) continue;
        if (fsetxattr(dst, name, s->value, static_cast<size_t>(len), 0) == 0) continue;
        const int err = errno;
        if (err == EOPNOTSUPP) {
            if (!s->attrs_reported) {
                syslog(LOG_WARNING,
                       "foldsync: %s: %s (not mirrored on this filesystem; further ones this walk are silent)",
                       log_text(name).text, strerror(err));
                s->attrs_reported = 1;
            }
            note_left_out(s, name, err);
            continue;
        }
        // Too large for this file system, not for the room left on it: the destination goes without
        // it, and without an older value that would pass for the source's.
        if ((options & META_FIT) && (err == E2BIG || (err == ENOSPC && has_room(dst, static_cast<size_t>(len))))) {
            if (dst_val >= 0 && fremovexattr(dst, name) < 0 && errno != ENODATA) keep_first(&result, -errno);
            note_left_out(s, name, err);
            continue;
        }
        keep_first(&result, -err);
    }
    return result;
}

}  // namespace

int mirror_flags(int src, int dst, unsigned options) {
    unsigned src_flags = 0;
    int rc = inode_flags_get(src, &src_flags);
    if (rc < 0) return rc;
    // inode_flags_get gives 1 when a side keeps no flags.
    if (rc == 1) return 0;  // the source keeps no flags: nothing is known, nothing changes
    if (options & META_ROOT) src_flags &= ~FOLD_PROTECT_FLAGS;
    if ((options & META_NEW) && (src_flags & FOLD_MIRRORED_FLAGS) == 0) return 0;  // a new file has none
    unsigned dst_flags = 0;
    rc = inode_flags_get(dst, &dst_flags);
    if (rc < 0) return rc;
    if (rc == 1) return 0;
    // The destination keeps its own unmirrored bits and takes the source's mirrored bits.
    unsigned want = (dst_flags & ~FOLD_MIRRORED_FLAGS) | (src_flags & FOLD_MIRRORED_FLAGS);
    if (want == dst_flags) return 0;
    int value = static_cast<int>(want);
    // A file system that has no flag ioctl, or does not support it, leaves the flags as they are
    // without an error.
    if (ioctl(dst, FS_IOC_SETFLAGS, &value) < 0 && errno != ENOTTY && errno != EOPNOTSUPP) return -errno;
    return 0;
}

int mirror_metadata(copy_scratch* scratch, int src, int dst, const struct stat& src_st, unsigned options) {
    // What the destination holds is compared before each change; unknown (or a new file, which is not
    // looked at), each change is made.
    const bool fresh = (options & META_NEW) != 0;
    struct stat dst_st;
    bool known = !fresh && fstat(dst, &dst_st) == 0;
    // Both IDs are read once per process.
    static const uid_t self_uid = geteuid();
    static const gid_t self_gid = getegid();
    // A new file belongs to this process, so fchown is needed only when the source's owner differs
    // from it.
    const bool same_owner = fresh ? src_st.st_uid == self_uid && src_st.st_gid == self_gid
                                  : known && dst_st.st_uid == src_st.st_uid && dst_st.st_gid == src_st.st_gid;
    int result = 0;

    if (!same_owner) {
        if (fchown(dst, src_st.st_uid, src_st.st_gid) < 0) keep_first(&result, -errno);
        known = known && fstat(dst, &dst_st) == 0;  // the change of owner may have dropped set-id bits
    }
    // When the destination is not known, the mode is always set.
    if (!known || (dst_st.st_mode & 07777) != (src_st.st_mode & 07777)) {
        if (fchmod(dst, src_st.st_mode & 07777) < 0) keep_first(&result, -errno);
    }
    // Reset on each call, so left_out describes this file alone.
    scratch->left_out = 0;
    keep_first(&result, mirror_xattrs(scratch, src, dst, options));
    const bool same_time = known && dst_st.st_mtim.tv_sec == src_st.st_mtim.tv_sec &&
                           dst_st.st_mtim.tv_nsec == src_st.st_mtim.tv_nsec;
    if (!(options & META_NO_TIME) && !same_time) {
        // UTIME_OMIT leaves the access time alone; only the modification time is set.
        struct timespec times[2] = {{0, UTIME_OMIT}, src_st.st_mtim};
        if (futimens(dst, times) < 0) keep_first(&result, -errno);
    }
    // Flags come last, because an immutable flag set earlier would block the steps above.
    if (!(options & META_NO_FLAGS)) keep_first(&result, mirror_flags(src, dst, options));
    return result;
}
