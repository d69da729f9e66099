/*
 * Keeps eight lifetime counters in a key=value file under a state folder. lifetime_load reads
 * them, and lifetime_poll adds each module gauge's growth since its last reading to its total. A
 * moved persisted-bytes gauge is written at once; other changes wait QUIL_LIFETIME_WRITE_PERIOD_MS
 * on the clock. Each write goes through a synced temporary file renamed into place, and a failed
 * write sets `pending` so that a later poll or lifetime_flush retries it.
 */
#include "service/lifetime.h"

#include "service/base/log_text.h"
#include "service/base/module_link.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstddef>

namespace {

// The eight counters, in file order.
enum counter : size_t {
    // Indices into lifetime_state::value. Each *_seen slot stores a gauge's last reading and is
    // persisted with the totals.
    disk_bytes_total,
    kext_gauge_seen,
    read_bytes_total,
    read_gauge_seen,
    write_bytes_total,
    write_gauge_seen,
    max_read_speed,
    max_write_speed,
    counter_count
};

constexpr std::array<const char*, counter_count> kKeys = {
    "disk_bytes_total", "kext_gauge_seen", "read_bytes_total", "read_gauge_seen",
    "write_bytes_total", "write_gauge_seen", "max_read_speed", "max_write_speed",
};

// Ties a gauge to the total it feeds and to the slot of its last reading; `write_now` asks for an
// immediate write when the gauge moves.
struct gauge_row {
    const char* name;  // file in the module's gauges folder
    counter total;
    counter seen;
    bool write_now;
};

constexpr gauge_row kRows[] = {
    {"persist_bytes", disk_bytes_total, kext_gauge_seen, true},
    {"io_read_bytes", read_bytes_total, read_gauge_seen, false},
    {"io_write_bytes", write_bytes_total, write_gauge_seen, false},
};

constexpr char kDefaultStateDir[] = "/var/lib/quilmemd";

int monotonic_ms(int64_t* now) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) < 0) return -1;
    *now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return 0;
}

struct lifetime_state {
    std::array<uint64_t, counter_count> value{};
    bool pending = false;
    int64_t last_write_ms = 0;
    const char* state_dir = kDefaultStateDir;
    lifetime_clock_fn clock = monotonic_ms;
};

lifetime_state g;

void note_now() {
    int64_t now = 0;
    if (g.clock(&now) == 0) g.last_write_ms = now;
}

void gauge_path(const char* name, char (&out)[PATH_MAX]) {
    (void)snprintf(out, sizeof out, "%s/%s", module_gauges_dir(), name);
}

bool read_named_gauge(const char* name, uint64_t* value) {
    char path[PATH_MAX];
    gauge_path(name, path);
    return read_gauge(path, value) == 1;
}

}  // namespace

// Takes decimal digits only, with an optional single trailing newline; an empty string, a sign or
// a space gives 0. Overflow is caught before multiplying: after 1844674407370955161, the digit 6
// fails because (UINT64_MAX−6)/10 = 1844674407370955160, while the digit 5 gives UINT64_MAX.
int parse_u64(const char* text, uint64_t* value) {
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    if (*p == '\n') ++p;
    if (*p != '\0') return 0;
    *value = v;
    return 1;
}

int read_gauge(const char* path, uint64_t* value) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return 0;
    char line[32];
    bool got = fgets(line, sizeof line, f) != nullptr;
    (void)fclose(f);
    return got ? parse_u64(line, value) : 0;
}

void lifetime_set_state_dir(const char* dir) { g.state_dir = dir ? dir : kDefaultStateDir; }

void lifetime_set_clock(lifetime_clock_fn clock) { g.clock = clock ? clock : monotonic_ms; }

// Counters start at 0 and the write clock at now. Unknown keys and values that parse_u64 refuses
// are skipped, so a missing file leaves every counter at 0.
void lifetime_load() {
    g.value.fill(0);
    g.pending = false;
    note_now();
    char path[PATH_MAX];
    (void)snprintf(path, sizeof path, "%s/lifetime", g.state_dir);
    FILE* f = fopen(path, "re");
    if (f == nullptr) return;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr) {
        for (size_t i = 0; i < counter_count; ++i) {
            size_t len = strlen(kKeys[i]);
            uint64_t v = 0;
            if (strncmp(line, kKeys[i], len) == 0 && line[len] == '=' && parse_u64(line + len + 1, &v)) {
                g.value[i] = v;
                break;
            }
        }
    }
    (void)fclose(f);
}

void lifetime_write() {
    // Stamped at the start of every attempt, even one that fails, so a failing write is retried
    // only after another full period.
    note_now();
    char tmp[PATH_MAX];
    char final_path[PATH_MAX];
    (void)snprintf(tmp, sizeof tmp, "%s/lifetime.tmp", g.state_dir);
    (void)snprintf(final_path, sizeof final_path, "%s/lifetime", g.state_dir);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Only a missing folder is made (0700), and then the open is tried once more.
    if (fd < 0 && errno == ENOENT) {
        (void)mkdir(g.state_dir, 0700);
        fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        syslog(LOG_WARNING, "lifetime: cannot write %s: %s", tmp, strerror(errno));
        g.pending = true;
        return;
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        syslog(LOG_WARNING, "lifetime: cannot write %s: %s", tmp, strerror(errno));
        (void)close(fd);
        g.pending = true;
        return;
    }
    bool ok = true;
    for (size_t i = 0; i < counter_count; ++i) {
        if (fprintf(f, "%s=%llu\n", kKeys[i], static_cast<unsigned long long>(g.value[i])) < 0) ok = false;
    }
    int err = 0;
    if (ok && fflush(f) != 0) ok = false;
    if (ok && fsync(fileno(f)) != 0) ok = false;
    // `err` keeps the errno of the failing step. fclose runs in every case, which releases the
    // descriptor.
    if (!ok) err = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp, final_path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        syslog(LOG_WARNING, "lifetime: cannot commit %s: %s", final_path, strerror(err));
        (void)unlink(tmp);
        g.pending = true;
        return;
    }
    g.pending = false;
}

void lifetime_poll(lifetime_stats* out) {
    bool write_now = false;
    uint64_t current[std::size(kRows)] = {};
    for (size_t r = 0; r < std::size(kRows); ++r) {
        const gauge_row& row = kRows[r];
        uint64_t v = 0;
        if (!read_named_gauge(row.name, &v)) continue;
        current[r] = v;
        uint64_t& seen = g.value[row.seen];
        if (v == seen) continue;
        // A gauge that went backwards belongs to a reloaded module counting from zero again.
        g.value[row.total] += v > seen ? v - seen : v;
        // E.g. seen 900 and a reading of 1000 add 100; a reading of 40 after a reload adds 40. The
        // reading then becomes the baseline.
        seen = v;
        if (row.write_now) {
            write_now = true;
        } else {
            g.pending = true;
        }
    }
    if (out != nullptr) {
        out->disk_bytes_total = g.value[disk_bytes_total];
        out->read_bytes_total = g.value[read_bytes_total];
        out->write_bytes_total = g.value[write_bytes_total];
        out->max_read_speed = g.value[max_read_speed];
        out->max_write_speed = g.value[max_write_speed];
        // `current` follows the order of kRows. io_reads and io_writes are read fresh each time
        // and never stored.
        out->io_read_bytes = current[1];
        out->io_write_bytes = current[2];
        uint64_t v = 0;
        out->io_reads = read_named_gauge("io_reads", &v) ? v : 0;
        v = 0;
        out->io_writes = read_named_gauge("io_writes", &v) ? v : 0;
    }
    if (write_now) {
        lifetime_write();
        return;
    }
    if (!g.pending) return;
    int64_t now = 0;
    // A clock failure writes at once rather than wait.
    if (g.clock(&now) != 0 || now - g.last_write_ms >= QUIL_LIFETIME_WRITE_PERIOD_MS) lifetime_write();
}

void lifetime_add_disk_bytes(uint64_t bytes) {
    if (bytes == 0) return;
    g.value[disk_bytes_total] += bytes;
    lifetime_write();
}

void lifetime_reset() {
    // Totals and peak speeds go to 0, and each baseline moves to the gauge's current reading, so
    // earlier growth is never added later. An unreadable gauge keeps its old baseline.
    for (const gauge_row& row : kRows) {
        uint64_t v = 0;
        if (read_named_gauge(row.name, &v)) {
            g.value[row.seen] = v;
        } else {
            char path[PATH_MAX];
            gauge_path(row.name, path);
            syslog(LOG_NOTICE, "lifetime: reset kept the %s baseline (unreadable — module not loaded?)",
                   log_text(path).text);
        }
        g.value[row.total] = 0;
    }
    g.value[max_read_speed] = 0;
    g.value[max_write_speed] = 0;
    lifetime_write();
}

void lifetime_flush() {
    if (g.pending) lifetime_write();
}
