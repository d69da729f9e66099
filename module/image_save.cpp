// Saving a tree into an image file: the walk, reuse of what the previous generation holds (files whose
// identity and times did not change are not read at all; data and manifest blocks seen before are
// kept), small files packed into shared blocks, parallel compression, the index, the crash-safe header
// switch and compaction.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <xxhash.h>

#include "module/image.h"
#include "module/image_internal.h"
#include "module/image_pool.h"

namespace quil_image {
namespace {

constexpr uint64_t kZeroBlock = 4096;
constexpr uint64_t kCompactMin = 1u << 20;  // dead bytes below this never make a save a compaction

uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

struct chunk_id {
  uint64_t lo, hi;
  bool operator==(const chunk_id&) const = default;
};
struct chunk_id_hash {
  size_t operator()(const chunk_id& k) const { return static_cast<size_t>(k.lo ^ (k.hi * 0x9e3779b97f4a7c15ull)); }
};

// Where a piece of data lies.
struct place {
  uint64_t block;
  uint32_t at, len;
};
using id_map = std::unordered_map<chunk_id, place, chunk_id_hash>;

// Where this save may write: after the header copies, wherever the previous generation keeps
// nothing, in whole pages, so that no write of this save touches a page that generation keeps (a
// torn write cannot damage it). Gaps are taken first fit, the lowest first, which keeps the file
// short; the last one reaches past the end of the file.
class free_space {
 public:
  using range = std::pair<uint64_t, uint64_t>;  // [first, second), offsets in the file
  explicit free_space(std::vector<range> kept) {
    std::sort(kept.begin(), kept.end());
    uint64_t at = kBodyStart;
    for (const range& k : kept) {
      const uint64_t gap_end = k.first / kAlign * kAlign;
      if (gap_end > at) add(at, gap_end);
      at = std::max(at, align_up(k.second));
    }
    add(at, kOpenEnd);
    leaves_ = 1;
    while (leaves_ < starts_.size()) leaves_ *= 2;
    largest_.assign(2 * leaves_, 0);
    for (size_t i = 0; i < starts_.size(); ++i) largest_[leaves_ + i] = ends_[i] - starts_[i];
    for (size_t node = leaves_ - 1; node > 0; --node) largest_[node] = std::max(largest_[2 * node], largest_[2 * node + 1]);
  }
  // The offset of n free bytes, now taken.
  uint64_t take(uint64_t n) {
    size_t node = 1;
    while (node < leaves_) node = largest_[2 * node] >= n ? 2 * node : 2 * node + 1;
    const size_t gap = node - leaves_;
    const uint64_t at = starts_[gap];
    starts_[gap] += n;
    largest_[node] -= n;
    for (node /= 2; node > 0; node /= 2) largest_[node] = std::max(largest_[2 * node], largest_[2 * node + 1]);
    return at;
  }

 private:
  static constexpr uint64_t kOpenEnd = 1ull << 62;  // past any offset a header may name
  void add(uint64_t from, uint64_t to) {
    starts_.push_back(from);
    ends_.push_back(to);
  }
  std::vector<uint64_t> starts_, ends_;  // the gaps, in file order
  size_t leaves_ = 1;
  std::vector<uint64_t> largest_;        // a tree over the gaps: the largest free size below each node
};

// Writes blocks into the free space of the image, through a buffer that gathers blocks landing one
// after another; callable from several threads.
class appender {
 public:
  appender(int fd, free_space space) : fd_(fd), space_(std::move(space)) { buf_.resize(kIoBuffer); }
  // Writes n bytes; *at is where they went in the file.
  int append(const uint8_t* p, size_t n, uint64_t* at) {
    std::lock_guard lock(m_);
    if (err_) return err_;
    const uint64_t where = space_.take(n);
    if (used_ > 0 && (where != run_ + used_ || used_ + n > buf_.size()) && (err_ = flush_locked())) return err_;
    *at = where;
    if (n > buf_.size()) {
      if ((err_ = pwrite_full(fd_, p, n, where))) return err_;
      written_ += n;
      return 0;
    }
    if (used_ == 0) run_ = where;
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return 0;
  }
  int flush() {
    std::lock_guard lock(m_);
    if (!err_) err_ = flush_locked();
    return err_;
  }
  uint64_t written() const { return written_; }

 private:
  int flush_locked() {
    if (used_ == 0) return 0;
    int r = pwrite_full(fd_, buf_.data(), used_, run_);
    if (r < 0) return r;
    written_ += used_;
    used_ = 0;
    return 0;
  }
  std::mutex m_;
  int fd_;
  free_space space_;
  std::vector<uint8_t> buf_;
  uint64_t run_ = 0;  // where the buffered bytes go
  size_t used_ = 0;
  uint64_t written_ = 0;
  int err_ = 0;
};

// Raw block buffers in flight, bounded so a save holds a fixed amount of memory.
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

// A block of this save, filled in by the worker that writes it.
struct new_block {
  uint64_t number = 0;
  uint8_t kind = kDataBlock;
  uint64_t off = 0;
  uint32_t members = 0, stored = 0, raw = 0;
};

// Raw bytes on their way to one block: a pack of small files, pieces of a large one, or a part of the
// manifest stream.
struct block_job {
  std::vector<uint8_t> raw;
  uint32_t used = 0;
  bool pooled = true;
  std::vector<member> members;
  new_block* dest = nullptr;
  std::vector<block_job> more;  // further blocks of the same job (small parts of the manifest)
};

struct save_state {
  int image_fd;
  uint32_t level;
  bool zeroelide, reread;
  struct timespec t0{};  // changes from here on may escape this save's reading
  const std::unordered_set<uint64_t>* mapped = nullptr;

  // The previous generation, when this save builds on it.
  bool have_prev = false;
  header prev_header;
  index_data prev_index;
  std::vector<uint8_t> prev_stream;
  std::vector<member> prev_parts;
  std::unordered_map<uint64_t, size_t> prev_files;  // inode number -> its entry in prev_stream
  bool prev_ids_loaded = false;
  id_map prev_ids;
  std::unordered_set<uint64_t> damaged;            // its data blocks that failed their check: not kept
  uint64_t damage = 0;                             // its blocks found damaged (data, manifest, index)

  // This generation.
  id_map ids;                                      // pieces written or kept by this save
  std::unordered_map<uint64_t, uint64_t> used;     // block number -> raw bytes referenced
  std::deque<new_block> fresh;                     // a deque keeps references stable
  uint64_t next_block = 0;
  out_buf stream;
  uint64_t entry_count = 0;
  std::atomic<uint64_t> vanished{0};               // entries gone or replaced before they could be read
  std::unordered_set<uint64_t> links;              // inode numbers of multi-link files seen
  image_io io{};
  buffer_pool buffers;
  block_job pack;                                  // small files being packed
  appender out;
  std::vector<std::unique_ptr<codec>> codecs;
  std::vector<std::vector<uint8_t>> scratch;
  job_pool<block_job> workers;

  save_state(int fd, uint32_t lvl, bool ze, free_space space, unsigned threads)
      : image_fd(fd), level(lvl), zeroelide(ze), reread(false), buffers(threads * 2 + 3), out(fd, std::move(space)),
        workers(threads, threads, [this](block_job& j, unsigned w, bool abandon) { return write_block(j, w, abandon); }) {
    for (unsigned i = 0; i < threads; ++i) codecs.push_back(std::make_unique<codec>());
    scratch.resize(threads);
  }

  new_block* new_number(uint8_t kind) {
    fresh.emplace_back();
    fresh.back().number = next_block++;
    fresh.back().kind = kind;
    return &fresh.back();
  }

  void submit(block_job&& j) {
    if (j.members.empty() && j.dest->kind == kDataBlock) {
      // Nothing new in it after all: its number stays unused.
      if (j.pooled && !j.raw.empty()) buffers.give(std::move(j.raw));
      return;
    }
    workers.submit(std::move(j));
  }

  void submit_pack() {
    if (pack.dest) submit(std::move(pack));
    pack = block_job();
  }

  // Room for n more bytes (and one more member) in the pack.
  uint8_t* pack_room(size_t n) {
    if (pack.dest && (pack.used + n > kChunkMax || pack.members.size() >= kMembersMax)) submit_pack();
    if (!pack.dest) {
      pack.raw = buffers.take();
      pack.dest = new_number(kDataBlock);
    }
    return pack.raw.data() + pack.used;
  }

  int write_block(block_job& j, unsigned w, bool abandon) {
    int r = write_one(j, w, abandon);
    for (block_job& more : j.more) r = r ? r : write_one(more, w, abandon);
    return r;
  }

  int write_one(block_job& j, unsigned w, bool abandon) {
    int r = 0;
    if (!abandon) {
      uint32_t raw_len = j.dest->kind == kDataBlock ? j.used : static_cast<uint32_t>(j.raw.size());
      std::vector<uint8_t>& b = scratch[w];
      block_build(j.dest->kind, level, j.raw.data(), raw_len, j.members.data(), static_cast<uint32_t>(j.members.size()),
                  *codecs[w], &b);
      block_head h;
      std::memcpy(&h, b.data(), sizeof h);
      uint64_t at = 0;
      r = out.append(b.data(), b.size(), &at);
      j.dest->off = at - kBodyStart;
      j.dest->members = h.members;
      j.dest->stored = h.stored;
      j.dest->raw = h.raw;
    }
    if (j.pooled) buffers.give(std::move(j.raw));
    return r;
  }

  // The ids of every member of the previous generation's data blocks, read from their tables once a
  // file's data has to be matched against them.
  void load_prev_ids() {
    prev_ids_loaded = true;
    if (!have_prev) return;
    codec c;
    block_data b;
    size_t members = 0;
    for (const block_ref& ref : prev_index.blocks) members += ref.kind == kDataBlock ? ref.members : 0;
    prev_ids.reserve(members);
    for (const block_ref& ref : prev_index.blocks) {
      if (ref.kind != kDataBlock || damaged.count(ref.number)) continue;
      if (block_read(image_fd, prev_header.base, ref.off, prev_header.data_end, kDataBlock, ref.raw, c, &b, kTableOnly) < 0)
        continue;  // a block that does not read back is not built on
      for (const member& m : b.members) prev_ids.emplace(chunk_id{m.id_lo, m.id_hi}, place{ref.number, m.at, m.len});
    }
  }
};

// Records a piece of file data read into job `j` at `data` (at or after the job's used bytes): an
// extent to a piece already in this save, kept from the previous generation, or new, which then moves
// down to the end of what `j` holds. True when new.
bool add_piece(save_state& s, block_job& j, out_buf& ext, uint32_t& n_ext, const uint8_t* data, size_t n,
               uint64_t file_off, bool small) {
  XXH128_hash_t h = XXH3_128bits(data, n);
  chunk_id id{h.low64, h.high64};
  place p;
  bool fresh = false;
  if (auto it = s.ids.find(id); it != s.ids.end() && it->second.len == n) {
    p = it->second;
  } else {
    // A small file read again although the previous generation knows it by its identity has new
    // content: looking for it among the old pieces would cost more than it finds. Without identities
    // (the first save after a restore) every piece is looked for.
    const bool look = !small || s.prev_files.empty();
    if (look && !s.prev_ids_loaded) s.load_prev_ids();
    if (auto q = look ? s.prev_ids.find(id) : s.prev_ids.end(); q != s.prev_ids.end() && q->second.len == n) {
      p = q->second;
    } else {
      p = place{j.dest->number, j.used, static_cast<uint32_t>(n)};
      std::memmove(j.raw.data() + j.used, data, n);
      j.used += static_cast<uint32_t>(n);
      j.members.push_back(member{p.at, p.len, id.lo, id.hi});
      fresh = true;
    }
    s.ids[id] = p;
  }
  s.used[p.block] += n;
  extent_put(ext, extent{file_off, p.block, p.at, p.len});
  ++n_ext;
  return fresh;
}

bool zero_block(const uint8_t* p, size_t n) { return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

// Splits `got` bytes read at file offset `off` into pieces of job j: all of it, or with zero
// elision the runs of non-zero blocks (aligned to file offsets). True when any piece is new.
bool add_pieces(save_state& s, block_job& j, out_buf& ext, uint32_t& n_ext, const uint8_t* buf, size_t got, uint64_t off,
                bool small) {
  if (!s.zeroelide) return got && add_piece(s, j, ext, n_ext, buf, got, off, small);
  bool fresh = false;
  auto block_end = [&](size_t at) {
    return std::min<size_t>(got, static_cast<size_t>((off + at) / kZeroBlock + 1) * kZeroBlock - off);
  };
  for (size_t i = 0; i < got;) {
    size_t e = block_end(i);
    if (zero_block(buf + i, e - i)) {
      i = e;
      continue;
    }
    size_t run = i;
    for (i = e; i < got && !zero_block(buf + i, block_end(i) - i);) i = block_end(i);
    fresh |= add_piece(s, j, ext, n_ext, buf + run, i - run, off + run, small);
  }
  return fresh;
}

// Reads [off, off + n) of fd into buf; the count read (less when the file shrank meanwhile) or -errno.
ssize_t read_at(int fd, uint8_t* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Reads one region of a file's data into pieces: small files into the shared pack, large ones a
// block per 1 MiB of file offsets. 1 when the file ended early, 0, or -errno.
int save_region(save_state& s, int fd, uint64_t start, uint64_t end, bool small, out_buf& ext, uint32_t& n_ext) {
  for (uint64_t off = start; off < end;) {
    uint64_t lim = std::min<uint64_t>(end, (off / kChunkMax + 1) * kChunkMax);
    size_t n = static_cast<size_t>(lim - off);
    block_job big;
    block_job& j = small ? s.pack : big;
    uint8_t* buf;
    if (small) {
      buf = s.pack_room(n);
    } else {
      big.raw = s.buffers.take();
      big.dest = nullptr;
      buf = big.raw.data();
    }
    ssize_t got = read_at(fd, buf, n, off);
    if (got < 0) {
      if (!small) s.buffers.give(std::move(big.raw));
      return static_cast<int>(got);
    }
    s.io.read_bytes += static_cast<uint64_t>(got);
    if (!small) {
      // The block's number is taken only once the piece is known to be new.
      big.dest = s.new_number(kDataBlock);
    }
    bool fresh = add_pieces(s, j, ext, n_ext, buf, static_cast<size_t>(got), off, small);
    if (!small) {
      if (!fresh) {
        s.fresh.pop_back();  // unused: give the number back
        --s.next_block;
        s.buffers.give(std::move(big.raw));
      } else {
        s.submit(std::move(big));
      }
    }
    if (static_cast<size_t>(got) < n) return 1;
    off = lim;
  }
  return 0;
}

// Reads a regular file's data regions (holes stay holes) into extents.
int save_data(save_state& s, int fd, const struct stat& st, out_buf& ext, uint32_t& n_ext) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool small = size < kSmallFile;
  // A file with every page allocated has no holes to look for.
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= align_up(size)) {
    int r = save_region(s, fd, 0, size, small, ext, n_ext);
    return r < 0 ? r : 0;
  }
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
    int r = save_region(s, fd, static_cast<uint64_t>(d), end, small, ext, n_ext);
    if (r < 0) return r;
    if (r == 1) break;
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
  uint32_t count = 0;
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
    rec.var(static_cast<uint64_t>(v));
    rec.put(value.data(), static_cast<size_t>(v));
    ++count;
  }
  o.var(count);
  o.put(rec.b.data(), rec.b.size());
  return 0;
}

entry_head head_of(uint8_t kind, std::string_view name, const struct stat& st) {
  return entry_head{kind,
                    name,
                    static_cast<uint32_t>(st.st_mode & 07777),
                    st.st_uid,
                    st.st_gid,
                    st.st_atim.tv_sec,
                    st.st_mtim.tv_sec,
                    static_cast<uint32_t>(st.st_atim.tv_nsec),
                    static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The file's entry of the previous generation when its identity, size and times say that its data
// and attributes did not change since, else false.
bool unchanged(save_state& s, const struct stat& st, entry_view* e) {
  if (s.reread || s.prev_files.empty()) return false;
  auto it = s.prev_files.find(st.st_ino);
  if (it == s.prev_files.end()) return false;
  if (s.mapped && s.mapped->count(st.st_ino)) return false;
  in_buf in(s.prev_stream.data(), s.prev_stream.size());
  in.seek(it->second);
  if (!entry_parse(in, s.prev_index.format, e) || e->kind != kFile || !(e->flags & kTrusted)) return false;
  if (e->size != static_cast<uint64_t>(st.st_size) || e->ino != st.st_ino || e->mtime != st.st_mtim.tv_sec ||
      e->mtime_ns != st.st_mtim.tv_nsec || e->ctime != st.st_ctim.tv_sec || e->ctime_ns != st.st_ctim.tv_nsec)
    return false;
  // Its extents must name blocks the previous generation holds.
  in_buf ex(e->extent_data, e->extent_len);
  for (uint32_t i = 0; i < e->extents; ++i) {
    extent x;
    const block_ref* b = extent_next(ex, &x) ? index_find(s.prev_index, x.block) : nullptr;
    if (!b || b->kind != kDataBlock || x.at > b->raw || x.len > b->raw - x.at) return false;
    if (s.damaged.count(x.block)) return false;  // read again from the tree
  }
  return true;
}

// An open that failed because the entry went away or changed its kind since it was listed: removed
// (ENOENT), replaced by a symbolic link (ELOOP), by something that is not a folder (ENOTDIR) or by a
// socket (ENXIO).
bool gone_meanwhile(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR || err == ENXIO; }

// openat without touching the access time where that is allowed (the save must not change the tree).
int open_noatime(int dfd, const char* name, int flags) {
  int fd = ::openat(dfd, name, flags | O_NOATIME);
  return fd < 0 && errno == EPERM ? ::openat(dfd, name, flags) : fd;
}

// Opens a folder for reading without touching its access time.
int open_dir(int dfd, const char* name) {
  return open_noatime(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The inode flags an image keeps, of the file or folder open as fd; none where the file system keeps
// none.
int kept_inode_flags(int fd, uint32_t* out) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) {
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return -errno;
    flags = 0;
  }
  *out = static_cast<uint32_t>(flags) & kKeptInodeFlags;
  return 0;
}

// A folder's entry: head, inode flags and extended attributes of the folder open as fd.
int put_dir(out_buf& o, int fd, std::string_view name, const struct stat& st) {
  uint32_t flags;
  if (int r = kept_inode_flags(fd, &flags)) return r;
  out_buf x;
  if (int r = save_xattrs(x, fd, nullptr)) return r;
  entry_put_head(o, head_of(kDir, name, st));
  o.var(flags);
  o.put(x.b.data(), x.b.size());
  return 0;
}

// A regular file's entry up to its extents: head, size, identity, change time, trust mark and inode
// flags.
void put_file_head(out_buf& o, const char* name, const struct stat& st, bool trusted, uint32_t inode_flags) {
  entry_put_head(o, head_of(kFile, name, st));
  o.var(static_cast<uint64_t>(st.st_size));
  o.var(st.st_ino);
  o.svar(st.st_ctim.tv_sec);
  o.var(static_cast<uint64_t>(st.st_ctim.tv_nsec));
  o.u8(trusted ? kTrusted : 0);
  o.var(inode_flags);
}

// The entry of a file unchanged since the previous generation: its extents and attributes as that
// generation holds them. The raw bytes its extents refer to are counted in `used`.
void put_unchanged_file(out_buf& o, const char* name, const struct stat& st, const entry_view& prev,
                        std::unordered_map<uint64_t, uint64_t>& used) {
  put_file_head(o, name, st, true, prev.inode_flags);
  o.var(prev.extents);
  o.put(prev.extent_data, prev.extent_len);
  in_buf ex(prev.extent_data, prev.extent_len);
  for (uint32_t i = 0; i < prev.extents; ++i) {
    extent x;
    extent_next(ex, &x);
    used[x.block] += x.len;
  }
  o.var(prev.xattrs);
  o.put(prev.xattr_data, prev.xattr_len);
}

// A symbolic link, device, fifo or socket: its entry, with its inode number when `ino` is not 0 (an
// entry that hard links may repeat). 0; -1 when it is gone or no longer of its kind; or -errno.
int put_node(int dfd, const char* name, const struct stat& st, uint64_t ino, out_buf& o) {
  if (S_ISLNK(st.st_mode)) {
    char target[kTargetMax + 1];
    ssize_t n = ::readlinkat(dfd, name, target, sizeof target);
    if (n < 0) return errno == ENOENT || errno == EINVAL ? -1 : -errno;  // gone, or no longer a link
    if (n == 0 || static_cast<size_t>(n) > kTargetMax) return -ENAMETOOLONG;
    entry_put_head(o, head_of(kSymlink, name, st));
    o.var(static_cast<uint64_t>(n));
    o.put(target, static_cast<size_t>(n));
    o.var(ino);
    o.var(0);  // attributes of links themselves are not kept
    return 0;
  }
  uint8_t kind = S_ISFIFO(st.st_mode) ? kFifo : S_ISCHR(st.st_mode) ? kChar : S_ISBLK(st.st_mode) ? kBlock : kSocket;
  unique_fd fd(::openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? -1 : -errno;
  struct stat now;
  if (::fstat(fd.get(), &now) < 0) return -errno;
  if ((now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) return -1;  // replaced meanwhile
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
  out_buf x;
  if (save_xattrs(x, -1, path) < 0) x.b.assign({0});  // no /proc: the node is kept without them
  entry_put_head(o, head_of(kind, name, st));
  if (kind == kChar || kind == kBlock) o.var(st.st_rdev);
  o.var(ino);
  o.put(x.b.data(), x.b.size());
  return 0;
}

// Another name of a file, link or node whose entry this save has written: a hard link to that entry.
bool put_link_to_saved(save_state& s, out_buf& o, const char* name, const struct stat& st) {
  if (st.st_nlink < 2 || !s.links.count(st.st_ino)) return false;
  entry_put_head(o, head_of(kHardlink, name, st));
  o.var(st.st_ino);
  o.var(0);
  return true;
}

// A regular file: kept from the previous generation when unchanged, else read. 1 when it is gone or no
// longer a regular file. A file with several names is recorded in `links` only once its entry is
// written: a hard link always names an entry the stream holds before it.
int save_file(save_state& s, int dfd, const char* name, struct stat& st, out_buf& o) {
  if (put_link_to_saved(s, o, name, st)) return 0;
  entry_view prev;
  if (unchanged(s, st, &prev)) {
    put_unchanged_file(o, name, st, prev, s.used);
    if (st.st_nlink > 1) s.links.insert(st.st_ino);
    return 0;
  }
  unique_fd fd(open_noatime(dfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return gone_meanwhile(errno) ? 1 : -errno;
  if (::fstat(fd.get(), &st) < 0) return -errno;
  if (!S_ISREG(st.st_mode)) return 1;  // replaced meanwhile
  if (put_link_to_saved(s, o, name, st)) return 0;  // replaced by another name of a file saved already
  out_buf x, ext;
  if (int r = save_xattrs(x, fd.get(), nullptr)) return r;
  uint32_t inode_flags;
  if (int r = kept_inode_flags(fd.get(), &inode_flags)) return r;
  uint32_t n_ext = 0;
  if (int r = save_data(s, fd.get(), st, ext, n_ext)) return r;
  ++s.io.reads;
  // Changed from the moment this save began on, or open to writes through a shared mapping: its
  // times may not tell of every change, so the next save reads it again.
  bool trusted = before(st.st_ctim, s.t0) && !(s.mapped && s.mapped->count(st.st_ino));
  put_file_head(o, name, st, trusted, inode_flags);
  o.var(n_ext);
  o.put(ext.b.data(), ext.b.size());
  o.put(x.b.data(), x.b.size());
  if (st.st_nlink > 1) s.links.insert(st.st_ino);
  return 0;
}

// A symbolic link or node with several names, taken in the order of the stream: a hard link to the
// entry of another of its names written already, else its own entry with its inode number. 1 when it
// is gone or no longer of its kind.
int save_node(save_state& s, int dfd, const char* name, const struct stat& st, out_buf& o) {
  if (put_link_to_saved(s, o, name, st)) return 0;
  const size_t from = o.b.size();
  int r = put_node(dfd, name, st, st.st_ino, o);
  if (r == -1) {
    o.b.resize(from);
    return 1;
  }
  if (r < 0) return r;
  s.links.insert(st.st_ino);
  return 0;
}

// One folder as a walk thread saw it: its children in listing order, those it could write already
// encoded, the others (files to read, files with several links) left to the saving thread.
struct child {
  std::string name;
  struct stat st{};
  bool done = false, folder = false;
  size_t from = 0, to = 0;  // encoded bytes in the scan's `bytes`
};
struct folder_scan;
using scan_ptr = std::shared_ptr<folder_scan>;
struct folder_scan {
  std::shared_ptr<unique_fd> parent;  // until the folder is opened, when it is not open already
  std::string name;
  std::shared_ptr<unique_fd> fd;      // the folder; none when it went away meanwhile
  std::vector<child> children;
  std::vector<scan_ptr> subfolders;   // of the children that are folders, in order
  std::vector<uint32_t> order;        // where the walk takes it: lower comes first
  out_buf bytes;
  std::unordered_map<uint64_t, uint64_t> used;  // block number -> raw bytes its encoded files refer to
  int err = 0;
  int state = 0;         // 0 waiting, 1 being scanned, 2 done
  bool counted = false;  // holds a descriptor counted against kOpenAhead
};

class scan_pool;

// Folder descriptors held open by folders found and not yet taken by the saving thread. Past this a
// folder found is opened again by name when its turn comes, and the walk threads wait.
constexpr int kOpenAhead = 256;

// Encodes the child `c` of folder dfd when no data must be read for it: 1 when done, 0 when it is
// left to the saving thread, -1 when it is gone, or -errno.
int scan_child(save_state& s, int dfd, child& c, folder_scan& f, std::atomic<int>& open_ahead) {
  const char* name = c.name.c_str();
  out_buf& o = f.bytes;
  const struct stat& st = c.st;
  if (S_ISDIR(st.st_mode)) {
    unique_fd fd(open_dir(dfd, name));
    if (!fd) return gone_meanwhile(errno) ? -1 : -errno;
    if (::fstat(fd.get(), &c.st) < 0) return -errno;
    if (int r = put_dir(o, fd.get(), name, c.st)) return r;
    c.folder = true;
    auto sub = std::make_shared<folder_scan>();
    if (open_ahead.fetch_add(1) < kOpenAhead) {
      sub->fd = std::make_shared<unique_fd>(std::move(fd));
      sub->counted = true;
    } else {
      open_ahead.fetch_sub(1);
      sub->parent = f.fd;
      sub->name = c.name;
    }
    f.subfolders.push_back(std::move(sub));
  } else if (S_ISREG(st.st_mode)) {
    entry_view prev;
    if (st.st_nlink > 1 || !unchanged(s, st, &prev)) return 0;
    put_unchanged_file(o, name, st, prev, f.used);
  } else {
    if (st.st_nlink > 1) return 0;  // its names are matched in the order of the stream
    if (int r = put_node(dfd, name, st, 0, o)) return r;
  }
  return 1;
}

// Lists a folder and encodes what it can of its children (on a walk thread, or on the saving thread);
// the folders found are handed to the walk threads at once.
void scan_folder(save_state& s, folder_scan& f, scan_pool& pool, std::atomic<int>& open_ahead);

// Threads that scan folders ahead of the saving thread, always the one the walk takes first among
// those waiting; the saving thread scans a folder itself when no thread has started it by the time it
// needs it.
class scan_pool {
 public:
  scan_pool(save_state& s, unsigned threads) : s_(s) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  scan_pool(const scan_pool&) = delete;
  scan_pool& operator=(const scan_pool&) = delete;
  ~scan_pool() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
      ready_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  void submit(const scan_ptr& f) {
    std::lock_guard lock(m_);
    queue_.push_back(f);
    std::push_heap(queue_.begin(), queue_.end(), later);
    ready_.notify_one();
  }
  // The folder scanned: by this thread when no walk thread has taken it.
  void get(folder_scan& f) {
    std::unique_lock lock(m_);
    if (f.state == 0) {
      f.state = 1;
      lock.unlock();
      scan_folder(s_, f, *this, open_ahead_);
      lock.lock();
      f.state = 2;
      return;
    }
    done_.wait(lock, [&] { return f.state == 2; });
  }
  // A folder taken by the saving thread no longer counts against the descriptors held ahead.
  void consumed(const folder_scan& f) {
    if (!f.counted) return;
    std::lock_guard lock(m_);
    open_ahead_.fetch_sub(1);
    ready_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      scan_ptr f;
      {
        std::unique_lock lock(m_);
        // A folder still to be opened waits while too many are open ahead.
        ready_.wait(lock, [this] {
          if (closing_) return true;
          if (queue_.empty()) return false;
          const folder_scan& next = *queue_.front();
          return next.state != 0 || next.fd || open_ahead_.load() < kOpenAhead;
        });
        if (closing_) return;
        std::pop_heap(queue_.begin(), queue_.end(), later);
        f = std::move(queue_.back());
        queue_.pop_back();
        if (f->state != 0) continue;
        f->state = 1;
      }
      scan_folder(s_, *f, *this, open_ahead_);
      std::lock_guard lock(m_);
      f->state = 2;
      done_.notify_all();
    }
  }
  save_state& s_;
  std::mutex m_;
  std::condition_variable ready_, done_;
  static bool later(const scan_ptr& a, const scan_ptr& b) { return a->order > b->order; }
  std::vector<scan_ptr> queue_;  // a heap: the one the walk takes first on top
  bool closing_ = false;
  std::atomic<int> open_ahead_{0};
  std::vector<std::thread> threads_;
};

void scan_folder(save_state& s, folder_scan& f, scan_pool& pool, std::atomic<int>& open_ahead) {
  if (!f.fd) {
    unique_fd fd(open_dir(f.parent->get(), f.name.c_str()));
    f.parent.reset();
    if (!fd) {
      // Removed (or replaced) since its parent was listed: it is kept as the empty folder it was at
      // its removal, as its entry is written already.
      if (!gone_meanwhile(errno)) f.err = -errno;
      else ++s.vanished;
      return;
    }
    f.fd = std::make_shared<unique_fd>(std::move(fd));
    open_ahead.fetch_add(1);
    f.counted = true;
  }
  std::vector<uint8_t> dents(32 * 1024);
  for (;;) {
    long n = ::syscall(SYS_getdents64, f.fd->get(), dents.data(), dents.size());
    if (n < 0 && errno == ENOENT) {
      // Removed while open: what it held went before it, and it stays as the empty folder it was then.
      ++s.vanished;
      break;
    }
    if (n < 0) {
      f.err = -errno;
      return;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(dents.data() + at);
      at += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      child c;
      c.name.assign(nm, strlen(nm));
      c.from = f.bytes.b.size();
      if (::fstatat(f.fd->get(), nm, &c.st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) {
          ++s.vanished;
          continue;
        }
        f.err = -errno;
        return;
      }
      int r = scan_child(s, f.fd->get(), c, f, open_ahead);
      if (r < -1) {
        f.err = r;
        return;
      }
      if (r == -1) {
        f.bytes.b.resize(c.from);
        ++s.vanished;
        continue;
      }
      c.done = r == 1;
      c.to = f.bytes.b.size();
      f.children.push_back(std::move(c));
    }
  }
  // The walk takes a folder's subfolders last one first, each with all below it.
  const uint32_t n = static_cast<uint32_t>(f.subfolders.size());
  for (uint32_t i = 0; i < n; ++i) {
    f.subfolders[i]->order = f.order;
    f.subfolders[i]->order.push_back(n - 1 - i);
  }
  for (const scan_ptr& sub : f.subfolders) pool.submit(sub);
}

// Walks the tree below root_fd with an explicit stack; each folder's children form one group.
int save_tree(save_state& s, int root_fd) {
  struct stat st;
  if (::fstat(root_fd, &st) < 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  auto root = std::make_shared<unique_fd>(open_dir(root_fd, "."));
  if (!*root) return -errno;
  if (int r = put_dir(s.stream, root->get(), "", st)) return r;
  s.entry_count = 1;

  // Listing folders and looking at files is cheap work that waits on the kernel: more threads than
  // compression gets.
  scan_pool pool(s, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<scan_ptr> stack;
  auto first = std::make_shared<folder_scan>();
  first->parent = root;
  first->name.assign(1, '.');
  stack.push_back(first);
  out_buf group;
  while (!stack.empty()) {
    scan_ptr f = std::move(stack.back());
    stack.pop_back();
    pool.get(*f);
    pool.consumed(*f);
    if (f->err) return f->err;
    for (const auto& [block, bytes] : f->used) s.used[block] += bytes;
    group.b.clear();
    uint64_t count = 0;
    size_t folder = 0;
    for (child& c : f->children) {
      if (c.done) {
        group.put(f->bytes.b.data() + c.from, c.to - c.from);
      } else {
        int r = S_ISREG(c.st.st_mode) ? save_file(s, f->fd->get(), c.name.c_str(), c.st, group)
                                      : save_node(s, f->fd->get(), c.name.c_str(), c.st, group);
        if (r < 0) return r;
        if (r == 1) {  // gone meanwhile: left out
          ++s.vanished;
          continue;
        }
      }
      ++count;
      if (c.folder) stack.push_back(f->subfolders[folder++]);
      if (int r = s.workers.error()) return r;
    }
    s.entry_count += count;
    if (s.entry_count >= UINT32_MAX) return -EFBIG;
    s.stream.var(count);
    s.stream.put(group.b.data(), group.b.size());
    // The walk threads' queue may still hold the folder (one this thread scanned itself): what it
    // holds goes now, its descriptor with it unless subfolders still need it to open theirs.
    f->fd.reset();
    f->children = {};
    f->bytes.b = {};
    f->subfolders = {};
  }
  return 0;
}

// The file system's id, as statfs gives it (0 when it cannot be had).
uint64_t fsid_of(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) < 0) return 0;
  uint32_t halves[2];
  std::memcpy(halves, &fs.f_fsid, sizeof halves);
  return uint64_t(halves[0]) | (uint64_t(halves[1]) << 32);
}

// What the previous generation offers, its index read already: its manifest and, on the same file
// system, where each file's entry is. A previous generation that does not read back whole is not built
// on.
void load_prev(save_state& s, int root_fd, const header& h, index_data&& index) {
  if (int r = manifest_read(s.image_fd, h, index, &s.prev_stream, &s.prev_parts); r < 0) {
    if (r == -EBADMSG) ++s.damage;
    return;
  }
  s.prev_index = std::move(index);
  s.have_prev = true;
  s.prev_header = h;
  s.next_block = s.prev_index.next_block;
  const uint64_t fsid = fsid_of(root_fd);
  if (s.reread || fsid == 0 || fsid != s.prev_index.fsid) return;
  // A body that kept no inode flags cannot stand for a file's: its files are read again.
  const uint32_t format = s.prev_index.format;
  if (format < 3) return;
  // Walk the stream's entries: the root, then the groups.
  in_buf in(s.prev_stream.data(), s.prev_stream.size());
  entry_view e;
  if (!entry_parse(in, format, &e)) return;
  s.prev_files.reserve(s.prev_index.entries);
  while (in.left() > 0) {
    uint64_t count = in.var();
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
      size_t at = in.pos();
      if (!entry_parse(in, format, &e)) {
        s.prev_files.clear();
        return;
      }
      if (e.kind == kFile) s.prev_files.emplace(e.ino, at);
    }
    if (!in.ok()) {
      s.prev_files.clear();
      return;
    }
  }
}

// The data blocks of generation h (whose index is x) whose stored bytes no longer match the sum they
// were written with, or that no longer read back whole: each block read once, on `threads` threads.
std::unordered_set<uint64_t> damaged_blocks(int fd, const header& h, const index_data& x, unsigned threads) {
  std::unordered_set<uint64_t> damaged;
  std::mutex m;
  std::atomic<size_t> next{0};
  auto check = [&] {
    codec c;
    block_data b;
    for (size_t i; (i = next++) < x.blocks.size();) {
      const block_ref& ref = x.blocks[i];
      if (ref.kind != kDataBlock) continue;
      const int r = block_read(fd, h.base, ref.off, h.data_end, kDataBlock, ref.raw, c, &b, kSummed);
      if (r == 0 && b.head.members == ref.members && b.head.stored == ref.stored) continue;
      std::lock_guard lock(m);
      damaged.insert(ref.number);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back(check);
  check();
  for (std::thread& t : workers) t.join();
  return damaged;
}

// The length a failed save leaves the file: the end of the farthest generation a valid header copy
// names (all a later restore or save may use) but never more than the length it had before, or without
// a valid copy that length. A file that was empty stays empty: a new image, not one without headers.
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
  return any ? std::min(end, before) : before;
}

// Where the previous generation `p` lies in the file, which this save leaves alone: its blocks and its
// index when the index reads back (into *index), else all of the file after the header copies (an
// older body, a damaged index).
struct prev_place {
  bool known = false;
  bool damaged = false;        // its index did not read back
  std::vector<free_space::range> kept;
  uint64_t footprint = 0;      // bytes it keeps
  uint64_t extent = kBodyStart;  // end of the farthest
};
int place_of(int fd, const header& p, index_data* index, prev_place* out) {
  const int r = index_load(fd, p, index);
  out->known = r == 0;
  out->damaged = r == -EBADMSG;
  if (out->known) {
    for (const block_ref& b : index->blocks)
      out->kept.emplace_back(p.base + b.off, p.base + b.off + block_size(b.members, b.stored));
    out->kept.emplace_back(p.base + p.index_off, p.base + p.index_off + p.index_size);
  } else {
    struct stat st;
    if (::fstat(fd, &st) < 0) return -errno;
    out->kept.emplace_back(kBodyStart, std::max(p.base + p.data_end, static_cast<uint64_t>(st.st_size)));
  }
  for (const free_space::range& k : out->kept) {
    out->footprint += k.second - k.first;
    out->extent = std::max(out->extent, k.second);
  }
  return 0;
}

}  // namespace
}  // namespace quil_image

static int write_generation(int root_fd, int image_fd, uint64_t generation, uint64_t volume_size, uint32_t level,
                            bool zeroelide, image_save_result* out, image_io* io, const image_reuse* reuse) {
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
  const header& p = prev.newest;

  // This generation's blocks go where the previous one keeps nothing: into the space of older
  // generations first, then after the end. It builds on the previous one, reusing its blocks in
  // place; or, when that cannot be built on, when most of what its blocks hold is dead (small files
  // of a pack rewritten, pieces of large files replaced) or when the file holds more than three times
  // its live bytes (the volume shrank), it is written whole afresh (a compaction).
  index_data prev_index;
  prev_place place;
  bool compact = false;
  if (have_prev) {
    if (generation <= p.generation) generation = p.generation + 1;
    if ((r = place_of(image_fd, p, &prev_index, &place))) return r;
    const uint64_t live = std::min(p.live, place.footprint);
    const uint64_t dead_inside = place.footprint - live;
    const uint64_t dead = place.extent - kBodyStart - std::min(place.extent - kBodyStart, live);
    compact = !place.known || (dead_inside > live && dead_inside >= kCompactMin) ||
              (dead > 2 * live && dead >= kCompactMin);
  }
  // A generation at the counter's end would count as damage: the counter starts again at 1, in both
  // header copies (the older first: until both are written the previous generation is the newest).
  const bool restart = generation == kGenerationEnd;
  if (restart) generation = 1;

  unsigned threads = worker_count();
  auto s = std::make_unique<save_state>(image_fd, level, zeroelide, free_space(std::move(place.kept)), threads);
  ::clock_gettime(CLOCK_REALTIME_COARSE, &s->t0);
  std::unordered_set<uint64_t> mapped;
  if (reuse) {
    s->reread = reuse->reread;
    mapped.insert(reuse->mapped, reuse->mapped + reuse->mapped_count);
    s->mapped = &mapped;
  }
  if (place.damaged) ++s->damage;
  if (have_prev && !compact) load_prev(*s, root_fd, p, std::move(prev_index));
  // Before the walk decides what to keep: the blocks that fail their check are kept by no file.
  if (s->have_prev && reuse && reuse->verify) {
    s->damaged = damaged_blocks(image_fd, s->prev_header, s->prev_index, threads);
    s->damage += s->damaged.size();
  }
  // Known from here on also when the save fails: the previous generation will not restore as it is.
  if (out) out->damaged = s->damage;

  r = save_tree(*s, root_fd);
  std::vector<uint64_t> parts;  // block numbers of the manifest stream's parts, in order
  if (r == 0) {
    s->submit_pack();
    // The manifest stream in parts; a part the previous generation holds already is kept.
    std::unordered_map<chunk_id, uint64_t, chunk_id_hash> known;
    for (size_t i = 0; i < s->prev_parts.size(); ++i)
      known.emplace(chunk_id{s->prev_parts[i].id_lo, s->prev_parts[i].id_hi},
                    s->prev_index.blocks[s->prev_index.manifest[i]].number);
    size_t from = 0;
    block_job batch;  // new parts go to the workers a few dozen at a time
    for (size_t cut : manifest_cuts(s->stream.b.data(), s->stream.b.size())) {
      const uint8_t* part = s->stream.b.data() + from;
      const uint32_t len = static_cast<uint32_t>(cut - from);
      XXH128_hash_t h = XXH3_128bits(part, len);
      chunk_id id{h.low64, h.high64};
      if (auto it = known.find(id); it != known.end()) {
        parts.push_back(it->second);
      } else {
        block_job j;
        j.pooled = false;
        j.raw.assign(part, part + len);
        j.members.push_back(member{0, len, id.lo, id.hi});
        j.dest = s->new_number(kManifestBlock);
        parts.push_back(j.dest->number);
        known.emplace(id, j.dest->number);
        if (!batch.dest) {
          batch = std::move(j);
        } else {
          batch.more.push_back(std::move(j));
          if (batch.more.size() >= 31) {
            s->submit(std::move(batch));
            batch = block_job();
          }
        }
      }
      s->used[parts.back()] = len;
      from = cut;
    }
    if (batch.dest) s->submit(std::move(batch));
  }
  int w = s->workers.finish();
  if (r == 0) r = w;
  if (r == 0) r = s->out.flush();
  if (r < 0) return r;
  s->stream.b = {};

  // The index: every block this generation uses, sorted by number, with its place, and the
  // manifest's parts. Places count from the start of the body.
  index_data x;
  x.fsid = fsid_of(root_fd);
  x.entries = s->entry_count;
  x.next_block = s->next_block;
  uint64_t live = 0, reused = 0, data_end = 0;
  std::unordered_map<uint64_t, const new_block*> fresh;
  for (const new_block& b : s->fresh) fresh.emplace(b.number, &b);
  for (const auto& [number, referenced] : s->used) {
    block_ref ref;
    if (auto it = fresh.find(number); it != fresh.end()) {
      const new_block& b = *it->second;
      ref = block_ref{b.number, b.off, b.members, b.stored, b.raw, b.kind};
    } else if (const block_ref* q = index_find(s->prev_index, number)) {
      ref = *q;
      ref.off = s->prev_header.base + ref.off - kBodyStart;  // where it stays
      reused += block_size(ref.members, ref.stored);
    } else {
      return -EIO;  // a piece named a block that neither generation holds
    }
    const uint64_t size = block_size(ref.members, ref.stored);
    live += ref.raw ? size * std::min<uint64_t>(referenced, ref.raw) / ref.raw : size;
    data_end = std::max(data_end, ref.off + size);
    x.blocks.push_back(ref);
  }
  std::sort(x.blocks.begin(), x.blocks.end(), [](const block_ref& a, const block_ref& b) { return a.number < b.number; });
  {
    std::unordered_map<uint64_t, uint32_t> at;
    for (uint32_t i = 0; i < x.blocks.size(); ++i) at.emplace(x.blocks[i].number, i);
    for (uint64_t n : parts) x.manifest.push_back(at[n]);
  }
  out_buf ib;
  index_put(ib, x);
  if (ib.b.size() > kIndexRawMax) return -EFBIG;
  std::vector<uint8_t> block;
  {
    codec c;
    block_build(kIndexBlock, level, ib.b.data(), static_cast<uint32_t>(ib.b.size()), nullptr, 0, c, &block);
  }
  block_head ih;
  std::memcpy(&ih, block.data(), sizeof ih);
  header h;
  h.generation = generation;
  h.volume_size = volume_size;
  h.level = level;
  h.base = kBodyStart;
  h.index_size = block.size();
  h.index_raw = ih.raw;
  h.index_sum = ih.sum;
  uint64_t index_at = 0;
  if ((r = s->out.append(block.data(), block.size(), &index_at)) || (r = s->out.flush())) return r;
  h.index_off = index_at - kBodyStart;
  h.data_end = std::max(data_end, h.index_off + h.index_size);
  h.live = live + block.size();
  if (::fdatasync(image_fd) < 0) return -errno;

  // The switch: the copy holding the older generation is rewritten; the newest stays intact until then.
  // A new file, a body of a format this version no longer reads and a counter started again get the
  // other copy as well.
  uint64_t written = s->out.written();
  const int slots[2] = {have_prev ? 1 - prev.slot : 0, have_prev ? prev.slot : 1};
  const int copies = !have_prev || restart || p.body_format < kBodyFormatOldest ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if ((r = header_store(image_fd, slots[i], h))) return r;
    written += kHeaderSize;
  }

  // Anything after the newest generation belongs to no generation it needs: the tail of older ones,
  // earlier interrupted saves.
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
    out->reused = reused;
    out->vanished = s->vanished.load();
    out->damaged = s->damage;
  }
  return 0;
}

int image_save(int root_fd, int image_fd, uint64_t generation, uint64_t volume_size, uint32_t level,
               bool zeroelide, image_save_result* out, image_io* io, const image_reuse* reuse) {
  struct stat before;
  if (::fstat(image_fd, &before) < 0) return -errno;
  int r = write_generation(root_fd, image_fd, generation, volume_size, level, zeroelide, out, io, reuse);
  if (r < 0) {
    // A failed save (a full disk, say) gives back the space it appended.
    uint64_t keep = quil_image::committed_length(image_fd, static_cast<uint64_t>(before.st_size));
    struct stat now;
    if (S_ISREG(before.st_mode) && ::fstat(image_fd, &now) == 0 && static_cast<uint64_t>(now.st_size) > keep)
      (void)::ftruncate(image_fd, static_cast<off_t>(keep));
  }
  return r;
}
