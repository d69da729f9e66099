// Records of the manifest: the entries of the tree's stream, the index of a generation, and where the
// stream is cut into blocks.
#include <algorithm>

#include <sys/stat.h>

#include <xxhash.h>

#include "module/image_internal.h"

namespace quil_image {

// Writes the fixed fields in the order entry_parse reads them; the kind's own fields and the
// extended attributes must follow in the stream.
void entry_put_head(out_buf& o, const entry_head& h) {
  o.u8(h.kind);
  o.var(h.name.size());
  o.put(h.name.data(), h.name.size());
  o.var(h.mode);
  o.var(h.uid);
  o.var(h.gid);
  // Times are zigzag-encoded since they may be negative: -1 becomes 1 and 1 becomes 2, so small
  // values of either sign take one byte.
  o.svar(h.atime);
  o.var(h.atime_ns);
  o.svar(h.mtime);
  o.var(h.mtime_ns);
}

void extent_put(out_buf& o, const extent& x) {
  o.var(x.off);
  o.var(x.block);
  o.var(x.at);
  o.var(x.len);
}

// A failed read leaves the reader failed, which ok() reports here; at or len above twice
// kChunkMax, or a zero len, refuse the extent.
bool extent_next(in_buf& in, extent* x) {
  x->off = in.var();
  x->block = in.var();
  x->at = static_cast<uint32_t>(in.var(kChunkMax * 2));
  x->len = static_cast<uint32_t>(in.var(kChunkMax * 2));
  return in.ok() && x->len != 0;
}

namespace {

constexpr uint64_t kNsMax = 999999999;

}  // namespace

// The reader's failure sticks, so fields are read without checks and in.ok() is tested only where
// parsing must stop; format 3 fields are read only for that format.
bool entry_parse(in_buf& in, uint32_t format, entry_view* e) {
  const bool v3 = format >= 3;
  *e = entry_view();
  e->kind = in.u8();
  // A length over kNameMax fails the reader and gives 0, so text then returns an empty view.
  e->name = in.text(in.var(kNameMax));
  e->mode = static_cast<uint32_t>(in.var(07777));
  e->uid = static_cast<uint32_t>(in.var(UINT32_MAX));
  e->gid = static_cast<uint32_t>(in.var(UINT32_MAX));
  e->atime = in.svar();
  e->atime_ns = static_cast<uint32_t>(in.var(kNsMax));
  e->mtime = in.svar();
  e->mtime_ns = static_cast<uint32_t>(in.var(kNsMax));
  switch (e->kind) {
    case kFile: {
      e->size = in.var(1ull << 62);
      e->ino = in.var();
      e->ctime = in.svar();
      e->ctime_ns = static_cast<uint32_t>(in.var(kNsMax));
      e->flags = in.u8();
      if (v3) e->inode_flags = static_cast<uint32_t>(in.var(UINT32_MAX));
      uint64_t n = in.var(UINT32_MAX);
      // Each extent takes at least one byte per field, so with 10 bytes left at most 2 extents
      // fit; a larger count is refused before the loop.
      if (n > in.left() / 4) return false;  // an extent takes at least four bytes
      e->extents = static_cast<uint32_t>(n);
      size_t start = in.pos();
      extent x;
      // The extents are checked once here, then the reader goes back and keeps their bytes as a
      // view for extent_next to read again.
      for (uint32_t i = 0; i < e->extents; ++i)
        if (!extent_next(in, &x)) return false;
      e->extent_len = in.pos() - start;
      in.seek(start);
      e->extent_data = in.bytes(e->extent_len);
      break;
    }
    case kSymlink: {
      uint64_t n = in.var(kTargetMax);
      if (n == 0) return false;
      e->target = in.text(n);
      if (v3) e->ino = in.var();
      break;
    }
    case kHardlink:
      e->ino = in.var();
      break;
    case kChar:
    case kBlock:
      e->size = in.var();
      if (v3) e->ino = in.var();
      break;
    case kFifo:
    case kSocket:
      if (v3) e->ino = in.var();
      break;
    case kDir:
      if (v3) e->inode_flags = static_cast<uint32_t>(in.var(UINT32_MAX));
      break;
    default:
      return false;
  }
  // Each attribute is walked only to find the span of all of them; a zero-length name refuses the
  // entry.
  uint64_t count = in.var(UINT16_MAX);
  e->xattrs = static_cast<uint32_t>(count);
  size_t start = in.pos();
  for (uint32_t i = 0; i < e->xattrs && in.ok(); ++i) {
    uint8_t n = in.u8();
    in.bytes(n);
    uint64_t v = in.var(kXattrValueMax);
    if (n == 0) return false;
    in.bytes(v);
  }
  if (!in.ok()) return false;
  e->xattr_len = in.pos() - start;
  in.seek(start);
  e->xattr_data = in.bytes(e->xattr_len);
  return in.ok();
}

// Block numbers are written as rises from the previous one and offsets as signed steps, since
// blocks lie anywhere: offsets 8192 then 4096 give a step of -4096.
void index_put(out_buf& o, const index_data& x) {
  o.u32(kIndexMagic);
  o.var(x.format);
  o.u64(x.fsid);
  o.var(x.entries);
  o.var(x.next_block);
  o.var(x.blocks.size());
  uint64_t prev = 0, prev_off = 0;
  for (const block_ref& b : x.blocks) {
    o.var(b.number - prev);
    o.svar(static_cast<int64_t>(b.off - prev_off));
    o.u8(b.kind);
    o.var(b.members);
    o.var(b.stored);
    o.var(b.raw);
    prev = b.number;
    prev_off = b.off;
  }
  o.var(x.manifest.size());
  for (uint32_t i : x.manifest) o.var(i);
}

bool index_parse(const uint8_t* p, size_t n, uint32_t format, uint64_t data_end, index_data* out) {
  in_buf in(p, n);
  index_data x;
  x.format = format;
  if (in.u32() != kIndexMagic || in.var() != format) return false;
  x.fsid = in.u64();
  x.entries = in.var(UINT32_MAX);
  x.next_block = in.var();
  uint64_t count = in.var();
  // Each block record takes at least six bytes, so the count is bounded by what is left before
  // reserving.
  if (!in.ok() || count > in.left() / 6) return false;
  x.blocks.reserve(count);
  uint64_t prev = 0, prev_off = 0;
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    block_ref b;
    uint64_t step = in.var();
    b.number = prev + step;
    b.off = prev_off + static_cast<uint64_t>(in.svar());
    b.kind = in.u8();
    b.members = static_cast<uint32_t>(in.var(kMembersMax));
    b.stored = static_cast<uint32_t>(in.var(UINT32_MAX));
    b.raw = static_cast<uint32_t>(in.var(kChunkMax * 2));
    // Numbers rise; every block lies inside the generation.
    if ((i > 0 && step == 0) || b.number < prev || b.number >= x.next_block) return false;
    if (b.kind != kDataBlock && b.kind != kManifestBlock) return false;
    // The block's whole size must end by data_end; written as a subtraction so it cannot overflow.
    if (b.off > data_end || block_size(b.members, b.stored) > data_end - b.off) return false;
    x.blocks.push_back(b);
    prev = b.number;
    prev_off = b.off;
  }
  uint64_t parts = in.var();
  if (!in.ok() || parts > in.left()) return false;
  for (uint64_t i = 0; i < parts; ++i) {
    uint64_t at = in.var();
    if (!in.ok() || at >= x.blocks.size() || x.blocks[at].kind != kManifestBlock) return false;
    x.manifest.push_back(static_cast<uint32_t>(at));
  }
  if (!in.ok() || in.left() != 0) return false;
  *out = std::move(x);
  return true;
}

const block_ref* index_find(const index_data& x, uint64_t number) {
  auto it = std::lower_bound(x.blocks.begin(), x.blocks.end(), number,
                             [](const block_ref& b, uint64_t n) { return b.number < n; });
  return it != x.blocks.end() && it->number == number ? &*it : nullptr;
}

// The format is checked first, so an unreadable body gives -EPROTONOSUPPORT rather than -EBADMSG;
// then the body must fit in the file's real size.
int index_load(int fd, const header& h, index_data* index) {
  if (h.body_format < kBodyFormatOldest || h.body_format > kBodyFormat) return -EPROTONOSUPPORT;
  struct stat st;
  if (::fstat(fd, &st) < 0) return -errno;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (h.base > size || h.data_end > size - h.base) return -EBADMSG;
  codec c;
  block_data b;
  if (h.index_raw > kIndexRawMax) return -EBADMSG;
  if (int r = block_read(fd, h.base, h.index_off, h.data_end, kIndexBlock, h.index_raw, c, &b)) return r;
  // The index block must be the one this header copy names, by sum and size, and must carry no
  // members.
  if (b.head.sum != h.index_sum || block_size(b.head.members, b.head.stored) != h.index_size || b.head.members != 0)
    return -EBADMSG;
  if (!index_parse(b.raw.data(), b.raw.size(), h.body_format, h.data_end, index)) return -EBADMSG;
  return 0;
}

// The raw sizes are added before anything is read, so an oversized manifest is refused before
// reserving; one codec and block buffer serve every part.
int manifest_read(int fd, const header& h, const index_data& index, std::vector<uint8_t>* stream,
                  std::vector<member>* parts) {
  uint64_t total = 0;
  for (uint32_t i : index.manifest) total += index.blocks[i].raw;
  if (total > kManifestRawMax) return -EBADMSG;
  codec c;
  block_data b;
  stream->clear();
  stream->reserve(total);
  if (parts) parts->clear();
  for (uint32_t i : index.manifest) {
    const block_ref& ref = index.blocks[i];
    if (int r = block_read(fd, h.base, ref.off, h.data_end, kManifestBlock, ref.raw, c, &b)) return r;
    // A manifest block holds one member spanning all its raw bytes, the part of the stream it
    // carries.
    if (b.head.members != 1 || b.members[0].at != 0 || b.members[0].len != ref.raw) return -EBADMSG;
    stream->insert(stream->end(), b.raw.begin(), b.raw.end());
    if (parts) parts->push_back(b.members[0]);
  }
  return 0;
}

int manifest_load(int fd, const header& h, index_data* index, std::vector<uint8_t>* stream) {
  if (int r = index_load(fd, h, index)) return r;
  return manifest_read(fd, h, *index, stream, nullptr);
}

namespace {

// A fixed table of random words for the rolling hash that finds the cuts.
struct gear_table {
  // Each word is the next state of a shift-xor sequence from a fixed seed, computed at compile
  // time.
  uint64_t v[256];
  constexpr gear_table() : v() {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& g : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      g = x;
    }
  }
};
constexpr gear_table kGear;
// Twelve bits tested give a cut at about one byte in 4096 once a part reaches kCutMin.
constexpr uint64_t kCutMask = (1ull << 12) - 1;  // about one cut in 4 KiB

}  // namespace

// Each byte shifts the hash left by one, so a byte's effect is gone after 64 more and a cut
// depends only on the bytes just before it; bits 40 to 51 decide.
std::vector<size_t> manifest_cuts(const uint8_t* p, size_t n) {
  std::vector<size_t> cuts;
  size_t start = 0;
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    h = (h << 1) + kGear.v[p[i]];
    size_t len = i + 1 - start;
    // With no hash hit, 40000 bytes are cut at 32768 and 40000; an empty stream gives no cuts.
    if ((len >= kCutMin && (h >> 40 & kCutMask) == 0) || len >= kCutMax) {
      cuts.push_back(i + 1);
      start = i + 1;
      h = 0;
    }
  }
  if (start < n) cuts.push_back(n);
  return cuts;
}

}  // namespace quil_image
