// Image files for tests of the desktop program: header copies as the header probe reads them.
//
//     write_file(path, ImageHeader({.generation = 3, .volumeSize = 1 << 30}) + ImageHeader({.generation = 2}));
#pragma once

#include "desktop/foundation/system_facts.h"

#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace quil::test {

struct ImageCopy {
    uint64_t generation = 1;
    uint16_t version = kImageHeaderVersion;
    uint8_t state = kImageStateComplete;
    uint64_t volumeSize = 64ull << 20;
    uint32_t compression = 2;
    bool badChecksum = false;
};

// One 4,096-byte header copy.
inline std::string ImageHeader(const ImageCopy& c) {
    std::string block(kImageHeaderSize, '\0');
    const auto put = [&block](size_t at, auto value) { memcpy(block.data() + at, &value, sizeof value); };
    memcpy(block.data(), kImageMagic, sizeof kImageMagic);
    put(kImageHeaderVersionAt, c.version);
    put(kImageHeaderSizeAt, static_cast<uint32_t>(kImageHeaderSize));
    put(kImageHeaderGenerationAt, c.generation);
    block[kImageHeaderStateAt] = static_cast<char>(c.state);
    put(kImageHeaderVolumeSizeAt, c.volumeSize);
    put(kImageHeaderCompressionAt, c.compression);
    const uint64_t sum = XXH64(block.data(), block.size(), 0);
    put(kImageHeaderChecksumAt, c.badChecksum ? sum ^ 1 : sum);
    return block;
}

}  // namespace quil::test
