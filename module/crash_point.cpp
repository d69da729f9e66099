/*
 * Counts a save's writes down from a number read once per save and kills the process when the
 * count runs out. The counter is atomic because writes may come from several threads.
 */
#include "module/crash_point.h"

#include "wire/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_writes_left{0};  // 0: not armed (the image code may write from several threads)

}  // namespace

void crash_point_arm() {
    // Reset first, so a save that finds no file counts nothing, even if an earlier save left the
    // counter armed.
    g_writes_left.store(0);
    unique_fd fd(open(kCrashPointPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return;
    char text[24] = {};
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    (void)unlink(kCrashPointPath);
    if (n <= 0) return;
    const long at = strtol(text, nullptr, 10);
    if (at > 0) g_writes_left.store(at);
}

void crash_point_write() {
    // fetch_sub returns the old value, so the one call that takes the counter from 1 to 0 dies.
    // With N = 3, the third call raises SIGKILL.
    if (g_writes_left.load() > 0 && g_writes_left.fetch_sub(1) == 1) raise(SIGKILL);
}

void crash_point_disarm() { g_writes_left.store(0); }
