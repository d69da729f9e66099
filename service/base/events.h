// The service's two event primitives, an epoll set and a signal group read through a signalfd, and
// the readiness and stopping notices to systemd.
#pragma once

#include <cstddef>

struct poll_set;
struct signal_group;

inline constexpr int QUIL_MAX_EVENTS_PER_WAIT = 16;

// A new epoll set (close-on-exec), or null with errno kept.
poll_set* pem_create();
// Watches `fd` for input; the event names the descriptor itself. 0 or -errno.
int pem_add(poll_set* set, int fd);
// Stops watching `fd`. 0 or -errno.
int pem_remove(poll_set* set, int fd);
// Waits for at most min(max, 16) ready descriptors and copies them into `fds`: their count, 0 when
// interrupted, -errno otherwise.
int pem_wait(poll_set* set, int* fds, int max, int timeout_ms);
void pem_destroy(poll_set* set);

// Blocks `signals` and opens a non-blocking, close-on-exec signalfd for them; null on any failure.
signal_group* psg_create(const int* signals, size_t count);
int psg_fd(const signal_group* group);
// One pending signal: 0 and its number, or -1 when none is pending or the read failed.
int psg_read(signal_group* group, int* signal);
void psg_destroy(signal_group* group);

void notify_ready();
void notify_stopping();
