// Helpers of the image tests: a rich tree to save, a textual digest of a whole tree (metadata, holes,
// links, attributes, content) to compare trees attribute for attribute, and a reader of the two header
// copies written independently of the stand-in's own code.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <xxhash.h>

namespace image_test {

// ---- independent header reader ----

struct header_copy {
  bool valid = false;
  uint64_t generation = 0, volume_size = 0;
  uint32_t level = 0;
  uint8_t state = 0;
};

template <typename T>
inline T le(const unsigned char* b, size_t off) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[off + i]) << (8 * i));
  return v;
}

// Reads the copy at offset slot * 4096 as the desktop's probe does.
inline header_copy read_copy(int fd, int slot) {
  header_copy h;
  unsigned char b[4096] = {};
  if (pread(fd, b, sizeof b, slot * 4096) != static_cast<ssize_t>(sizeof b)) return h;
  if (std::memcmp(b, "QUIL_IMG", 8) != 0 || le<uint16_t>(b, 8) != 1 || le<uint32_t>(b, 12) != 4096) return h;
  uint64_t stored = le<uint64_t>(b, 16);
  std::memset(b + 16, 0, 8);
  if (XXH64(b, sizeof b, 0) != stored) return h;
  h.valid = true;
  h.generation = le<uint64_t>(b, 24);
  h.state = b[57];
  h.volume_size = le<uint64_t>(b, 72);
  h.level = le<uint32_t>(b, 88);
  return h;
}

// ---- file helpers ----

inline uint64_t file_hash(int dfd, const char* path) {
  int fd = openat(dfd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
  if (fd < 0) return 0;
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  static thread_local char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) XXH64_update(st, buf, static_cast<size_t>(n));
  uint64_t h = XXH64_digest(st);
  XXH64_freeState(st);
  close(fd);
  return h;
}

inline void put_file(int dfd, const char* name, const std::string& data, mode_t mode = 0644) {
  int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  (void)!pwrite(fd, data.data(), data.size(), 0);
  close(fd);
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

inline std::string text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"memory ", "volume ", "image ", "quilmem ", "save ", "restore ", "chunk\n", "tree "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}

inline void set_times(int dfd, const char* name, time_t atime, time_t mtime) {
  struct timespec ts[2] = {{atime, 123456789}, {mtime, 987654321}};
  utimensat(dfd, name, ts, AT_SYMLINK_NOFOLLOW);
}

// ---- the rich tree ----

// Builds below the folder dfd: text and random files across several chunks, holes, zero blocks,
// an empty file, duplicates, hard links across folders, symbolic links (relative, dangling, to a
// folder), a fifo and a device node, odd modes and owners, user and trusted attributes (one large),
// a 255-byte name, a 40-level chain of 200-byte folder names (deeper than PATH_MAX) and many small files.
inline void build_rich_tree(int dfd) {
  put_file(dfd, "text.txt", text_bytes(100 * 1024, 1));
  put_file(dfd, "random.bin", random_bytes(3 * 1024 * 1024 + 123, 2));
  std::string dup = random_bytes(2 * 1024 * 1024, 3);
  put_file(dfd, "dup1", dup);
  put_file(dfd, "dup2", dup);
  put_file(dfd, "empty", "", 0600);
  fchownat(dfd, "empty", 1234, 5678, 0);
  put_file(dfd, "setuid", "#!/bin/sh\n", 0755);
  fchmodat(dfd, "setuid", 04755, 0);
  put_file(dfd, "ro", "read only\n", 0444);
  fchownat(dfd, "ro", 1000, 1000, 0);

  int fd = openat(dfd, "sparse.img", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  std::string blk = random_bytes(8192, 4);
  (void)!pwrite(fd, blk.data(), 4096, 0);
  (void)!pwrite(fd, blk.data(), 8192, 5 << 20);
  (void)!pwrite(fd, blk.data(), 100, (10 << 20) - 100);
  close(fd);
  std::string zi = random_bytes(64 * 1024, 5) + std::string(256 * 1024, '\0') + random_bytes(64 * 1024, 6);
  put_file(dfd, "zeros-inside", zi);

  mkdirat(dfd, "a", 0755);
  mkdirat(dfd, "b", 0711);
  int b = openat(dfd, "b", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  mkdirat(b, "c", 0700);
  put_file(dfd, "a/hl1", text_bytes(5000, 7), 0640);
  linkat(dfd, "a/hl1", dfd, "b/c/hl2", 0);
  linkat(dfd, "a/hl1", dfd, "hl3", 0);
  symlinkat("text.txt", dfd, "link-rel");
  symlinkat("/nowhere/x", dfd, "link-dangling");
  symlinkat("..", dfd, "a/link-dir");
  fchownat(dfd, "link-rel", 42, 43, AT_SYMLINK_NOFOLLOW);
  mkfifoat(dfd, "pipe", 0620);
  int pipe_path = openat(dfd, "pipe", O_PATH | O_NOFOLLOW | O_CLOEXEC);
  setxattr(("/proc/self/fd/" + std::to_string(pipe_path)).c_str(), "trusted.pipe", "p", 1, 0);
  close(pipe_path);
  mknodat(dfd, "null-dev", S_IFCHR | 0666, makedev(1, 3));
  fsetxattr(fd = openat(dfd, "text.txt", O_RDONLY | O_CLOEXEC), "user.comment", "hello", 5, 0);
  fsetxattr(fd, "trusted.big", random_bytes(10000, 8).data(), 10000, 0);
  fsetxattr(fd, "user.empty", "", 0, 0);
  close(fd);
  fsetxattr(b, "trusted.folder", "yes", 3, 0);
  fsetxattr(dfd, "user.root", "r", 1, 0);
  mkdirat(dfd, "locked", 0755);
  put_file(dfd, "locked/inside", "x");
  fchmodat(dfd, "locked", 0, 0);
  mkdirat(dfd, "readonly", 0555);
  mkdirat(dfd, "emptydir", 0750);

  std::string long_name(255, 'n');
  put_file(dfd, long_name.c_str(), "long");
  int cur = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string deep(200, 'd');
  for (int i = 0; i < 40; ++i) {
    mkdirat(cur, deep.c_str(), 0755);
    int next = openat(cur, deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(cur);
    cur = next;
  }
  put_file(cur, "bottom", "deep file");
  close(cur);

  mkdirat(dfd, "small", 0755);
  int small = openat(dfd, "small", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 300; ++i) put_file(small, ("f" + std::to_string(i)).c_str(), text_bytes(50 + i * 7, 100 + i));
  close(small);

  // Times last, folders after their contents.
  const char* timed[] = {"text.txt", "random.bin", "empty", "ro", "sparse.img", "a/hl1", "link-rel", "pipe", "null-dev"};
  time_t t = 981173045;  // 2001-02-03
  for (const char* n : timed) set_times(dfd, n, t, t + 3600), t += 86400;
  set_times(b, "c", t, t);
  set_times(dfd, "b", t, t + 1);
  set_times(dfd, "small", t, t + 2);
  close(b);
  struct timespec ts[2] = {{1000000000, 1}, {1100000000, 2}};
  futimens(dfd, ts);
}

// ---- tree digest ----

inline std::string xattr_text(int fd, const char* path) {
  char names[65536];
  ssize_t n = path ? listxattr(path, names, sizeof names) : flistxattr(fd, names, sizeof names);
  if (n <= 0) return "";
  std::vector<std::string> list;
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) list.emplace_back(names + i);
  std::sort(list.begin(), list.end());
  std::string out;
  static thread_local std::vector<char> v(70000);
  for (const std::string& name : list) {
    ssize_t len = path ? getxattr(path, name.c_str(), v.data(), v.size()) : fgetxattr(fd, name.c_str(), v.data(), v.size());
    out += " x:" + name + "=" + std::to_string(len) + "/" + std::to_string(XXH64(v.data(), len > 0 ? len : 0, 0));
  }
  return out;
}

inline std::string data_map(int fd, off_t size) {
  std::string out;
  off_t pos = 0;
  while (pos < size) {
    off_t d = lseek(fd, pos, SEEK_DATA);
    if (d < 0) break;
    off_t h = lseek(fd, d, SEEK_HOLE);
    out += " [" + std::to_string(d) + "," + std::to_string(h) + ")";
    pos = h;
  }
  return out;
}

struct digest_options {
  bool holes = true;  // compare where data and holes lie
};

// The inode flags of a file or folder open as fd, as " fl<hex>" when there are any.
inline std::string flags_text(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0 || flags == 0) return "";
  char t[24];
  std::snprintf(t, sizeof t, " fl%x", static_cast<unsigned>(flags));
  return t;
}

// One line per entry, sorted by path: type, mode, owner, size, times, hard-link group (of every kind
// but folders), inode flags, attributes, data map and content hash, link target or device number. The
// root is the line "." .
inline std::string tree_digest(int root_fd, digest_options opt = {}) {
  std::map<std::string, std::string> lines;
  std::map<ino_t, std::vector<std::string>> inodes;
  struct item {
    int fd;
    std::string path;
  };
  std::vector<item> stack{{openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME), ""}};
  auto describe = [&](int dfd, const char* name, const std::string& path) {
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW | (name[0] ? 0 : AT_EMPTY_PATH)) < 0) return std::string("gone");
    std::string l = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                    " m" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Reading a symbolic link may move its access time, so links are compared without it.
    if (!S_ISLNK(st.st_mode)) l += " a" + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      int fd = openat(dfd, name, O_RDONLY | O_NOATIME | O_CLOEXEC | O_NOFOLLOW);
      l += " size" + std::to_string(st.st_size) + " links" + std::to_string(st.st_nlink) + flags_text(fd) +
           xattr_text(fd, nullptr);
      if (opt.holes) l += data_map(fd, st.st_size);
      close(fd);
      l += " h" + std::to_string(file_hash(dfd, name));
    } else if (S_ISLNK(st.st_mode)) {
      char t[4096];
      ssize_t n = readlinkat(dfd, name, t, sizeof t);
      l += " -> " + std::string(t, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      int fd = openat(dfd, name[0] ? name : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
      l += flags_text(fd) + xattr_text(fd, nullptr);
      close(fd);
    } else {
      int fd = openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      std::string p = "/proc/self/fd/" + std::to_string(fd);
      l += " rdev" + std::to_string(st.st_rdev) + xattr_text(-1, p.c_str());
      close(fd);
    }
    if (!S_ISDIR(st.st_mode)) inodes[st.st_ino].push_back(path);
    return l;
  };
  // Metadata is read before any content hash changes atimes: files are opened O_NOATIME.
  lines["."] = describe(stack[0].fd, "", ".");
  while (!stack.empty()) {
    item it = stack.back();
    stack.pop_back();
    DIR* d = fdopendir(it.fd);
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = it.path.empty() ? n : it.path + "/" + n;
      lines[p] = describe(dirfd(d), n.c_str(), p);
      if (e->d_type == DT_DIR) {
        int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
        stack.push_back({sub, p});
      }
    }
    closedir(d);
  }
  // Hard-link groups by the first path of each inode, so digests of two trees compare.
  for (auto& [ino, paths] : inodes) {
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths) lines[p] += " group(" + paths[0] + ")";
  }
  std::string out;
  for (const auto& [p, l] : lines) out += (p.size() > 60 ? p.substr(0, 20) + "..." + std::to_string(p.size()) : p) + ": " + l + "\n";
  return out;
}

}  // namespace image_test
