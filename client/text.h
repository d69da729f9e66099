// Text helpers of the client library: path checks and bounded copies into fixed char fields.
#pragma once

#include <cstddef>
#include <string.h>

namespace svc_text {

// True when `text` has a NUL within its `field` bytes.
inline bool terminated(const char* text, size_t field) { return memchr(text, '\0', field) != nullptr; }

// A path argument: non-null, starts with '/', 2 to 255 characters.
inline bool is_path(const char* text) {
    if (text == nullptr || text[0] != '/') return false;
    size_t n = strnlen(text, 256);
    return n >= 2 && n <= 255;
}

// "", "-" or an absolute path.
inline bool none_or_absolute(const char* text) {
    return text[0] == '\0' || text[0] == '/' || (text[0] == '-' && text[1] == '\0');
}

// Copies at most field - 1 characters of `src` into the (already zeroed) field and ends it with NUL.
inline void copy(char* dst, size_t field, const char* src) {
    size_t n = strnlen(src, field - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

template <size_t N>
void copy(char (&dst)[N], const char* src) {
    copy(dst, N, src);
}

}  // namespace svc_text
