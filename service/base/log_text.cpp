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
    if (c >= 0x20 && c < 0x7f) return 0;
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[c >> 4];
    out[3] = kHex[c & 0xf];
    return 4;
}

// The length of the UTF-8 sequence that starts `text`, 0 when it is not one that may stay: a byte that
// begins no sequence, a sequence cut short, an overlong or surrogate form, or a C1 control character
// (U+0080 to U+009F, which terminals take as commands as they take ESC).
size_t utf8_kept(std::string_view text) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = b(0);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        if (c == 0xc2) lo = 0xa0;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    }
    if (n == 0 || text.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xbf) return 0;
    return n;
}

// The piece of `text` at its start as a log line shows it, into `out` (at least 4 bytes): its length,
// and in `taken` how many bytes of `text` it stands for.
size_t piece_of(std::string_view text, char* out, size_t* taken) {
    const auto c = static_cast<unsigned char>(text[0]);
    size_t n = c >= 0x80 ? utf8_kept(text) : 0;
    if (n) {
        memcpy(out, text.data(), n);
        *taken = n;
        return n;
    }
    *taken = 1;
    n = escape_of(c, out);
    if (n == 0) {
        out[0] = static_cast<char>(c);
        n = 1;
    }
    return n;
}

}  // namespace

escaped_text log_text(std::string_view text) {
    char piece[4];
    size_t whole = 0;
    for (size_t i = 0, taken = 0; i < text.size(); i += taken) whole += piece_of(text.substr(i), piece, &taken);
    // A text that does not fit is cut where the marker still does, never inside a piece.
    const size_t room = whole <= LOG_TEXT_MAX ? LOG_TEXT_MAX : LOG_TEXT_MAX - (sizeof kCut - 1);
    escaped_text out;
    size_t used = 0;
    for (size_t i = 0, taken = 0; i < text.size(); i += taken) {
        size_t n = piece_of(text.substr(i), piece, &taken);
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
