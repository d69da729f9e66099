#include "desktop/foundation/single_instance.h"

#include <wx/app.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr char kActivateRequest = 'r';
constexpr int kRequestWaitMs = 1000;
constexpr int kAcceptBackoffMs = 250;

// Process-wide state, touched only by StartSingleInstance and StopSingleInstance on the GUI thread.
int g_listenFd = -1;
int g_stopRead = -1;
int g_stopWrite = -1;
std::thread g_listener;

// Closes a descriptor it holds on every path unless release()d.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset() { if (fd_ >= 0) (void)close(fd_); fd_ = -1; }

private:
    int fd_;
};

void CloseAndClear(int& fd) {
    if (fd >= 0) (void)close(fd);
    fd = -1;
}

bool PeerIsUs(int sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) return false;
    return cred.uid == geteuid();
}

// Reads the one request byte of an accepted connection, waiting at most a second for it.
bool ReadActivateRequest(int conn) {
    pollfd p{conn, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, kRequestWaitMs);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    char byte = 0;
    ssize_t n;
    do n = read(conn, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n == 1 && byte == kActivateRequest;
}

// The second-instance path: reach the running instance of this user and, with `raise`, ask it to
// show its window. True when this process is to go on.
bool AskRunningInstance(const sockaddr_un& addr, socklen_t len, bool raise) {
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return true;
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0) return true;
    // A name held by another user's process does not stop this start.
    if (!PeerIsUs(sock.get())) return true;
    if (!raise) return false;
    ssize_t n;
    do n = send(sock.get(), &kActivateRequest, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n != 1;
}

}  // namespace

std::string SingleInstanceName(uid_t uid) {
    char name[64];
    snprintf(name, sizeof name, "orvelline-quil-%u", static_cast<unsigned>(uid));
    return name;
}

socklen_t SingleInstanceAddress(uid_t uid, sockaddr_un& addr) {
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string name = SingleInstanceName(uid);
    static_assert(sizeof addr.sun_path == 108, "abstract name room: 107 bytes behind the zero byte");
    size_t n = name.size() < sizeof addr.sun_path - 1 ? name.size() : sizeof addr.sun_path - 1;
    memcpy(addr.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool StartSingleInstance(std::function<void()> activate, bool raise) {
    sockaddr_un addr;
    const socklen_t len = SingleInstanceAddress(geteuid(), addr);

    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return true;
    int pipefd[2] = {-1, -1};
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0 && listen(sock.get(), 4) == 0 &&
        pipe2(pipefd, O_CLOEXEC) == 0) {
        g_listenFd = sock.release();
        g_stopRead = pipefd[0];
        g_stopWrite = pipefd[1];
        g_listener = std::thread(InstanceListenerMain, g_listenFd, g_stopRead, std::move(activate));
        return true;
    }
    sock.reset();
    return AskRunningInstance(addr, len, raise);
}

void StopSingleInstance() {
    if (g_listener.joinable()) {
        const char stop = 1;
        ssize_t n;
        do n = write(g_stopWrite, &stop, 1);
        while (n < 0 && errno == EINTR);
        // Without the byte, closing the write end still wakes the listener (hang-up on the read end):
        // it is always joined, so it never polls descriptors closed (and perhaps reused) under it.
        if (n != 1) CloseAndClear(g_stopWrite);
        g_listener.join();
    }
    CloseAndClear(g_listenFd);
    CloseAndClear(g_stopRead);
    CloseAndClear(g_stopWrite);
}

void InstanceListenerMain(int listenFd, int stopFd, std::function<void()> activate) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            Fd conn(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0) {
                (void)poll(nullptr, 0, kAcceptBackoffMs);
                continue;
            }
            if (!PeerIsUs(conn.get()) || !ReadActivateRequest(conn.get())) continue;
            // The application object's queue is thread-safe; the callback runs on the GUI thread.
            if (wxAppConsole* app = wxAppConsole::GetInstance()) app->CallAfter(activate);
        } else if (fds[0].revents != 0) {
            return;
        }
    }
}
