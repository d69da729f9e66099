// Test helpers around a stand-in started inside the test's sandbox.
#pragma once

#include "service/base/ctl.h"
#include "service/base/module_link.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quil::test {

inline std::string module_program() { return bin_dir() + "/quilmem-module"; }

// Runs a program to its end; its exit status (and its output in `log` when given).
inline int run_program(const std::vector<std::string>& argv, std::string* log = nullptr) {
    Program p;
    int rc = start_program(argv, p);
    if (rc < 0) return rc;
    rc = p.wait(kPatience);
    if (log) *log = p.log();
    return rc;
}

// `quilmem-module load`: 0 once the control device answers.
inline int load_standin() {
    std::string log;
    int rc = run_program({module_program(), "load"}, &log);
    if (rc != 0) fprintf(stderr, "quilmem-module load: %d\n%s\n", rc, log.c_str());
    return rc;
}

// The daemon's process id from its pid file, or -1.
inline pid_t standin_pid() {
    std::string text;
    if (read_file("/run/quilmem-module/pid", text) < 0) return -1;
    return pid_t(atoi(text.c_str()));
}

// The daemon named by the pid file as a pidfd, or -ESRCH. A daemon that was killed or died leaves its
// pid file behind, and by the time the file is read its number may be another process's: only a
// stand-in of this test's own namespace is taken.
inline int standin_pidfd() { return sandbox_pidfd(standin_pid(), "quilmem-module"); }

// Kills the daemon started with load (the sandbox of the next test starts from scratch), and every
// other stand-in daemon left in this test's own mount namespace (one that lost its pid file, or was
// loaded again late): a daemon nobody can reach any more would keep its volumes' memory.
inline void kill_standin() {
    int pidfd = standin_pidfd();
    if (pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        pollfd p{pidfd, POLLIN, 0};
        (void)poll(&p, 1, int(std::chrono::milliseconds(kPatience).count()));  // readable once it has ended, reaped or not
        close(pidfd);
    }
    (void)sandbox_end_processes("quilmem-module");
}

// Kills the daemon when a test ends, however it ends.
struct StandinGuard {
    StandinGuard() = default;
    StandinGuard(const StandinGuard&) = delete;
    StandinGuard& operator=(const StandinGuard&) = delete;
    ~StandinGuard() { kill_standin(); }
};

inline uint64_t volume_id_of(const std::string& path) {
    struct statfs st{};
    if (statfs(path.c_str(), &st) < 0) return 0;
    return ctl_volume_id(st);
}

// Mounts a volume at `target` (created when missing) as the service does.
inline int mount_volume(const std::string& target, const std::string& options,
                        unsigned long flags = MS_NOSUID | MS_NODEV) {
    (void)mkdir(target.c_str(), 0755);
    return module_mount(target.c_str(), flags, options.c_str());
}

// Waits until the stand-in has released every unmounted volume: GET_STATS counts live volumes.
inline bool wait_for_live_count(int ctl_fd, uint32_t count) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        ctl_stats st{};
        if (ctl_get_stats(ctl_fd, &st) == 0 && st.figure1 == count) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A fixture whose tests start with a loaded stand-in and an open control device.
class StandinTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(load_standin(), 0);
        ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
        ASSERT_GE(ctl, 0) << errno;
    }
    void TearDown() override {
        if (ctl >= 0) close(ctl);
        kill_standin();
    }
    // Reopens the control device after the daemon was replaced.
    void reopen() {
        if (ctl >= 0) close(ctl);
        ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    }
    int ctl = -1;
};

}  // namespace quil::test
