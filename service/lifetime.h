// Input/output totals over the life of the installation. The module's gauges start from zero whenever
// it is loaded; the totals add the growth between successive readings and persist in
// /var/lib/quilmemd/lifetime, eight "key=value" lines.
#pragma once

#include <cstdint>

// The statistics part of CMD_STATS (a gauge that cannot be read counts 0).
struct lifetime_stats {
    uint64_t disk_bytes_total;
    uint64_t read_bytes_total;
    uint64_t write_bytes_total;
    uint64_t max_read_speed;
    uint64_t max_write_speed;
    uint64_t io_read_bytes;
    uint64_t io_write_bytes;
    uint64_t io_reads;
    uint64_t io_writes;
};

inline constexpr int64_t QUIL_LIFETIME_WRITE_PERIOD_MS = 60000;

// Zeroes the counters, notes now as the last write, and reads the file when it exists.
void lifetime_load();
// Reads the gauges and adds their growth; fills `out` when given; writes at once for disk bytes,
// otherwise at most once a minute.
void lifetime_poll(lifetime_stats* out);
// Adds folder write-back bytes to the disk total and writes at once (nothing for 0).
void lifetime_add_disk_bytes(uint64_t bytes);
// Zeroes the totals and peak speeds, takes the current gauges as the new baselines, writes at once.
void lifetime_reset();
// Writes when a write is pending (at shutdown).
void lifetime_flush();
// Writes the file atomically (temporary file, fsync, rename); a failure leaves the write pending.
void lifetime_write();

// 1 and the value when the gauge file's first line is a decimal u64, else 0.
int read_gauge(const char* path, uint64_t* value);
// 1 when the whole text (one trailing newline allowed) is a decimal u64 without overflow, else 0.
int parse_u64(const char* text, uint64_t* value);

// Seams for tests: the folder of the lifetime file (default /var/lib/quilmemd) and the monotonic
// clock in milliseconds (returns 0, or -1 when it cannot be read).
void lifetime_set_state_dir(const char* dir);
using lifetime_clock_fn = int (*)(int64_t* now_ms);
void lifetime_set_clock(lifetime_clock_fn clock);
