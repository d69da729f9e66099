#include "service/daemon.h"

#include "service/automount.h"
#include "service/autosave.h"
#include "service/config.h"
#include "service/base/connections.h"
#include "service/base/ctl.h"
#include "service/dispatch.h"
#include "service/base/events.h"
#include "service/base/run_as_caller.h"
#include "service/lifetime.h"
#include "service/base/state.h"
#include "service/folder/foldwatch.h"
#include "service/mirror/foldsync.h"
#include "service/volume_holders.h"
#include "wire/unique_fd.h"
#include "wire/frame.h"
#include "wire/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

constexpr int kListenBacklog = 64;
constexpr int kClientTimeoutSec = 10;
static_assert(kClientTimeoutSec * 1000 == QUIL_FRAME_DEADLINE_MS);
constexpr int kMaxEvents = 8;
// Connections taken from the backlog in one pass, so that signals and waiting frames keep their turn.
constexpr int kMaxAcceptsPerPass = 16;
constexpr socklen_t kAddressLength = sizeof(struct sockaddr_un);
static_assert(kAddressLength == 110);

// Each request's payload lands in a buffer of its connection; a request without one gets this.
alignas(16) const uint8_t kNoPayload[16] = {};

// The connections whose request frame is still arriving.
pending_table g_pending;

// The working configuration: filled at start, on SIGHUP and after every served connection.
daemon_config g_config;
uint64_t g_config_held;  // config_refresh's note of the reading g_config holds

// Owners of what start-up opens, so that every early exit releases it.
struct log_session {
    ~log_session() { closelog(); }
};
using signal_owner = std::unique_ptr<signal_group, decltype(&psg_destroy)>;
using poll_owner = std::unique_ptr<poll_set, decltype(&pem_destroy)>;

void usage(const char* program) {
    fprintf(stderr, "Usage: %s [options]\n  -c <path>   Config file (default: %s)\n  -h          Show this help\n",
            program, QUIL_DEFAULT_CONFIG_PATH);
}

void open_log() {
    int options = LOG_PID | LOG_CONS;
    if (!stderr_is_journal(getenv("JOURNAL_STREAM"))) options |= LOG_PERROR;
    openlog("quilmemd", options, LOG_DAEMON);
}

// 0 when this process holds the lock (kept in `lock` for its life), else the exit status.
int take_lock(unique_fd& lock) {
    int fd = open(QUIL_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        lock.reset(fd);
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) err = errno;
    }
    if (err == EWOULDBLOCK || err == EEXIST) {
        syslog(LOG_INFO, "another quilmemd holds %s, exiting cleanly", QUIL_LOCK_PATH);
        return 0;
    }
    if (err != 0) {
        syslog(LOG_ERR, "cannot acquire %s: %s", QUIL_LOCK_PATH, strerror(err));
        return 0;
    }
    if (ftruncate(fd, 0) == 0) {
        char pid[24];
        int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
        (void)!write(fd, pid, static_cast<size_t>(n));
    }
    return -1;
}

// The listening socket at QUIL_SOCKET_PATH, or -1 after logging.
int open_listener() {
    // Non-blocking: the loop takes connections until the backlog is empty.
    unique_fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        syslog(LOG_ERR, "socket: %s", strerror(errno));
        return -1;
    }
    (void)unlink(QUIL_SOCKET_PATH);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof QUIL_SOCKET_PATH <= sizeof addr.sun_path);
    memcpy(addr.sun_path, QUIL_SOCKET_PATH, sizeof QUIL_SOCKET_PATH);
    if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), kAddressLength) < 0) {
        syslog(LOG_ERR, "bind %s: %s", QUIL_SOCKET_PATH, strerror(errno));
        return -1;
    }
    // Every local user may connect; what each may do is decided per request.
    (void)chmod(QUIL_SOCKET_PATH, 0666);
    if (listen(sock.get(), kListenBacklog) < 0) {
        syslog(LOG_ERR, "listen: %s", strerror(errno));
        (void)unlink(QUIL_SOCKET_PATH);
        return -1;
    }
    return sock.release();
}

// What the loop serves besides the signals and the guard watch: the listening socket and the
// connections whose request frame is still arriving.
struct socket_side {
    poll_set* set;
    int listener;
    bool listener_paused;  // every slot is taken by root: accepting again once one ends
    service_state* state;
};

// The peer's user and group id; 0xFFFFFFFF for both when they cannot be read.
void read_peer(int conn, uint32_t* uid, uint32_t* gid) {
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    static_assert(sizeof cred == 12);
    *uid = 0xFFFFFFFFu;
    *gid = 0xFFFFFFFFu;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
        syslog(LOG_WARNING, "SO_PEERCRED: %s (treating peer as unprivileged)", strerror(errno));
        return;
    }
    *uid = cred.uid;
    *gid = cred.gid;
}

// The peer's supplementary groups (the first QUIL_MAX_GROUPS of them) into `out`. When they cannot be
// read the peer acts with its primary group alone.
void read_peer_groups(int conn, group_list* out) {
    static gid_t all[65536];  // as many as a process may hold
    socklen_t len = sizeof all;
    out->count = 0;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, all, &len) < 0) {
        syslog(LOG_WARNING, "SO_PEERGROUPS: %s (the peer acts with its primary group alone)", strerror(errno));
        return;
    }
    const size_t n = std::min<size_t>(len / sizeof(gid_t), QUIL_MAX_GROUPS);
    for (size_t i = 0; i < n; ++i) out->ids[i] = all[i];
    out->count = static_cast<uint32_t>(n);
}

void resume_listener(socket_side& side) {
    if (!side.listener_paused) return;
    int rc = pem_add(side.set, side.listener);
    if (rc < 0) {
        syslog(LOG_ERR, "pem_add: %s", strerror(-rc));
        return;
    }
    side.listener_paused = false;
}

// Closes a connection (watched or not) without anything more; its slot is free again.
void forget(socket_side& side, pending_conn& c) {
    (void)pem_remove(side.set, c.sock.get());
    pending_release(c);
    resume_listener(side);
}

// Hand edits take effect at the next request (a file that has not changed is not parsed again); the
// admin_only filter changes only on SIGHUP.
void after_connection(const service_state* state) {
    (void)config_refresh(state->config_path, &g_config, &g_config_held);
}

// The frame is whole: the filter and the handler, which sends the one reply; then the connection ends.
void serve_request(socket_side& side, pending_conn& c) {
    const frame_reader& f = c.frame;
    const uint8_t* payload = f.payload ? f.payload.get() : kNoPayload;
    static group_list groups;
    read_peer_groups(c.sock.get(), &groups);
    request_context ctx{side.state, c.sock.get(), payload, f.header.length, c.uid, c.gid, &groups};
    (void)dispatch_request(ctx, f.header.code);
    forget(side, c);
    after_connection(side.state);
}

// The frame did not come whole (a closed peer, a bad header, the deadline): no reply.
void fail_connection(socket_side& side, pending_conn& c, int rc) {
    if (rc != -ECONNRESET) syslog(LOG_WARNING, "recv from client: %s", strerror(-rc));
    forget(side, c);
    after_connection(side.state);
}

void finish(socket_side& side, pending_conn& c, int rc) {
    if (rc > 0) {
        serve_request(side, c);
    } else {
        fail_connection(side, c, rc);
    }
}

// Frees a slot for a connection of `uid` that has to wait for the rest of its frame: a user id other
// than root that already holds its share loses its oldest; a full table loses the oldest of the user
// id that holds the most.
void make_room(socket_side& side, uint32_t uid) {
    if (uid != 0 && pending_count_of(g_pending, uid) >= QUIL_MAX_PENDING_PER_USER) {
        syslog(LOG_WARNING, "security: uid %u holds %u connections without a whole request; dropping its oldest",
               uid, QUIL_MAX_PENDING_PER_USER);
        forget(side, *pending_oldest_of(g_pending, uid));
        return;
    }
    if (pending_count(g_pending) < QUIL_MAX_PENDING) return;
    pending_conn* victim = pending_victim(g_pending);
    if (victim == nullptr) return;  // the caller checked before accepting
    syslog(LOG_WARNING, "security: %u connections without a whole request; dropping the oldest of uid %u",
           QUIL_MAX_PENDING, victim->uid);
    forget(side, *victim);
}

// A fresh connection: served at once when its frame is already there, else watched until it is.
void take_connection(socket_side& side, unique_fd sock) {
    struct timeval tv = {kClientTimeoutSec, 0};
    (void)setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    pending_conn fresh;
    fresh.sock = std::move(sock);
    read_peer(fresh.sock.get(), &fresh.uid, &fresh.gid);
    fresh.deadline = wire_now_ms() + QUIL_FRAME_DEADLINE_MS;
    int rc = frame_read(&fresh.frame, fresh.sock.get());
    if (rc != 0) {
        finish(side, fresh, rc);
        return;
    }
    make_room(side, fresh.uid);
    pending_conn* c = pending_add(g_pending, std::move(fresh));
    if (c == nullptr) {
        forget(side, fresh);
        return;
    }
    rc = pem_add(side.set, c->sock.get());
    if (rc < 0) {
        syslog(LOG_WARNING, "pem_add: %s", strerror(-rc));
        forget(side, *c);
    }
}

void accept_connections(socket_side& side) {
    for (int i = 0; i < kMaxAcceptsPerPass; ++i) {
        if (pending_count(g_pending) == QUIL_MAX_PENDING && pending_victim(g_pending) == nullptr) {
            syslog(LOG_WARNING, "security: %u connections of root without a whole request; accepting again when one ends",
                   QUIL_MAX_PENDING);
            int rc = pem_remove(side.set, side.listener);
            if (rc < 0) syslog(LOG_ERR, "pem_remove: %s", strerror(-rc));
            side.listener_paused = rc == 0;
            return;
        }
        unique_fd conn(accept4(side.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn.valid()) {
            if (errno != EINTR && errno != EAGAIN) syslog(LOG_WARNING, "accept: %s", strerror(errno));
            return;
        }
        take_connection(side, std::move(conn));
    }
}

void read_connection(socket_side& side, int fd) {
    pending_conn* c = pending_find(g_pending, fd);
    if (c == nullptr) return;  // ended earlier in this pass
    int rc = frame_read(&c->frame, fd);
    if (rc != 0) finish(side, *c, rc);
}

// Ends the connections past their deadline. What came in while a handler held the loop is read
// first: a frame that is whole by now is served.
void drop_overdue(socket_side& side) {
    const int64_t now = wire_now_ms();
    for (pending_conn& c : g_pending.slots) {
        if (!c.sock.valid() || c.deadline > now) continue;
        int rc = frame_read(&c.frame, c.sock.get());
        finish(side, c, rc == 0 ? -ETIMEDOUT : rc);
    }
}

// The wait of one pass: the time to the next periodic save, or to the next deadline when that is sooner.
int wait_ms(int autosave_ms) {
    int64_t next = pending_next_deadline(g_pending);
    if (next == 0) return autosave_ms;
    int64_t left = next - wire_now_ms();
    if (left < 0) left = 0;
    return left < autosave_ms ? static_cast<int>(left) : autosave_ms;
}

// Reads every pending signal; false once a stop was asked for.
bool serve_signals(signal_group* signals, service_state* state) {
    int sig = 0;
    while (psg_read(signals, &sig) == 0) {
        if (sig == SIGHUP) {
            syslog(LOG_INFO, "SIGHUP: reloading config");
            (void)config_reload(state->config_path, &g_config);
            g_config_held = 0;
            state->admin_only = g_config.admin_only ? 1 : 0;
            reconcile_and_automount(state, &g_config);
        } else if (sig == SIGINT || sig == SIGTERM) {
            syslog(LOG_INFO, "received signal %d, shutting down", sig);
            return false;
        }
    }
    return true;
}

void run_loop(poll_set* set, int listener, signal_group* signals, int watch_fd, service_state* state) {
    socket_side side{set, listener, false, state};
    bool running = true;
    while (running) {
        drop_overdue(side);
        int timeout = wait_ms(autosave_tick(state, &g_config));
        int ready[kMaxEvents];
        int n = pem_wait(set, ready, kMaxEvents, timeout);
        if (n < 0) {
            syslog(LOG_ERR, "pem_wait: %s", strerror(-n));
            break;
        }
        for (int i = 0; i < n && running; ++i) {
            if (ready[i] == psg_fd(signals)) {
                running = serve_signals(signals, state);
            } else if (watch_fd >= 0 && ready[i] == watch_fd) {
                foldwatch_on_events();
            } else if (ready[i] == listener) {
                accept_connections(side);
            } else {
                read_connection(side, ready[i]);
            }
        }
        lifetime_poll(nullptr);
    }
    // Whatever still waits for its frame gets no reply.
    for (pending_conn& c : g_pending.slots) {
        if (c.sock.valid()) forget(side, c);
    }
}

}  // namespace

bool stderr_is_journal(const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (sscanf(journal_stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) < 0) return false;
    return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
}

int daemon_main(int argc, char** argv) {
    const char* config_path = QUIL_DEFAULT_CONFIG_PATH;
    const char* program = argc > 0 ? argv[0] : "quilmemd";
    int opt;
    while ((opt = getopt(argc, argv, "c:h")) != -1) {
        if (opt == 'c') {
            config_path = optarg;
        } else {
            usage(program);
            return opt == 'h' ? 0 : 1;
        }
    }

    open_log();
    log_session log;
    syslog(LOG_INFO, "starting");
    (void)signal(SIGPIPE, SIG_IGN);

    unique_fd lock;
    if (take_lock(lock) >= 0) return 0;

    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    signal_owner signals(psg_create(kSignals, std::size(kSignals)), psg_destroy);
    if (!signals) {
        syslog(LOG_ERR, "psg_create: %s", strerror(errno));
        return 1;
    }

    int ctl = ctl_open();
    if (ctl < 0) {
        syslog(LOG_ERR, "cannot open /dev/quilmem_ctl: %s (is quilmem.ko loaded?)", strerror(-ctl));
        fprintf(stderr, "quilmemd: cannot open /dev/quilmem_ctl: %s\nIs the quilmem module loaded?\n", strerror(-ctl));
        return 1;
    }
    unique_fd ctl_fd(ctl);

    if (mkdir(QUIL_DEFAULT_MOUNT_DIR, 0755) < 0 && errno != EEXIST) {
        syslog(LOG_WARNING, "cannot create %s: %s", QUIL_DEFAULT_MOUNT_DIR, strerror(errno));
    }

    if (config_read(config_path, &g_config) < 0 && strcmp(config_path, QUIL_DEFAULT_CONFIG_PATH) != 0) {
        syslog(LOG_ERR, "cannot read config: %s", config_path);
        fprintf(stderr, "quilmemd: cannot read config: %s\n", config_path);
        return 1;
    }

    service_state state{ctl_fd.get(), config_path, g_config.admin_only ? 1u : 0u};
    lifetime_load();
    lifetime_poll(nullptr);
    clear_nosave_flags(state);
    (void)openat2_probe();
    holders_restore();
    reconcile_and_automount(&state, &g_config);

    unique_fd listener(open_listener());
    if (!listener.valid()) return 1;

    // A loop that cannot hear its socket or its signals would only look alive.
    poll_owner set(pem_create(), pem_destroy);
    int added = !set ? -errno : pem_add(set.get(), listener.get());
    if (added == 0) added = pem_add(set.get(), psg_fd(signals.get()));
    if (added < 0) {
        if (!set) {
            syslog(LOG_ERR, "pem_create: %s", strerror(-added));
        } else {
            syslog(LOG_ERR, "pem_add: %s", strerror(-added));
        }
        (void)unlink(QUIL_SOCKET_PATH);
        return 1;
    }
    int watch_fd = foldwatch_init();
    if (watch_fd >= 0) {
        int rc = pem_add(set.get(), watch_fd);
        if (rc < 0) {
            syslog(LOG_WARNING, "cannot poll the guard watch: %s (folder volumes run on per-tick walks)", strerror(-rc));
            foldwatch_disable();
            watch_fd = -1;
        }
    }

    notify_ready();
    syslog(LOG_INFO, "ready");

    run_loop(set.get(), listener.get(), signals.get(), watch_fd, &state);

    shutdown_saves(&state, &g_config);
    lifetime_poll(nullptr);
    lifetime_flush();
    notify_stopping();
    syslog(LOG_INFO, "leaving all volumes mounted");

    set.reset();
    listener.reset();
    signals.reset();
    ctl_fd.reset();
    (void)unlink(QUIL_SOCKET_PATH);
    syslog(LOG_INFO, "stopped");
    return 0;
}
