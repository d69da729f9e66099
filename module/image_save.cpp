// Saving a tree into an image file: walk, chunking with deduplication against the previous generation,
// parallel compression, the manifest, the crash-safe header switch and compaction.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <xxhash.h>

#include "module/image.h"
#include "module/image_internal.h"
#include "module/image_pool.h"

namespace quil_image {
namespace {

constexpr uint64_t kZeroBlock = 4096;
constexpr uint64_t kCompactMin = 1u << 20;  // dead bytes below this never trigger a compaction

uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

struct chunk_id {
  uint64_t lo, hi;
  bool operator==(const chunk_id&) const = default;
};
struct chunk_id_hash {
  size_t operator()(const chunk_id& k) const { return static_cast<size_t>(k.lo ^ (k.hi * 0x9e3779b97f4a7c15ull)); }
};
using chunk_map = std::unordered_map<chunk_id, uint32_t, chunk_id_hash>;

// Appends stored bytes to the image through a large buffer; callable from several threads.
class appender {
 public:
  appender(int fd, uint64_t base, uint64_t start_rel) : fd_(fd), base_(base), buf_rel_(start_rel) {
    buf_.resize(kIoBuffer);
  }
  int append(const uint8_t* p, size_t n, uint64_t* rel) {
    std::lock_guard lock(m_);
    if (err_) return err_;
    if (used_ + n > buf_.size() && (err_ = flush_locked())) return err_;
    *rel = buf_rel_ + used_;
    if (n > buf_.size()) {
      if ((err_ = pwrite_full(fd_, p, n, base_ + buf_rel_))) return err_;
      buf_rel_ += n;
      written_ += n;
      return 0;
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return 0;
  }
  int flush() {
    std::lock_guard lock(m_);
    if (!err_) err_ = flush_locked();
    return err_;
  }
  uint64_t end_rel() const { return buf_rel_ + used_; }
  uint64_t written() const { return written_; }

 private:
  int flush_locked() {
    if (used_ == 0) return 0;
    int r = pwrite_full(fd_, buf_.data(), used_, base_ + buf_rel_);
    if (r < 0) return r;
    buf_rel_ += used_;
    written_ += used_;
    used_ = 0;
    return 0;
  }
  std::mutex m_;
  int fd_;
  uint64_t base_, buf_rel_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  int err_ = 0;
};

// Raw chunk buffers in flight, bounded so a save holds a fixed amount of memory.
class buffer_pool {
 public:
  explicit buffer_pool(size_t count) : left_(count) {}
  std::vector<uint8_t> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return !free_.empty() || left_ > 0; });
    if (free_.empty()) {
      --left_;
      return std::vector<uint8_t>(kChunkMax);
    }
    std::vector<uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::vector<uint8_t>&& b) {
    std::lock_guard lock(m_);
    free_.push_back(std::move(b));
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> free_;
  size_t left_;
};

// One piece of new data inside a batch buffer, and the chunk record its compression fills in.
struct piece {
  size_t at, n;
  chunk_ref* dest;
};

// Pieces gathered into one buffer of up to kChunkMax bytes, so small files travel to the workers
// together and each batch takes the image lock once.
struct compress_job {
  std::vector<uint8_t> raw;
  std::vector<piece> pieces;
};

constexpr size_t kScratch = 2 * kChunkMax + (64u << 10);

struct save_state {
  int image_fd;
  uint32_t level;
  bool zeroelide;
  chunk_map prev;                 // chunks of the previous generation that may be kept
  std::vector<chunk_ref> prev_table;
  std::deque<chunk_ref> table;    // this generation's chunks; a deque keeps references stable
  chunk_map ids;
  uint64_t reused = 0;
  out_buf entries;
  uint64_t entry_count = 0;
  std::map<std::pair<dev_t, ino_t>, uint32_t> links;  // multi-link files -> their first entry
  image_io io{};
  buffer_pool buffers;
  compress_job batch;             // being filled by the walk
  size_t batch_used = 0;
  appender out;
  std::vector<std::unique_ptr<codec>> codecs;
  std::vector<std::unique_ptr<uint8_t[]>> scratch;
  job_pool<compress_job> workers;

  save_state(int fd, uint32_t lvl, bool ze, uint64_t base, uint64_t start_rel, unsigned threads)
      : image_fd(fd), level(lvl), zeroelide(ze), buffers(threads * 2 + 2), out(fd, base, start_rel),
        workers(threads, threads, [this](compress_job& j, unsigned w, bool abandon) {
          return compress_batch(j, w, abandon);
        }) {}

  // Hands the batch to the workers once it holds new data; a batch of nothing new is reused.
  void submit_batch() {
    if (batch.pieces.empty()) {
      batch_used = 0;
      return;
    }
    workers.submit(std::move(batch));
    batch = compress_job();
    batch_used = 0;
  }

  // Room for n more bytes in the batch buffer.
  uint8_t* batch_room(size_t n) {
    if (!batch.raw.empty() && batch_used + n > batch.raw.size()) submit_batch();
    if (batch.raw.empty()) batch.raw = buffers.take();
    return batch.raw.data() + batch_used;
  }

  int compress_batch(compress_job& j, unsigned w, bool abandon) {
    int r = 0;
    uint8_t* dst = scratch[w].get();
    size_t pos = 0, first = 0;
    auto flush = [&](size_t upto) {
      uint64_t rel = 0;
      if (r == 0 && pos) r = out.append(dst, pos, &rel);
      for (size_t i = first; i < upto; ++i) j.pieces[i].dest->off += rel;
      pos = 0;
      first = upto;
    };
    for (size_t i = 0; i < j.pieces.size() && !abandon && r == 0; ++i) {
      const piece& p = j.pieces[i];
      if (pos + codec::bound(p.n) > kScratch) flush(i);
      uint8_t method;
      size_t stored = codecs[w]->compress(level, j.raw.data() + p.at, p.n, dst + pos, kScratch - pos, &method);
      p.dest->off = pos;  // made absolute by flush()
      p.dest->stored = static_cast<uint32_t>(stored);
      p.dest->method = method;
      p.dest->sum = XXH3_64bits(dst + pos, stored);
      pos += stored;
    }
    if (!abandon) flush(j.pieces.size());
    buffers.give(std::move(j.raw));
    return r;
  }
};

// Records the piece of file data just read into the batch at `data`: an extent pointing at a chunk
// that is new, repeated within this save, or kept from the previous generation. True when new.
bool add_piece(save_state& s, out_buf& ext, uint32_t& n_ext, const uint8_t* data, size_t n, uint64_t file_off) {
  XXH128_hash_t h = XXH3_128bits(data, n);
  chunk_id id{h.low64, h.high64};
  uint32_t idx;
  bool fresh = false;
  auto it = s.ids.find(id);
  if (it != s.ids.end() && s.table[it->second].raw == n) {
    idx = it->second;
  } else if (auto p = s.prev.find(id); p != s.prev.end() && s.prev_table[p->second].raw == n) {
    idx = static_cast<uint32_t>(s.table.size());
    s.table.push_back(s.prev_table[p->second]);
    s.reused += s.prev_table[p->second].stored;
    s.ids[id] = idx;
  } else {
    idx = static_cast<uint32_t>(s.table.size());
    chunk_ref c;
    c.raw = static_cast<uint32_t>(n);
    c.id_lo = id.lo;
    c.id_hi = id.hi;
    s.table.push_back(c);
    s.ids[id] = idx;
    s.batch.pieces.push_back(piece{static_cast<size_t>(data - s.batch.raw.data()), n, &s.table.back()});
    fresh = true;
  }
  ext.u64(file_off);
  ext.u32(idx);
  ++n_ext;
  return fresh;
}

bool zero_block(const uint8_t* p, size_t n) { return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

// Reads a regular file's data regions (holes stay holes) into extents.
int save_data(save_state& s, int fd, uint64_t size, out_buf& ext, uint32_t& n_ext) {
  uint64_t pos = 0;
  while (pos < size) {
    off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (d < 0) {
      if (errno == ENXIO) break;
      return -errno;
    }
    if (static_cast<uint64_t>(d) >= size) break;
    off_t hole = ::lseek(fd, d, SEEK_HOLE);
    if (hole < 0) return -errno;
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    for (uint64_t off = static_cast<uint64_t>(d); off < end;) {
      uint64_t lim = std::min<uint64_t>(end, (off / kChunkMax + 1) * kChunkMax);
      size_t n = static_cast<size_t>(lim - off), got = 0;
      uint8_t* buf = s.batch_room(n);
      while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) break;  // the file shrank while it was read
        got += static_cast<size_t>(r);
      }
      s.io.read_bytes += got;
      bool fresh = false;
      if (!s.zeroelide) {
        if (got) fresh = add_piece(s, ext, n_ext, buf, got, off);
      } else {
        // Runs of non-zero blocks (aligned to file offsets) become pieces; zero blocks stay holes.
        for (size_t i = 0; i < got;) {
          auto block_end = [&](size_t at) {
            return std::min<size_t>(got, static_cast<size_t>((off + at) / kZeroBlock + 1) * kZeroBlock - off);
          };
          size_t e = block_end(i);
          if (zero_block(buf + i, e - i)) {
            i = e;
            continue;
          }
          size_t run = i;
          for (i = e; i < got && !zero_block(buf + i, block_end(i) - i);) i = block_end(i);
          fresh |= add_piece(s, ext, n_ext, buf + run, i - run, off + run);
        }
      }
      if (fresh) s.batch_used += got;
      if (got < n) return 0;
      off = lim;
    }
    pos = end;
  }
  return 0;
}

// Appends the extended attributes of fd (or of the file at `path`) as count and records.
int save_xattrs(out_buf& o, int fd, const char* path) {
  std::vector<char> names(1024);
  ssize_t len;
  for (;;) {
    len = path ? ::listxattr(path, names.data(), names.size()) : ::flistxattr(fd, names.data(), names.size());
    if (len >= 0) break;
    if (errno == ENOTSUP || errno == EOPNOTSUPP) len = 0;
    else if (errno == ERANGE) {
      ssize_t need = path ? ::listxattr(path, nullptr, 0) : ::flistxattr(fd, nullptr, 0);
      if (need < 0) return -errno;
      names.resize(static_cast<size_t>(need) + 1);
      continue;
    } else {
      return -errno;
    }
    break;
  }
  out_buf rec;
  uint16_t count = 0;
  std::vector<char> value(256);
  for (ssize_t i = 0; i < len;) {
    const char* name = names.data() + i;
    size_t nlen = strnlen(name, static_cast<size_t>(len - i));
    i += static_cast<ssize_t>(nlen) + 1;
    if (nlen == 0 || nlen > 255) continue;
    ssize_t v;
    for (;;) {
      v = path ? ::getxattr(path, name, value.data(), value.size()) : ::fgetxattr(fd, name, value.data(), value.size());
      if (v >= 0 || errno != ERANGE) break;
      ssize_t need = path ? ::getxattr(path, name, nullptr, 0) : ::fgetxattr(fd, name, nullptr, 0);
      if (need < 0) break;
      value.resize(static_cast<size_t>(need) + 1);
    }
    if (v < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return -errno;
    }
    if (static_cast<size_t>(v) > kXattrValueMax || count == UINT16_MAX) return -E2BIG;
    rec.u8(static_cast<uint8_t>(nlen));
    rec.put(name, nlen);
    rec.u32(static_cast<uint32_t>(v));
    rec.put(value.data(), static_cast<size_t>(v));
    ++count;
  }
  o.u16(count);
  o.put(rec.b.data(), rec.b.size());
  return 0;
}

entry_head head_of(uint8_t kind, uint32_t parent, std::string_view name, const struct stat& st) {
  return entry_head{kind,
                    parent,
                    name,
                    static_cast<uint32_t>(st.st_mode & 07777),
                    st.st_uid,
                    st.st_gid,
                    st.st_atim.tv_sec,
                    st.st_mtim.tv_sec,
                    static_cast<uint32_t>(st.st_atim.tv_nsec),
                    static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// Opens a folder for reading without touching its access time (the save must not change the tree).
int open_dir(int dfd, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dfd, name, flags | O_NOATIME);
  return fd < 0 && errno == EPERM ? ::openat(dfd, name, flags) : fd;
}

struct pending_dir {
  std::shared_ptr<unique_fd> parent;
  std::string name;
  uint32_t index;
};

// Saves one child of the folder dfd; folders are queued on `stack` for their own pass.
int save_child(save_state& s, int dfd, const std::shared_ptr<unique_fd>& dir, uint32_t parent, const char* name,
               std::vector<pending_dir>& stack) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return errno == ENOENT ? 0 : -errno;
  if (s.entry_count >= UINT32_MAX) return -EFBIG;
  uint32_t index = static_cast<uint32_t>(s.entry_count);
  out_buf& o = s.entries;
  if (S_ISDIR(st.st_mode)) {
    unique_fd fd(open_dir(dfd, name));
    if (!fd) return errno == ENOENT ? 0 : -errno;
    if (::fstat(fd.get(), &st) < 0) return -errno;
    out_buf x;
    if (int r = save_xattrs(x, fd.get(), nullptr)) return r;
    entry_put_head(o, head_of(kDir, parent, name, st));
    o.put(x.b.data(), x.b.size());
    stack.push_back(pending_dir{dir, name, index});
  } else if (S_ISREG(st.st_mode)) {
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    unique_fd fd(::openat(dfd, name, flags | O_NOATIME));
    if (!fd && errno == EPERM) fd.reset(::openat(dfd, name, flags));
    if (!fd) return errno == ENOENT ? 0 : -errno;
    if (::fstat(fd.get(), &st) < 0) return -errno;
    if (!S_ISREG(st.st_mode)) return 0;  // replaced meanwhile
    if (st.st_nlink > 1) {
      auto [it, fresh] = s.links.try_emplace(std::make_pair(st.st_dev, st.st_ino), index);
      if (!fresh) {
        entry_put_head(o, head_of(kHardlink, parent, name, st));
        o.u32(it->second);
        o.u16(0);
        ++s.entry_count;
        return 0;
      }
    }
    out_buf x, ext;
    if (int r = save_xattrs(x, fd.get(), nullptr)) return r;
    uint32_t n_ext = 0;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (int r = save_data(s, fd.get(), size, ext, n_ext)) return r;
    ++s.io.reads;
    entry_put_head(o, head_of(kFile, parent, name, st));
    o.u64(size);
    o.u32(n_ext);
    o.put(ext.b.data(), ext.b.size());
    o.put(x.b.data(), x.b.size());
  } else if (S_ISLNK(st.st_mode)) {
    char target[kTargetMax + 1];
    ssize_t n = ::readlinkat(dfd, name, target, sizeof target);
    if (n < 0) return errno == ENOENT ? 0 : -errno;
    if (n == 0 || static_cast<size_t>(n) > kTargetMax) return -ENAMETOOLONG;
    entry_put_head(o, head_of(kSymlink, parent, name, st));
    o.u16(static_cast<uint16_t>(n));
    o.put(target, static_cast<size_t>(n));
    o.u16(0);  // attributes of links themselves are not kept
  } else {
    uint8_t kind = S_ISFIFO(st.st_mode) ? kFifo : S_ISCHR(st.st_mode) ? kChar : S_ISBLK(st.st_mode) ? kBlock : kSocket;
    unique_fd fd(::openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? 0 : -errno;
    struct stat now;
    if (::fstat(fd.get(), &now) < 0) return -errno;
    if ((now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) return 0;  // replaced meanwhile
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
    out_buf x;
    if (save_xattrs(x, -1, path) < 0) x.b.assign({0, 0});  // no /proc: the node is kept without them
    entry_put_head(o, head_of(kind, parent, name, st));
    if (kind == kChar || kind == kBlock) o.u64(st.st_rdev);
    o.put(x.b.data(), x.b.size());
  }
  ++s.entry_count;
  return 0;
}

// Walks the tree below root_fd with an explicit stack; each folder's children are written together.
int save_tree(save_state& s, int root_fd) {
  struct stat st;
  if (::fstat(root_fd, &st) < 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  auto root = std::make_shared<unique_fd>(open_dir(root_fd, "."));
  if (!*root) return -errno;
  out_buf x;
  if (int r = save_xattrs(x, root->get(), nullptr)) return r;
  entry_put_head(s.entries, head_of(kDir, 0, "", st));
  s.entries.put(x.b.data(), x.b.size());
  s.entry_count = 1;

  std::vector<pending_dir> stack;
  std::shared_ptr<unique_fd> dir = root;
  uint32_t index = 0;
  std::vector<uint8_t> dents(64 * 1024);
  for (;;) {
    if (dir) {
      for (;;) {
        long n = ::syscall(SYS_getdents64, dir->get(), dents.data(), dents.size());
        if (n < 0) return -errno;
        if (n == 0) break;
        for (long at = 0; at < n;) {
          auto* d = reinterpret_cast<struct dirent64*>(dents.data() + at);
          at += d->d_reclen;
          const char* nm = d->d_name;
          if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
          if (int r = save_child(s, dir->get(), dir, index, nm, stack)) return r;
          if (int r = s.workers.error()) return r;
        }
      }
    }
    if (stack.empty()) return 0;
    pending_dir next = std::move(stack.back());
    stack.pop_back();
    index = next.index;
    unique_fd fd(open_dir(next.parent->get(), next.name.c_str()));
    // A folder removed meanwhile is kept empty: its entry is already written.
    dir = fd ? std::make_shared<unique_fd>(std::move(fd)) : nullptr;
    if (!dir && errno != ENOENT && errno != ENOTDIR) return -errno;
  }
}

}  // namespace

int manifest_load(int fd, const header& h, std::vector<uint8_t>* raw) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return -errno;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (h.base > size || h.data_end > size - h.base) return -EBADMSG;
  if (h.manifest_raw > kManifestRawMax || h.manifest_len > kManifestRawMax) return -EBADMSG;
  std::vector<uint8_t> stored(h.manifest_len);
  if (int r = pread_full(fd, stored.data(), stored.size(), h.base + h.manifest_off)) return r;
  if (XXH3_64bits(stored.data(), stored.size()) != h.manifest_sum) return -EBADMSG;
  raw->resize(h.manifest_raw);
  codec c;
  return c.decompress(h.manifest_method, stored.data(), stored.size(), raw->data(), raw->size());
}

namespace {

// The chunk table of a loaded manifest, for deduplication against it.
void load_prev_chunks(int fd, const header& h, save_state& s) {
  std::vector<uint8_t> raw;
  if (manifest_load(fd, h, &raw) < 0) return;  // an unreadable manifest: nothing is kept
  in_buf in(raw.data(), raw.size());
  if (in.u32() != kManifestMagic || in.u32() != kManifestVersion) return;
  uint32_t n = in.u32();
  if (n > in.left() / kChunkRefSize) return;
  s.prev_table.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    chunk_ref c = chunk_ref_get(in);
    if (c.off > h.data_end || c.stored > h.data_end - c.off) return;
    s.prev_table.push_back(c);
    s.prev.emplace(chunk_id{c.id_lo, c.id_hi}, i);
  }
}

// The length a failed save leaves the file: the end of the farthest generation a valid header copy
// names (all a later restore or save may use), or without one the length it had before. A file that
// was empty stays empty: a new image, not one without headers.
uint64_t committed_length(int fd, uint64_t before) {
  if (before == 0) return 0;
  uint64_t end = 0;
  bool any = false;
  for (int slot = 0; slot < 2; ++slot) {
    uint8_t block[kHeaderSize];
    header h;
    if (pread_full(fd, block, kHeaderSize, static_cast<uint64_t>(slot) * kHeaderSize) < 0 || !header_decode(block, &h))
      continue;
    end = std::max(end, h.base + h.data_end);
    any = true;
  }
  return any ? end : before;
}

// Moves a self-contained generation written at h->base down to the start of the body, switching both
// header copies only once the copy is durable.
int relocate(int fd, header* h, uint64_t* written) {
  if (h->base == kBodyStart || kBodyStart + h->data_end > h->base) return 0;
  std::vector<uint8_t> buf(kIoBuffer);
  for (uint64_t at = 0; at < h->data_end;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), h->data_end - at));
    if (int r = pread_full(fd, buf.data(), n, h->base + at)) return r;
    if (int r = pwrite_full(fd, buf.data(), n, kBodyStart + at)) return r;
    at += n;
    *written += n;
  }
  if (::fdatasync(fd) < 0) return -errno;
  h->base = kBodyStart;
  for (int slot = 0; slot < 2; ++slot) {
    if (int r = header_store(fd, slot, *h)) return r;
    *written += kHeaderSize;
  }
  return 0;
}

}  // namespace
}  // namespace quil_image

static int write_generation(int root_fd, int image_fd, uint64_t generation, uint64_t volume_size, uint32_t level,
                            bool zeroelide, image_save_result* out, image_io* io) {
  using namespace quil_image;
  if (level > kMaxLevel) return -EINVAL;
  // The save reads the previous generation and writes at chosen offsets: an append-only or
  // one-way descriptor would misplace or lose data, so it is refused before anything is written.
  int fl = ::fcntl(image_fd, F_GETFL);
  if (fl < 0) return -errno;
  if ((fl & O_ACCMODE) != O_RDWR) return -EBADF;
  if (fl & O_APPEND) return -EINVAL;
  header_pick prev;
  int r = header_load(image_fd, &prev);
  if (r < 0 && r != -ENODATA && r != -EBADMSG) return r;
  const bool have_prev = r == 0;

  // Where this generation goes: a fresh body; appended after the previous generation, reusing its
  // chunks; or, when dead data dominates, a self-contained copy after it that is then moved down.
  uint64_t base = kBodyStart, start = 0;
  bool compact = false;
  if (have_prev) {
    const header& p = prev.newest;
    if (generation <= p.generation) generation = p.generation + 1;
    uint64_t dead = (p.base - kBodyStart) + (p.data_end - std::min(p.live, p.data_end));
    compact = dead > p.live && dead >= kCompactMin;
    if (compact) base = p.base + align_up(p.data_end);
    else base = p.base, start = align_up(p.data_end);
  }

  unsigned threads = worker_count();
  auto s = std::make_unique<save_state>(image_fd, level, zeroelide, base, start, threads);
  for (unsigned i = 0; i < threads; ++i) {
    s->codecs.push_back(std::make_unique<codec>());
    s->scratch.emplace_back(new uint8_t[kScratch]);
  }
  if (have_prev && !compact) load_prev_chunks(image_fd, prev.newest, *s);

  r = save_tree(*s, root_fd);
  if (r == 0) s->submit_batch();
  int w = s->workers.finish();
  if (r == 0) r = w;
  if (r == 0) r = s->out.flush();
  if (r < 0) return r;

  // The manifest: chunk table, then the entries.
  out_buf m;
  m.u32(kManifestMagic);
  m.u32(kManifestVersion);
  m.u32(static_cast<uint32_t>(s->table.size()));
  uint64_t live = 0;
  for (const chunk_ref& c : s->table) {
    chunk_ref_put(m, c);
    live += c.stored;
  }
  m.u64(s->entry_count);
  m.put(s->entries.b.data(), s->entries.b.size());
  s->entries.b = {};

  header h;
  h.generation = generation;
  h.volume_size = volume_size;
  h.level = level;
  h.base = base;
  h.manifest_raw = m.b.size();
  std::vector<uint8_t> stored(codec::bound(m.b.size()));
  codec c;
  size_t n = c.compress(level, m.b.data(), m.b.size(), stored.data(), stored.size(), &h.manifest_method);
  h.manifest_len = n;
  h.manifest_sum = XXH3_64bits(stored.data(), n);
  if ((r = s->out.append(stored.data(), n, &h.manifest_off)) || (r = s->out.flush())) return r;
  h.data_end = s->out.end_rel();
  h.live = live + n;
  if (::fdatasync(image_fd) < 0) return -errno;

  // The switch: the copy holding the older generation is rewritten; the newest stays intact until then.
  uint64_t written = s->out.written();
  int slots[2] = {have_prev ? 1 - prev.slot : 0, have_prev ? prev.slot : 1};
  int copies = !have_prev || compact ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if ((r = header_store(image_fd, slots[i], h))) return r;
    written += kHeaderSize;
  }
  if (compact && (r = relocate(image_fd, &h, &written))) return r;

  // Anything after the newest generation belongs to no generation: earlier interrupted saves, or the
  // copy a compaction moved down.
  struct stat st;
  if (::fstat(image_fd, &st) < 0) return -errno;
  uint64_t end = h.base + h.data_end;
  if (static_cast<uint64_t>(st.st_size) > end && ::ftruncate(image_fd, static_cast<off_t>(end)) == 0)
    st.st_size = static_cast<off_t>(end);

  if (io) {
    io->read_bytes += s->io.read_bytes;
    io->reads += s->io.reads;
  }
  if (out) {
    out->bytes = static_cast<uint64_t>(st.st_size);
    out->generation = generation;
    out->written = written;
    out->reused = s->reused;
  }
  return 0;
}

int image_save(int root_fd, int image_fd, uint64_t generation, uint64_t volume_size, uint32_t level,
               bool zeroelide, image_save_result* out, image_io* io) {
  struct stat before;
  if (::fstat(image_fd, &before) < 0) return -errno;
  int r = write_generation(root_fd, image_fd, generation, volume_size, level, zeroelide, out, io);
  if (r < 0) {
    // A failed save (a full disk, say) gives back the space it appended.
    uint64_t keep = quil_image::committed_length(image_fd, static_cast<uint64_t>(before.st_size));
    struct stat now;
    if (S_ISREG(before.st_mode) && ::fstat(image_fd, &now) == 0 && static_cast<uint64_t>(now.st_size) > keep)
      (void)::ftruncate(image_fd, static_cast<off_t>(keep));
  }
  return r;
}
