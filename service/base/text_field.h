// Texts in the fixed-size fields of records and tables.
#pragma once

#include <cstddef>
#include <cstring>

// Copies text into a fixed field, cut to the field's size, and zeroes the rest of the field (so a
// record never carries bytes of an earlier value). Returns false when it was cut.
template <size_t N>
bool copy_text(char (&dst)[N], const char* text) {
    size_t n = strnlen(text, N);
    bool fits = n < N;
    if (!fits) n = N - 1;
    memcpy(dst, text, n);
    memset(dst + n, 0, N - n);
    return fits;
}
