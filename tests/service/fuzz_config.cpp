// config_read over arbitrary file contents; whatever it accepts must write back and read back as
// the same record.
#include "service/config.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

daemon_config g_first;
daemon_config g_second;
std::string g_dir;

void remove_dir() {
    (void)unlink((g_dir + "/in.conf").c_str());
    (void)unlink((g_dir + "/out.conf").c_str());
    (void)rmdir(g_dir.c_str());
}

bool set_up() {
    setlogmask(LOG_UPTO(LOG_EMERG));  // the reader logs every odd line; keep the fuzzer quiet
    // A memory file system makes the writer's fsync cheap; /tmp when there is none.
    char shm_dir[] = "/dev/shm/quil-fuzz-config-XXXXXX";
    char tmp_dir[] = "/tmp/quil-fuzz-config-XXXXXX";
    const char* dir = mkdtemp(shm_dir);
    if (!dir) dir = mkdtemp(tmp_dir);
    if (!dir) return false;
    g_dir = dir;
    atexit(remove_dir);
    return true;
}

bool write_all(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) {
            close(fd);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    if (!ready) abort();
    const std::string in = g_dir + "/in.conf", out = g_dir + "/out.conf";
    if (!write_all(in, data, size)) abort();
    if (config_read(in.c_str(), &g_first) != 0) abort();
    if (g_first.count < 0 || g_first.count > CONFIG_MAX_RECIPES) abort();
    // The reader drops everything the writer would refuse.
    if (config_write(out.c_str(), &g_first) != 0) abort();
    if (config_read(out.c_str(), &g_second) != 0) abort();
    if (memcmp(&g_first, &g_second, sizeof g_first) != 0) abort();
    return 0;
}
