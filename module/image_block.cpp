// Blocks of the image body: a checked head, the member table and the stored bytes.
#include <algorithm>

#include <xxhash.h>

#include "module/image_internal.h"

namespace quil_image {

namespace {

// Hashes a copy of the head with sum zeroed, so the stored sum never covers itself, and building
// (sum not yet set) and reading (sum set) hash the same bytes.
uint64_t block_sum(const block_head& head, const uint8_t* rest, size_t rest_len) {
  block_head h = head;
  h.sum = 0;
  // The head's hash seeds the hash of the rest.
  return XXH3_64bits_withSeed(rest, rest_len, XXH3_64bits(&h, sizeof h));
}

}  // namespace

// The head is filled in as the parts are placed and copied to the front last, because its method,
// stored and sum fields are known only once compression is done.
void block_build(uint8_t kind, uint32_t level, const uint8_t* raw, uint32_t raw_len, const member* members,
                 uint32_t count, codec& c, std::vector<uint8_t>* out) {
  const size_t table = size_t(count) * sizeof(member);
  // Sized for the worst case, so compress gets exactly codec::bound(raw_len) bytes after the
  // table.
  out->resize(sizeof(block_head) + table + codec::bound(raw_len));
  uint8_t* body = out->data() + sizeof(block_head);
  if (table) std::memcpy(body, members, table);
  block_head h{};
  h.magic = kBlockMagic;
  h.kind = kind;
  h.members = count;
  h.raw = raw_len;
  // The table's own sum lets a kTableOnly read check the members without reading the stored bytes.
  h.table_sum = static_cast<uint32_t>(XXH3_64bits(body, table));
  h.stored = static_cast<uint32_t>(c.compress(level, raw, raw_len, body + table, out->size() - sizeof h - table, &h.method));
  // Shrunk to the real size: 2 members and 1000 raw bytes stored in 400 give 32 + 48 + 400 = 480
  // bytes.
  out->resize(sizeof h + table + h.stored);
  h.sum = block_sum(h, body, table + h.stored);
  std::memcpy(out->data(), &h, sizeof h);
}

int block_read(int fd, uint64_t base, uint64_t off, uint64_t end, uint8_t kind, uint64_t raw_len, codec& c,
               block_data* out, read_depth depth) {
  const bool whole = depth != kTableOnly;
  block_head h;
  // Compared before subtracting so that end - off cannot wrap.
  if (off > end || end - off < sizeof h) return -EBADMSG;
  if (int r = pread_full(fd, &h, sizeof h, base + off)) return r;
  if (h.magic != kBlockMagic || h.kind != kind || h.raw != raw_len || h.zero != 0 ||
      h.members > kMembersMax || h.raw > (kind == kIndexBlock ? kIndexRawMax : kChunkMax * 2) || h.stored > codec::bound(h.raw) || h.method > kZstd ||
      (h.method == kRaw && h.stored != h.raw))
    return -EBADMSG;
  const uint64_t size = block_size(h.members, h.stored);
  if (size > end - off) return -EBADMSG;
  const size_t table = size_t(h.members) * sizeof(member);
  // kTableOnly reads the table alone, so the block's sum is checked only at the other depths.
  out->stored.resize(table + (whole ? h.stored : 0));
  if (int r = pread_full(fd, out->stored.data(), out->stored.size(), base + off + sizeof h)) return r;
  if (static_cast<uint32_t>(XXH3_64bits(out->stored.data(), table)) != h.table_sum) return -EBADMSG;
  if (whole && block_sum(h, out->stored.data(), out->stored.size()) != h.sum) return -EBADMSG;
  out->head = h;
  out->members.resize(h.members);
  if (table) std::memcpy(out->members.data(), out->stored.data(), table);
  uint64_t prev_end = 0;
  for (const member& m : out->members) {
    // Members must be non-empty, in order, not overlapping and inside the raw bytes; the min keeps
    // the subtraction from wrapping: with raw 100, at 90 and len 20, 20 > 10 refuses the block.
    if (m.at < prev_end || m.len == 0 || m.len > h.raw - std::min(m.at, h.raw) || m.at > h.raw) return -EBADMSG;
    prev_end = uint64_t(m.at) + m.len;
  }
  if (depth != kUnpacked) return 0;
  out->raw.resize(h.raw);
  if (int r = c.decompress(h.method, out->stored.data() + table, h.stored, out->raw.data(), h.raw)) return r;
  for (const member& m : out->members) {
    XXH128_hash_t id = XXH3_128bits(out->raw.data() + m.at, m.len);
    if (id.low64 != m.id_lo || id.high64 != m.id_hi) return -EBADMSG;
  }
  return 0;
}

}  // namespace quil_image
