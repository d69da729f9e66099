/*
 * Turns a list of bindings into a line-based text and back, and writes such text to a file through
 * a temporary file that is renamed into place. Each line is a version tag, space-separated
 * numbers, two escaped paths and a closing "."; the escaping keeps spaces out of every field.
 * format_bindings always writes the newer tag, while parse_bindings also accepts the older tag,
 * which lacks the two identity fields, and drops any line that does not parse.
 */
#include "module/bindings.h"

#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace {

// "v3" lines carry the image's generation and birth time; "v2" lines, of an earlier daemon, do not.
constexpr std::string_view kTag = "v3";
// Lines with this tag have 12 fields: the v3 layout without the generation and the birth time.
constexpr std::string_view kTagWithoutIdentity = "v2";
constexpr std::string_view kNone = "-";

// Bytes at or below space, the backslash, and bytes 0x7f and above become a backslash and three
// octal digits; for example, a space becomes "\040". An empty path is written as kNone.
void append_escaped(std::string& out, std::string_view path) {
    if (path.empty()) {
        out += kNone;
        return;
    }
    for (unsigned char c : path) {
        if (c <= ' ' || c == '\\' || c >= 0x7f) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
}

// Reverses append_escaped. Each backslash must be followed by exactly three octal digits with a
// value of at most 0xff, so "\400" is refused. kNone gives an empty string and true; any other
// text that decodes to nothing gives false.
bool unescape(std::string_view in, std::string* out) {
    out->clear();
    if (in == kNone) return true;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (in.size() - i < 4) return false;
        unsigned v = 0;
        for (size_t k = 1; k <= 3; ++k) {
            char d = in[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + unsigned(d - '0');
        }
        if (v > 0xff) return false;
        *out += char(v);
        i += 3;
    }
    return !out->empty();
}

template <typename T>
bool number(std::string_view field, T* out, int base = 10) {
    if (field.empty()) return false;
    // from_chars must consume the whole field, so "12x" is refused, and so is a sign for an
    // unsigned type.
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *out, base);
    return ec == std::errc() && end == field.data() + field.size();
}

// The generation field: hex, or kNone when unknown.
bool parse_generation(std::string_view field, file_identity* id) {
    // kNone succeeds and leaves generation_known as it was.
    if (field == kNone) return true;
    id->generation_known = number(field, &id->generation, 16);
    return id->generation_known;
}

// The birth time field: "<seconds>.<nanoseconds>", or kNone when unknown.
bool parse_birth(std::string_view field, file_identity* id) {
    if (field == kNone) return true;
    size_t dot = field.find('.');
    // Both halves must be decimal and the nanoseconds must stay below one billion: "12.000000005"
    // is accepted, "12.1000000000" is not.
    if (dot == std::string_view::npos || !number(field.substr(0, dot), &id->birth_sec) ||
        !number(field.substr(dot + 1), &id->birth_nsec) || id->birth_nsec > 999999999u)
        return false;
    id->birth_known = true;
    return true;
}

bool parse_line(std::string_view line, binding* b) {
    // Splits on single spaces into at most 14 fields; a line with more is refused. Two spaces in a
    // row give an empty field, which number() refuses.
    std::string_view fields[14];
    size_t n = 0;
    while (!line.empty()) {
        size_t sp = line.find(' ');
        if (n == std::size(fields)) return false;
        fields[n++] = line.substr(0, sp);
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    // An earlier line lacks the two identity fields after the inode.
    const bool with_identity = n == 14 && fields[0] == kTag;
    if (!with_identity && !(n == 12 && fields[0] == kTagWithoutIdentity)) return false;
    const size_t paths = with_identity ? 11 : 9;
    uint32_t nosave = 0, zeroelide = 0;
    if (!number(fields[1], &b->id, 16) || !number(fields[2], &b->size) || !number(fields[3], &b->flags) ||
        !number(fields[4], &b->level) || !number(fields[5], &nosave) || !number(fields[6], &zeroelide) ||
        !number(fields[7], &b->image_id.dev, 16) || !number(fields[8], &b->image_id.ino, 16))
        return false;
    if (with_identity && (!parse_generation(fields[9], &b->image_id) || !parse_birth(fields[10], &b->image_id)))
        return false;
    // The flag fields must be 0 or 1, and level and flags at most 3.
    if (nosave > 1 || zeroelide > 1 || b->level > 3 || b->flags > 3) return false;
    b->nosave = nosave;
    b->zeroelide = zeroelide;
    // The target must be absolute; the image is either kNone, meaning no image, or absolute.
    if (!unescape(fields[paths], &b->target) || b->target.front() != '/') return false;
    if (fields[paths + 1] == kNone) {
        b->image.clear();
    } else if (!unescape(fields[paths + 1], &b->image) || b->image.front() != '/') {
        return false;
    }
    return fields[paths + 2] == ".";
}

}  // namespace

std::string format_bindings(std::span<const binding> list) {
    std::string out;
    for (const binding& b : list) {
        // 256 bytes are enough for the tag and the eight numbers at their widest.
        char head[256];
        snprintf(head, sizeof head, "%.*s %llx %llu %u %u %u %u %llx %llx ", int(kTag.size()), kTag.data(),
                 (unsigned long long)b.id, (unsigned long long)b.size, b.flags, b.level, unsigned(b.nosave),
                 unsigned(b.zeroelide), (unsigned long long)b.image_id.dev, (unsigned long long)b.image_id.ino);
        out += head;
        if (b.image_id.generation_known) {
            snprintf(head, sizeof head, "%x ", b.image_id.generation);
            out += head;
        } else {
            out += kNone;
            out += ' ';
        }
        if (b.image_id.birth_known) {
            // %09u pads the nanoseconds, so 5 is written as 000000005, and parse_birth reads it
            // back as 5.
            snprintf(head, sizeof head, "%lld.%09u ", (long long)b.image_id.birth_sec, b.image_id.birth_nsec);
            out += head;
        } else {
            out += kNone;
            out += ' ';
        }
        append_escaped(out, b.target);
        out += ' ';
        append_escaped(out, b.image);
        out += " .\n";
    }
    return out;
}

std::vector<binding> parse_bindings(std::string_view text) {
    std::vector<binding> list;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) break;  // a line without its end was cut short
        binding b;
        // A line that fails parse_line is skipped, and the lines after it are still read.
        if (parse_line(text.substr(0, nl), &b)) list.push_back(std::move(b));
        text.remove_prefix(nl + 1);
    }
    return list;
}

// The temporary name is fixed (the path plus ".new"), and O_TRUNC reuses a leftover file. The data
// is fsynced and the descriptor closed before the rename, so the path holds either the old content
// or all of the new. Returns 0 or -errno.
int replace_file(const char* path, std::string_view content, mode_t mode) {
    std::string tmp = std::string(path) + ".new";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return -errno;
    // A temporary file left by an earlier daemon keeps its old mode, and the umask narrows a new one.
    if (fchmod(fd.get(), mode) < 0) return -errno;
    // Loops because write may take only part of the content; EINTR retries.
    while (!content.empty()) {
        ssize_t n = write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        content.remove_prefix(size_t(n));
    }
    if (fsync(fd.get()) < 0) return -errno;
    fd.reset();
    if (rename(tmp.c_str(), path) < 0) return -errno;
    return 0;
}
