/*
 * Parses a comma-separated mount option text one word at a time through apply_word, which sets a
 * flag for a bare word or parses a key=value pair. Results collect in a local copy and reach *out
 * only when every word succeeds.
 */
#include "module/mount_options.h"

#include <errno.h>

#include <charconv>

namespace {

struct LevelName {
    std::string_view name;
    uint32_t level;
};
constexpr LevelName kLevels[] = {{"fast", 1}, {"normal", 2}, {"max", 3}};

template <typename T>
bool parse_decimal(std::string_view text, T* out) {
    // Requiring a leading digit keeps from_chars from taking a sign, so "imagefd=-1" fails rather
    // than storing -1.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

int apply_word(std::string_view word, mount_options& o) {
    if (word == "zeroelide") return o.zeroelide = true, 0;
    if (word == "wipe") return o.wipe = true, 0;
    if (word == "notrash") return o.notrash = true, 0;
    if (word == "synctrack") return o.synctrack = true, 0;
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) return -EINVAL;
    std::string_view key = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    if (key == "size") return parse_decimal(value, &o.size) && o.size <= kMaxSizeLimit ? 0 : -EINVAL;
    if (key == "imagefd") return parse_decimal(value, &o.imagefd) ? 0 : -EINVAL;
    // Only the names in kLevels match; any other value, "none" included, falls through to -EINVAL.
    if (key == "compress") {
        for (const LevelName& l : kLevels) {
            if (value == l.name) return o.level = l.level, 0;
        }
    }
    return -EINVAL;
}

}  // namespace

int parse_mount_options(std::string_view text, mount_options* out) {
    mount_options o;
    // An empty text skips the loop and stores the defaults; a leading comma yields an empty first
    // word, which apply_word rejects as having no '='.
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view word = text.substr(0, comma);
        int rc = apply_word(word, o);
        if (rc < 0) return rc;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return -EINVAL;  // a trailing comma leaves an empty word
    }
    *out = o;
    return 0;
}
