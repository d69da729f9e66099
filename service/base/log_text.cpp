#include "service/base/log_text.h"

#include <cstring>

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kCut[] = "...";

// The escape of byte `c` into `out` (at least 4 bytes); its length, 0 for a byte that stays.
size_t escape_of(unsigned char c, char* out) {
    char named = 0;
    switch (c) {
        case '\n': named = 'n'; break;
        case '\r': named = 'r'; break;
        case '\t': named = 't'; break;
        case '\\': named = '\\'; break;
        default: break;
    }
    if (named) {
        out[0] = '\\';
        out[1] = named;
        return 2;
    }
    if (c >= 0x20 && c != 0x7f) return 0;
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[c >> 4];
    out[3] = kHex[c & 0xf];
    return 4;
}

}  // namespace

escaped_text log_text(std::string_view text) {
    char piece[4];
    size_t whole = 0;
    for (char c : text) {
        size_t n = escape_of(static_cast<unsigned char>(c), piece);
        whole += n ? n : 1;
    }
    // A text that does not fit is cut where the marker still does.
    const size_t room = whole <= LOG_TEXT_MAX ? LOG_TEXT_MAX : LOG_TEXT_MAX - (sizeof kCut - 1);
    escaped_text out;
    size_t used = 0;
    for (char c : text) {
        size_t n = escape_of(static_cast<unsigned char>(c), piece);
        if (n == 0) {
            piece[0] = c;
            n = 1;
        }
        if (used + n > room) break;
        memcpy(out.text + used, piece, n);
        used += n;
    }
    if (whole > LOG_TEXT_MAX) {
        memcpy(out.text + used, kCut, sizeof kCut - 1);
        used += sizeof kCut - 1;
    }
    out.text[used] = '\0';
    return out;
}
