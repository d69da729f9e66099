/*
 * Wraps epoll and signalfd in small heap objects that the service holds only through pointers, and
 * passes readiness and stopping to systemd. The create functions return null with errno set on
 * failure, and each destroy function accepts null.
 */
#include "service/base/events.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <new>

struct poll_set {
    int fd = -1;
};

struct signal_group {
    int fd = -1;
};

// psg_read reads exactly one record of this size, so a short read counts as a failure.
static_assert(sizeof(struct signalfd_siginfo) == 128);

poll_set* pem_create() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    poll_set* set = new (std::nothrow) poll_set;
    // The epoll descriptor is closed when the wrapper cannot be allocated, and errno is set so
    // that the caller can tell an allocation failure from an epoll failure.
    if (set == nullptr) {
        (void)close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    set->fd = fd;
    return set;
}

int pem_add(poll_set* set, int fd) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(set->fd, EPOLL_CTL_ADD, fd, &ev) < 0 ? -errno : 0;
}

int pem_remove(poll_set* set, int fd) {
    return epoll_ctl(set->fd, EPOLL_CTL_DEL, fd, nullptr) < 0 ? -errno : 0;
}

int pem_wait(poll_set* set, int* fds, int max, int timeout_ms) {
    struct epoll_event events[QUIL_MAX_EVENTS_PER_WAIT];
    // max is clamped to 1 to 16 so that epoll_wait never writes past the local array; fds must
    // hold at least that many entries.
    int n = epoll_wait(set->fd, events, std::clamp(max, 1, QUIL_MAX_EVENTS_PER_WAIT), timeout_ms);
    // An interrupted wait reports 0 ready descriptors, so the loop simply waits again.
    if (n < 0) return errno == EINTR ? 0 : -errno;
    for (int i = 0; i < n; ++i) fds[i] = events[i].data.fd;
    return n;
}

void pem_destroy(poll_set* set) {
    if (set == nullptr) return;
    if (set->fd >= 0) (void)close(set->fd);
    delete set;
}

signal_group* psg_create(const int* signals, size_t count) {
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < count; ++i) {
        if (sigaddset(&set, signals[i]) < 0) return nullptr;
    }
    // The signals are blocked before the signalfd exists, so they are queued for it instead of
    // being delivered the default way.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) return nullptr;
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return nullptr;
    signal_group* group = new (std::nothrow) signal_group;
    if (group == nullptr) {
        (void)close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    group->fd = fd;
    return group;
}

int psg_fd(const signal_group* group) { return group->fd; }

int psg_read(signal_group* group, int* signal) {
    struct signalfd_siginfo info;
    ssize_t n = read(group->fd, &info, sizeof info);
    // The descriptor is non-blocking, so an empty queue fails the read with EAGAIN, which also
    // returns -1.
    if (n != static_cast<ssize_t>(sizeof info)) return -1;
    *signal = static_cast<int>(info.ssi_signo);
    return 0;
}

void psg_destroy(signal_group* group) {
    if (group == nullptr) return;
    if (group->fd >= 0) (void)close(group->fd);
    delete group;
}

// The result of sd_notify is ignored, so running without a notify socket is not an error.
void notify_ready() { (void)sd_notify(0, "READY=1"); }

void notify_stopping() { (void)sd_notify(0, "STOPPING=1"); }
