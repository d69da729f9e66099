// Internals of the image file format shared by the header, codec, manifest, save and restore units.
//
// Body layout (from offset 8,192, all numbers little-endian):
//   chunks    bare stored bytes, each a piece of file data (at most 1 MiB raw) compressed on its own;
//             identified by XXH3-128 of its raw bytes, checked by XXH3-64 of its stored bytes.
//   manifest  one per generation, after the chunks it names: the chunk table and the tree's entries in
//             walk order (the root first, each folder's children together, folders below in depth-first
//             order), compressed whole; its place, sizes and XXH3-64 stand in the header.
// Offsets in the body are relative to the header's `base` (8,192, or for a moment during compaction
// the start of the freshly written generation).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "wire/unique_fd.h"

namespace quil_image {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "image records are stored little-endian");

constexpr uint64_t kHeaderSize = 4096;
constexpr uint64_t kBodyStart = 2 * kHeaderSize;
constexpr uint32_t kChunkMax = 1u << 20;  // raw bytes of one chunk; chunks never cross a 1 MiB file offset
constexpr uint64_t kAlign = 4096;         // each save appends from an aligned offset
constexpr uint32_t kMaxLevel = 3;
constexpr uint64_t kManifestRawMax = 1ull << 32;  // refuse larger manifests rather than allocate them
constexpr size_t kIoBuffer = 8u << 20;            // image writes and relocation copies

// Field offsets of one header copy. The first eight fields are what the desktop's probe reads.
namespace hdr {
constexpr size_t magic = 0, version = 8, aux = 10, size = 12, checksum = 16, generation = 24, state = 57,
                 volume_size = 72, level = 88;
// The stand-in's own fields, covered by the checksum.
constexpr size_t base = 96, manifest_off = 104, manifest_len = 112, manifest_raw = 120, manifest_sum = 128,
                 data_end = 136, live = 144, manifest_method = 152;
constexpr char kMagic[8] = {'Q', 'U', 'I', 'L', '_', 'I', 'M', 'G'};
constexpr uint16_t kVersion = 1;
constexpr uint8_t kStateComplete = 2;
}  // namespace hdr

// One decoded, valid, complete header copy.
struct header {
  uint64_t generation = 0, volume_size = 0;
  uint32_t level = 0;
  uint64_t base = kBodyStart;
  uint64_t manifest_off = 0, manifest_len = 0, manifest_raw = 0, manifest_sum = 0;
  uint64_t data_end = 0;  // relative end of everything this generation uses
  uint64_t live = 0;      // stored bytes this generation references (unique chunks and its manifest)
  uint8_t manifest_method = 0;
};

void header_encode(const header& h, uint8_t* block);        // fills a whole kHeaderSize block
bool header_decode(const uint8_t* block, header* out);      // valid and complete
struct header_pick {
  header newest;
  int slot = 0;  // which copy holds `newest`
  // The other copy is damaged and may have held a newer generation: its generation field is above
  // newest's (damaged_generation), or unreadable (0).
  bool newer_damaged = false;
  uint64_t damaged_generation = 0;
};
int header_load(int fd, header_pick* out);                  // -ENODATA empty file, -EBADMSG none valid
int header_store(int fd, int slot, const header& h);        // writes one copy and syncs it

// Compression methods as stored per chunk.
enum method : uint8_t { kRaw = 0, kLz4 = 1, kZstd = 2 };

// Per-thread compression state; compress() stores raw when compression gains nothing.
class codec {
 public:
  codec() = default;
  codec(const codec&) = delete;
  codec& operator=(const codec&) = delete;
  ~codec();
  static size_t bound(size_t n);
  size_t compress(uint32_t level, const uint8_t* src, size_t n, uint8_t* dst, size_t cap, uint8_t* method);
  // 0, or -EBADMSG when the stored bytes do not decompress to exactly raw_len bytes.
  int decompress(uint8_t method, const uint8_t* src, size_t n, uint8_t* dst, size_t raw_len);

 private:
  void* zc_ = nullptr;  // ZSTD_CCtx
  void* zd_ = nullptr;  // ZSTD_DCtx
  std::vector<char> hc_;  // LZ4 HC state
};

// Whole-buffer positioned I/O, retried on EINTR and short transfers. 0 or -errno; a read past the end
// of the file gives -EBADMSG (a truncated image).
int pread_full(int fd, void* buf, size_t n, uint64_t off);
int pwrite_full(int fd, const void* buf, size_t n, uint64_t off);

// Little-endian record writer and bounds-checked reader.
class out_buf {
 public:
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void put(const void* p, size_t n) {
    if (n == 0) return;
    size_t at = b.size();
    b.resize(at + n);
    std::memcpy(b.data() + at, p, n);
  }
};

class in_buf {
 public:
  in_buf(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }
  void seek(size_t pos) { pos_ = pos <= n_ ? pos : (ok_ = false, n_); }
  uint8_t u8() { return get<uint8_t>(); }
  uint16_t u16() { return get<uint16_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  const uint8_t* bytes(size_t n) {
    if (!ok_ || n > n_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }
  std::string_view text(size_t n) {
    const uint8_t* r = bytes(n);
    return r ? std::string_view(reinterpret_cast<const char*>(r), n) : std::string_view();
  }

 private:
  template <typename T>
  T get() {
    T v{};
    if (const uint8_t* r = bytes(sizeof(T))) std::memcpy(&v, r, sizeof(T));
    return v;
  }
  const uint8_t* p_;
  size_t n_, pos_ = 0;
  bool ok_ = true;
};

// Manifest records.
constexpr uint32_t kManifestMagic = 0x464e4d51;  // "QMNF"
constexpr uint32_t kManifestVersion = 1;

struct chunk_ref {
  uint64_t off = 0;  // relative to the header's base
  uint32_t stored = 0, raw = 0;
  uint8_t method = kRaw;
  uint64_t sum = 0;          // XXH3-64 of the stored bytes
  uint64_t id_lo = 0, id_hi = 0;  // XXH3-128 of the raw bytes
};
constexpr size_t kChunkRefSize = 8 + 4 + 4 + 1 + 8 + 8 + 8;
void chunk_ref_put(out_buf& o, const chunk_ref& c);
chunk_ref chunk_ref_get(in_buf& in);

enum kind : uint8_t { kDir = 1, kFile = 2, kSymlink = 3, kHardlink = 4, kFifo = 5, kChar = 6, kBlock = 7, kSocket = 8 };

// One manifest entry as parsed: views into the decompressed manifest, which outlives them.
struct entry_view {
  uint8_t kind = 0;
  uint32_t parent = 0;
  std::string_view name;
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t atime = 0, mtime = 0;
  uint32_t atime_ns = 0, mtime_ns = 0;
  uint64_t size = 0;       // files: length; devices: rdev
  uint32_t link = 0;       // hard links: the entry they repeat
  std::string_view target; // symbolic links
  uint32_t extents = 0;    // files: count of (u64 offset, u32 chunk) pairs at extent_data
  const uint8_t* extent_data = nullptr;
  uint16_t xattrs = 0;     // count of (u8 name length, name, u32 value length, value) at xattr_data
  const uint8_t* xattr_data = nullptr;
  size_t xattr_len = 0;
};
constexpr size_t kExtentSize = 12;
constexpr size_t kNameMax = 255;
constexpr size_t kTargetMax = 4095;
constexpr size_t kXattrValueMax = 65536;

// Parses the entry at the reader's position; false when it is malformed.
bool entry_parse(in_buf& in, entry_view* e);

// The fixed part of an entry, written by the save walk.
struct entry_head {
  uint8_t kind;
  uint32_t parent;
  std::string_view name;
  uint32_t mode, uid, gid;
  int64_t atime, mtime;
  uint32_t atime_ns, mtime_ns;
};
void entry_put_head(out_buf& o, const entry_head& h);

// Reads the manifest of generation h and checks it against the header; -EBADMSG when it does not match.
int manifest_load(int fd, const header& h, std::vector<uint8_t>* raw);

// Number of worker threads for compression and decompression.
unsigned worker_count();

}  // namespace quil_image
