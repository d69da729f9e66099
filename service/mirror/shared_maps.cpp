/*
 * Finds which files on one device some process maps shared, by reading every /proc/PID/maps text
 * and keeping the inode of each shared line whose device matches. shared_maps_collect reads each
 * text through one static buffer and hands complete lines to shared_maps_parse, which passes each
 * line to parse_line, which keeps matches through add. The set is sorted only at the end, so
 * ino_set_contains needs a successful collect first, and the shared buffer means collect calls
 * must not overlap.
 */
#include "service/mirror/shared_maps.h"

#include "wire/unique_fd.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A process's maps text is read in pieces of this size (a line holds at most one path of 4,096 bytes).
alignas(64) char g_maps[65536];

// Appends without looking for duplicates. Capacity starts at 64 and doubles (64, 128, 256). On a
// failed realloc the set stays as it was, and -ENOMEM is the only error that reaches the callers.
int add(ino_set* set, uint64_t ino) {
    if (set->count == set->cap) {
        size_t cap = set->cap ? set->cap * 2 : 64;
        auto* fresh = static_cast<uint64_t*>(realloc(set->inos, cap * sizeof(uint64_t)));
        if (!fresh) return -ENOMEM;
        set->inos = fresh;
        set->cap = cap;
    }
    set->inos[set->count++] = ino;
    return 0;
}

// The next blank-separated field of [*p, end), advancing *p past it.
bool field(const char** p, const char* end, const char** start, size_t* len) {
    while (*p < end && **p == ' ') ++*p;
    *start = *p;
    while (*p < end && **p != ' ') ++*p;
    *len = static_cast<size_t>(*p - *start);
    return *len > 0;
}

bool hex(const char* s, size_t len, unsigned long long* out) {
    if (len == 0 || len > 16) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
        // Setting bit 0x20 folds letters to lower case, so 'B' and 'b' both give 11. At most 16
        // digits keeps the value within 64 bits.
        v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10);
    }
    *out = v;
    return true;
}

bool dec(const char* s, size_t len, unsigned long long* out) {
    if (len == 0 || len > 20) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Rejects the digit when v * 10 + d would pass the largest unsigned long long, checked
        // before multiplying so nothing wraps.
        if (v > (~0ull - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// One maps line: "start-end perms offset major:minor inode [path]".
int parse_line(const char* p, const char* end, dev_t dev, ino_set* out) {
    const char* f;
    size_t len;
    if (!field(&p, end, &f, &len)) return 0;  // addresses
    // Only four-character permissions ending in 's', a shared mapping, are kept.
    if (!field(&p, end, &f, &len) || len != 4 || f[3] != 's') return 0;
    if (!field(&p, end, &f, &len)) return 0;  // offset
    if (!field(&p, end, &f, &len)) return 0;
    const char* colon = static_cast<const char*>(memchr(f, ':', len));
    unsigned long long major = 0, minor = 0, ino = 0;
    if (!colon || !hex(f, static_cast<size_t>(colon - f), &major) ||
        !hex(colon + 1, len - static_cast<size_t>(colon - f) - 1, &minor))
        return 0;
    // Inode 0 marks a mapping without a file and is skipped.
    if (!field(&p, end, &f, &len) || !dec(f, len, &ino) || ino == 0) return 0;
    if (makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)) != dev) return 0;
    return add(out, ino);
}

int compare(const void* a, const void* b) {
    uint64_t x = *static_cast<const uint64_t*>(a), y = *static_cast<const uint64_t*>(b);
    // Gives -1, 0 or 1 by comparison rather than by subtraction, which could overflow for 64-bit
    // values.
    return x < y ? -1 : x > y;
}

}  // namespace

bool ino_set_contains(const ino_set* set, uint64_t ino) {
    if (!set || set->count == 0) return false;
    return bsearch(&ino, set->inos, set->count, sizeof(uint64_t), compare) != nullptr;
}

void ino_set_free(ino_set* set) {
    free(set->inos);
    *set = ino_set{};
}

int shared_maps_parse(const char* text, size_t len, dev_t dev, ino_set* out) {
    const char* end = text + len;
    for (const char* p = text; p < end;) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = nl ? nl : end;
        // A last line without a newline is parsed too. A line that does not match is skipped; only
        // a negative result stops the loop.
        int rc = parse_line(p, line_end, dev, out);
        if (rc < 0) return rc;
        p = nl ? nl + 1 : end;
    }
    return 0;
}

int shared_maps_collect(dev_t dev, ino_set* out) {
    DIR* proc = opendir("/proc");
    if (!proc) return -errno;
    int rc = 0;
    while (struct dirent* d = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%s/maps", d->d_name);
        unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) continue;  // gone meanwhile, or a kernel thread
        size_t have = 0;
        for (;;) {
            ssize_t n = read(fd.get(), g_maps + have, sizeof g_maps - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            // Parse the complete lines; keep the unfinished one for the next read.
            const char* last = static_cast<const char*>(memrchr(g_maps, '\n', have));
            // Example: for 70,000 bytes of text, the first read fills 65,536 bytes. Lines up to
            // the last newline are parsed, and the tail moves to the front for the next read. A
            // full buffer with no newline is parsed whole so that reading can go on.
            size_t done = last ? static_cast<size_t>(last - g_maps) + 1 : (have == sizeof g_maps ? have : 0);
            if ((rc = shared_maps_parse(g_maps, done, dev, out)) < 0) break;
            memmove(g_maps, g_maps + done, have - done);
            have -= done;
        }
        if (rc == 0 && have > 0) rc = shared_maps_parse(g_maps, have, dev, out);
        if (rc < 0) break;
    }
    closedir(proc);
    // On an error the entries added so far stay unsorted, and the caller must still free them.
    if (rc == 0 && out->count > 1) qsort(out->inos, out->count, sizeof(uint64_t), compare);
    return rc;
}
