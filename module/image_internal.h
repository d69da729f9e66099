// Internals of the image file format shared by the header, codec, block, manifest, save and restore
// units.
//
// Body layout (from the header's `base`, all numbers little-endian), every part a block:
//   data blocks      file data, compressed: a piece (at most 1 MiB) of a large file on its own, or small
//                    files packed together so that they compress as one;
//   manifest blocks  the tree's entries as one byte stream, cut where its content says (so a part of the
//                    tree that did not change gives the same blocks, which the next generation keeps);
//   index block      one per generation, written last: every block the generation uses (with its place)
//                    and the manifest blocks in order; its place, size and checksum stand in the header.
// A block is a fixed head, a table of members (the ranges of its raw bytes that are files' data, with
// their XXH3-128) and the stored bytes; XXH3-64 over all of it checks it. Entries name file data by block
// number and range, so a kept block never needs to be rewritten, and the index names each block's
// place, so blocks lie anywhere in the body. A save writes its new blocks only where the previous
// generation keeps nothing (the space of older generations is used again, then the file's end), so
// the file holds at most two generations; compaction writes a whole fresh generation the same way.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "wire/unique_fd.h"

namespace quil_image {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "image records are stored little-endian");

constexpr uint64_t kHeaderSize = 4096;
constexpr uint64_t kBodyStart = 2 * kHeaderSize;
constexpr uint32_t kChunkMax = 1u << 20;   // raw bytes of one data block; pieces never cross a 1 MiB file offset
constexpr uint64_t kSmallFile = 64u << 10; // files below this are packed with others
constexpr uint64_t kAlign = 4096;          // a save writes only in pages the previous generation has no part of
constexpr uint32_t kMaxLevel = 3;
constexpr uint64_t kManifestRawMax = 1ull << 32;  // refuse larger manifests rather than allocate them
constexpr size_t kIoBuffer = 8u << 20;            // image writes and relocation copies
// Body formats: 0, the first body, which this version no longer reads; 2, without inode flags and
// with hard links between regular files only; 3, what saves write now: the inode flags of folders and
// files, and the inode number of a link or node with several names, which hard links may then name.
constexpr uint32_t kBodyFormat = 3;
constexpr uint32_t kBodyFormatOldest = 2;         // the oldest body this version reads
// The inode flags an image keeps (FS_IMMUTABLE_FL, FS_APPEND_FL, FS_NODUMP_FL, FS_NOATIME_FL), and of
// them the two that no one may change inside the entry while they are set.
constexpr uint32_t kKeptInodeFlags = 0x10 | 0x20 | 0x40 | 0x80;
constexpr uint32_t kProtectInodeFlags = 0x10 | 0x20;
// The generation counter's end: a header copy holding it counts as damaged, and the save that would
// reach it starts the counter again at 1 in both copies.
constexpr uint64_t kGenerationEnd = UINT64_MAX;

// Field offsets of one header copy. The first eight fields are what the desktop's probe reads.
namespace hdr {
constexpr size_t magic = 0, version = 8, aux = 10, size = 12, checksum = 16, generation = 24, state = 57,
                 volume_size = 72, level = 88;
// The stand-in's own fields, covered by the checksum.
constexpr size_t body_format = 92, base = 96, index_off = 104, index_size = 112, index_raw = 120,
                 index_sum = 128, data_end = 136, live = 144;
constexpr char kMagic[8] = {'Q', 'U', 'I', 'L', '_', 'I', 'M', 'G'};
constexpr uint16_t kVersion = 1;
constexpr uint8_t kStateComplete = 2;
}  // namespace hdr

// One decoded, valid, complete header copy.
struct header {
  uint64_t generation = 0, volume_size = 0;
  uint32_t level = 0;
  uint32_t body_format = kBodyFormat;
  uint64_t base = kBodyStart;
  uint64_t index_off = 0, index_size = 0, index_raw = 0, index_sum = 0;
  uint64_t data_end = 0;  // relative end of everything this generation uses
  uint64_t live = 0;      // bytes of the blocks this generation uses, partly used blocks in proportion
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

// Compression methods as stored per block.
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
};

// Whole-buffer positioned I/O, retried on EINTR and short transfers. 0 or -errno; a read past the end
// of the file gives -EBADMSG (a truncated image).
int pread_full(int fd, void* buf, size_t n, uint64_t off);
int pwrite_full(int fd, const void* buf, size_t n, uint64_t off);

// ---- blocks ----

enum block_kind : uint8_t { kDataBlock = 1, kManifestBlock = 2, kIndexBlock = 3 };

struct block_head {
  uint32_t magic;
  uint8_t method, kind;
  uint16_t zero;
  uint32_t members, stored, raw;
  uint32_t table_sum;  // low half of XXH3-64 of the member table, for reading the table alone
  uint64_t sum;        // XXH3-64 of the head (this field zero), the member table and the stored bytes
};
static_assert(sizeof(block_head) == 32 && offsetof(block_head, sum) == 24, "block head layout");
constexpr uint32_t kBlockMagic = 0x4b4c4251;  // "QBLK"

struct member {
  uint32_t at, len;       // range of the block's raw bytes
  uint64_t id_lo, id_hi;  // XXH3-128 of that range
};
static_assert(sizeof(member) == 24, "member record layout");

constexpr uint32_t kMembersMax = 1u << 16;
constexpr uint32_t kIndexRawMax = 1u << 26;

inline uint64_t block_size(uint32_t members, uint32_t stored) {
  return sizeof(block_head) + uint64_t(members) * sizeof(member) + stored;
}

// Builds a whole block into `out`: head, members, then the raw bytes compressed at `level`.
void block_build(uint8_t kind, uint32_t level, const uint8_t* raw, uint32_t raw_len, const member* members,
                 uint32_t count, codec& c, std::vector<uint8_t>* out);

// One block read and checked: its head, members and raw bytes.
struct block_data {
  block_head head{};
  std::vector<member> members;
  std::vector<uint8_t> stored, raw;
};
// How much of a block block_read reads and checks: the head and the member table (checked by the
// table's own sum); all of it, checked by the block's sum, without unpacking the stored bytes; or all
// of it unpacked, with every member's id checked as well.
enum read_depth : uint8_t { kTableOnly, kSummed, kUnpacked };
// Reads the block at body offset `off` (relative to `base`) that must end by `end` and be of `kind`
// with `raw_len` raw bytes, checks it to `depth`: -EBADMSG when anything disagrees.
int block_read(int fd, uint64_t base, uint64_t off, uint64_t end, uint8_t kind, uint64_t raw_len, codec& c,
               block_data* out, read_depth depth = kUnpacked);

// ---- the manifest stream ----

// Little-endian record writer with variable-length integers, and its bounds-checked reader.
class out_buf {
 public:
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void var(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<uint8_t>(v));
  }
  void svar(int64_t v) { var((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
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
  void fail() { ok_ = false; }
  uint8_t u8() { return get<uint8_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  uint64_t var() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t* b = bytes(1);
      if (!b) return 0;
      v |= static_cast<uint64_t>(*b & 0x7f) << shift;
      if (!(*b & 0x80)) return shift == 63 && *b > 1 ? (ok_ = false, 0) : v;
    }
    ok_ = false;
    return 0;
  }
  // A variable-length integer that must not exceed `max`.
  uint64_t var(uint64_t max) {
    uint64_t v = var();
    if (v > max) ok_ = false;
    return v <= max ? v : 0;
  }
  int64_t svar() {
    uint64_t v = var();
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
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

enum kind : uint8_t { kDir = 1, kFile = 2, kSymlink = 3, kHardlink = 4, kFifo = 5, kChar = 6, kBlock = 7, kSocket = 8 };

constexpr size_t kNameMax = 255;
constexpr size_t kTargetMax = 4095;
constexpr size_t kXattrValueMax = 65536;
constexpr uint8_t kTrusted = 1;  // file flag: its identity and times may stand for its content next time

// A piece of a file's data: `len` bytes at file offset `off`, stored at [at, at + len) of block `block`.
struct extent {
  uint64_t off, block;
  uint32_t at, len;
};

// One entry as parsed: views into the manifest stream, which outlives them.
//
// Stream: the root folder's entry, then one group per folder (u var count, then its children's
// entries): first the root's, then, taken from a stack onto which each group pushes its folders in
// order, the group of the folder last pushed. Entry: kind, name, mode, uid, gid, access and
// modification times; folders: inode flags (format 3); files: size, inode number, change time, flags,
// inode flags (format 3), extents; symbolic links: target; devices: the device number; symbolic links,
// devices, fifos and sockets: their inode number when they have several names, else 0 (format 3);
// hard links: the inode number of the entry they repeat (a file's, or in format 3 a link's or node's
// with an inode number); then the extended attributes. Integers are variable-length.
struct entry_view {
  uint8_t kind = 0;
  std::string_view name;
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;
  uint32_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0;
  uint64_t size = 0;       // files: length; devices: rdev
  uint64_t ino = 0;        // files, and links and nodes with several names: inode number when saved;
                           // hard links: that of the entry they repeat
  uint8_t flags = 0;
  uint32_t inode_flags = 0;  // folders and files: FS_IOC_GETFLAGS as saved (format 3)
  std::string_view target; // symbolic links
  uint32_t extents = 0;
  const uint8_t* extent_data = nullptr;  // `extents` encoded extents, read with extent_next
  size_t extent_len = 0;
  uint32_t xattrs = 0;     // count of (u8 name length, name, var value length, value)
  const uint8_t* xattr_data = nullptr;
  size_t xattr_len = 0;
};

// Parses the entry at the reader's position, in body format `format`; false when it is malformed.
bool entry_parse(in_buf& in, uint32_t format, entry_view* e);
// Reads the next extent of an entry's extent data; false when malformed.
bool extent_next(in_buf& in, extent* x);

// The fixed part of an entry, written by the save walk.
struct entry_head {
  uint8_t kind;
  std::string_view name;
  uint32_t mode, uid, gid;
  int64_t atime, mtime;
  uint32_t atime_ns, mtime_ns;
};
void entry_put_head(out_buf& o, const entry_head& h);
void extent_put(out_buf& o, const extent& x);

// The index: what one generation is made of.
constexpr uint32_t kIndexMagic = 0x58444951;  // "QIDX"
struct block_ref {
  uint64_t number, off;  // off relative to the header's base
  uint32_t members, stored, raw;
  uint8_t kind;
};
struct index_data {
  uint32_t format = kBodyFormat;  // the body format, as the header names it
  uint64_t fsid = 0;        // file system the tree was saved from (inode numbers mean something there)
  uint64_t entries = 0;
  uint64_t next_block = 0;  // block numbers below this are taken
  std::vector<block_ref> blocks;       // sorted by number: every block the generation uses
  std::vector<uint32_t> manifest;      // indexes into blocks: the manifest stream's parts in order
};
void index_put(out_buf& o, const index_data& x);
// Parses and checks an index of body format `format` against the generation's extent (blocks inside
// [0, data_end)).
bool index_parse(const uint8_t* p, size_t n, uint32_t format, uint64_t data_end, index_data* out);
// The block of a number in a sorted table, or nullptr.
const block_ref* index_find(const index_data& x, uint64_t number);

// Reads generation h's index, checking it: -EBADMSG on any damage, -EPROTONOSUPPORT for a body of a
// format this version does not read.
int index_load(int fd, const header& h, index_data* index);
// Reads the manifest stream of generation h, whose index is `index`, checking every block (-EBADMSG);
// with `parts`, the member record of each of its blocks in order.
int manifest_read(int fd, const header& h, const index_data& index, std::vector<uint8_t>* stream,
                  std::vector<member>* parts);
// index_load and manifest_read.
int manifest_load(int fd, const header& h, index_data* index, std::vector<uint8_t>* stream);

// Where the manifest stream is cut into blocks: after a byte whose rolling hash says so, with at least
// kCutMin and at most kCutMax bytes per part, so that an edit changes the parts around it only.
constexpr size_t kCutMin = 1024, kCutMax = 32768;
std::vector<size_t> manifest_cuts(const uint8_t* p, size_t n);

// Number of worker threads for compression and decompression.
unsigned worker_count();

}  // namespace quil_image
