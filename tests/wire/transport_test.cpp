// Frame transport over real socket pairs: deadlines, frame checks, send time-out restore, connect.
#include "wire/transport.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both ends of a Unix stream socket pair, closed at the end of the test.
struct SocketPair {
    int a = -1;  // the end under test
    int b = -1;  // the peer
    // On failure both ends stay -1, and every call on them fails with EBADF.
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    // Only valid ends are closed; a test that closes an end itself sets it to -1 so it is not
    // closed twice.
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

void set_timeout(int fd, int option, time_t sec, suseconds_t usec) {
    timeval tv{sec, usec};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv), 0);
}

timeval get_timeout(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &tv, &len), 0);
    return tv;
}

// The header's raw bytes as the struct lays them out, so a test can send magics and versions that
// the send functions never produce.
std::string header_bytes(uint32_t magic, uint32_t version, int32_t code, uint32_t length) {
    quil_frame_header h{magic, version, code, length};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

void write_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(wire_send_all(fd, bytes.data(), bytes.size(), 0), 0);
}

// Bytes still unread on the socket: shows that a receiver left a payload behind, or that a sender
// sent nothing past its frame.
int queued_bytes(int fd) {
    int n = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return n;
}

// ---- Deadlines from the time-out options

struct TimeoutCase {
    const char* name;
    time_t sec;
    suseconds_t usec;
    int64_t expected_ms;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

// Expected conversions: zero means no limit, 500 µs and 999 µs both become 1 so a short time-out
// never reads as no limit, {1 s, 1500 µs} is 1000 + 1 = 1001 with the half millisecond dropped,
// and negative times become 1. INT64_MAX / 250 seconds times 1000 would be about 4 × INT64_MAX, so
// the result is held at INT64_MAX / 4.
const TimeoutCase kTimeoutCases[] = {
    {"ZeroIsNoLimit", 0, 0, 0},
    {"FiveHundredMicrosIsOneMilli", 0, 500, 1},
    {"JustBelowOneMilli", 0, 999, 1},
    {"TwoSeconds", 2, 0, 2000},
    {"SecondsAndMicros", 1, 1500, 1001},
    {"NegativeIsOneMilli", -1, 0, 1},
    // What the kernel reads back for a time-out just below its "forever": no overflow, a far deadline.
    {"HugeIsCapped", INT64_MAX / 250, 0, INT64_MAX / 4},
    {"HugeNegativeIsOneMilli", INT64_MIN / 250, 0, 1},
};

class Timeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeout, MillisecondsOfTheOption) {
    const TimeoutCase& c = GetParam();
    EXPECT_EQ(wire_timeout_ms(timeval{c.sec, c.usec}), c.expected_ms);
}

// The lambda names each instance after its case, as in
// Transport/Timeout.MillisecondsOfTheOption/TwoSeconds.
INSTANTIATE_TEST_SUITE_P(Transport, Timeout, testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel keeps the options in clock ticks, so only tick-sized values survive a round trip.
struct DeadlineCase {
    const char* name;
    int option;
    bool on_socket;  // false: a pipe, whose option cannot be read
    time_t sec;
    int64_t expected_ms;  // 0: no deadline
};
void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

// Whole seconds survive the tick rounding. A pipe has no time-out option to read, and its deadline
// is 600 s away, the time-out wire_connect sets. INT64_MAX / 1000 - 2 seconds is within a few
// thousand milliseconds of INT64_MAX, so adding the current time would overflow; the milliseconds
// are expected to be held at INT64_MAX / 4 instead.
const DeadlineCase kDeadlineCases[] = {
    {"ZeroIsNoDeadline", SO_RCVTIMEO, true, 0, 0},
    {"ReceiveTwoSeconds", SO_RCVTIMEO, true, 2, 2000},
    {"SendThreeSeconds", SO_SNDTIMEO, true, 3, 3000},
    {"UnreadableIsSixHundredSeconds", SO_RCVTIMEO, false, 0, 600000},
    {"HugeOptionIsCappedNotOverflowed", SO_SNDTIMEO, true, INT64_MAX / 1000 - 2, INT64_MAX / 4},
};

class Deadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadline, FollowsTheOption) {
    const DeadlineCase& c = GetParam();
    SocketPair sp;
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    int fd = c.on_socket ? sp.a : pipefd[0];
    if (c.on_socket) set_timeout(fd, c.option, c.sec, 0);

    // The deadline rests on a clock reading taken somewhere between before and after, so it is
    // checked against both bounds rather than for equality.
    int64_t before = wire_now_ms();
    int64_t deadline = wire_deadline_ms(fd, c.option);
    int64_t after = wire_now_ms();
    close(pipefd[0]);
    close(pipefd[1]);

    if (c.expected_ms == 0) {
        EXPECT_EQ(deadline, 0);
    } else {
        EXPECT_GE(deadline, before + c.expected_ms);
        EXPECT_LE(deadline, after + c.expected_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, Deadline, testing::ValuesIn(kDeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel keeps 500 µs as at least one tick, so the option reads back nonzero; the deadline
// must then be near, within 20 ms, and not 0, which would mean no deadline at all.
TEST(Transport, SubMillisecondOptionGivesAShortDeadlineNotNone) {
    SocketPair sp;
    set_timeout(sp.a, SO_RCVTIMEO, 0, 500);
    int64_t deadline = wire_deadline_ms(sp.a, SO_RCVTIMEO);
    EXPECT_NE(deadline, 0);
    EXPECT_LE(deadline, wire_now_ms() + 20);
}

TEST(Transport, WaitReportsReadinessPollTimeoutAndPassedDeadline) {
    SocketPair sp;
    // A deadline 1 ms in the past is refused before any poll.
    EXPECT_EQ(wire_wait(sp.a, POLLIN, wire_now_ms() - 1), -ETIMEDOUT);
    // Poll's own time-out runs out: 0. A loaded machine may pass the deadline before poll even
    // begins, which is the case above; a later try gets to poll.
    int timed_out = 1;
    // Up to 100 tries of 20 ms each; every one must end in one of the two time-outs, since nothing
    // has been written yet.
    for (int i = 0; i < 100 && timed_out != 0; ++i) {
        timed_out = wire_wait(sp.a, POLLIN, wire_now_ms() + 20);
        ASSERT_TRUE(timed_out == 0 || timed_out == -ETIMEDOUT) << timed_out;
    }
    EXPECT_EQ(timed_out, 0);
    write_raw(sp.b, "x");
    // Deadline 0 sets no limit; the byte already queued makes the wait report readiness at once.
    EXPECT_EQ(wire_wait(sp.a, POLLIN, 0), 1);
}

std::atomic<int> g_signals{0};

// pthread_kill sends SIGUSR1 to the reading thread itself while wire_read_all blocks, 50 ms before
// any data arrives; the read must go on after the interruption and still return all 4 bytes long
// before its 60 s deadline, and a count of exactly 1 shows the signal arrived.
TEST(Transport, ReadWaitsOnAfterASignal) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_signals.fetch_add(1); };
    sa.sa_flags = 0;  // no SA_RESTART: the blocked poll really returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    SocketPair sp;
    pthread_t reader = pthread_self();
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_raw(sp.b, "data");
    });
    char buffer[4];
    EXPECT_EQ(wire_read_all(sp.a, buffer, sizeof buffer, wire_now_ms() + 60000), 0);
    peer.join();
    EXPECT_EQ(std::string(buffer, 4), "data");
    EXPECT_EQ(g_signals.load(), 1);
    signal(SIGUSR1, SIG_DFL);
}

// ---- Receiving frames

enum class Dir { Request, Reply };

// with_header false sends only `sent` raw bytes, fewer than a header in PeerClosedInHeader's 10;
// payload_left_unread expects the payload still queued and the buffer untouched.
struct RecvCase {
    const char* name;
    Dir dir;
    bool with_header;
    uint32_t magic;
    uint32_t version;
    uint32_t length;   // announced
    size_t sent;       // payload bytes actually sent (then the peer shuts down)
    size_t capacity;
    bool null_buffer;
    int expected;
    bool payload_left_unread;
};
void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kReq = QUIL_REQUEST_MAGIC;
constexpr uint32_t kRep = QUIL_REPLY_MAGIC;

// A stream ending early gives -ECONNRESET; a magic of the other direction or a version other than
// 5 gives -EPROTO. 65537 announced against a capacity of 65536 gives -EMSGSIZE with the payload
// left unread, while 65536 fits exactly; a null buffer takes the header but leaves its 8 payload
// bytes queued.
const RecvCase kRecvCases[] = {
    {"PeerClosedBeforeAnything", Dir::Request, false, 0, 0, 0, 0, 64, false, -ECONNRESET, false},
    {"PeerClosedInHeader", Dir::Reply, false, 0, 0, 0, 10, 64, false, -ECONNRESET, false},
    {"PeerClosedInPayload", Dir::Request, true, kReq, 5, 10, 5, 64, false, -ECONNRESET, false},
    {"ReplyMagicAsRequest", Dir::Request, true, kRep, 5, 0, 0, 64, false, -EPROTO, false},
    {"RequestMagicAsReply", Dir::Reply, true, kReq, 5, 0, 0, 64, false, -EPROTO, false},
    {"Version4", Dir::Request, true, kReq, 4, 0, 0, 64, false, -EPROTO, false},
    {"Version6", Dir::Reply, true, kRep, 6, 0, 0, 64, false, -EPROTO, false},
    {"PayloadAboveCapacity", Dir::Request, true, kReq, 5, 65537, 65537, 65536, false, -EMSGSIZE, true},
    {"PayloadAtCapacity", Dir::Request, true, kReq, 5, 65536, 65536, 65536, false, 0, false},
    {"ShortPayload", Dir::Reply, true, kRep, 5, 3, 3, 64, false, 0, false},
    {"NullBufferReadsNoPayload", Dir::Reply, true, kRep, 5, 8, 8, 64, true, 0, true},
};

class Receive : public testing::TestWithParam<RecvCase> {};

TEST_P(Receive, ChecksTheFrame) {
    const RecvCase& c = GetParam();
    SocketPair sp;
    // Bounds any wait to 5 s, though the peer's shutdown below ends every case sooner.
    set_timeout(sp.a, SO_RCVTIMEO, 5, 0);
    std::string bytes = c.with_header ? header_bytes(c.magic, c.version, -7, c.length) : "";
    // A repeating a-z payload, so a byte put in the wrong place shows in the comparison.
    for (size_t i = 0; i < c.sent; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    write_raw(sp.b, bytes);
    // End of stream after the sent bytes turns a short frame into an error at once instead of a
    // wait.
    ASSERT_EQ(shutdown(sp.b, SHUT_WR), 0);

    // One byte past capacity, all '#', so a write beyond the announced length or the capacity is
    // seen.
    std::vector<char> buffer(c.capacity + 1, '#');
    void* out = c.null_buffer ? nullptr : buffer.data();
    quil_frame_header header{};
    int rc = c.dir == Dir::Request ? wire_recv_request(sp.a, &header, out, c.capacity)
                                   : wire_recv_reply(sp.a, &header, out, c.capacity);
    EXPECT_EQ(rc, c.expected);
    if (c.payload_left_unread) {
        // The header has been read, but every payload byte is still on the socket.
        EXPECT_EQ(queued_bytes(sp.a), static_cast<int>(c.sent));
        EXPECT_EQ(buffer[0], '#');
    }
    if (rc == 0) {
        EXPECT_EQ(header.code, -7);
        EXPECT_EQ(header.length, c.length);
        if (!c.null_buffer) {
            EXPECT_EQ(std::string(buffer.data(), c.length), bytes.substr(sizeof header));
            EXPECT_EQ(buffer[c.length], '#');  // beyond the announced length: untouched
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, Receive, testing::ValuesIn(kRecvCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Transport, ZeroLengthLeavesTheBufferUntouched) {
    SocketPair sp;
    ASSERT_EQ(wire_send_request(sp.b, 3, nullptr, 0), 0);
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    quil_frame_header header{};
    EXPECT_EQ(wire_recv_request(sp.a, &header, buffer, sizeof buffer), 0);
    EXPECT_EQ(header.code, 3);
    EXPECT_EQ(header.length, 0u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "########");
}

// 50 ms time-out, nothing sent and no shutdown: the receive ends only at the option's deadline; 49
// leaves a millisecond for the timestamps' rounding.
TEST(Transport, ReceiveTimesOutAtTheOptionsDeadline) {
    SocketPair sp;
    set_timeout(sp.a, SO_RCVTIMEO, 0, 50000);
    quil_frame_header header{};
    int64_t start = wire_now_ms();
    EXPECT_EQ(wire_recv_reply(sp.a, &header, nullptr, 0), -ETIMEDOUT);
    EXPECT_GE(wire_now_ms() - start, 49);
}

// ---- Sending frames

TEST(Transport, FramesCarryMagicVersionCodeAndLength) {
    struct {
        bool request;
        const char magic[5];
    } const kDirections[] = {{true, "CMlQ"}, {false, "RMlQ"}};
    for (const auto& d : kDirections) {
        SocketPair sp;
        const char payload[] = "payload";
        int rc = d.request ? wire_send_request(sp.a, 16, payload, 7) : wire_send_reply(sp.a, -996, payload, 7);
        ASSERT_EQ(rc, 0);
        // 16 header bytes, the four 32-bit fields magic, version, code and length, then the 7
        // payload bytes.
        char raw[23];
        ASSERT_EQ(wire_read_all(sp.b, raw, sizeof raw, 0), 0);
        EXPECT_EQ(std::string(raw, 4), d.magic);
        const unsigned char expected_rest[] = {5, 0, 0, 0};
        EXPECT_EQ(memcmp(raw + 4, expected_rest, 4), 0);
        int32_t code;
        uint32_t length;
        memcpy(&code, raw + 8, 4);
        memcpy(&length, raw + 12, 4);
        EXPECT_EQ(code, d.request ? 16 : -996);
        EXPECT_EQ(length, 7u);
        EXPECT_EQ(std::string(raw + 16, 7), "payload");
        EXPECT_EQ(queued_bytes(sp.b), 0);
    }
}

TEST(Transport, NullPayloadAnnouncesNoBytes) {
    SocketPair sp;
    // Length 100 with a null payload still announces 0 bytes and sends none.
    ASSERT_EQ(wire_send_reply(sp.a, 0, nullptr, 100), 0);
    quil_frame_header header{};
    ASSERT_EQ(wire_read_all(sp.b, &header, sizeof header, 0), 0);
    EXPECT_EQ(header.length, 0u);
    EXPECT_EQ(queued_bytes(sp.b), 0);
}

TEST(Transport, SendTimeOutRestoresTheSendOption) {
    SocketPair sp;
    // A small send buffer and a 4 MiB payload the peer never reads make the send stall until its
    // 200 ms time-out.
    int small = 4096;
    ASSERT_EQ(setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    set_timeout(sp.a, SO_SNDTIMEO, 0, 200000);
    std::string big(4 << 20, 'x');  // the peer never reads: the send cannot finish
    int64_t start = wire_now_ms();
    EXPECT_EQ(wire_send_reply(sp.a, 0, big.data(), static_cast<uint32_t>(big.size())), -ETIMEDOUT);
    int64_t took = wire_now_ms() - start;
    // At least the 200 ms time-out, less a millisecond of clock rounding, and far below 5 s.
    EXPECT_GE(took, 199);
    EXPECT_LT(took, 5000);
    // The option reads back as it was set before the send, whatever the send did with it
    // meanwhile.
    timeval after = get_timeout(sp.a, SO_SNDTIMEO);
    EXPECT_EQ(after.tv_sec, 0);
    EXPECT_EQ(after.tv_usec, 200000);
}

// SIGPIPE keeps its default action here, which ends the process; a send to a closed peer must
// return -EPIPE instead.
TEST(Transport, SendToAVanishedPeerFailsWithoutSignal) {
    SocketPair sp;
    close(sp.b);
    sp.b = -1;
    EXPECT_EQ(wire_send_request(sp.a, 3, nullptr, 0), -EPIPE);
}

// ---- Connecting to the service socket

int bind_service_socket(bool listening) {
    // Binds a socket at QUIL_SOCKET_PATH, listening when asked, and returns the descriptor or
    // -errno; the socket file stays after the descriptor is closed.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, QUIL_SOCKET_PATH);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return -errno;
    if (listening && listen(fd, 4) < 0) return -errno;
    return fd;
}

TEST(Transport, ConnectWithoutSocketFileIsENOENT) { EXPECT_EQ(wire_connect(), -ENOENT); }

TEST(Transport, ConnectToStaleSocketFileIsECONNREFUSED) {
    int fd = bind_service_socket(false);
    ASSERT_GE(fd, 0);
    close(fd);  // the file stays, nobody listens
    EXPECT_EQ(wire_connect(), -ECONNREFUSED);
}

TEST(Transport, ConnectSetsSixHundredSecondTimeOuts) {
    int listener = bind_service_socket(true);
    ASSERT_GE(listener, 0);
    // The connection completes into the listener's backlog; nothing calls accept.
    int fd = wire_connect();
    ASSERT_GE(fd, 0);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv = get_timeout(fd, option);
        EXPECT_EQ(tv.tv_sec, 600);
        EXPECT_EQ(tv.tv_usec, 0);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
    close(listener);
}

}  // namespace
