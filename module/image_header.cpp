// The two header copies at the start of an image file, and the positioned I/O every image unit uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <xxhash.h>

#include "module/crash_point.h"
#include "module/image.h"
#include "module/image_internal.h"

namespace quil_image {
namespace {

template <typename T>
void put(uint8_t* block, size_t off, T v) {
  std::memcpy(block + off, &v, sizeof(T));
}

template <typename T>
T get(const uint8_t* block, size_t off) {
  T v;
  std::memcpy(&v, block + off, sizeof(T));
  return v;
}

uint64_t block_checksum(const uint8_t* block) {
  uint8_t scratch[kHeaderSize];
  std::memcpy(scratch, block, kHeaderSize);
  std::memset(scratch + hdr::checksum, 0, 8);
  return XXH64(scratch, kHeaderSize, 0);
}

}  // namespace

namespace {

// Moves n bytes at off with `call` (pread or pwrite), retried on EINTR and short transfers; a transfer
// of nothing gives `stalled`.
template <typename Byte, typename Call>
int transfer_full(Call call, Byte* p, size_t n, uint64_t off, int stalled) {
  while (n > 0) {
    ssize_t r = call(p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) return stalled;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return 0;
}

}  // namespace

int pread_full(int fd, void* buf, size_t n, uint64_t off) {
  auto call = [fd](uint8_t* p, size_t len, off_t at) { return ::pread(fd, p, len, at); };
  return transfer_full(call, static_cast<uint8_t*>(buf), n, off, -EBADMSG);
}

int pwrite_full(int fd, const void* buf, size_t n, uint64_t off) {
  ::crash_point_write();
  auto call = [fd](const uint8_t* p, size_t len, off_t at) { return ::pwrite(fd, p, len, at); };
  return transfer_full(call, static_cast<const uint8_t*>(buf), n, off, -EIO);
}

void header_encode(const header& h, uint8_t* block) {
  std::memset(block, 0, kHeaderSize);
  std::memcpy(block + hdr::magic, hdr::kMagic, sizeof hdr::kMagic);
  put<uint16_t>(block, hdr::version, hdr::kVersion);
  put<uint16_t>(block, hdr::aux, 0);
  put<uint32_t>(block, hdr::size, kHeaderSize);
  put<uint64_t>(block, hdr::generation, h.generation);
  block[hdr::state] = hdr::kStateComplete;
  put<uint64_t>(block, hdr::volume_size, h.volume_size);
  put<uint32_t>(block, hdr::level, h.level);
  put<uint32_t>(block, hdr::body_format, h.body_format);
  put<uint64_t>(block, hdr::base, h.base);
  put<uint64_t>(block, hdr::index_off, h.index_off);
  put<uint64_t>(block, hdr::index_size, h.index_size);
  put<uint64_t>(block, hdr::index_raw, h.index_raw);
  put<uint64_t>(block, hdr::index_sum, h.index_sum);
  put<uint64_t>(block, hdr::data_end, h.data_end);
  put<uint64_t>(block, hdr::live, h.live);
  put<uint64_t>(block, hdr::checksum, block_checksum(block));
}

bool header_decode(const uint8_t* block, header* out) {
  if (std::memcmp(block + hdr::magic, hdr::kMagic, sizeof hdr::kMagic) != 0) return false;
  if (get<uint16_t>(block, hdr::version) != hdr::kVersion) return false;
  if (get<uint32_t>(block, hdr::size) != kHeaderSize) return false;
  if (get<uint64_t>(block, hdr::checksum) != block_checksum(block)) return false;
  if (block[hdr::state] != hdr::kStateComplete) return false;
  header h;
  h.generation = get<uint64_t>(block, hdr::generation);
  h.volume_size = get<uint64_t>(block, hdr::volume_size);
  h.level = get<uint32_t>(block, hdr::level);
  h.body_format = get<uint32_t>(block, hdr::body_format);
  h.base = get<uint64_t>(block, hdr::base);
  h.index_off = get<uint64_t>(block, hdr::index_off);
  h.index_size = get<uint64_t>(block, hdr::index_size);
  h.index_raw = get<uint64_t>(block, hdr::index_raw);
  h.index_sum = get<uint64_t>(block, hdr::index_sum);
  h.data_end = get<uint64_t>(block, hdr::data_end);
  h.live = get<uint64_t>(block, hdr::live);
  // The body must lie after the header copies and be described consistently; a copy that fails
  // these is as unusable as one with a bad checksum. (The first body, format 0, kept its manifest's
  // place in the same two fields.)
  if (h.base < kBodyStart || h.base > (1ull << 62) || h.data_end > (1ull << 62)) return false;
  if (h.index_off > h.data_end || h.index_size > h.data_end - h.index_off) return false;
  if (h.level > kMaxLevel) return false;
  // No save writes the counter's end (the next would wrap to 0 and lose to it): a copy holding it is
  // damaged.
  if (h.generation == kGenerationEnd) return false;
  *out = h;
  return true;
}

int header_load(int fd, header_pick* out) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (st.st_size == 0) return -ENODATA;
  bool found = false;
  header_pick pick;
  // Per copy: read whole but not valid, and the generation it records (0 when even the magic is gone).
  bool damaged[2] = {false, false};
  uint64_t recorded[2] = {0, 0};
  for (int slot = 0; slot < 2; ++slot) {
    uint8_t block[kHeaderSize];
    int r = pread_full(fd, block, kHeaderSize, static_cast<uint64_t>(slot) * kHeaderSize);
    if (r == -EBADMSG) continue;  // the file ends inside this copy
    if (r < 0) return r;
    header h;
    if (!header_decode(block, &h)) {
      damaged[slot] = true;
      if (std::memcmp(block + hdr::magic, hdr::kMagic, sizeof hdr::kMagic) == 0)
        recorded[slot] = get<uint64_t>(block, hdr::generation);
      continue;
    }
    // The greater generation wins; on equal generations the copy at offset 0.
    if (!found || h.generation > pick.newest.generation) {
      pick.newest = h;
      pick.slot = slot;
      found = true;
    }
  }
  if (!found) return -EBADMSG;
  // The older generation is used in place of a damaged newer one (what a torn header write leaves):
  // the caller says so.
  const int other = 1 - pick.slot;
  if (damaged[other] && (recorded[other] == 0 || recorded[other] > pick.newest.generation)) {
    pick.newer_damaged = true;
    pick.damaged_generation = recorded[other];
  }
  *out = pick;
  return 0;
}

int header_store(int fd, int slot, const header& h) {
  uint8_t block[kHeaderSize];
  header_encode(h, block);
  int r = pwrite_full(fd, block, kHeaderSize, static_cast<uint64_t>(slot) * kHeaderSize);
  if (r < 0) return r;
  if (::fdatasync(fd) < 0) return -errno;
  return 0;
}

}  // namespace quil_image

int image_read_header(int image_fd, image_header_info* out) {
  if (!out) return -EINVAL;
  quil_image::header_pick pick;
  int r = quil_image::header_load(image_fd, &pick);
  if (r < 0) return r;
  out->generation = pick.newest.generation;
  out->volume_size = pick.newest.volume_size;
  out->level = pick.newest.level;
  out->newer_damaged = pick.newer_damaged;
  out->damaged_generation = pick.damaged_generation;
  return 0;
}
