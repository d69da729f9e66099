#include "module/daemon.h"

#include "module/control.h"
#include "module/gauges.h"
#include "wire/unique_fd.h"
#include "module/volumes.h"
#include "module/quilmem_ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kUnloadWaitMs = 10000;
constexpr int kDrainIntervalMs = 1000;
constexpr int kPeerWaitSteps = 100;  // of 50 ms
constexpr char kLockPath[] = "/run/quilmem-module/lock";

// The control device's live-volume count, or -errno when it does not answer.
int probe_control() {
    unique_fd fd(open(kCtlDevicePath, O_RDWR | O_CLOEXEC));
    if (!fd) return -errno;
    quilmem_stats stats{};
    if (ioctl(fd.get(), QUILMEM_GET_STATS, &stats) < 0) return -errno;
    return int(stats.figure1);
}

// One daemon at a time: two would save the same volumes into the same images. The lock is held
// for the daemon's life and released by the kernel when it dies.
int take_daemon_lock(unique_fd* out) {
    if (mkdir(kModuleRunDir, 0755) < 0 && errno != EEXIST) return -errno;
    unique_fd fd(open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return -errno;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) return -errno;
    *out = std::move(fd);
    return 0;
}

// Whether a daemon holds the lock (one that may still be starting).
bool daemon_running() {
    unique_fd fd(open(kLockPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return fd && flock(fd.get(), LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
}

// The process holding the daemon lock (the daemon itself, which takes it and holds it for its life),
// as /proc/locks lists it, or -ESRCH. Unlike the pid file, which a killed daemon leaves behind with a
// number that any process may have taken since, the lock goes with the daemon.
pid_t lock_holder() {
    struct stat lock;
    if (stat(kLockPath, &lock) < 0) return -ESRCH;
    FILE* f = fopen("/proc/locks", "re");
    if (!f) return -ESRCH;
    pid_t holder = -ESRCH;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's line has "->" for its type.
        char type[16];
        int pid = 0;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long inode = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", type, &pid, &dev_major, &dev_minor, &inode) == 5 &&
            strcmp(type, "FLOCK") == 0 && pid > 0 && dev_major == major(lock.st_dev) &&
            dev_minor == minor(lock.st_dev) && inode == lock.st_ino) {
            holder = pid;
        }
    }
    fclose(f);
    return holder;
}

int write_pid_file() {
    if (mkdir(kModuleRunDir, 0755) < 0 && errno != EEXIST) return -errno;
    std::string text = std::to_string(getpid()) + "\n";
    unique_fd fd(open(kPidPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd || write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) return -errno;
    return 0;
}

// The daemon: sets everything up, reports readiness on ready_fd (when >= 0) and serves until
// SIGTERM or SIGINT. Returns the exit status.
int serve(bool trace, int ready_fd) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    unique_fd sigfd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

    unique_fd lock;
    int rc = take_daemon_lock(&lock);
    if (rc == -EWOULDBLOCK) {
        fprintf(stderr, "quilmem-module: another daemon is running\n");
        return 1;
    }
    if (rc == 0) rc = write_pid_file();
    if (rc == 0) rc = gauges_write();
    if (rc == 0) rc = volumes_init();
    if (rc < 0) {
        fprintf(stderr, "quilmem-module: cannot set up: %s\n", strerror(-rc));
        return 1;
    }
    (void)volumes_adopt();
    fuse_session* se = nullptr;
    rc = control_start(trace, &se);
    if (rc < 0) {
        fprintf(stderr, "quilmem-module: cannot mount %s: %s\n", kCtlDevicePath, strerror(-rc));
        return 1;
    }
    unique_fd mountinfo(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
    struct {
        int fd;
        uint32_t events;
    } watched[] = {{control_fd(se), EPOLLIN},
                   {mountinfo.get(), EPOLLPRI},
                   {sigfd.get(), EPOLLIN},
                   {volumes_events_fd(), EPOLLIN}};
    for (const auto& w : watched) {
        epoll_event ev{};
        ev.events = w.events;
        ev.data.fd = w.fd;
        if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, w.fd, &ev) < 0) {
            fprintf(stderr, "quilmem-module: epoll: %s\n", strerror(errno));
            control_stop(se);
            return 1;
        }
    }
    syslog(LOG_INFO, "control device ready");
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "1", 1);
        close(ready_fd);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }

    bool running = true;
    while (running) {
        epoll_event events[8];
        int n = epoll_wait(ep.get(), events, 8, kDrainIntervalMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // A change event wakes the daemon: the first change after a save or a listing takes that
        // volume's mark away, so a volume raises events only until the daemon has read one.
        volumes_drain_events();
        volumes_retry_final_saves();
        for (int i = 0; i < n && running; ++i) {
            int fd = events[i].data.fd;
            if (fd == volumes_events_fd()) {
                continue;  // read above
            } else if (fd == mountinfo.get()) {
                volumes_check_mounts();
            } else if (fd == sigfd.get()) {
                signalfd_siginfo si{};
                while (read(sigfd.get(), &si, sizeof si) == ssize_t(sizeof si)) {
                    if (si.ssi_signo != SIGHUP) running = false;
                }
            } else if (!control_serve(se)) {
                syslog(LOG_WARNING, "control device unmounted; stopping");
                running = false;
            }
        }
    }
    syslog(LOG_INFO, "stopping with %u volumes mounted", volumes_live_count());
    control_stop(se);
    volumes_forget();
    (void)unlink(kPidPath);
    return 0;
}

}  // namespace

int module_run(bool trace) {
    openlog("quilmem-module", LOG_PID | LOG_PERROR, LOG_DAEMON);
    if (probe_control() >= 0) {
        fprintf(stderr, "quilmem-module: already loaded\n");
        return 1;
    }
    return serve(trace, -1);
}

int module_load() {
    if (probe_control() >= 0) return 0;  // loading twice is harmless
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        fprintf(stderr, "quilmem-module: pipe: %s\n", strerror(errno));
        return 1;
    }
    unique_fd rd(pipefd[0]), wr(pipefd[1]);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "quilmem-module: fork: %s\n", strerror(errno));
        return 1;
    }
    if (child == 0) {
        rd.reset();
        setsid();
        pid_t daemon = fork();
        if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        openlog("quilmem-module", LOG_PID, LOG_DAEMON);
        int ready = wr.release();
        // Errors before readiness still reach the caller's standard error; afterwards it is let go.
        int status = serve(false, ready);
        _exit(status);
    }
    wr.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char byte = 0;
    ssize_t n;
    while ((n = read(rd.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    int rc = probe_control();
    // A daemon started at the same moment by another load may hold the lock: wait for it to answer.
    for (int i = 0; n != 1 && rc < 0 && i < kPeerWaitSteps && daemon_running(); ++i) {
        usleep(50 * 1000);
        rc = probe_control();
    }
    if (n != 1 && rc < 0) {
        fprintf(stderr, "quilmem-module: the daemon did not start\n");
        return 1;
    }
    if (rc < 0) {
        fprintf(stderr, "quilmem-module: %s does not answer: %s\n", kCtlDevicePath, strerror(-rc));
        return 1;
    }
    return 0;
}

int module_unload() {
    int live = probe_control();
    if (live == -ENOTCONN) {
        // The daemon died: its mount is detached and the file it created removed, as it would have.
        (void)control_clear_dead();
        if (control_file_left_behind()) (void)unlink(kCtlDevicePath);
        return 0;
    }
    if (live == -ENOENT) {
        fprintf(stderr, "quilmem-module: not loaded\n");
        return 1;
    }
    if (live < 0) {
        fprintf(stderr, "quilmem-module: %s: %s\n", kCtlDevicePath, strerror(-live));
        return 1;
    }
    if (live > 0) {
        fprintf(stderr, "quilmem-module: %d volumes are still mounted\n", live);
        return 1;
    }
    // The daemon is the holder of its lock: the pid file may name a process that took a dead daemon's
    // number. A holder that still holds the lock once its pidfd is open is the process of the pidfd.
    const pid_t pid = lock_holder();
    unique_fd pidfd(pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (!pidfd || lock_holder() != pid) {
        fprintf(stderr, "quilmem-module: no process holds %s\n", kLockPath);
        return 1;
    }
    if (syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) < 0) {
        fprintf(stderr, "quilmem-module: cannot stop process %d: %s\n", pid, strerror(errno));
        return 1;
    }
    pollfd p{pidfd.get(), POLLIN, 0};
    if (poll(&p, 1, kUnloadWaitMs) != 1) {
        fprintf(stderr, "quilmem-module: process %d did not stop\n", pid);
        return 1;
    }
    return 0;
}
