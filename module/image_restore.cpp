// Restoring the newest generation of an image into an empty folder: the manifest is checked whole
// before anything is created, file data is read, checked and written by worker threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <xxhash.h>

#include "module/image.h"
#include "module/image_internal.h"
#include "module/image_pool.h"

namespace quil_image {
namespace {

// What the restore pass needs of earlier entries: folders to reopen, files to link to.
struct entry_rec {
  uint8_t kind;
  uint32_t parent;
  std::string_view name;
  size_t at;  // offset of the entry in the manifest
};

struct manifest {
  std::vector<uint8_t> raw;
  std::vector<chunk_ref> chunks;
  std::vector<entry_rec> entries;
  size_t entries_at = 0;
};

bool name_ok(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos && n.find('\0') == n.npos;
}

// Checks the whole manifest: chunk places, entry structure, parents, links and extents.
int manifest_check(const header& h, manifest& m) {
  in_buf in(m.raw.data(), m.raw.size());
  if (in.u32() != kManifestMagic || in.u32() != kManifestVersion) return -EBADMSG;
  uint32_t n = in.u32();
  if (n > in.left() / kChunkRefSize) return -EBADMSG;
  m.chunks.reserve(n);
  const size_t stored_max = codec::bound(kChunkMax);
  for (uint32_t i = 0; i < n; ++i) {
    chunk_ref c = chunk_ref_get(in);
    if (c.off > h.data_end || c.stored > h.data_end - c.off || c.raw == 0 || c.raw > kChunkMax ||
        c.stored > stored_max || c.method > kZstd || (c.method == kRaw && c.stored != c.raw))
      return -EBADMSG;
    m.chunks.push_back(c);
  }
  uint64_t count = in.u64();
  if (!in.ok() || count == 0 || count > in.left() / 40) return -EBADMSG;
  m.entries_at = in.pos();
  m.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = in.pos();
    entry_view e;
    if (!entry_parse(in, &e)) return -EBADMSG;
    if (i == 0) {
      if (e.kind != kDir || !e.name.empty()) return -EBADMSG;
    } else {
      if (!name_ok(e.name) || e.parent >= i || m.entries[e.parent].kind != kDir) return -EBADMSG;
    }
    if (e.kind == kHardlink && (e.link >= i || m.entries[e.link].kind != kFile)) return -EBADMSG;
    for (uint32_t x = 0; x < e.extents; ++x) {
      in_buf ex(e.extent_data + x * kExtentSize, kExtentSize);
      uint64_t off = ex.u64();
      uint32_t chunk = ex.u32();
      if (chunk >= m.chunks.size() || off > e.size || m.chunks[chunk].raw > e.size - off) return -EBADMSG;
    }
    m.entries.push_back(entry_rec{e.kind, e.parent, e.name, at});
  }
  return in.left() == 0 ? 0 : -EBADMSG;
}

void times_of(const entry_view& e, struct timespec ts[2]) {
  ts[0] = {static_cast<time_t>(e.atime), static_cast<long>(e.atime_ns)};
  ts[1] = {static_cast<time_t>(e.mtime), static_cast<long>(e.mtime_ns)};
}

// Sets the entry's extended attributes on fd or on the file at `path`. Attributes the file system or
// our rights refuse are left out, as a copy would leave them.
int apply_xattrs(const entry_view& e, int fd, const char* path) {
  in_buf in(e.xattr_data, e.xattr_len);
  for (uint16_t i = 0; i < e.xattrs; ++i) {
    char name[kNameMax + 1];
    uint8_t n = in.u8();
    std::memcpy(name, in.bytes(n), n);
    name[n] = 0;
    uint32_t v = in.u32();
    const uint8_t* val = in.bytes(v);
    int r = path ? ::setxattr(path, name, val, v, 0) : ::fsetxattr(fd, name, val, v, 0);
    if (r < 0 && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM) return -errno;
  }
  return 0;
}

int chown_at(int dfd, const char* name, const entry_view& e, int flags) {
  if (::fchownat(dfd, name, e.uid, e.gid, flags) < 0 && errno != EPERM) return -errno;
  return 0;
}

// A regular file whose data chunks are being written; the last one done sets its attributes.
struct open_file {
  unique_fd fd;
  entry_view e;
  std::atomic<uint32_t> pending{1};
};

int finish_file(open_file& f) {
  if (int r = apply_xattrs(f.e, f.fd.get(), nullptr)) return r;
  if (::fchmod(f.fd.get(), f.e.mode) < 0) return -errno;
  struct timespec ts[2];
  times_of(f.e, ts);
  if (::futimens(f.fd.get(), ts) < 0) return -errno;
  return 0;
}

struct data_job {
  std::shared_ptr<open_file> file;
  uint64_t off = 0;
  uint32_t chunk = 0;
};

struct restore_state {
  int image_fd;
  uint64_t base;
  manifest& m;
  std::atomic<uint64_t> write_bytes{0};
  std::vector<std::unique_ptr<codec>> codecs;
  std::vector<std::unique_ptr<uint8_t[]>> stored, raw;  // per worker, allocated at its first chunk
  job_pool<data_job> workers;

  restore_state(int fd, uint64_t b, manifest& man, unsigned threads)
      : image_fd(fd), base(b), m(man), workers(threads, 256, [this](data_job& j, unsigned w, bool abandon) {
          return write_one(j, w, abandon);
        }) {}

  int write_one(data_job& j, unsigned w, bool abandon) {
    int r = abandon ? 0 : write_chunk(j, w);
    if (j.file->pending.fetch_sub(1) == 1 && r == 0 && !abandon) r = finish_file(*j.file);
    return r;
  }

  int write_chunk(const data_job& j, unsigned w) {
    const chunk_ref& c = m.chunks[j.chunk];
    if (!stored[w]) {
      stored[w].reset(new uint8_t[codec::bound(kChunkMax)]);
      raw[w].reset(new uint8_t[kChunkMax]);
    }
    uint8_t* s = stored[w].get();
    if (int r = pread_full(image_fd, s, c.stored, base + c.off)) return r;
    if (XXH3_64bits(s, c.stored) != c.sum) return -EBADMSG;
    uint8_t* data = s;
    if (c.method != kRaw) {
      data = raw[w].get();
      if (int r = codecs[w]->decompress(c.method, s, c.stored, data, c.raw)) return r;
    }
    XXH128_hash_t id = XXH3_128bits(data, c.raw);
    if (id.low64 != c.id_lo || id.high64 != c.id_hi) return -EBADMSG;
    if (int r = pwrite_full(j.file->fd.get(), data, c.raw, j.off)) return r;
    write_bytes += c.raw;
    return 0;
  }
};

struct open_dir {
  uint32_t index;
  unique_fd fd;
};

int entry_at(const manifest& m, uint32_t index, entry_view* e) {
  in_buf in(m.raw.data(), m.raw.size());
  in.seek(m.entries[index].at);
  return entry_parse(in, e) ? 0 : -EBADMSG;
}

// Closes the innermost open folder after setting its times, which its children changed.
int close_dir(const manifest& m, std::vector<open_dir>& stack) {
  entry_view e;
  if (int r = entry_at(m, stack.back().index, &e)) return r;
  struct timespec ts[2];
  times_of(e, ts);
  int r = ::futimens(stack.back().fd.get(), ts) < 0 ? -errno : 0;
  stack.pop_back();
  return r;
}

// Makes the folder `index` the innermost open one. Entries come in walk order, so its parent is open.
int enter_dir(const manifest& m, std::vector<open_dir>& stack, uint32_t index) {
  uint32_t parent = m.entries[index].parent;
  while (!stack.empty() && stack.back().index != index && (index == 0 || stack.back().index != parent))
    if (int r = close_dir(m, stack)) return r;
  if (stack.empty()) return -EBADMSG;
  if (stack.back().index == index) return 0;
  std::string name(m.entries[index].name);
  unique_fd fd(::openat(stack.back().fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -errno;
  stack.push_back(open_dir{index, std::move(fd)});
  return 0;
}

// Opens the folder holding entry `index`, walking down from the root by names.
int open_parent_of(const manifest& m, int root_fd, uint32_t index, unique_fd* out) {
  std::vector<uint32_t> chain;
  for (uint32_t p = m.entries[index].parent; p != 0; p = m.entries[p].parent) chain.push_back(p);
  unique_fd dir(::openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -errno;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string name(m.entries[*it].name);
    unique_fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -errno;
    dir = std::move(next);
  }
  *out = std::move(dir);
  return 0;
}

int restore_entry(restore_state& s, int root_fd, std::vector<open_dir>& stack,
                  const entry_view& e, image_io& io) {
  int dfd = stack.back().fd.get();
  std::string name(e.name);
  const char* nm = name.c_str();
  struct timespec ts[2];
  times_of(e, ts);
  switch (e.kind) {
    case kDir: {
      if (::mkdirat(dfd, nm, 0700) < 0) return -errno;
      unique_fd fd(::openat(dfd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return -errno;
      if (int r = chown_at(fd.get(), "", e, AT_EMPTY_PATH)) return r;
      if (int r = apply_xattrs(e, fd.get(), nullptr)) return r;
      if (::fchmod(fd.get(), e.mode) < 0 || ::futimens(fd.get(), ts) < 0) return -errno;
      return 0;
    }
    case kFile: {
      auto f = std::make_shared<open_file>();
      f->fd.reset(::openat(dfd, nm, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!f->fd) return -errno;
      f->e = e;
      ++io.writes;
      if (int r = chown_at(f->fd.get(), "", e, AT_EMPTY_PATH)) return r;
      if (e.size && ::ftruncate(f->fd.get(), static_cast<off_t>(e.size)) < 0) return -errno;
      f->pending += e.extents;
      for (uint32_t x = 0; x < e.extents; ++x) {
        in_buf ex(e.extent_data + x * kExtentSize, kExtentSize);
        data_job j;
        j.file = f;
        j.off = ex.u64();
        j.chunk = ex.u32();
        s.workers.submit(std::move(j));
      }
      return f->pending.fetch_sub(1) == 1 ? finish_file(*f) : 0;
    }
    case kSymlink: {
      std::string target(e.target);
      if (::symlinkat(target.c_str(), dfd, nm) < 0) return -errno;
      if (int r = chown_at(dfd, nm, e, AT_SYMLINK_NOFOLLOW)) return r;
      return ::utimensat(dfd, nm, ts, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
    }
    case kHardlink: {
      unique_fd from;
      if (int r = open_parent_of(s.m, root_fd, e.link, &from)) return r;
      std::string target(s.m.entries[e.link].name);
      return ::linkat(from.get(), target.c_str(), dfd, nm, 0) < 0 ? -errno : 0;
    }
    default: {
      mode_t type = e.kind == kFifo ? S_IFIFO : e.kind == kChar ? S_IFCHR : e.kind == kBlock ? S_IFBLK : S_IFSOCK;
      if (::mknodat(dfd, nm, type | 0600, static_cast<dev_t>(e.size)) < 0) return -errno;
      if (int r = chown_at(dfd, nm, e, AT_SYMLINK_NOFOLLOW)) return r;
      if (e.xattrs) {
        // Through the node's own descriptor, and only while it is still the node made here.
        unique_fd fd(::openat(dfd, nm, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
        if (fd && ::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == type) (void)apply_xattrs(e, -1, path);
      }
      if (::fchmodat(dfd, nm, e.mode, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
      return ::utimensat(dfd, nm, ts, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
    }
  }
}

int dir_is_empty(int root_fd) {
  unique_fd fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -errno;
  alignas(8) uint8_t buf[4096];
  long n = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
  if (n < 0) return -errno;
  for (long at = 0; at < n;) {
    auto* d = reinterpret_cast<struct dirent64*>(buf + at);
    at += d->d_reclen;
    const char* nm = d->d_name;
    if (!(nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0)))) return -ENOTEMPTY;
  }
  return 0;
}

int restore_tree(restore_state& s, int root_fd, image_io& io) {
  const manifest& m = s.m;
  std::vector<open_dir> stack;
  in_buf in(m.raw.data(), m.raw.size());
  in.seek(m.entries_at);
  for (uint32_t i = 0; i < m.entries.size(); ++i) {
    if (int r = s.workers.error()) return r;
    entry_view e;
    if (!entry_parse(in, &e)) return -EBADMSG;
    if (i == 0) {
      unique_fd fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return -errno;
      if (int r = chown_at(fd.get(), "", e, AT_EMPTY_PATH)) return r;
      if (int r = apply_xattrs(e, fd.get(), nullptr)) return r;
      if (::fchmod(fd.get(), e.mode) < 0) return -errno;
      stack.push_back(open_dir{0, std::move(fd)});
      continue;
    }
    if (int r = enter_dir(m, stack, e.parent)) return r;
    if (int r = restore_entry(s, root_fd, stack, e, io)) return r;
  }
  if (int r = s.workers.finish()) return r;
  while (!stack.empty())
    if (int r = close_dir(m, stack)) return r;
  return 0;
}

}  // namespace
}  // namespace quil_image

int image_restore(int image_fd, int root_fd, image_header_info* out, image_io* io) {
  using namespace quil_image;
  header_pick pick;
  int r = header_load(image_fd, &pick);
  if (r < 0) return r;
  const header& h = pick.newest;
  manifest m;
  if ((r = manifest_load(image_fd, h, &m.raw)) < 0) return r;
  if ((r = manifest_check(h, m)) < 0) return r;
  if ((r = dir_is_empty(root_fd)) < 0) return r;

  unsigned threads = std::min<unsigned>(worker_count(), std::max<size_t>(m.chunks.size(), 1));
  image_io moved{};
  {
    restore_state s(image_fd, h.base, m, threads);
    s.stored.resize(threads);
    s.raw.resize(threads);
    for (unsigned i = 0; i < threads; ++i) s.codecs.push_back(std::make_unique<codec>());
    r = restore_tree(s, root_fd, moved);
    int w = s.workers.finish();
    if (r == 0) r = w;
    moved.write_bytes = s.write_bytes;
  }
  if (io) {
    io->write_bytes += moved.write_bytes;
    io->writes += moved.writes;
  }
  if (r < 0) return r;
  if (out) {
    out->generation = h.generation;
    out->volume_size = h.volume_size;
    out->level = h.level;
    out->newer_damaged = pick.newer_damaged;
    out->damaged_generation = pick.damaged_generation;
  }
  return 0;
}
