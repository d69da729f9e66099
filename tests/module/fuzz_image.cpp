// Arbitrary bytes as an image file, read through image_read_header and image_restore into a scratch
// folder below /tmp that is emptied after every run.
//
// First byte even: the rest is the whole image file. First byte odd: the next 8 bytes are the offset of
// the manifest and the rest is a body, which gets valid headers and a matching manifest checksum, so
// the fuzzer reaches the manifest parser and the restore walk past the checksums.
#include <dirent.h>
#include <fcntl.h>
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

// Removes everything below the folder dfd, with an explicit stack.
void empty_folder(int root) {
  struct level {
    int fd;
    DIR* dir;
  };
  std::vector<level> stack;
  int fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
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
  uint64_t off;
  std::memcpy(&off, data + 1, 8);
  const uint8_t* body = data + 9;
  size_t len = size - 9;
  off = len ? off % (len + 1) : 0;
  header h;
  h.base = kBodyStart;
  h.manifest_off = off;
  h.manifest_len = len - off;
  h.manifest_raw = len - off;
  h.manifest_method = kRaw;
  h.manifest_sum = XXH3_64bits(body + off, len - off);
  h.data_end = len;
  h.live = len;
  h.generation = 1;
  uint8_t block[kHeaderSize];
  header_encode(h, block);
  (void)!pwrite(fd, block, sizeof block, 0);
  (void)!pwrite(fd, block, sizeof block, kHeaderSize);
  (void)!pwrite(fd, body, len, kBodyStart);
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
