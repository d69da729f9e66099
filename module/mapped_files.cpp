/*
 * Collects the inode numbers of files on one device that any process maps shared, by reading each
 * numeric /proc/PID/maps in full and passing its text to parse_shared_maps. The parser keeps lines
 * whose fourth permission character is 's', reads the hex major:minor device and the decimal
 * inode, and appends the inode when the device matches. Inodes are appended as found, so one file
 * mapped several times appears more than once.
 */
#include "module/mapped_files.h"

#include "wire/unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace {

// The next space-separated field of a maps line.
std::string_view field(std::string_view& line) {
    // Skips runs of spaces, such as the padding before a path, so columns of any width split
    // cleanly; a line with no fields left empties itself.
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return f;
}

template <typename T>
bool number(std::string_view text, int base, T* out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    // An empty text fails, and so does trailing text: "08x" stops before the x and is rejected.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void parse_shared_maps(std::string_view text, dev_t dev, std::vector<uint64_t>* out) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        field(line);  // addresses
        std::string_view perms = field(line);
        field(line);  // offset
        std::string_view device = field(line);
        std::string_view inode = field(line);
        if (perms.size() != 4 || perms[3] != 's') continue;
        size_t colon = device.find(':');
        unsigned maj = 0, min = 0;
        uint64_t ino = 0;
        // Inode 0 marks a mapping with no file behind it, so such a line is skipped.
        if (colon == std::string_view::npos || !number(device.substr(0, colon), 16, &maj) ||
            !number(device.substr(colon + 1), 16, &min) || !number(inode, 10, &ino) || ino == 0)
            continue;
        if (makedev(maj, min) == dev) out->push_back(ino);
    }
}

int shared_mapped_files(dev_t dev, std::vector<uint64_t>* out) {
    DIR* proc = opendir("/proc");
    if (!proc) return -errno;
    std::string text;
    char buf[65536];
    while (struct dirent* d = readdir(proc)) {
        // Only names starting with 1 to 9 are process directories, so entries such as self are
        // skipped.
        if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + d->d_name + "/maps";
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;  // gone meanwhile
        text.clear();
        ssize_t n;
        while ((n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        parse_shared_maps(text, dev, out);
    }
    closedir(proc);
    return 0;
}
