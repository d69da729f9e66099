/*
 * Talks to the control device. Each request goes through ctl_request, which copies the record
 * first so that, when the module's daemon has gone, it can reload the module, put a new descriptor
 * at the same number and send the request again. ctl_open waits for the device, loading the module
 * every two seconds. The listing functions page through LIST and convert each entry with
 * ctl_volume_from_entry. ctl_save falls back to a plain save when a final save is refused.
 */
#include "service/base/ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr unsigned kFindCapacity = 32;
constexpr int kRetrySleepMs = 250;
constexpr int kLoadIntervalMs = 2000;
constexpr int kGiveUpMs = 20000;

// Every request below goes through here, so each one gets the reload and retry on ENOTCONN.
int issue(int ctl_fd, unsigned long request, void* record) { return ctl_request(ctl_fd, request, record); }

// Loads the module again and puts a fresh descriptor of the device at the number `ctl_fd`.
int revive(int ctl_fd) {
    syslog(LOG_WARNING, "/dev/quilmem_ctl is not connected (module daemon gone?); loading the module again");
    int status = run_modprobe();
    if (status != 0) syslog(LOG_WARNING, "modprobe quilmem failed with exit code %d", status);
    int fd = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    // dup3 puts the new device at the caller's number, so descriptors the caller already stored
    // stay usable after the reload.
    int rc = dup3(fd, ctl_fd, O_CLOEXEC) < 0 ? -errno : 0;
    close(fd);
    if (rc == 0) syslog(LOG_INFO, "/dev/quilmem_ctl open again");
    return rc;
}

void sleep_ms(int ms) {
    timespec left{ms / 1000, long(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into left, so an interrupted sleep continues for only
    // the remaining time.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

int send_flag(int ctl_fd, unsigned long request, uint64_t volume_id, uint32_t value) {
    quilmem_flag_arg arg{};
    arg.volume_id = volume_id;
    arg.value = value;
    return issue(ctl_fd, request, &arg);
}

}  // namespace

// The saved copy in ctl_request is as large as the list record; this assertion makes sure the
// image record also fits in it.
static_assert(sizeof(quilmem_image_arg) <= sizeof(quilmem_list));

int ctl_request(int ctl_fd, unsigned long request, void* record) {
    // The record is copied so that the retry sends what the caller filled in.
    alignas(8) unsigned char saved[sizeof(quilmem_list)];
    size_t size = _IOC_SIZE(request);
    // The size comes from the request number's encoding; a record larger than the buffer is
    // refused instead of being copied partly.
    if (size > sizeof saved) return -EINVAL;
    memcpy(saved, record, size);
    if (ioctl(ctl_fd, request, record) == 0) return 0;
    if (errno != ENOTCONN) return -errno;
    if (revive(ctl_fd) < 0) return -ENOTCONN;
    // The failed ioctl may have written into the record, so the caller's contents go back before
    // the retry.
    memcpy(record, saved, size);
    if (ioctl(ctl_fd, request, record) < 0) return -errno;
    return 0;
}

int run_modprobe() {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    // An empty mask with this flag means modprobe does not inherit the signals the service blocks
    // for its signalfd.
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    char arg0[] = "modprobe";
    char arg1[] = "quilmem";
    char* argv[] = {arg0, arg1, nullptr};
    if (rc == 0) rc = posix_spawn(&pid, "/sbin/modprobe", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int ctl_open() {
    int elapsed = 0;
    int next_load = 0;
    bool loaded = false;
    bool stale_logged = false;
    for (;;) {
        int fd = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) {
            // A module that stopped may leave its device behind (a plain file, a dead mount): one that
            // does not answer counts as missing, so that the module is loaded again.
            quilmem_stats probe{};
            // Trace with the device missing: modprobe runs at 0, 2000, ... 20000 ms of sleep,
            // eleven times, with 250 ms retries between runs; the next failed open after the last
            // run returns -2.
            if (ioctl(fd, QUILMEM_GET_STATS, &probe) == 0) {
                if (loaded) syslog(LOG_INFO, "modprobe succeeded; /dev/quilmem_ctl now open");
                return fd;
            }
            err = errno;
            close(fd);
        }
        if (err != ENOENT) {
            // An open that fails for any reason other than ENOENT or ENOTCONN ends the wait at
            // once. A device that opened but did not answer keeps fd's old non-negative value, so
            // it is always treated as stale.
            if (fd < 0 && err != ENOTCONN) return -err;
            if (!stale_logged) syslog(LOG_WARNING, "/dev/quilmem_ctl does not answer: %s", strerror(err));
            stale_logged = true;
        }
        if (elapsed < next_load) {
            if (elapsed > kGiveUpMs - 1) {
                syslog(LOG_ERR, "/dev/quilmem_ctl still missing after %dms", kGiveUpMs);
                return -2;
            }
            sleep_ms(kRetrySleepMs);
            elapsed += kRetrySleepMs;
            continue;
        }
        if (!loaded) syslog(LOG_INFO, "/dev/quilmem_ctl missing; attempting modprobe quilmem");
        int status = run_modprobe();
        if (status < 0)
            syslog(LOG_WARNING, "modprobe spawn/wait failed; retrying");
        else if (status != 0)
            syslog(LOG_WARNING, "modprobe quilmem failed with exit code %d; retrying", status);
        next_load = elapsed + kLoadIntervalMs;
        loaded = true;
    }
}

int ctl_get_stats(int ctl_fd, ctl_stats* out) {
    *out = {};
    quilmem_stats rec{};
    int rc = issue(ctl_fd, QUILMEM_GET_STATS, &rec);
    if (rc < 0) return rc;
    out->figure1 = rec.figure1;
    out->figure2 = rec.figure2;
    out->figure3 = rec.figure3;
    out->mem_held = rec.mem_held;
    memcpy(out->version, rec.version, sizeof(out->version) - 1);
    out->version[sizeof(out->version) - 1] = '\0';
    return 0;
}

ctl_volume ctl_volume_from_entry(const quilmem_volume_entry& e) {
    ctl_volume v{};
    v.id[0] = e.id[0];
    v.id[1] = e.id[1];
    v.size_limit = e.size_limit;
    uint64_t used = e.mem_held;
    // used is what the volume holds plus any positive difference between the two counters, capped
    // at the limit. Example: mem_held 100, counters 10 and 30 give 120; with a 110 limit it is
    // 110.
    if (e.counter_second > e.counter_first) used += e.counter_second - e.counter_first;
    if (e.size_limit != 0 && e.size_limit < used) used = e.size_limit;
    v.used = used;
    // Module values 1 to 3 become 2 to 4, matching the names on ctl_volume; anything else becomes
    // 0.
    v.algorithm = (e.algorithm >= 1 && e.algorithm <= 3) ? e.algorithm + 1 : 0;
    v.flags = e.flags & (kVolumeWipe | kVolumeNotrash);
    v.generation = e.generation;
    v.saved_generation = e.saved_generation;
    v.mem_held = e.mem_held;
    v.last_save_ns = e.last_save_ns;
    v.image_generation = e.image_generation;
    v.figure_a = e.figure_a;
    v.figure_b = e.figure_b;
    return v;
}

int ctl_list(int ctl_fd, ctl_volume* out, unsigned* count) {
    const unsigned capacity = *count;
    unsigned index = 0;
    quilmem_list page;
    for (;;) {
        page = {};
        page.start = index;
        int rc = issue(ctl_fd, QUILMEM_LIST, &page);
        if (rc < 0) return rc;
        // The first page is requested even with a zero capacity, so a failed request is still
        // reported.
        if (page.returned == 0 || index >= capacity) break;
        unsigned returned = page.returned < kCtlListPage ? page.returned : kCtlListPage;
        for (unsigned i = 0; i < returned && index < capacity; ++i) out[index++] = ctl_volume_from_entry(page.entries[i]);
        // Example: total 70, pages of 32, capacity 50: the page at 0 gives 32, the page at 32
        // gives 18 more, and the loop stops at 50.
        unsigned limit = page.total < capacity ? page.total : capacity;
        if (index >= limit) break;
    }
    *count = index;
    return 0;
}

int ctl_find_volume(int ctl_fd, uint64_t volume_id, ctl_volume* out) {
    // Only the first 32 listed volumes are searched.
    ctl_volume list[kFindCapacity];
    unsigned count = kFindCapacity;
    int rc = ctl_list(ctl_fd, list, &count);
    if (rc < 0) return rc;
    for (unsigned i = 0; i < count; ++i) {
        if (ctl_volume_id(list[i]) == volume_id) {
            *out = list[i];
            return 0;
        }
    }
    return -2;
}

int ctl_resize(int ctl_fd, uint64_t volume_id, uint64_t size) {
    quilmem_resize_arg arg{};
    arg.volume_id = volume_id;
    arg.size = size;
    return issue(ctl_fd, QUILMEM_RESIZE, &arg);
}

int ctl_set_compress(int ctl_fd, uint64_t volume_id, uint32_t level) {
    return send_flag(ctl_fd, QUILMEM_SET_COMPRESS, volume_id, level);
}

int ctl_set_nosave(int ctl_fd, uint64_t volume_id, uint32_t flag) {
    return send_flag(ctl_fd, QUILMEM_SET_NOSAVE, volume_id, flag != 0 ? 1 : 0);
}

int ctl_save(int ctl_fd, uint64_t volume_id, int image_fd, ctl_save_result* out, uint32_t flags) {
    quilmem_save_arg arg{};
    arg.volume_id = volume_id;
    arg.image_fd = image_fd;
    arg.flags = flags;
    int rc = issue(ctl_fd, QUILMEM_SAVE, &arg);
    // The save's record is rebuilt from nothing because the refused request may have written into
    // it.
    if (rc == -EINVAL && (flags & kSaveFinal)) {
        // -22 is also "no image bound", which the save without the flag answers the same way: it is
        // then not a save the module refused for the flag, and nothing is logged.
        arg = {};
        arg.volume_id = volume_id;
        arg.image_fd = image_fd;
        arg.flags = flags & ~kSaveFinal;
        rc = issue(ctl_fd, QUILMEM_SAVE, &arg);
        static bool logged = false;
        // A retry that no longer fails with -22 shows that kSaveFinal was what the module refused;
        // the static flag limits the warning to once per process.
        if (rc != -EINVAL && !logged) {
            syslog(LOG_WARNING, "the module refuses the final save's check of the blocks it keeps (a stand-in older than the service?); its final saves check them only as its other saves do");
            logged = true;
        }
    }
    if (rc < 0) return rc;
    if (out) *out = {arg.bytes, arg.generation, arg.written, arg.reused};
    return 0;
}

int ctl_image_path(int ctl_fd, uint64_t volume_id, char* out, size_t size) {
    static quilmem_image_arg arg;
    memset(&arg, 0, sizeof arg);
    arg.volume_id = volume_id;
    int rc = issue(ctl_fd, QUILMEM_IMAGE_PATH, &arg);
    if (rc < 0) return rc;
    const size_t len = strnlen(arg.path, sizeof arg.path);
    if (len == 0) return -ENODATA;
    // A path that fills the whole field has no NUL inside it and is refused, as is one that would
    // not fit in out together with its NUL.
    if (len >= sizeof arg.path || len >= size) return -ENAMETOOLONG;
    memcpy(out, arg.path, len + 1);
    return 0;
}

void clear_nosave_flags(int ctl_fd) {
    ctl_volume list[kFindCapacity];
    unsigned count = kFindCapacity;
    if (ctl_list(ctl_fd, list, &count) < 0) return;
    // Volumes past the first 32 are left as they were.
    for (unsigned i = 0; i < count; ++i) (void)ctl_set_nosave(ctl_fd, ctl_volume_id(list[i]), 0);
}

void clear_nosave_flags(const service_state& state) { clear_nosave_flags(state.ctl_fd); }
