// Helpers of the folder mirror's tests: trees with every kind of metadata, manifests that describe a
// tree completely (so two trees compare as texts), ACL values, and file systems made for a test (a
// small tmpfs, an ext4 on a loop device).
#pragma once

#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quil::test {

// ---- ACL values (the kernel's xattr form: version 2, then tag, permissions, id per entry)

enum : uint16_t { kAclUserObj = 1, kAclUser = 2, kAclGroupObj = 4, kAclGroup = 8, kAclMask = 16, kAclOther = 32 };
// One entry in the kernel's xattr form of an ACL; id is written only for kAclUser and kAclGroup
// tags, and every other tag gets all ones whatever the field holds.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
// Builds the bytes in the order given, so callers must list entries in the order the kernel
// expects. A 4-byte version 2 comes first, then 8 bytes per entry, all in the host's byte order;
// five entries make 44 bytes.
inline std::string acl_value(std::vector<AclEntry> entries) {
    std::string v;
    auto put32 = [&v](uint32_t x) { v.append(reinterpret_cast<const char*>(&x), 4); };
    auto put16 = [&v](uint16_t x) { v.append(reinterpret_cast<const char*>(&x), 2); };
    put32(2);
    for (const AclEntry& e : entries) {
        put16(e.tag);
        put16(e.perm);
        put32(e.tag == kAclUser || e.tag == kAclGroup ? e.id : 0xFFFFFFFFu);
    }
    return v;
}
// The three-entry ACL that only restates the permission bits. For example, 0750 gives owner 7,
// group 5 and other 0.
inline std::string minimal_acl(mode_t mode) {
    return acl_value({{kAclUserObj, uint16_t((mode >> 6) & 7), 0},
                      {kAclGroupObj, uint16_t((mode >> 3) & 7), 0},
                      {kAclOther, uint16_t(mode & 7), 0}});
}

// ---- building trees

inline void put_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // chmod after writing sets the mode exactly, whatever write_file applied when it created the
    // file.
    ASSERT_EQ(write_file(path, content, mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}
inline void put_dir(const std::string& path, mode_t mode = 0755) {
    // mkdir's mode passes through the umask, so the chmod that follows is what makes bits such as
    // 02775 or 01777 exact.
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
inline void set_owner(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}
inline void set_mtime(const std::string& path, time_t sec, long nsec = 0) {
    // UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW sets a symlink's own time
    // rather than its target's.
    struct timespec t[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}
inline void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << path << " " << name << ": " << strerror(errno);
}
inline int get_flags(const std::string& path, unsigned* flags) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symlink rather
    // than reading its target's flags.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int v = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &v) < 0 ? -errno : 0;
    close(fd);
    *flags = unsigned(v);
    // Returns 0 or -errno from the open or the FS_IOC_GETFLAGS ioctl; on a failed ioctl *flags is
    // set to 0.
    return rc;
}
inline int set_flags(const std::string& path, unsigned flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int v = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &v) < 0 ? -errno : 0;
    // Replaces only the 0xf0 bits (immutable, append-only, nodump and noatime in linux/fs.h) and
    // keeps every other flag the file system set; 0 clears all four.
    v = int((unsigned(v) & ~0xf0u) | flags);
    if (rc == 0 && ioctl(fd, FS_IOC_SETFLAGS, &v) < 0) rc = -errno;
    close(fd);
    return rc;
}
inline void make_socket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // Binding is what creates the socket node at `path`; the node stays in the tree after the
    // socket is closed.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    close(s);
}
inline std::string read_all(const std::string& path) {
    std::string s;
    (void)read_file(path, s);
    return s;
}
// Writes `data` at `offset` without truncating.
inline void write_at(const std::string& path, off_t offset, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), ssize_t(data.size()));
    close(fd);
}

// ---- manifests: one line per entry, every property the mirror keeps

inline std::string hex_hash(const std::string& data) {
    // A 64-bit FNV-1a over the bytes, printed as 16 hex digits, so equal contents give equal text
    // in a manifest.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

struct ManifestOptions {
    bool with_special = true;      // FIFOs and sockets
    bool with_report = false;      // the sync report in the root
    bool with_root_times = true;
};

// Adds one line for `rel` to `out` and recurses into folders. Entries that vanish or cannot be
// lstat'ed are left out silently. `groups` maps each hard-linked inode to the smallest relative
// path seen for it.
inline void manifest_walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out,
                          std::map<std::pair<dev_t, ino_t>, std::string>& groups, const ManifestOptions& o) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) return;
    std::string d;
    char buf[256];
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link"
                       : S_ISFIFO(st.st_mode) ? "fifo" : S_ISSOCK(st.st_mode) ? "sock" : "other";
    // The type is taken first, so a skipped FIFO or socket gets no line at all, not even a type.
    if (!o.with_special && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    snprintf(buf, sizeof buf, "%s mode=%04o uid=%u gid=%u", type, unsigned(st.st_mode & 07777), unsigned(st.st_uid),
             unsigned(st.st_gid));
    d = buf;
    // Only the root folder's time can be left out, through with_root_times; every other entry
    // always shows its mtime with nanoseconds.
    if (!S_ISDIR(st.st_mode) || !rel.empty() || o.with_root_times) {
        snprintf(buf, sizeof buf, " mtime=%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        d += buf;
    }
    if (S_ISREG(st.st_mode)) {
        std::string content = read_all(path);
        snprintf(buf, sizeof buf, " size=%lld hash=%s", static_cast<long long>(st.st_size), hex_hash(content).c_str());
        d += buf;
        // A file of 1 MiB or more with less than half its size allocated counts as sparse. The 64
        // MiB sparse.img with a few bytes at 0 and at 32 MiB is one.
        if (st.st_size >= (1 << 20) && st.st_blocks * 512 < st.st_size / 2) d += " sparse";
        auto key = std::make_pair(st.st_dev, st.st_ino);
        if (st.st_nlink > 1) {
            auto it = groups.find(key);
            // Keeps the smallest path of the inode, so the group name does not depend on the order
            // readdir returns entries.
            if (it == groups.end() || rel < it->second) groups[key] = rel;
            d += " links=" + std::to_string(st.st_nlink);
        }
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        // A failed readlink gives an empty target, so the line still has its arrow.
        d += " -> " + std::string(target, n > 0 ? size_t(n) : 0);
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        unsigned flags = 0;
        if (get_flags(path, &flags) == 0) {
            snprintf(buf, sizeof buf, " flags=%02x", flags & 0xf0);
            d += buf;
        }
    }
    char names[65536];
    ssize_t len = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attrs;
    // The buffer holds NUL-separated names; each step moves past one name and its terminator.
    for (ssize_t at = 0; len > 0 && at < len; at += ssize_t(strlen(names + at)) + 1) {
        std::string name = names + at;
        // These two attributes are left out because their presence does not belong to the tree
        // being compared.
        if (name == "security.selinux" || name == "trusted.quilmem.populated") continue;
        char value[65536];
        ssize_t vl = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        // Values are hashed rather than printed, so binary values such as ACLs fit on the line;
        // sorting then makes the text independent of listing order.
        attrs.push_back(name + "=" + hex_hash(std::string(value, vl > 0 ? size_t(vl) : 0)));
    }
    std::sort(attrs.begin(), attrs.end());
    for (const std::string& a : attrs) d += " " + a;
    // Keys are relative paths and the root is "."; std::map keeps them sorted, so the readdir
    // order below does not affect the text.
    out[rel.empty() ? "." : rel] = d;
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names_in;
    while (struct dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (rel.empty() && n == "QUIL-SYNC-ERRORS.txt" && !o.with_report) continue;
        names_in.push_back(n);
    }
    closedir(dir);
    // Names are collected first and the folder is closed before recursing, so only one directory
    // stream is open per level.
    for (const std::string& n : names_in) manifest_walk(root, rel.empty() ? n : rel + "/" + n, out, groups, o);
}

// The tree below `root` as text, one entry a line; hard-link groups are named by their first path.
inline std::string manifest(const std::string& root, ManifestOptions o = {}) {
    // The walk finishes before any line is written, so every member of a link group names the same
    // smallest path.
    std::map<std::string, std::string> entries;
    std::map<std::pair<dev_t, ino_t>, std::string> groups;
    manifest_walk(root, "", entries, groups, o);
    std::string text;
    for (auto& [rel, d] : entries) {
        std::string line = rel + ": " + d;
        struct stat st;
        std::string path = rel == "." ? root : root + "/" + rel;
        // The entry is lstat'ed again to find its inode; lines for links therefore end with group=
        // followed by that smallest path.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            line += " group=" + groups[std::make_pair(st.st_dev, st.st_ino)];
        text += line + "\n";
    }
    return text;
}

// ---- the full tree of the round trips

inline constexpr off_t kTreeMiB = 1 << 20;

// A tree with every kind of entry and metadata the mirror keeps (and two it cannot keep).
inline void build_tree(const std::string& f) {
    // The root is created here, so `f` must not exist yet. Each helper asserts, and a failure
    // stops only that helper.
    put_dir(f, 0755);
    set_owner(f, 1000, 1000);
    put_file(f + "/plain.txt", "hello, world\n");
    set_owner(f + "/plain.txt", 1000, 1000);
    set_xattr(f + "/plain.txt", "user.comment", "kept in user space");
    set_xattr(f + "/plain.txt", "trusted.origin", "root only");
    put_file(f + "/setuid-bin", "#!/bin/sh\nexit 0\n", 04755);
    put_dir(f + "/shared", 02775);
    set_owner(f + "/shared", 1000, 100);
    put_file(f + "/shared/notes", "shared notes\n", 0664);
    set_owner(f + "/shared/notes", 1001, 100);
    put_dir(f + "/public", 01777);
    put_file(f + "/public/drop", "dropped\n", 0600);
    set_owner(f + "/public/drop", 1000, 1000);
    put_dir(f + "/sub");
    put_dir(f + "/sub/deeper", 0750);
    // A repeating letter pattern that shows where a byte changed; i = 0 gives 'a' and i = 1 gives
    // 'h'.
    std::string data(300 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7) % 26);
    put_file(f + "/sub/deeper/leaf.dat", data);
    set_xattr(f + "/sub", "user.dir", "a folder's attribute");
    ASSERT_EQ(symlink("plain.txt", (f + "/link-rel").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (f + "/link-abs").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (f + "/link-dangling").c_str()), 0);
    ASSERT_EQ(symlink("../plain.txt", (f + "/sub/link-up").c_str()), 0);
    // lchown changes the symlink itself, not plain.txt.
    set_owner(f + "/link-rel", 1000, 1000);
    put_file(f + "/hl-a", "one inode, three names\n");
    ASSERT_EQ(link((f + "/hl-a").c_str(), (f + "/sub/hl-b").c_str()), 0);
    ASSERT_EQ(link((f + "/hl-a").c_str(), (f + "/shared/hl-c").c_str()), 0);
    put_file(f + "/acl-file", "acl\n", 0640);
    set_xattr(f + "/acl-file", "system.posix_acl_access",
              acl_value({{kAclUserObj, 6, 0}, {kAclUser, 7, 1002}, {kAclGroupObj, 4, 0}, {kAclMask, 7, 0}, {kAclOther, 0, 0}}));
    put_dir(f + "/acl-dir", 0750);
    set_xattr(f + "/acl-dir", "system.posix_acl_default", minimal_acl(0750));
    put_file(f + "/frozen", "cannot change\n");
    put_file(f + "/log", "line 1\n");
    put_file(f + "/nodump-file", "not for backups\n");
    {
        // Data at 0 and at 32 MiB inside a 64 MiB file leaves holes on both sides of "middle".
        int fd = open((f + "/sparse.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "middle", 6, 32 * kTreeMiB), 6);
        ASSERT_EQ(ftruncate(fd, 64 * kTreeMiB), 0);
        close(fd);
    }
    ASSERT_EQ(mkfifo((f + "/pipe").c_str(), 0644), 0);
    make_socket(f + "/sock");
    // Times last (nanoseconds included), folders after their entries, flags at the very end.
    long ns = 123456789;
    for (const char* p : {"/plain.txt", "/setuid-bin", "/shared/notes", "/public/drop", "/sub/deeper/leaf.dat",
                          "/link-rel", "/link-abs", "/link-dangling", "/sub/link-up", "/hl-a", "/acl-file",
                          "/frozen", "/log", "/nodump-file", "/sparse.img", "/pipe"}) {
        // Each file gets a different time. The first ns, 123456789, gives 1600000789.123456789;
        // the next, 123457900, gives 1600000900.123457900.
        set_mtime(f + p, 1600000000 + ns % 1000, ns);
        ns += 1111;
    }
    // Folders are set after their entries, because creating entries changes a folder's mtime; ""
    // is the root itself.
    for (const char* p : {"/sub/deeper", "/sub", "/shared", "/public", "/acl-dir", ""}) set_mtime(f + p, 1500000000, 42);
    // Flags come last because an immutable file refuses the time and content changes made above.
    ASSERT_EQ(set_flags(f + "/frozen", FS_IMMUTABLE_FL), 0);
    ASSERT_EQ(set_flags(f + "/log", FS_APPEND_FL), 0);
    ASSERT_EQ(set_flags(f + "/nodump-file", FS_NODUMP_FL), 0);
    ASSERT_EQ(set_flags(f + "/sub", FS_NOATIME_FL), 0);
}

// What a user does inside a mounted volume.
inline void change_volume(const std::string& v) {
    // The changes touch content, appends, renames, removals, modes, owners, xattrs, ACLs, hard
    // links, flags and holes.
    write_at(v + "/sub/deeper/leaf.dat", 1000, "X");
    {
        int fd = open((v + "/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "line 2\n", 7), 7);
        close(fd);
    }
    // The renamed file keeps its xattrs, so the two lines that follow change them at its new path.
    ASSERT_EQ(rename((v + "/plain.txt").c_str(), (v + "/sub/moved.txt").c_str()), 0);
    ASSERT_EQ(unlink((v + "/shared/notes").c_str()), 0);
    ASSERT_EQ(unlink((v + "/public/drop").c_str()), 0);
    ASSERT_EQ(rmdir((v + "/public").c_str()), 0);
    put_file(v + "/new.txt", "brand new\n");
    put_dir(v + "/newdir");
    put_file(v + "/newdir/inner", std::string(200000, 'z'));
    ASSERT_EQ(symlink("../new.txt", (v + "/newdir/l").c_str()), 0);
    ASSERT_EQ(chmod((v + "/setuid-bin").c_str(), 04711), 0);
    set_owner(v + "/sub/deeper/leaf.dat", 1001, 1001);
    set_xattr(v + "/sub/moved.txt", "user.comment", "changed in the volume");
    ASSERT_EQ(removexattr((v + "/sub/moved.txt").c_str(), "trusted.origin"), 0);
    ASSERT_EQ(removexattr((v + "/acl-file").c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(link((v + "/hl-a").c_str(), (v + "/newdir/hl-d").c_str()), 0);
    // Replacing hl-b with a new file takes it out of hl-a's group, which the line before extended
    // with newdir/hl-d.
    ASSERT_EQ(unlink((v + "/sub/hl-b").c_str()), 0);
    put_file(v + "/sub/hl-b", "no longer linked\n");
    // The immutable flag must be cleared to write and then set again, so only the content of
    // frozen changes.
    ASSERT_EQ(set_flags(v + "/frozen", 0), 0);
    write_at(v + "/frozen", 0, "CAN");
    ASSERT_EQ(set_flags(v + "/frozen", FS_IMMUTABLE_FL), 0);
    ASSERT_EQ(set_flags(v + "/new.txt", FS_NODUMP_FL), 0);
    // The write at 60 MiB stays inside the 64 MiB size, so the file keeps its size and stays
    // sparse.
    write_at(v + "/sparse.img", 60 * kTreeMiB, "tail");
    set_mtime(v + "/new.txt", 1700000000, 5);
}

// ---- file systems made for a test

// A tmpfs of `size` (e.g. "8m") at `dir` (created).
inline int mount_tmpfs(const std::string& dir, const std::string& options) {
    (void)mkdir(dir.c_str(), 0755);
    // The source name is only a label. Returns 0 or -errno; the mkdir's result is ignored, so an
    // existing directory is fine.
    return mount("quil-test", dir.c_str(), "tmpfs", 0, options.c_str()) < 0 ? -errno : 0;
}

// A file system made by `mkfs` (its arguments before the image's path) in the file `image` of `mib` MiB.
inline int make_image(const std::string& image, unsigned mib, std::vector<std::string> mkfs_args) {
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    // Sets the image to `mib` MiB without writing data; for example, 32 becomes 32 << 20 =
    // 33554432 bytes.
    if (ftruncate(fd, off_t(mib) << 20) < 0) {
        close(fd);
        return -errno;
    }
    close(fd);
    mkfs_args.push_back(image);
    Program mkfs;
    int rc = start_program(mkfs_args, mkfs);
    if (rc < 0) return rc;
    // mkfs gets 60 seconds; a nonzero result is printed with the program's log and reported as
    // -EIO.
    if ((rc = mkfs.wait(std::chrono::seconds(60))) != 0) {
        fprintf(stderr, "%s: %d\n%s\n", mkfs_args[0].c_str(), rc, mkfs.log().c_str());
        return -EIO;
    }
    return 0;
}

// An ext4 file system of `mib` MiB made in the file `image`.
inline int make_ext4_image(const std::string& image, unsigned mib) {
    // -F makes mkfs.ext4 work on a regular file, and -I 256 sets the inode size.
    return make_image(image, mib, {"/sbin/mkfs.ext4", "-q", "-F", "-I", "256"});
}

// An XFS file system of `mib` MiB (300 at least) made in the file `image`: its files may share blocks.
inline int make_xfs_image(const std::string& image, unsigned mib) {
    // reflink=1 is what lets files on this XFS share blocks.
    return make_image(image, mib, {"/sbin/mkfs.xfs", "-q", "-f", "-m", "reflink=1"});
}

// Mounts the file system (`type`) in the file `image` at `dir` (created) with `options` through a loop
// device, which is released when the file system is unmounted. Loop devices are the machine's: one
// that another program took between the look-up and the set-up is passed over.
inline int mount_image(const std::string& image, const std::string& dir, const char* options = nullptr,
                       const char* type = "ext4") {
    (void)mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237));
    // The backing file is opened read-write once and reused for each attempt; the loop device
    // keeps its own reference after the configure call.
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) return -errno;
    int rc = -EBUSY;
    std::string dev;
    // Only -EBUSY retries, when another program took the free device between the look-up and the
    // configure call. Any other error ends the loop with that error.
    for (int attempt = 0; attempt < 32 && rc == -EBUSY; ++attempt) {
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (ctl < 0) {
            rc = -errno;
            break;
        }
        // Returns the index of a free loop device, for example 3 for /dev/loop3.
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        close(ctl);
        if (n < 0) {
            rc = -errno;
            break;
        }
        dev = "/dev/loop" + std::to_string(n);
        (void)mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, unsigned(n)));
        int loop = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            rc = -errno;
            break;
        }
        struct loop_config cfg{};
        cfg.fd = unsigned(backing);
        // With autoclear, the device is released once its last user, the mount, goes away.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        rc = ioctl(loop, LOOP_CONFIGURE, &cfg) < 0 ? -errno : 0;
        if (rc == 0) {
            (void)mkdir(dir.c_str(), 0755);
            if (mount(dev.c_str(), dir.c_str(), type, 0, options) < 0) rc = -errno;
        }
        // Closing here leaves the mount as the device's only holder, so unmounting releases it.
        close(loop);
    }
    close(backing);
    return rc;
}

// An ext4 file system of `mib` MiB on a loop device, mounted at `dir` (created). The loop device is
// released when the file system is unmounted.
inline int mount_ext4(const std::string& dir, unsigned mib) {
    // The image lives in the sandbox's scratch space under a fixed name.
    std::string image = sandbox_scratch() + "/ext4.img";
    int rc = make_ext4_image(image, mib);
    return rc < 0 ? rc : mount_image(image, dir);
}

// An XFS file system of 300 MiB on a loop device, mounted at `dir` (created).
inline int mount_xfs(const std::string& dir) {
    // 300 MiB is the least size make_xfs_image accepts.
    std::string image = sandbox_scratch() + "/xfs.img";
    int rc = make_xfs_image(image, 300);
    return rc < 0 ? rc : mount_image(image, dir, nullptr, "xfs");
}

}  // namespace quil::test
