/*
 * Reads /proc/self/mountinfo line by line, splits each line into fields and answers two questions
 * from the table: which mount holds a path (and whether mounts lie below it), and whether a volume
 * is mounted exactly at a path. each_mount hands every complete, parseable line to a callback. The
 * parsed texts point into its line buffer, so a callback must copy what it keeps before the next
 * line is read.
 */
#include "service/base/mount_facts.h"

#include "service/base/module_link.h"
#include "service/base/paths.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>

namespace {

// Decodes "\ooo" escapes in place.
void decode_octal(char* s) {
    char* out = s;
    for (char* p = s; *p;) {
        // Only a backslash followed by three octal digits is decoded, so "\040" becomes a space
        // while a lone backslash or "\4x" is copied as it stands.
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            *out++ = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 4;
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
}

// Calls `fn` for every complete line of /proc/self/mountinfo. 0 or -errno.
template <typename Fn>
int each_mount(Fn fn) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return -errno;
    char line[FOLDVET_MOUNTINFO_LINE];
    bool skipping = false;
    while (fgets(line, sizeof line, f)) {
        char* nl = strchr(line, '\n');
        if (!nl) {
            skipping = true;  // longer than the buffer, or the last line without its newline
            continue;
        }
        // The tail of an overlong line arrives as one more fgets piece ending in a newline;
        // dropping it keeps a fragment from being parsed as a line of its own.
        if (skipping) {
            skipping = false;
            continue;
        }
        *nl = '\0';
        mountinfo_line m;
        if (foldvet_parse_mountinfo_line(line, &m) == 0) fn(m);
    }
    fclose(f);
    return 0;
}

}  // namespace

int foldvet_parse_mountinfo_line(char* line, mountinfo_line* out) {
    char* fields[64];
    int n = 0;
    for (char* p = line; *p && n < 64;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        fields[n++] = p;
        while (*p && *p != ' ') ++p;
        if (*p) *p++ = '\0';
    }
    if (n < 6) return -EINVAL;
    int sep = -1;
    // The separator can come no earlier than after the mount options, and the file system type and
    // source follow it.
    for (int i = 5; i < n; ++i) {
        if (strcmp(fields[i], "-") == 0) {
            sep = i;
            break;
        }
    }
    if (sep < 0 || sep + 1 >= n) return -EINVAL;
    unsigned major = 0, minor = 0;
    // A malformed major:minor field does not refuse the line; the device is kept as 0:0.
    if (sscanf(fields[2], "%u:%u", &major, &minor) != 2) major = minor = 0;
    decode_octal(fields[4]);
    out->mount_point = fields[4];
    out->fstype = fields[sep + 1];
    out->source = sep + 2 < n ? fields[sep + 2] : "";
    out->major = major;
    out->minor = minor;
    return 0;
}

int foldvet_mount_of(const char* path, mount_facts* facts) {
    memset(facts, 0, sizeof *facts);
    size_t best = 0;
    bool found = false;
    int rc = each_mount([&](const mountinfo_line& m) {
        // The longest matching mount point is the nearest mount; for /mnt/a/b, the mount /mnt/a
        // wins over /.
        if (path_under(m.mount_point, path)) {
            size_t len = strlen(m.mount_point);
            if (!found || len >= best) {  // the later of equal lengths is the mount on top
                found = true;
                best = len;
                snprintf(facts->fstype, sizeof facts->fstype, "%s", m.fstype);
                facts->is_mount_root = strcmp(m.mount_point, path) == 0;
            }
        } else if (path_under(path, m.mount_point)) {
            // Mounts strictly below the path are noted whatever mount holds the path; for the path
            // /mnt/a, a mount at /mnt/a/b sets this.
            facts->has_submount = 1;
        }
    });
    if (rc < 0) return rc;
    return found ? 0 : -ENOENT;
}

int foldvet_volume_at(const char* path, dev_t* dev) {
    int result = 0;
    int rc = each_mount([&](const mountinfo_line& m) {
        // Every line for the exact path is checked and the last one wins, so the mount on top
        // decides the result.
        if (strcmp(m.mount_point, path) != 0) return;
        result = module_is_volume(m.fstype, m.source) ? 1 : 0;
        if (result && dev) *dev = makedev(m.major, m.minor);
    });
    return rc < 0 ? rc : result;
}
