/*
 * Moves framed requests and replies over a Unix stream socket under one deadline per frame. Each
 * send or receive turns the socket's SO_SNDTIMEO or SO_RCVTIMEO option into an absolute monotonic
 * deadline in milliseconds, where 0 means no limit. wire_send_all and wire_read_all then poll
 * against that deadline before each system call. On receipt the header's magic, version and length
 * are checked against the caller's capacity before any payload is read. Results are 0 or a
 * negative errno.
 */
#include "wire/transport.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace {

// Used when the time-out option cannot be read: ten minutes.
constexpr int64_t kUnreadableTimeoutMs = 600000;
// The longest time-out taken from an option: far beyond any real one, and small enough that
// seconds x 1000 and now + time-out cannot overflow.
constexpr int64_t kMaxTimeoutMs = INT64_MAX / 4;
// Both the send and receive time-out of client sockets, set right after connecting.
constexpr time_t kClientTimeoutSec = 600;

timeval timeval_from_ms(int64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

int send_frame(int sock, uint32_t magic, int32_t code, const void* payload, uint32_t length) {
    // A header must never announce bytes that will not follow it.
    if (payload == nullptr) length = 0;
    quil_frame_header header{magic, QUIL_PROTOCOL_VERSION, code, length};
    // Taken once, so the header and payload share a single deadline and the payload cannot restart
    // the clock.
    int64_t deadline = wire_deadline_ms(sock, SO_SNDTIMEO);
    int rc = wire_send_all(sock, &header, sizeof header, deadline);
    if (rc < 0) return rc;
    if (length == 0) return 0;
    return wire_send_all(sock, payload, length, deadline);
}

int recv_frame(int fd, uint32_t magic, quil_frame_header* header, void* buffer, size_t capacity) {
    int64_t deadline = wire_deadline_ms(fd, SO_RCVTIMEO);
    int rc = wire_read_all(fd, header, sizeof *header, deadline);
    if (rc < 0) return rc;
    // Checked before the payload, so a length above capacity is refused with -EMSGSIZE after only
    // the 16 header bytes are read.
    rc = wire_check_header(*header, magic, capacity);
    if (rc < 0) return rc;
    // With a null buffer, a valid payload is left unread on the socket.
    if (header->length == 0 || buffer == nullptr) return 0;
    return wire_read_all(fd, buffer, header->length, deadline);
}

}  // namespace

int64_t wire_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A value that would come out at 0 ms or below becomes 1, so it is never taken as "no limit". For
// example, 0 s and 500 us gives 0 ms, which is returned as 1.
int64_t wire_timeout_ms(const timeval& option) {
    if (option.tv_sec == 0 && option.tv_usec == 0) return 0;
    if (option.tv_sec >= kMaxTimeoutMs / 1000) return kMaxTimeoutMs;
    if (option.tv_sec <= -kMaxTimeoutMs / 1000) return 1;
    int64_t timeout = static_cast<int64_t>(option.tv_sec) * 1000 + option.tv_usec / 1000;
    return timeout <= 0 ? 1 : timeout;
}

// Returns now plus the option's time-out, or 0 when the option is zero. An unreadable option still
// yields a deadline.
int64_t wire_deadline_ms(int sock, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    int64_t timeout = kUnreadableTimeoutMs;
    if (getsockopt(sock, SOL_SOCKET, option, &tv, &len) == 0) {
        timeout = wire_timeout_ms(tv);
        if (timeout == 0) return 0;
    }
    return wire_now_ms() + timeout;
}

// Returns 1 when ready and 0 on a poll time-out or EINTR, and callers then loop. Once the deadline
// has passed, the next call gives -ETIMEDOUT. Otherwise it returns a negative errno.
int wire_wait(int fd, short events, int64_t deadline) {
    int timeout = -1;
    if (deadline != 0) {
        int64_t remaining = deadline - wire_now_ms();
        if (remaining <= 0) return -ETIMEDOUT;
        // poll takes an int, so long remainders are clamped and the wait is resumed in later
        // rounds.
        timeout = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
    }
    pollfd pfd{fd, events, 0};
    int n = poll(&pfd, 1, timeout);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno == EINTR) return 0;
    return -errno;
}

int wire_send_all(int sock, const void* data, size_t length, int64_t deadline) {
    timeval saved{};
    if (deadline != 0) {
        socklen_t len = sizeof saved;
        if (getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &saved, &len) < 0) saved = timeval{};
    }
    const char* p = static_cast<const char*>(data);
    int rc = 0;
    while (length > 0) {
        int ready = wire_wait(sock, POLLOUT, deadline);
        if (ready < 0) {
            rc = ready;
            break;
        }
        if (ready == 0) continue;
        if (deadline != 0) {
            int64_t remaining = deadline - wire_now_ms();
            if (remaining <= 0) {
                rc = -ETIMEDOUT;
                break;
            }
            // Narrowing the send time-out to the time left keeps a send that blocks from
            // outlasting the deadline.
            timeval tv = timeval_from_ms(remaining);
            (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        // MSG_NOSIGNAL makes a closed peer fail with an error rather than raise SIGPIPE.
        ssize_t n = send(sock, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            rc = -errno;
            break;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    // Puts back the caller's send time-out, or zero if it could not be read.
    if (deadline != 0) (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof saved);
    return rc;
}

int wire_read_all(int fd, void* buffer, size_t length, int64_t deadline) {
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        int ready = wire_wait(fd, POLLIN, deadline);
        if (ready < 0) return ready;
        if (ready == 0) continue;
        ssize_t n = read(fd, p, length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -errno;
        }
        // End of stream before all announced bytes have arrived.
        if (n == 0) return -ECONNRESET;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int wire_check_header(const quil_frame_header& header, uint32_t magic, size_t capacity) {
    if (header.magic != magic || header.version != QUIL_PROTOCOL_VERSION) return -EPROTO;
    if (header.length > capacity) return -EMSGSIZE;
    return 0;
}

int wire_send_request(int sock, int32_t code, const void* payload, uint32_t length) {
    return send_frame(sock, QUIL_REQUEST_MAGIC, code, payload, length);
}

int wire_send_reply(int sock, int32_t status, const void* payload, uint32_t length) {
    return send_frame(sock, QUIL_REPLY_MAGIC, status, payload, length);
}

int wire_recv_request(int fd, quil_frame_header* header, void* buffer, size_t capacity) {
    return recv_frame(fd, QUIL_REQUEST_MAGIC, header, buffer, capacity);
}

int wire_recv_reply(int fd, quil_frame_header* header, void* buffer, size_t capacity) {
    return recv_frame(fd, QUIL_REPLY_MAGIC, header, buffer, capacity);
}

int wire_connect() {
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof QUIL_SOCKET_PATH <= sizeof addr.sun_path);
    memcpy(addr.sun_path, QUIL_SOCKET_PATH, sizeof QUIL_SOCKET_PATH);
    // The full sizeof addr is passed as the address length, so the path is sent with the zero
    // padding after it.
    static_assert(sizeof addr == 110);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(sock);
        return -err;
    }
    timeval tv{kClientTimeoutSec, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return sock;
}
