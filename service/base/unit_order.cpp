/*
 * Keeps systemd from stopping a volume's mount unit before quilmemd: for each mount point a
 * drop-in holding Before=quilmemd.service goes into that unit's folder under the runtime unit
 * folder, and systemd is asked to reload. unit_name_of_mount turns the path into the unit name
 * that names the folder. Reloads wait while unit_order_defer_begin calls outnumber
 * unit_order_defer_end calls, and the last end makes one reload for all. unit_order_set_root
 * replaces the folder and the booted answer.
 */
#include "service/base/log_text.h"
#include "service/base/unit_order.h"

#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

constexpr char kRuntimeUnits[] = "/run/systemd/system";
constexpr char kDropinName[] = "50-quilmemd-order.conf";
constexpr char kDropin[] =
    "# Written by quilmemd: the volume stays mounted until the service (and its shutdown save) has stopped.\n"
    "[Unit]\n"
    "Before=quilmemd.service\n";
constexpr size_t kUnitNameMax = 256;

const char* g_root = kRuntimeUnits;
// -1 asks sd_booted on every call; 0 or 1 come from unit_order_set_root.
int g_booted = -1;
int g_defer = 0;
// A drop-in was written but systemd has not yet been asked to load it.
bool g_pending = false;

bool booted() {
    if (g_booted >= 0) return g_booted > 0;
    return sd_booted() > 0;
}

// Characters kept as they are; every other byte becomes \xNN.
bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.';
}

// The drop-in folder and file of a mount point; false when the name cannot be made.
bool dropin_paths(const char* mount_point, char* dir, size_t dir_size, char* file, size_t file_size) {
    char unit[kUnitNameMax];
    if (unit_name_of_mount(mount_point, unit, sizeof unit) < 0) return false;
    int n = snprintf(dir, dir_size, "%s/%s.d", g_root, unit);
    if (n < 0 || static_cast<size_t>(n) >= dir_size) return false;
    n = snprintf(file, file_size, "%s/%s", dir, kDropinName);
    return n >= 0 && static_cast<size_t>(n) < file_size;
}

// Whether `path` already holds the drop-in's text.
bool dropin_present(const char* path) {
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    // One byte more than the text with its NUL, so a file holding more than the text reads longer
    // and is written anew.
    char buf[sizeof kDropin + 1];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    return n == static_cast<ssize_t>(sizeof kDropin - 1) && memcmp(buf, kDropin, sizeof kDropin - 1) == 0;
}

// Writes the drop-in through a temporary file and a rename. 0 or -errno.
int write_dropin(const char* dir, const char* file) {
    // Both levels may exist already; EEXIST is accepted for each.
    if (mkdir(g_root, 0755) < 0 && errno != EEXIST) return -errno;
    if (mkdir(dir, 0755) < 0 && errno != EEXIST) return -errno;
    char tmp[4096 + 64 + 8];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return -ENAMETOOLONG;
    unique_fd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return -errno;
    size_t len = sizeof kDropin - 1;
    if (write(fd.get(), kDropin, len) != static_cast<ssize_t>(len)) {
        // A short write can leave errno at 0; EIO stands in then.
        int err = errno ? errno : EIO;
        (void)unlink(tmp);
        return -err;
    }
    fd.reset();
    // The rename replaces the file in one step, so systemd never reads half a drop-in.
    if (rename(tmp, file) < 0) {
        int err = errno;
        (void)unlink(tmp);
        return -err;
    }
    return 0;
}

// Asks systemd to load the new drop-ins (its private socket: no message bus needed).
void reload_systemd() {
    // Cleared before trying, so a failed reload is logged once and is not repeated by
    // unit_order_defer_end.
    g_pending = false;
    // A pointer comparison: any folder given to unit_order_set_root skips the reload; a null
    // restores the default and the reload.
    if (g_root != kRuntimeUnits) return;  // a test's folder: nothing to load
    sd_bus* bus = nullptr;
    int rc = sd_bus_new(&bus);
    if (rc >= 0) rc = sd_bus_set_address(bus, "unix:path=/run/systemd/private");
    if (rc >= 0) rc = sd_bus_start(bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (rc >= 0)
        rc = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                "org.freedesktop.systemd1.Manager", "Reload", &error, nullptr, "");
    if (rc < 0)
        syslog(LOG_WARNING, "systemd: cannot reload the unit files: %s (volumes mounted since may be unmounted before the service stops)",
               error.message ? error.message : strerror(-rc));
    sd_bus_error_free(&error);
    if (bus) sd_bus_flush_close_unref(bus);
}

}  // namespace

int unit_name_of_mount(const char* path, char* out, size_t size) {
    if (!path || path[0] != '/') return -EINVAL;
    size_t n = 0;
    auto put = [&](char c) {
        // n keeps counting past the buffer, so the full length is known and checked at the end.
        if (n + 1 < size) out[n] = c;
        ++n;
    };
    bool first = true;
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        if (!*p) break;
        const char* end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // A "." or ".." component is refused, as it would name another unit.
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return -EINVAL;
        if (!first) put('-');
        for (size_t i = 0; i < len; ++i) {
            char c = p[i];
            // Example: "/mnt/quil/a b" gives "mnt-quil-a\x20b.mount"; a leading '.' of the first
            // component is escaped, "/.x" giving "\x2ex.mount".
            if (plain_char(c) && !(first && i == 0 && c == '.')) {
                put(c);
            } else {
                char esc[5];
                snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
                for (const char* e = esc; *e; ++e) put(*e);
            }
        }
        first = false;
        p += len;
    }
    // "/" has no components and becomes "-.mount".
    if (first) put('-');  // the root
    for (const char* s = ".mount"; *s; ++s) put(*s);
    // n excludes the NUL, so n equal to size means the NUL would not fit.
    if (n >= size || n >= kUnitNameMax) return -ENAMETOOLONG;
    out[n] = '\0';
    return 0;
}

void unit_order_volume(const char* mount_point) {
    if (!booted()) return;
    char dir[4096], file[4096 + 64];
    if (!dropin_paths(mount_point, dir, sizeof dir, file, sizeof file)) return;
    // Already in place: nothing is written and no reload is asked for.
    if (dropin_present(file)) return;
    int rc = write_dropin(dir, file);
    if (rc < 0) {
        syslog(LOG_WARNING, "systemd: cannot order the volume at %s before the service: %s", log_text(mount_point).text,
               strerror(-rc));
        return;
    }
    g_pending = true;
    if (g_defer == 0) reload_systemd();
}

void unit_order_forget(const char* mount_point) {
    if (!booted()) return;
    char dir[4096], file[4096 + 64];
    if (!dropin_paths(mount_point, dir, sizeof dir, file, sizeof file)) return;
    // A drop-in of a unit that is gone is inert; systemd forgets it at its next reload.
    if (unlink(file) == 0) (void)rmdir(dir);
}

void unit_order_defer_begin() { ++g_defer; }

void unit_order_defer_end() {
    // An end without a begin leaves the depth at 0 instead of going negative.
    if (g_defer > 0) --g_defer;
    if (g_defer == 0 && g_pending) reload_systemd();
}

void unit_order_set_root(const char* dir, int booted_flag) {
    g_root = dir ? dir : kRuntimeUnits;
    g_booted = booted_flag;
}
