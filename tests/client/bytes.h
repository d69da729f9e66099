// A little-endian byte image of a wire record, written by offset, independent of the record structs,
// so that a test compares the library's records against the documented layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Bytes {
    std::string b;
    explicit Bytes(size_t n) : b(n, '\0') {}
    Bytes& str(size_t off, std::string_view s) {
        b.replace(off, s.size(), s);
        return *this;
    }
    Bytes& u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
        return *this;
    }
    Bytes& u64(size_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
        return *this;
    }
};
