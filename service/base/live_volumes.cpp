// Live volumes from /proc/self/mountinfo.
#include "service/base/live_volumes.h"

#include "service/base/ctl.h"
#include "service/base/module_link.h"
#include "wire/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <string_view>

namespace {

// One mount of a volume: its decoded mount point, the mount's id and the device of its file system.
struct volume_line {
    char mount_point[QUIL_PATH_FIELD];
    uint64_t mount_id;
    dev_t dev;
};

// Reads one line into buf; false at the end. A line that does not fit (or lacks its newline) is
// consumed and reported through `fits`.
bool read_line(FILE* f, char* buf, size_t size, bool* fits) {
    if (!fgets(buf, static_cast<int>(size), f)) return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
        *fits = true;
        return true;
    }
    *fits = false;
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
    return true;
}

// Whether the line is a volume's mount; its mount point goes to out.
bool parse_line(char* line, volume_line* out) {
    const char* fields[6];
    char* p = line;
    for (int i = 0; i < 6; ++i) {
        fields[i] = p;
        char* blank = strchr(p, ' ');
        if (!blank) return false;
        *blank = '\0';
        p = blank + 1;
    }
    // p: optional fields, then "- fstype source options".
    char* sep = nullptr;
    if (strncmp(p, "- ", 2) == 0) {
        sep = p;
    } else {
        char* found = strstr(p, " - ");
        if (!found) return false;
        sep = found + 1;
    }
    char* fstype = sep + 2;
    char* blank = strchr(fstype, ' ');
    std::string_view type = blank ? std::string_view(fstype, static_cast<size_t>(blank - fstype)) : fstype;
    std::string_view source;
    if (blank) {
        char* src = blank + 1;
        char* end = strchr(src, ' ');
        source = end ? std::string_view(src, static_cast<size_t>(end - src)) : src;
    }
    if (!module_is_volume(type, source)) return false;
    unsigned major = 0, minor = 0;
    if (sscanf(fields[2], "%u:%u", &major, &minor) != 2) return false;
    out->mount_id = strtoull(fields[0], nullptr, 10);
    out->dev = makedev(major, minor);
    return decode_mount_field(fields[4], strlen(fields[4]), out->mount_point);
}

// Calls fn(line) for every volume mount in table order while fn returns true. False when the table
// could not be read.
template <typename Fn>
bool for_each_volume_mount(Fn fn) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    static char line[MOUNTINFO_LINE_MAX];
    bool fits = false;
    while (read_line(f, line, sizeof line, &fits)) {
        if (!fits) continue;
        volume_line v;
        if (!parse_line(line, &v)) continue;
        if (!fn(v)) break;
    }
    fclose(f);
    return true;
}

uint64_t id_of(const char* path, bool* ok) {
    struct statfs st{};
    *ok = statfs(path, &st) == 0;
    return *ok ? ctl_volume_id(st) : 0;
}

// The listing's copy of the volume mounts of the table (the first LIVE_MAX).
struct kept_mounts {
    unique_fd watch;  // /proc/self/mountinfo: poll reports POLLPRI once the table changed
    bool valid = false;
    unsigned count = 0;
    mount_point_text paths[LIVE_MAX];
    uint64_t ids[LIVE_MAX];  // statfs id of each when the table was read, 0 when statfs failed
};
kept_mounts g_kept;

// Whether the mount table changed since the last call (also when that cannot be told).
bool table_changed() {
    if (!g_kept.watch) {
        g_kept.watch.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!g_kept.watch) return true;
    }
    pollfd p{g_kept.watch.get(), POLLPRI, 0};
    if (poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLPRI | POLLERR)) != 0;
}

}  // namespace

bool decode_mount_field(const char* field, size_t length, char* out) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = field[i];
        if (c == '\\' && i + 3 < length && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            c = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        }
        if (n + 1 >= QUIL_PATH_FIELD) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

unsigned scan_quilmem_mounts(mount_point_text* out, unsigned capacity, unsigned* total) {
    unsigned written = 0;
    unsigned seen = 0;
    for_each_volume_mount([&](const volume_line& v) {
        if (written < capacity) memcpy(out[written++], v.mount_point, strlen(v.mount_point) + 1);
        ++seen;
        return total != nullptr || written < capacity;
    });
    if (total) *total = seen;
    return written;
}

unsigned scan_live_mounts(live_mount* out, unsigned capacity) {
    if (capacity > LIVE_MAX) capacity = LIVE_MAX;
    for (;;) {
        // Taken before the table is read: a change from here on is seen by the next call.
        const bool fresh = table_changed() || !g_kept.valid;
        if (fresh) {
            unsigned written = 0;
            g_kept.valid = for_each_volume_mount([&](const volume_line& v) {
                memcpy(g_kept.paths[written++], v.mount_point, strlen(v.mount_point) + 1);
                return written < LIVE_MAX;
            });
            g_kept.count = written;
        }
        const unsigned n = g_kept.count < capacity ? g_kept.count : capacity;
        bool outdated = false;
        for (unsigned i = 0; i < n && !outdated; ++i) {
            live_mount& m = out[i];
            memcpy(m.path, g_kept.paths[i], sizeof m.path);
            m.ok = statfs(m.path, &m.st) == 0;
            const uint64_t id = m.ok ? ctl_volume_id(m.st) : 0;
            if (fresh)
                g_kept.ids[i] = id;
            else
                outdated = id != g_kept.ids[i];
        }
        if (!outdated) return n;
        g_kept.valid = false;
    }
}

unsigned live_volume_count() {
    unsigned seen = 0;
    for_each_volume_mount([&](const volume_line&) {
        ++seen;
        return true;
    });
    return seen;
}

int volume_fsid(const char* path, uint64_t* id) {
    bool live = false;
    for_each_volume_mount([&](const volume_line& v) {
        live = strcmp(v.mount_point, path) == 0;
        return !live;
    });
    if (!live) return 0;
    bool ok = false;
    uint64_t value = id_of(path, &ok);
    if (id) *id = value;
    return 1;
}

bool volume_mount_listed(uint64_t mount_id, dev_t* dev) {
    bool found = false;
    for_each_volume_mount([&](const volume_line& v) {
        found = v.mount_id == mount_id;
        if (found && dev) *dev = v.dev;
        return !found;
    });
    return found;
}

unsigned volume_mounts_of(dev_t dev) {
    unsigned count = 0;
    for_each_volume_mount([&](const volume_line& v) {
        count += v.dev == dev;
        return true;
    });
    return count;
}
