// Arbitrary bytes as an image file, read through image_read_header and image_restore into a scratch
// folder below /tmp that is emptied after every run.
//
// First byte even: the rest is the whole image file. First byte odd: the next 4 bytes are the entry
// count, the 4 after them where the rest is split into a block of file data and the manifest stream;
// both get valid blocks, an index and headers around them, so the fuzzer reaches the stream parser
// and the restore walk past the checksums; the stream is of the current body format when the first
// byte's second bit is set, else of the oldest one still read.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <xxhash.h>

#include "module/image.h"
#include "module/image_internal.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

// Takes the immutable and append-only flags (which a restored entry may get) off the file or folder
// open as fd, so that it and what it holds can be removed.
void clear_protect(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0 || (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0) return;
  flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

// Removes everything below the folder dfd, with an explicit stack.
void empty_folder(int root) {
  struct level {
    int fd;
    DIR* dir;
  };
  std::vector<level> stack;
  int fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  clear_protect(fd);
  stack.push_back({fd, fdopendir(fd)});
  std::set<ino_t> entered;  // each folder is entered once, so one that cannot be removed ends the loop
  while (!stack.empty()) {
    level& top = stack.back();
    struct dirent* e = top.dir ? readdir(top.dir) : nullptr;
    if (!e) {
      if (top.dir) closedir(top.dir);
      stack.pop_back();
      continue;
    }
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    int dfd = dirfd(top.dir);
    if (unlinkat(dfd, e->d_name, 0) == 0) continue;
    if (errno == EPERM) {
      int file = openat(dfd, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (file >= 0) {
        clear_protect(file);
        close(file);
      }
      if (unlinkat(dfd, e->d_name, 0) == 0) continue;
    }
    if (errno != EISDIR) continue;
    if (unlinkat(dfd, e->d_name, AT_REMOVEDIR) == 0) continue;
    int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (sub < 0) continue;
    if (fstat(sub, &st) < 0 || !entered.insert(st.st_ino).second) {
      close(sub);
      continue;
    }
    fchmod(sub, 0700);
    clear_protect(sub);
    // Rewind the parent so the folder, now emptied below, is met again and removed.
    rewinddir(top.dir);
    stack.push_back({sub, fdopendir(sub)});
  }
}

std::string scratch_path() { return "/tmp/quil-fuzz-image-" + std::to_string(getpid()); }

int scratch() {
  static int fd = [] {
    std::string path = scratch_path();
    mkdir(path.c_str(), 0700);
    atexit([] { rmdir(scratch_path().c_str()); });
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  return fd;
}

void put_image(int fd, const uint8_t* data, size_t size) {
  using namespace quil_image;
  if (size == 0) return;
  if ((data[0] & 1) == 0) {
    (void)!write(fd, data + 1, size - 1);
    return;
  }
  if (size < 9) return;
  uint32_t entries, split;
  std::memcpy(&entries, data + 1, 4);
  std::memcpy(&split, data + 5, 4);
  const uint8_t* body = data + 9;
  size_t len = size - 9;
  split = len ? static_cast<uint32_t>(split % (len + 1)) : 0;
  // Block 0: the first part as file data, one member over all of it; block 1: the rest as the
  // manifest stream. Both and the index are checked and stored raw.
  codec c;
  std::vector<uint8_t> data_block, stream_block, index_block;
  member whole{0, split, 0, 0};
  XXH128_hash_t id = XXH3_128bits(body, split);
  whole.id_lo = id.low64;
  whole.id_hi = id.high64;
  block_build(kDataBlock, 0, body, split, &whole, split ? 1 : 0, c, &data_block);
  member part{0, static_cast<uint32_t>(len - split), 0, 0};
  id = XXH3_128bits(body + split, len - split);
  part.id_lo = id.low64;
  part.id_hi = id.high64;
  block_build(kManifestBlock, 0, body + split, part.len, &part, 1, c, &stream_block);
  const uint32_t format = (data[0] & 2) ? kBodyFormat : kBodyFormatOldest;
  index_data x;
  x.format = format;
  x.entries = entries % 100000;
  x.next_block = 2;
  x.blocks.push_back(block_ref{0, 0, split ? 1u : 0u, split, split, kDataBlock});
  x.blocks.push_back(block_ref{1, data_block.size(), 1, part.len, part.len, kManifestBlock});
  x.manifest.push_back(1);
  out_buf ib;
  index_put(ib, x);
  block_build(kIndexBlock, 0, ib.b.data(), static_cast<uint32_t>(ib.b.size()), nullptr, 0, c, &index_block);
  header h;
  h.body_format = format;
  h.base = kBodyStart;
  h.index_off = data_block.size() + stream_block.size();
  h.index_size = index_block.size();
  h.index_raw = ib.b.size();
  std::memcpy(&h.index_sum, index_block.data() + offsetof(block_head, sum), 8);
  h.data_end = h.index_off + h.index_size;
  h.live = h.data_end;
  h.generation = 1;
  uint8_t block[kHeaderSize];
  header_encode(h, block);
  (void)!pwrite(fd, block, sizeof block, 0);
  (void)!pwrite(fd, block, sizeof block, kHeaderSize);
  (void)!pwrite(fd, data_block.data(), data_block.size(), kBodyStart);
  (void)!pwrite(fd, stream_block.data(), stream_block.size(), kBodyStart + data_block.size());
  (void)!pwrite(fd, index_block.data(), index_block.size(), kBodyStart + h.index_off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int root = scratch();
  if (root < 0) abort();
  int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) abort();
  put_image(fd, data, size);
  image_header_info info{};
  (void)image_read_header(fd, &info);
  image_io io{};
  (void)image_restore(fd, root, &info, &io);
  close(fd);
  empty_folder(root);
  return 0;
}
