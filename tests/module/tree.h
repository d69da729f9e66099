// Builds a tree with every kind of entry a volume must keep, and describes a tree exactly, so two
// trees can be compared entry by entry.
#pragma once

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <vector>
#include <string>

namespace quil::test {

// Opens without O_TRUNC, so writing at an offset keeps the bytes already there and a write past
// the end leaves a hole; any failure is silently ignored.
inline void write_bytes(const std::string& path, const std::string& data, off_t at = 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!pwrite(fd, data.data(), data.size(), at);
    close(fd);
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    // Eight spare bytes let the last 8-byte copy run past n without overflowing: for n = 5, one
    // word fills s[0..8) of 13 bytes, then s is cut to 5.
    std::string s(n + 8, '\0');
    for (size_t at = 0; at < n; at += 8) {
        uint64_t word = rng();
        memcpy(&s[at], &word, 8);
    }
    s.resize(n);
    return s;
}

// Files with holes, symbolic links, hard links, modes, owners, times and user.* attributes.
inline void build_tree(const std::string& root) {
    // Times are set last because creating entries in dir/sub would move its modification time; the
    // chmod of plain also shows through dir/hardlink, which shares its inode.
    mkdir((root + "/dir").c_str(), 0750);
    mkdir((root + "/dir/sub").c_str(), 0700);
    write_bytes(root + "/plain", "hello\n");
    write_bytes(root + "/dir/random", random_bytes(300000, 1));
    write_bytes(root + "/sparse", "start");
    write_bytes(root + "/sparse", "end", 8 << 20);  // 8 MiB hole
    write_bytes(root + "/dir/sub/empty", "");
    symlink("../plain", (root + "/dir/link").c_str());
    symlink("/nowhere/at/all", (root + "/dangling").c_str());
    link((root + "/plain").c_str(), (root + "/dir/hardlink").c_str());
    chmod((root + "/plain").c_str(), 0640);
    chmod((root + "/dir/random").c_str(), 04755);
    chown((root + "/dir/random").c_str(), 1234, 5678);
    lchown((root + "/dir/link").c_str(), 42, 43);
    chown((root + "/dir/sub").c_str(), 1000, 1000);
    setxattr((root + "/plain").c_str(), "user.colour", "blue", 4, 0);
    setxattr((root + "/dir").c_str(), "user.note", "a folder", 8, 0);
    // The first pair is the access time and the second the modification time, each as {seconds,
    // nanoseconds}; AT_SYMLINK_NOFOLLOW sets dir/link's own times, not those of ../plain.
    timespec times[2] = {{1000000, 5}, {2000000, 7}};
    utimensat(AT_FDCWD, (root + "/dir/random").c_str(), times, AT_SYMLINK_NOFOLLOW);
    utimensat(AT_FDCWD, (root + "/dir/link").c_str(), times, AT_SYMLINK_NOFOLLOW);
    utimensat(AT_FDCWD, (root + "/dir/sub").c_str(), times, 0);
}

inline std::string describe_entry(const std::string& path, const struct stat& st, const std::string& links) {
    std::string d = "mode=" + std::to_string(st.st_mode) + " uid=" + std::to_string(st.st_uid) +
                    " gid=" + std::to_string(st.st_gid) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    // Directories leave out the access time, since the walk in describe_tree reads every directory
    // before it is described.
    if (!S_ISDIR(st.st_mode)) {
        d += " atime=" + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
    }
    if (S_ISREG(st.st_mode)) {
 // Hard links are compared as the sorted list of paths sharing an inode, because inode numbers
 // differ from one volume to another.
 d += " links=" + links + " size=" + std::to_string(st.st_size) + " nlink=" + std::to_string(st.st_nlink);
        // O_NOATIME keeps this read from moving the access time that was just recorded.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
        std::string content;
        char buf[65536];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
        if (fd >= 0) close(fd);
        // std::hash values match only within one run, so descriptions are compared within a single
        // test process.
        d += " hash=" + std::to_string(std::hash<std::string>{}(content));
        // st_blocks counts 512-byte units; /sparse is 8 MiB plus 3 bytes long but has only a few
        // blocks allocated, so it reads as sparse.
        d += st.st_blocks * 512 < st.st_size ? " sparse" : " dense";
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        // readlink adds no terminating NUL, so its returned length is used, and a failure gives an
        // empty target.
        d += " target=" + std::string(target, n > 0 ? size_t(n) : 0);
    }
    char names[4096];
    // The names come NUL-separated, and the l-variants read a link's own attributes; on failure
    // len is -1 and the loop never runs.
    ssize_t len = llistxattr(path.c_str(), names, sizeof names);
    // The map sorts attributes by name, so the order of the listing does not matter.
    std::map<std::string, std::string> attrs;
    for (ssize_t at = 0; at < len; at += ssize_t(strlen(names + at)) + 1) {
        char value[4096];
        ssize_t vl = lgetxattr(path.c_str(), names + at, value, sizeof value);
        attrs[names + at] = std::string(value, vl > 0 ? size_t(vl) : 0);
    }
    for (const auto& [k, v] : attrs) d += " xattr:" + k + "=" + v;
    return d;
}

// Every entry below root (and root itself) with its attributes and content.
inline std::map<std::string, std::string> describe_tree(const std::string& root) {
    // The walk runs in two passes because a hard-link group is complete only once every entry has
    // been visited.
    std::map<std::string, std::string> out;
    std::map<std::string, struct stat> stats;
    std::map<ino_t, std::set<std::string>> links;
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string rel = stack.back();
        stack.pop_back();
        std::string path = root + rel;
        struct stat st{};
        // lstat does not follow links, so a dangling link is still described, and an entry that
        // cannot be read is skipped.
        if (lstat(path.c_str(), &st) < 0) continue;
        stats[rel] = st;
        if (S_ISREG(st.st_mode)) links[st.st_ino].insert(rel);
        if (!S_ISDIR(st.st_mode)) continue;
        DIR* dir = opendir(path.c_str());
        while (dirent* e = dir ? readdir(dir) : nullptr) {
            std::string name = e->d_name;
            if (name != "." && name != "..") stack.push_back(rel + "/" + name);
        }
        if (dir) closedir(dir);
    }
    for (const auto& [rel, st] : stats) {
        std::string group;
        if (S_ISREG(st.st_mode)) {
            for (const std::string& name : links[st.st_ino]) group += name + ",";
        }
        // Root's relative path is empty, so it is stored under "/".
        out[rel.empty() ? "/" : rel] = describe_entry(root + rel, st, group);
    }
    return out;
}

}  // namespace quil::test
