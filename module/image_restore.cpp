// Restoring the newest generation of an image into an empty folder: the index and the whole manifest
// are checked before anything is created; folders, links and nodes are made in order by the calling
// thread, while worker threads read, check and unpack the data blocks and create the files whose data
// lies in one block (most of them) or write the pieces of larger ones.
//
// A small file costs as few calls as its entry allows: it is created with its mode when the creation
// gives exactly that mode, owned by the restoring user and group unless the entry says otherwise, and
// cut to its size only when it ends in a hole; then its data, its times, and the close.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "module/image.h"
#include "module/image_internal.h"
#include "module/image_pool.h"

namespace quil_image {
namespace {

// What the restore pass needs of every entry: folders to reopen, files to link to.
struct entry_rec {
  uint8_t kind;
  uint32_t parent;
  std::string_view name;
  size_t at;  // offset of the entry in the stream
};

struct manifest {
  index_data index;
  std::vector<uint8_t> stream;
  std::vector<entry_rec> entries;
  std::unordered_map<uint64_t, uint32_t> inodes;  // inode number -> first entry a hard link may repeat
  std::unordered_set<uint64_t> link_targets;      // inode numbers hard links repeat
  std::vector<uint32_t> flagged;                  // entries saved with inode flags, in stream order
};

bool name_ok(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos && n.find('\0') == n.npos;
}

// Checks one entry's own fields against the index.
bool entry_check(const manifest& m, const entry_view& e) {
  if (e.kind != kFile) return true;
  in_buf ex(e.extent_data, e.extent_len);
  for (uint32_t i = 0; i < e.extents; ++i) {
    extent x;
    if (!extent_next(ex, &x)) return false;
    const block_ref* b = index_find(m.index, x.block);
    if (!b || b->kind != kDataBlock || x.at > b->raw || x.len > b->raw - x.at) return false;
    if (x.off > e.size || x.len > e.size - x.off) return false;
  }
  return true;
}

// Checks the whole stream: entry structure, groups and parents, links and extents.
int manifest_check(manifest& m) {
  in_buf in(m.stream.data(), m.stream.size());
  const uint64_t count = m.index.entries;
  if (count == 0 || count > m.stream.size()) return -EBADMSG;
  m.entries.reserve(count);
  const uint32_t format = m.index.format;
  entry_view e;
  if (!entry_parse(in, format, &e) || e.kind != kDir || !e.name.empty() || !entry_check(m, e)) return -EBADMSG;
  m.entries.push_back(entry_rec{e.kind, 0, e.name, 0});
  if (e.inode_flags & kKeptInodeFlags) m.flagged.push_back(0);
  // Groups in the order the save wrote them: each folder's children, folders taken from a stack.
  std::vector<uint32_t> stack{0}, found;
  while (!stack.empty()) {
    const uint32_t parent = stack.back();
    stack.pop_back();
    const uint64_t n = in.var();
    if (!in.ok() || n > count - m.entries.size()) return -EBADMSG;
    found.clear();
    for (uint64_t i = 0; i < n; ++i) {
      size_t at = in.pos();
      if (!entry_parse(in, format, &e) || !name_ok(e.name) || !entry_check(m, e)) return -EBADMSG;
      const uint32_t index = static_cast<uint32_t>(m.entries.size());
      // A file's entry, or a link's or node's with an inode number, may be repeated by a hard link
      // after it; a folder's never.
      if (e.kind == kHardlink) {
        if (!m.inodes.count(e.ino)) return -EBADMSG;
        m.link_targets.insert(e.ino);
      } else if (e.kind == kFile || (e.kind != kDir && e.ino != 0)) {
        m.inodes.emplace(e.ino, index);
      }
      if ((e.kind == kDir || e.kind == kFile) && (e.inode_flags & kKeptInodeFlags)) m.flagged.push_back(index);
      if (e.kind == kDir) found.push_back(index);
      m.entries.push_back(entry_rec{e.kind, parent, e.name, at});
    }
    stack.insert(stack.end(), found.begin(), found.end());
  }
  return in.left() == 0 && m.entries.size() == count ? 0 : -EBADMSG;
}

void times_of(const entry_view& e, struct timespec ts[2]) {
  ts[0] = {static_cast<time_t>(e.atime), static_cast<long>(e.atime_ns)};
  ts[1] = {static_cast<time_t>(e.mtime), static_cast<long>(e.mtime_ns)};
}

// Sets the entry's extended attributes on fd or on the file at `path`. Attributes the file system or
// our rights refuse are left out, as a copy would leave them.
int apply_xattrs(const entry_view& e, int fd, const char* path) {
  in_buf in(e.xattr_data, e.xattr_len);
  for (uint32_t i = 0; i < e.xattrs; ++i) {
    char name[kNameMax + 1];
    uint8_t n = in.u8();
    std::memcpy(name, in.bytes(n), n);
    name[n] = 0;
    uint64_t v = in.var();
    const uint8_t* val = in.bytes(v);
    int r = path ? ::setxattr(path, name, val, v, 0) : ::fsetxattr(fd, name, val, v, 0);
    if (r < 0 && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM) return -errno;
  }
  return 0;
}

bool has_xattr(const entry_view& e, std::string_view name) {
  in_buf in(e.xattr_data, e.xattr_len);
  for (uint32_t i = 0; i < e.xattrs; ++i) {
    std::string_view n = in.text(in.u8());
    in.bytes(in.var());
    if (n == name) return true;
  }
  return false;
}

constexpr char kAccessAcl[] = "system.posix_acl_access", kDefaultAcl[] = "system.posix_acl_default";

// What is made in a folder with a default ACL inherits ACLs from it: those the entry does not have are
// taken off again (the ones it has are set from it afterwards).
int drop_inherited_acls(const entry_view& e, int fd, const char* path, bool folder) {
  for (const char* acl : {kAccessAcl, kDefaultAcl}) {
    if (acl == kDefaultAcl && !folder) break;
    if (has_xattr(e, acl)) continue;
    int r = path ? ::removexattr(path, acl) : ::fremovexattr(fd, acl);
    if (r < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM) return -errno;
  }
  return 0;
}

int chown_at(int dfd, const char* name, const entry_view& e, int flags) {
  if (::fchownat(dfd, name, e.uid, e.gid, flags) < 0 && errno != EPERM) return -errno;
  return 0;
}

// What a file created by the restoring threads gets without asking: its owner is the file system user
// and, unless the folder is set-group-ID, group of the thread that restores; the umask takes bits from
// its mode (umask_known false when the umask cannot be read: every mode is then set afterwards).
struct creator {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 0;
  bool umask_known = false;
};

// The umask as the kernel reports it, read without changing it (umask(2) would, for every thread).
bool read_umask(mode_t* out) {
  unique_fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* at = std::strstr(buf, "\nUmask:");
  if (!at) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(at + 7, &end, 8);
  if (end == at + 7 || v > 0777) return false;
  *out = static_cast<mode_t>(v);
  return true;
}

creator creator_of_this_thread() {
  creator c;
  // setfsuid and setfsgid with an invalid id change nothing and return the current one.
  c.uid = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
  c.gid = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
  c.umask_known = read_umask(&c.umask);
  return c;
}

// A folder being filled. Its times are set when the last user lets it go: the restore pass once it
// has left the folder, and every job creating files in it. It also tells what is created in it gets:
// the group (the folder's own when it is set-group-ID), and ACLs and a mode from its default ACL
// instead of the umask (also when the folder cannot be asked whether it has one).
struct dir_handle {
  unique_fd fd;
  struct timespec ts[2];
  std::atomic<int>* err;
  gid_t child_gid = 0;
  bool default_acl = true;
  std::atomic<bool> filling{false};  // a worker is creating files in it
  dir_handle(unique_fd f, const entry_view& e, std::atomic<int>* error) : fd(std::move(f)), err(error) { times_of(e, ts); }
  dir_handle(const dir_handle&) = delete;
  dir_handle& operator=(const dir_handle&) = delete;
  ~dir_handle() {
    if (::futimens(fd.get(), ts) < 0) {
      int expected = 0;
      err->compare_exchange_strong(expected, -errno);
    }
  }
};
using dir_ptr = std::shared_ptr<dir_handle>;

// Opens the folder fd for filling: what files created in it get, read from the folder as it is now.
int dir_open(unique_fd fd, const entry_view& e, const creator& c, std::atomic<int>* err, dir_ptr* out) {
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return -errno;
  auto d = std::make_shared<dir_handle>(std::move(fd), e, err);
  d->child_gid = (st.st_mode & S_ISGID) ? st.st_gid : c.gid;
  d->default_acl = ::fgetxattr(d->fd.get(), kDefaultAcl, nullptr, 0) >= 0 ||
                   (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP);
  *out = std::move(d);
  return 0;
}

// Whether creating the file of entry e in folder d gives it exactly its mode. Not for the set-user-ID
// and set-group-ID bits: a change of owner or a write by a user without CAP_FSETID clears them, and
// the creation itself may strip the latter. Not for a file with extended attributes: an access ACL
// among them rewrites the mode, which is then set again after them.
bool mode_at_creation(const creator& c, const dir_handle& d, const entry_view& e) {
  return c.umask_known && !d.default_acl && e.xattrs == 0 && (e.mode & (S_ISUID | S_ISGID)) == 0 &&
         (e.mode & c.umask) == 0;
}

// Where the data of a file entry ends: its size when the last piece reaches it, less when the file
// ends in a hole.
uint64_t data_end(const entry_view& e) {
  uint64_t end = 0;
  in_buf ex(e.extent_data, e.extent_len);
  for (uint32_t i = 0; i < e.extents; ++i) {
    extent x;
    if (!extent_next(ex, &x)) return 0;
    end = std::max<uint64_t>(end, x.off + x.len);
  }
  return end;
}

// Creates the regular file of entry e in folder d with its owner, its size when its data does not set
// it, and its mode when the creation can give it (*mode_pending tells whether finish_file must set it).
int create_regular(const creator& c, const dir_handle& d, const entry_view& e, unique_fd* out, bool* mode_pending) {
  std::string name(e.name);
  const bool with_mode = mode_at_creation(c, d, e);
  unique_fd fd(::openat(d.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        with_mode ? e.mode : 0600));
  if (!fd) return -errno;
  if (e.uid != c.uid || e.gid != d.child_gid)
    if (int r = chown_at(fd.get(), "", e, AT_EMPTY_PATH)) return r;
  if (d.default_acl)
    if (int r = drop_inherited_acls(e, fd.get(), nullptr, false)) return r;
  if (e.size > data_end(e) && ::ftruncate(fd.get(), static_cast<off_t>(e.size)) < 0) return -errno;
  *out = std::move(fd);
  *mode_pending = !with_mode;
  return 0;
}

int finish_file(int fd, const entry_view& e, bool mode_pending) {
  if (int r = apply_xattrs(e, fd, nullptr)) return r;
  if (mode_pending && ::fchmod(fd, e.mode) < 0) return -errno;
  struct timespec ts[2];
  times_of(e, ts);
  if (::futimens(fd, ts) < 0) return -errno;
  return 0;
}

// A regular file created by the restore pass whose data pieces are being written; the last one done
// sets its attributes.
struct open_file {
  unique_fd fd;
  entry_view e;
  bool mode_pending = true;
  std::atomic<uint32_t> pending{1};
};

struct new_file {
  dir_ptr dir;
  size_t at;  // its entry in the stream
};

// Work for the threads: files whose data lies in one block (or that have none), created by the job;
// or one piece of a file the restore pass created.
struct data_job {
  const block_ref* block = nullptr;
  std::vector<new_file> files;
  std::shared_ptr<open_file> file;
  extent piece{};
};

// Jobs waiting for the workers; with the folders each may hold open, this bounds the descriptors.
constexpr size_t kQueued = 16;

struct restore_state {
  int image_fd;
  const header& h;
  manifest& m;
  creator who = creator_of_this_thread();
  std::atomic<uint64_t> write_bytes{0}, writes{0};
  std::atomic<int> dir_err{0};
  std::vector<std::unique_ptr<codec>> codecs;
  std::vector<block_data> blocks;  // per worker
  job_pool<data_job> workers;

  restore_state(int fd, const header& hd, manifest& man, unsigned threads)
      : image_fd(fd), h(hd), m(man), blocks(threads), workers(threads, kQueued, [this](data_job& j, unsigned w, bool abandon) {
          return abandon ? give_up(j) : run(j, w);
        }) {
    for (unsigned i = 0; i < threads; ++i) codecs.push_back(std::make_unique<codec>());
  }

  int give_up(data_job& j) {
    if (j.file) j.file->pending.fetch_sub(1);
    return 0;
  }

  int read_block(const block_ref& b, unsigned w) {
    return block_read(image_fd, h.base, b.off, h.data_end, kDataBlock, b.raw, *codecs[w], &blocks[w]);
  }

  int run(data_job& j, unsigned w) {
    if (j.file) {
      int r = read_block(*index_find(m.index, j.piece.block), w);
      if (r == 0) r = pwrite_full(j.file->fd.get(), blocks[w].raw.data() + j.piece.at, j.piece.len, j.piece.off);
      if (r == 0) write_bytes += j.piece.len;
      if (j.file->pending.fetch_sub(1) == 1 && r == 0) r = finish_file(j.file->fd.get(), j.file->e, j.file->mode_pending);
      return r;
    }
    if (j.block)
      if (int r = read_block(*j.block, w)) return r;
    return create_files(j.files, j.block ? blocks[w].raw.data() : nullptr);
  }

  // A job's files come in runs of one folder. Creating a file takes its folder's lock, so a run in a
  // folder that another worker is filling (the neighbouring job often starts where this one ends)
  // waits until the job's other runs are done; then it runs all the same.
  int create_files(const std::vector<new_file>& files, const uint8_t* raw) {
    struct run {
      size_t begin, end;
    };
    std::vector<run> later;
    auto create_run = [&](run r) {
      for (size_t i = r.begin; i < r.end; ++i)
        if (int e = create_file(files[i], raw)) return e;
      return 0;
    };
    for (size_t begin = 0, end; begin < files.size(); begin = end) {
      dir_handle& d = *files[begin].dir;
      for (end = begin + 1; end < files.size() && files[end].dir.get() == &d;) ++end;
      if (d.filling.exchange(true)) {
        later.push_back(run{begin, end});
        continue;
      }
      int e = create_run(run{begin, end});
      d.filling = false;
      if (e) return e;
    }
    for (run r : later) {
      dir_handle& d = *files[r.begin].dir;
      const bool mine = !d.filling.exchange(true);
      int e = create_run(r);
      if (mine) d.filling = false;
      if (e) return e;
    }
    return 0;
  }

  int create_file(const new_file& f, const uint8_t* raw) {
    in_buf in(m.stream.data(), m.stream.size());
    in.seek(f.at);
    entry_view e;
    if (!entry_parse(in, m.index.format, &e)) return -EBADMSG;
    unique_fd fd;
    bool mode_pending;
    if (int r = create_regular(who, *f.dir, e, &fd, &mode_pending)) return r;
    ++writes;
    in_buf ex(e.extent_data, e.extent_len);
    for (uint32_t i = 0; i < e.extents; ++i) {
      extent x;
      extent_next(ex, &x);
      if (int r = pwrite_full(fd.get(), raw + x.at, x.len, x.off)) return r;
      write_bytes += x.len;
    }
    return finish_file(fd.get(), e, mode_pending);
  }
};

struct open_dir {
  uint32_t index;
  dir_ptr dir;
};

// Makes the folder `index` the innermost open one. Entries come in walk order, so its parent is open.
int enter_dir(restore_state& s, std::vector<open_dir>& stack, uint32_t index) {
  const manifest& m = s.m;
  uint32_t parent = m.entries[index].parent;
  while (!stack.empty() && stack.back().index != index && (index == 0 || stack.back().index != parent))
    stack.pop_back();
  if (stack.empty()) return -EBADMSG;
  if (stack.back().index == index) return 0;
  std::string name(m.entries[index].name);
  unique_fd fd(::openat(stack.back().dir->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -errno;
  in_buf in(m.stream.data(), m.stream.size());
  in.seek(m.entries[index].at);
  entry_view e;
  if (!entry_parse(in, m.index.format, &e)) return -EBADMSG;
  dir_ptr dir;
  if (int r = dir_open(std::move(fd), e, s.who, &s.dir_err, &dir)) return r;
  stack.push_back(open_dir{index, std::move(dir)});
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

// The block all of a file's data lies in: true with *block set (nullptr when it has no data), or false
// when its pieces lie in several.
bool single_block(const manifest& m, const entry_view& e, const block_ref** block) {
  *block = nullptr;
  in_buf ex(e.extent_data, e.extent_len);
  uint64_t first = 0;
  for (uint32_t i = 0; i < e.extents; ++i) {
    extent x;
    extent_next(ex, &x);
    if (i == 0) first = x.block;
    else if (x.block != first) return false;
  }
  if (e.extents) *block = index_find(m.index, first);
  return true;
}

class file_batcher {
 public:
  explicit file_batcher(restore_state& s) : s_(s) {}
  void add(const block_ref* block, const dir_ptr& dir, size_t at) {
    const bool new_dir = job_.files.empty() || job_.files.back().dir != dir;
    if (!job_.files.empty() &&
        (job_.block != block || job_.files.size() >= kBatchFiles || (new_dir && dirs_ >= kBatchDirs)))
      flush();
    dirs_ += job_.files.empty() || new_dir ? 1 : 0;
    job_.block = block;
    job_.files.push_back(new_file{dir, at});
  }
  void flush() {
    if (!job_.files.empty()) s_.workers.submit(std::move(job_));
    job_ = data_job();
    dirs_ = 0;
  }

 private:
  static constexpr size_t kBatchFiles = 512, kBatchDirs = 8;
  restore_state& s_;
  data_job job_;
  size_t dirs_ = 0;  // folders the job holds open
};

int restore_entry(restore_state& s, int root_fd, std::vector<open_dir>& stack, file_batcher& batch,
                  const entry_view& e, size_t at) {
  int dfd = stack.back().dir->fd.get();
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
      if (stack.back().dir->default_acl)
        if (int r = drop_inherited_acls(e, fd.get(), nullptr, true)) return r;
      if (int r = apply_xattrs(e, fd.get(), nullptr)) return r;
      if (::fchmod(fd.get(), e.mode) < 0 || ::futimens(fd.get(), ts) < 0) return -errno;
      return 0;
    }
    case kFile: {
      const block_ref* block;
      if (!s.m.link_targets.count(e.ino) && single_block(s.m, e, &block)) {
        batch.add(block, stack.back().dir, at);
        return 0;
      }
      // Linked to later, or data in several blocks: created here, its pieces written by the workers.
      auto f = std::make_shared<open_file>();
      if (int r = create_regular(s.who, *stack.back().dir, e, &f->fd, &f->mode_pending)) return r;
      f->e = e;
      ++s.writes;
      f->pending += e.extents;
      in_buf ex(e.extent_data, e.extent_len);
      for (uint32_t x = 0; x < e.extents; ++x) {
        data_job j;
        j.file = f;
        extent_next(ex, &j.piece);
        s.workers.submit(std::move(j));
      }
      return f->pending.fetch_sub(1) == 1 ? finish_file(f->fd.get(), f->e, f->mode_pending) : 0;
    }
    case kSymlink: {
      std::string target(e.target);
      if (::symlinkat(target.c_str(), dfd, nm) < 0) return -errno;
      if (int r = chown_at(dfd, nm, e, AT_SYMLINK_NOFOLLOW)) return r;
      return ::utimensat(dfd, nm, ts, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
    }
    case kHardlink: {
      uint32_t target = s.m.inodes.at(e.ino);
      unique_fd from;
      if (int r = open_parent_of(s.m, root_fd, target, &from)) return r;
      std::string target_name(s.m.entries[target].name);
      return ::linkat(from.get(), target_name.c_str(), dfd, nm, 0) < 0 ? -errno : 0;
    }
    default: {
      mode_t type = e.kind == kFifo ? S_IFIFO : e.kind == kChar ? S_IFCHR : e.kind == kBlock ? S_IFBLK : S_IFSOCK;
      if (::mknodat(dfd, nm, type | 0600, static_cast<dev_t>(e.size)) < 0) return -errno;
      if (int r = chown_at(dfd, nm, e, AT_SYMLINK_NOFOLLOW)) return r;
      const bool inherited = stack.back().dir->default_acl;
      if (e.xattrs || inherited) {
        // Through the node's own descriptor, and only while it is still the node made here.
        unique_fd fd(::openat(dfd, nm, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
        if (fd && ::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == type) {
          if (inherited) (void)drop_inherited_acls(e, -1, path, false);
          (void)apply_xattrs(e, -1, path);
        }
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

int restore_tree(restore_state& s, int root_fd) {
  const manifest& m = s.m;
  std::vector<open_dir> stack;
  file_batcher batch(s);
  in_buf in(m.stream.data(), m.stream.size());
  for (uint32_t i = 0; i < m.entries.size(); ++i) {
    if (int r = s.workers.error()) return r;
    entry_view e;
    in.seek(m.entries[i].at);
    if (!entry_parse(in, m.index.format, &e)) return -EBADMSG;
    if (i == 0) {
      unique_fd fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return -errno;
      if (int r = chown_at(fd.get(), "", e, AT_EMPTY_PATH)) return r;
      if (int r = apply_xattrs(e, fd.get(), nullptr)) return r;
      if (::fchmod(fd.get(), e.mode) < 0) return -errno;
      dir_ptr dir;
      if (int r = dir_open(std::move(fd), e, s.who, &s.dir_err, &dir)) return r;
      stack.push_back(open_dir{0, std::move(dir)});
      continue;
    }
    if (int r = enter_dir(s, stack, m.entries[i].parent)) return r;
    if (int r = restore_entry(s, root_fd, stack, batch, e, m.entries[i].at)) return r;
  }
  batch.flush();
  stack.clear();
  if (int r = s.workers.finish()) return r;
  return s.dir_err.load();
}

// Sets the inode flags of the entries saved with some, once everything else is in place: an immutable
// or append-only file takes no new name and no new times, an immutable folder no new entry (and a
// folder with no-dump or no-atime would hand them to what is made in it). The root gets no-dump and
// no-atime only: the service sets its mode and makes folders in it after the mount, as the folder
// mirror leaves the protective two off a volume's root. A file system that keeps no flags, or a
// restoring user who may not set them, leaves them off, as a copy would.
int restore_inode_flags(const manifest& m, int root_fd) {
  for (uint32_t index : m.flagged) {
    in_buf in(m.stream.data(), m.stream.size());
    in.seek(m.entries[index].at);
    entry_view e;
    if (!entry_parse(in, m.index.format, &e)) return -EBADMSG;
    uint32_t keep = kKeptInodeFlags;
    unique_fd fd;
    if (index == 0) {
      keep &= ~kProtectInodeFlags;
      fd.reset(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      unique_fd parent;
      if (int r = open_parent_of(m, root_fd, index, &parent)) return r;
      std::string name(e.name);
      const int type = e.kind == kDir ? O_DIRECTORY : 0;
      fd.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | type));
    }
    if (!fd) return -errno;
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) < 0) {
      if (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) continue;
      return -errno;
    }
    const int want = static_cast<int>((static_cast<uint32_t>(flags) & ~keep) | (e.inode_flags & keep));
    if (want != flags && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &want) < 0 && errno != ENOTTY && errno != EOPNOTSUPP &&
        errno != EPERM)
      return -errno;
  }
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
  if ((r = manifest_load(image_fd, h, &m.index, &m.stream)) < 0) return r;
  if ((r = manifest_check(m)) < 0) return r;
  if ((r = dir_is_empty(root_fd)) < 0) return r;

  unsigned threads = worker_count();
  uint64_t write_bytes = 0, writes = 0;
  {
    restore_state s(image_fd, h, m, threads);
    r = restore_tree(s, root_fd);
    int w = s.workers.finish();
    if (r == 0) r = w;
    if (r == 0) r = restore_inode_flags(m, root_fd);
    write_bytes = s.write_bytes;
    writes = s.writes;
  }
  if (io) {
    io->write_bytes += write_bytes;
    io->writes += writes;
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
