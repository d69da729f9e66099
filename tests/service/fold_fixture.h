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
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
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
inline std::string minimal_acl(mode_t mode) {
    return acl_value({{kAclUserObj, uint16_t((mode >> 6) & 7), 0},
                      {kAclGroupObj, uint16_t((mode >> 3) & 7), 0},
                      {kAclOther, uint16_t(mode & 7), 0}});
}

// ---- building trees

inline void put_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    ASSERT_EQ(write_file(path, content, mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}
inline void put_dir(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
inline void set_owner(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}
inline void set_mtime(const std::string& path, time_t sec, long nsec = 0) {
    struct timespec t[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}
inline void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << path << " " << name << ": " << strerror(errno);
}
inline int get_flags(const std::string& path, unsigned* flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int v = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &v) < 0 ? -errno : 0;
    close(fd);
    *flags = unsigned(v);
    return rc;
}
inline int set_flags(const std::string& path, unsigned flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int v = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &v) < 0 ? -errno : 0;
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

inline void manifest_walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out,
                          std::map<std::pair<dev_t, ino_t>, std::string>& groups, const ManifestOptions& o) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) return;
    std::string d;
    char buf[256];
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link"
                       : S_ISFIFO(st.st_mode) ? "fifo" : S_ISSOCK(st.st_mode) ? "sock" : "other";
    if (!o.with_special && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    snprintf(buf, sizeof buf, "%s mode=%04o uid=%u gid=%u", type, unsigned(st.st_mode & 07777), unsigned(st.st_uid),
             unsigned(st.st_gid));
    d = buf;
    if (!S_ISDIR(st.st_mode) || !rel.empty() || o.with_root_times) {
        snprintf(buf, sizeof buf, " mtime=%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        d += buf;
    }
    if (S_ISREG(st.st_mode)) {
        std::string content = read_all(path);
        snprintf(buf, sizeof buf, " size=%lld hash=%s", static_cast<long long>(st.st_size), hex_hash(content).c_str());
        d += buf;
        if (st.st_size >= (1 << 20) && st.st_blocks * 512 < st.st_size / 2) d += " sparse";
        auto key = std::make_pair(st.st_dev, st.st_ino);
        if (st.st_nlink > 1) {
            auto it = groups.find(key);
            if (it == groups.end() || rel < it->second) groups[key] = rel;
            d += " links=" + std::to_string(st.st_nlink);
        }
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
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
    for (ssize_t at = 0; len > 0 && at < len; at += ssize_t(strlen(names + at)) + 1) {
        std::string name = names + at;
        if (name == "security.selinux" || name == "trusted.quilmem.populated") continue;
        char value[65536];
        ssize_t vl = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        attrs.push_back(name + "=" + hex_hash(std::string(value, vl > 0 ? size_t(vl) : 0)));
    }
    std::sort(attrs.begin(), attrs.end());
    for (const std::string& a : attrs) d += " " + a;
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
    for (const std::string& n : names_in) manifest_walk(root, rel.empty() ? n : rel + "/" + n, out, groups, o);
}

// The tree below `root` as text, one entry a line; hard-link groups are named by their first path.
inline std::string manifest(const std::string& root, ManifestOptions o = {}) {
    std::map<std::string, std::string> entries;
    std::map<std::pair<dev_t, ino_t>, std::string> groups;
    manifest_walk(root, "", entries, groups, o);
    std::string text;
    for (auto& [rel, d] : entries) {
        std::string line = rel + ": " + d;
        struct stat st;
        std::string path = rel == "." ? root : root + "/" + rel;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            line += " group=" + groups[std::make_pair(st.st_dev, st.st_ino)];
        text += line + "\n";
    }
    return text;
}

// ---- file systems made for a test

// A tmpfs of `size` (e.g. "8m") at `dir` (created).
inline int mount_tmpfs(const std::string& dir, const std::string& options) {
    (void)mkdir(dir.c_str(), 0755);
    return mount("quil-test", dir.c_str(), "tmpfs", 0, options.c_str()) < 0 ? -errno : 0;
}

// An ext4 file system of `mib` MiB on a loop device, mounted at `dir` (created). The loop device is
// released when the file system is unmounted.
inline int mount_ext4(const std::string& dir, unsigned mib) {
    std::string image = sandbox_scratch() + "/ext4.img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    if (ftruncate(fd, off_t(mib) << 20) < 0) {
        close(fd);
        return -errno;
    }
    close(fd);
    Program mkfs;
    int rc = start_program({"/sbin/mkfs.ext4", "-q", "-F", "-I", "256", image}, mkfs);
    if (rc < 0) return rc;
    if ((rc = mkfs.wait(std::chrono::seconds(60))) != 0) {
        fprintf(stderr, "mkfs.ext4: %d\n%s\n", rc, mkfs.log().c_str());
        return -EIO;
    }
    (void)mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237));
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) return -errno;
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    close(ctl);
    if (n < 0) return -errno;
    std::string dev = "/dev/loop" + std::to_string(n);
    (void)mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, unsigned(n)));
    int loop = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) return -errno;
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct loop_config cfg{};
    cfg.fd = unsigned(backing);
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    rc = ioctl(loop, LOOP_CONFIGURE, &cfg) < 0 ? -errno : 0;
    close(backing);
    (void)mkdir(dir.c_str(), 0755);
    if (rc == 0 && mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) < 0) rc = -errno;
    close(loop);
    return rc;
}

}  // namespace quil::test
