/*
 * Turns /proc/self/mountinfo into mount_entry records. read_mountinfo reads the whole file,
 * retrying on EINTR, then parse_mountinfo splits it into lines and hands each to parse_line,
 * dropping lines that do not parse. parse_line takes five fields, skips optional fields up to the
 * lone "-", then reads the type and source, decoding octal escapes in mount point and source.
 */
#include "module/mountinfo.h"

#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>

namespace {

std::string decode(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash needs three more characters; "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        // Otherwise the backslash is copied as is.
        if (field[i] == '\\' && field.size() - i >= 4) {
            unsigned v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char d = field[i + k];
                octal = octal && d >= '0' && d <= '7';
                v = v * 8 + unsigned(d - '0');
            }
            // Three octal digits reach 511, so "\400" (256) is not a byte and stays literal.
            if (octal && v <= 0xff) {
                out += char(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Splits on a single space, so two adjacent spaces yield an empty field.
std::string_view next_field(std::string_view& line) {
    size_t sp = line.find(' ');
    std::string_view field = line.substr(0, sp);
    line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    return field;
}

// Major and minor are decimal here, and each must fill its side of the colon, as in "0:53".
bool parse_dev(std::string_view field, dev_t* out) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned maj = 0, min = 0;
    auto a = std::from_chars(field.data(), field.data() + colon, maj);
    auto b = std::from_chars(field.data() + colon + 1, field.data() + field.size(), min);
    if (a.ec != std::errc() || a.ptr != field.data() + colon) return false;
    if (b.ec != std::errc() || b.ptr != field.data() + field.size()) return false;
    *out = makedev(maj, min);
    return true;
}

bool parse_line(std::string_view line, mount_entry* e) {
    // f[0] is the mount id, f[2] the major:minor device and f[4] the mount point; an empty one
    // rejects the line.
    std::string_view f[5];
    for (auto& field : f) {
        field = next_field(line);
        if (field.empty()) return false;
    }
    if (!parse_dev(f[2], &e->dev)) return false;
    auto id = std::from_chars(f[0].data(), f[0].data() + f[0].size(), e->id);
    if (id.ec != std::errc() || id.ptr != f[0].data() + f[0].size()) return false;
    // Optional fields run up to the lone "-".
    for (;;) {
        std::string_view opt = next_field(line);
        // Running out of text without a "-" rejects the line.
        if (opt.empty() && line.empty()) return false;
        if (opt == "-") break;
    }
    std::string_view fstype = next_field(line);
    std::string_view source = next_field(line);
    // Only the type must be present; an empty source is kept, and anything after the source is
    // ignored.
    if (fstype.empty()) return false;
    e->mount_point = decode(f[4]);
    e->fstype = std::string(fstype);
    e->source = decode(source);
    return true;
}

}  // namespace

std::vector<mount_entry> parse_mountinfo(std::string_view text) {
    std::vector<mount_entry> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        mount_entry e;
        if (parse_line(line, &e)) out.push_back(std::move(e));
        // A last line without a newline is still parsed; a trailing newline leaves empty text and
        // ends the loop.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

int read_mountinfo(std::vector<mount_entry>* out) {
    unique_fd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return -errno;
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    *out = parse_mountinfo(text);
    return 0;
}
