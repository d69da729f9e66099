// Records of the manifest: the chunk table and the tree's entries.
#include <sys/stat.h>

#include "module/image_internal.h"

namespace quil_image {

void chunk_ref_put(out_buf& o, const chunk_ref& c) {
  o.u64(c.off);
  o.u32(c.stored);
  o.u32(c.raw);
  o.u8(c.method);
  o.u64(c.sum);
  o.u64(c.id_lo);
  o.u64(c.id_hi);
}

chunk_ref chunk_ref_get(in_buf& in) {
  chunk_ref c;
  c.off = in.u64();
  c.stored = in.u32();
  c.raw = in.u32();
  c.method = in.u8();
  c.sum = in.u64();
  c.id_lo = in.u64();
  c.id_hi = in.u64();
  return c;
}

void entry_put_head(out_buf& o, const entry_head& h) {
  o.u8(h.kind);
  o.u32(h.parent);
  o.u16(static_cast<uint16_t>(h.name.size()));
  o.put(h.name.data(), h.name.size());
  o.u32(h.mode);
  o.u32(h.uid);
  o.u32(h.gid);
  o.u64(static_cast<uint64_t>(h.atime));
  o.u32(h.atime_ns);
  o.u64(static_cast<uint64_t>(h.mtime));
  o.u32(h.mtime_ns);
}

bool entry_parse(in_buf& in, entry_view* e) {
  *e = entry_view();
  e->kind = in.u8();
  e->parent = in.u32();
  uint16_t name_len = in.u16();
  if (name_len > kNameMax) return false;
  e->name = in.text(name_len);
  e->mode = in.u32();
  e->uid = in.u32();
  e->gid = in.u32();
  e->atime = static_cast<int64_t>(in.u64());
  e->atime_ns = in.u32();
  e->mtime = static_cast<int64_t>(in.u64());
  e->mtime_ns = in.u32();
  if (e->atime_ns >= 1000000000u || e->mtime_ns >= 1000000000u) return false;
  switch (e->kind) {
    case kFile:
      e->size = in.u64();
      e->extents = in.u32();
      if (e->extents > in.left() / kExtentSize) return false;
      e->extent_data = in.bytes(static_cast<size_t>(e->extents) * kExtentSize);
      break;
    case kSymlink: {
      uint16_t n = in.u16();
      if (n == 0 || n > kTargetMax) return false;
      e->target = in.text(n);
      break;
    }
    case kHardlink:
      e->link = in.u32();
      break;
    case kChar:
    case kBlock:
      e->size = in.u64();
      break;
    case kDir:
    case kFifo:
    case kSocket:
      break;
    default:
      return false;
  }
  e->xattrs = in.u16();
  size_t start = in.pos();
  for (uint16_t i = 0; i < e->xattrs && in.ok(); ++i) {
    uint8_t n = in.u8();
    in.bytes(n);
    uint32_t v = in.u32();
    if (n == 0 || v > kXattrValueMax) return false;
    in.bytes(v);
  }
  if (!in.ok()) return false;
  e->xattr_len = in.pos() - start;
  in.seek(start);
  e->xattr_data = in.bytes(e->xattr_len);
  return in.ok();
}

}  // namespace quil_image
