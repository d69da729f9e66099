// Per-chunk compression of image files: lz4 (fast), zstd at its default strength (normal), zstd at a
// higher one (max). Each block records its method, so blocks written with other settings (Normal used
// lz4hc before, which is stored as lz4) read the same.
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <thread>

#include "module/image_internal.h"

namespace quil_image {
namespace {

// zstd's strength per level: "normal" about three times lz4's work for an image near "max"'s size,
// "max" a little smaller again at about three times "normal"'s work.
constexpr int kZstdLevel[kMaxLevel + 1] = {0, 0, 3, 9};
constexpr size_t kProbeMin = 16 * 1024;

}  // namespace

codec::~codec() {
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zc_));
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(zd_));
}

size_t codec::bound(size_t n) {
  return std::max<size_t>({n, static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))),
                           ZSTD_compressBound(n)});
}

size_t codec::compress(uint32_t level, const uint8_t* src, size_t n, uint8_t* dst, size_t cap,
                       uint8_t* method) {
  size_t got = 0;
  uint8_t m = kRaw;
  const auto* s = reinterpret_cast<const char*>(src);
  auto* d = reinterpret_cast<char*>(dst);
  int in = static_cast<int>(std::min<size_t>(n, LZ4_MAX_INPUT_SIZE));
  int out = static_cast<int>(std::min<size_t>(cap, INT32_MAX));
  // The strong methods spend long on data that does not compress (media, archives): when the fast
  // one finds nothing to gain either, the bytes are stored as they are.
  if (level >= 2 && n >= kProbeMin && in == static_cast<int>(n)) {
    int r = LZ4_compress_default(s, d, in, out);
    if (r <= 0 || static_cast<size_t>(r) >= n - n / 64) level = 0;
  }
  if (level == 1 && in == static_cast<int>(n)) {
    int r = LZ4_compress_default(s, d, in, out);
    if (r > 0) got = static_cast<size_t>(r), m = kLz4;
  } else if (level >= 2 && level <= kMaxLevel) {
    if (!zc_) zc_ = ZSTD_createCCtx();
    if (zc_) {
      size_t r = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(zc_), dst, cap, src, n, kZstdLevel[level]);
      if (!ZSTD_isError(r)) got = r, m = kZstd;
    }
  }
  if (m == kRaw || got >= n) {
    std::memcpy(dst, src, n);
    got = n;
    m = kRaw;
  }
  *method = m;
  return got;
}

int codec::decompress(uint8_t method, const uint8_t* src, size_t n, uint8_t* dst, size_t raw_len) {
  switch (method) {
    case kRaw:
      if (n != raw_len) return -EBADMSG;
      if (n) std::memcpy(dst, src, n);
      return 0;
    case kLz4: {
      if (n > LZ4_MAX_INPUT_SIZE || raw_len > INT32_MAX) return -EBADMSG;
      int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                  static_cast<int>(n), static_cast<int>(raw_len));
      return r == static_cast<int>(raw_len) ? 0 : -EBADMSG;
    }
    case kZstd: {
      if (!zd_) zd_ = ZSTD_createDCtx();
      if (!zd_) return -ENOMEM;
      size_t r = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(zd_), dst, raw_len, src, n);
      return !ZSTD_isError(r) && r == raw_len ? 0 : -EBADMSG;
    }
    default:
      return -EBADMSG;
  }
}

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 4u);
}

}  // namespace quil_image
