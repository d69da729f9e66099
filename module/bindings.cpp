#include "module/bindings.h"

#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace {

constexpr std::string_view kTag = "v2";
constexpr std::string_view kNone = "-";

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
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *out, base);
    return ec == std::errc() && end == field.data() + field.size();
}

bool parse_line(std::string_view line, binding* b) {
    std::string_view fields[12];
    size_t n = 0;
    while (!line.empty()) {
        size_t sp = line.find(' ');
        if (n == std::size(fields)) return false;
        fields[n++] = line.substr(0, sp);
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    if (n != std::size(fields) || fields[0] != kTag) return false;
    uint32_t nosave = 0, zeroelide = 0;
    if (!number(fields[1], &b->id, 16) || !number(fields[2], &b->size) || !number(fields[3], &b->flags) ||
        !number(fields[4], &b->level) || !number(fields[5], &nosave) || !number(fields[6], &zeroelide) ||
        !number(fields[7], &b->image_dev, 16) || !number(fields[8], &b->image_ino, 16))
        return false;
    if (nosave > 1 || zeroelide > 1 || b->level > 3 || b->flags > 3) return false;
    b->nosave = nosave;
    b->zeroelide = zeroelide;
    if (!unescape(fields[9], &b->target) || b->target.front() != '/') return false;
    if (fields[10] == kNone) {
        b->image.clear();
    } else if (!unescape(fields[10], &b->image) || b->image.front() != '/') {
        return false;
    }
    return fields[11] == ".";
}

}  // namespace

std::string format_bindings(std::span<const binding> list) {
    std::string out;
    for (const binding& b : list) {
        char head[192];
        snprintf(head, sizeof head, "%.*s %llx %llu %u %u %u %u %llx %llx ", int(kTag.size()), kTag.data(),
                 (unsigned long long)b.id, (unsigned long long)b.size, b.flags, b.level, unsigned(b.nosave),
                 unsigned(b.zeroelide), (unsigned long long)b.image_dev, (unsigned long long)b.image_ino);
        out += head;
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
        if (parse_line(text.substr(0, nl), &b)) list.push_back(std::move(b));
        text.remove_prefix(nl + 1);
    }
    return list;
}

int replace_file(const char* path, std::string_view content, mode_t mode) {
    std::string tmp = std::string(path) + ".new";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return -errno;
    // A temporary file left by an earlier daemon keeps its old mode, and the umask narrows a new one.
    if (fchmod(fd.get(), mode) < 0) return -errno;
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
