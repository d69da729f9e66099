// quilmemd end to end in the sandbox: the real program on /run/quilmemd.sock, driven over the socket
// and by signals, with the stand-in module loaded through the modprobe hook.
#include <gtest/gtest.h>  // ahead of the stand-in helpers, which use it

#include "service/base/connections.h"
#include "service/base/state.h"
#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kUser = 1000;

struct Reply {
    int rc = 0;  // transport result
    int32_t status = 0;
    std::vector<uint8_t> payload;
};

// A connection to the service socket whose connect, sends and receives give up after 5 s, so that a
// service that does not answer fails a test rather than holding it.
int connect_briefly() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    timeval tv{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, QUIL_SOCKET_PATH, sizeof QUIL_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

Reply transact(int32_t code, const void* payload = nullptr, uint32_t length = 0) {
    Reply r;
    int fd = connect_briefly();
    if (fd < 0) {
        r.rc = fd;
        return r;
    }
    r.rc = wire_send_request(fd, code, payload, length);
    if (r.rc == 0) {
        quil_frame_header h{};
        std::vector<uint8_t> buf(QUIL_MAX_REQUEST_PAYLOAD);
        r.rc = wire_recv_reply(fd, &h, buf.data(), buf.size());
        if (r.rc == 0) {
            r.status = h.code;
            buf.resize(h.length);
            r.payload = std::move(buf);
        }
    }
    close(fd);
    return r;
}

// The status a request gets from a peer of another user id (255 when it could not be sent).
int status_as_user(int32_t code, uint32_t length) {
    int rc = run_as_user(kUser, kUser, [&] {
        std::vector<uint8_t> payload(length);
        Reply r = transact(code, payload.data(), length);
        return r.rc < 0 ? 255 : -r.status;
    });
    return rc == 255 || rc < 0 ? 1 : -rc;
}

quil_settings settings(uint32_t admin_only) {
    quil_settings s{};
    s.admin_only = admin_only;
    return s;
}

// Half the ten seconds a connection without a whole request is waited for: an answer later than
// this was held up behind such a connection, not merely slowed by a busy machine.
constexpr auto kHeldUp = 5s;

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = sandbox_scratch();
        conf_ = dir_ + "/quilmem.conf";
        ASSERT_EQ(write_file(conf_, "[global]\nadmin_only = no\n"), 0);
        ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
    }
    void TearDown() override {
        // The service first: a request that found the stand-in gone would load it again.
        service_.stop();
        kill_standin();
    }

    void start() {
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf_}, service_), 0);
        ASSERT_TRUE(service_.wait_for_log("ready", kPatience)) << service_.log();
    }

    void stop() {
        service_.signal(SIGTERM);
        EXPECT_EQ(service_.wait(kPatience), 0) << service_.log();
    }

    std::string dir_;
    std::string conf_;
    Program service_;
};

TEST_F(Daemon, AnswersSettingsAndResetThenStopsLeavingVolumesMounted) {
    start();
    struct stat st;
    ASSERT_EQ(stat(QUIL_SOCKET_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    std::string pid;
    ASSERT_EQ(read_file(QUIL_LOCK_PATH, pid), 0);
    EXPECT_EQ(pid, std::to_string(service_.pid) + "\n");

    Reply r = transact(CMD_GET_SETTINGS);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.payload.size(), sizeof(quil_settings));
    EXPECT_EQ(reinterpret_cast<const quil_settings*>(r.payload.data())->admin_only, 0u);

    quil_settings seven = settings(7);
    r = transact(CMD_SET_SETTINGS, &seven, sizeof seven);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.payload.empty());
    std::string conf;
    ASSERT_EQ(read_file(conf_, conf), 0);
    EXPECT_NE(conf.find("admin_only = yes\n"), std::string::npos) << conf;
    r = transact(CMD_GET_SETTINGS);
    ASSERT_EQ(r.payload.size(), sizeof(quil_settings));
    EXPECT_EQ(reinterpret_cast<const quil_settings*>(r.payload.data())->admin_only, 1u);

    r = transact(CMD_LIFETIME_RESET);
    EXPECT_EQ(r.status, 0);
    std::string lifetime;
    ASSERT_EQ(read_file("/var/lib/quilmemd/lifetime", lifetime), 0);
    EXPECT_EQ(std::count(lifetime.begin(), lifetime.end(), '\n'), 8) << lifetime;
    EXPECT_TRUE(service_.wait_for_log("lifetime statistics reset", kPatience));

    stop();
    EXPECT_NE(service_.log().find("leaving all volumes mounted"), std::string::npos);
    EXPECT_NE(service_.log().find("stopped"), std::string::npos);
    EXPECT_NE(stat(QUIL_SOCKET_PATH, &st), 0);
}

TEST_F(Daemon, UnknownCodesShortPayloadsAndRefusedRequests) {
    start();
    for (int32_t code : {0, 4, 13, 14, 21, -1, 1000}) {
        Reply r = transact(code);
        EXPECT_EQ(r.rc, 0) << code;
        EXPECT_EQ(r.status, -ENOSYS) << code;
    }
    quil_settings one = settings(1);
    EXPECT_EQ(transact(CMD_SET_SETTINGS, &one, sizeof one - 1).status, -EINVAL);
    // Root only, even with admin_only off, and before the length is looked at.
    EXPECT_EQ(status_as_user(CMD_SET_SETTINGS, sizeof one), -EACCES);
    EXPECT_EQ(status_as_user(CMD_SET_SETTINGS, 0), -EACCES);
    // A control device that refuses the statistics request (its module died, and cannot be loaded
    // again): its error and no record.
    EXPECT_EQ(transact(CMD_STATS).status, 0);
    ASSERT_EQ(unlink("/etc/modprobe.d/quilmem.conf"), 0);
    kill_standin();
    Reply r = transact(CMD_STATS);
    EXPECT_EQ(r.status, -ENOTCONN);
    EXPECT_TRUE(r.payload.empty());
    // SIGINT stops the service like SIGTERM.
    service_.signal(SIGINT);
    EXPECT_EQ(service_.wait(kPatience), 0) << service_.log();
    EXPECT_NE(service_.log().find("received signal 2, shutting down"), std::string::npos) << service_.log();
    EXPECT_NE(service_.log().find("leaving all volumes mounted"), std::string::npos);
}

TEST_F(Daemon, AnOversizedFrameGetsNoReplyAndTheNextClientIsServed) {
    start();
    int fd = wire_connect();
    ASSERT_GE(fd, 0);
    quil_frame_header h{QUIL_REQUEST_MAGIC, QUIL_PROTOCOL_VERSION, CMD_GET_SETTINGS,
                        static_cast<uint32_t>(QUIL_MAX_REQUEST_PAYLOAD + 1)};
    ASSERT_EQ(wire_send_all(fd, &h, sizeof h, 0), 0);
    quil_frame_header reply{};
    EXPECT_EQ(wire_recv_reply(fd, &reply, nullptr, 0), -ECONNRESET);
    close(fd);
    EXPECT_TRUE(service_.wait_for_log("recv from client: Message too long", kPatience)) << service_.log();
    EXPECT_EQ(transact(CMD_GET_SETTINGS).status, 0);
    stop();
}

// Slow: waits out the 10 s deadline of an accepted connection.
TEST_F(Daemon, ASilentClientIsDroppedAfterTenSecondsAndOthersAreServedMeanwhile) {
    start();
    int silent = wire_connect();
    ASSERT_GE(silent, 0);
    auto begin = std::chrono::steady_clock::now();
    Reply r = transact(CMD_GET_SETTINGS);
    EXPECT_EQ(r.status, 0);
    // Answered while the silent client is still waited for, not after its ten seconds ran out.
    char byte;
    EXPECT_EQ(recv(silent, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << "the silent client was dropped before the other one was answered";
    EXPECT_EQ(read(silent, &byte, 1), 0) << "the silent client's connection is closed";
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 30s);
    close(silent);
    EXPECT_TRUE(service_.wait_for_log("recv from client: Connection timed out", kPatience)) << service_.log();
    stop();
}

// A process of another user that keeps connections open to the service without finishing a request.
// Each connection sends `first` (maybe nothing) and is then left alone; with `reconnect`, a
// connection the service drops is made again at once. wait() ends it and returns how many of its
// connections the service dropped (at most 255).
class Staller {
public:
    Staller(uint32_t uid, std::string first, int connections, bool reconnect) {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) < 0) return;
        stop_ = pipefd[1];
        const int stop_read = pipefd[0];
        thread_ = std::thread([=, this] {
            result_ = run_as_user(uid, uid, [&] {
                // Every other descriptor goes, the stop pipes of other stallers among them.
                (void)close_range(3, stop_read - 1, 0);
                (void)close_range(stop_read + 1, ~0u, 0);
                return run(stop_read, first, connections, reconnect);
            });
            close(stop_read);
        });
    }
    ~Staller() { (void)wait(); }

    int wait() {
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    // In the child: until the stop pipe ends, keep the connections; the number dropped.
    static int run(int stop_read, const std::string& first, int connections, bool reconnect) {
        std::vector<pollfd> fds{{stop_read, POLLIN, 0}};
        auto open_one = [&] {
            int fd = connect_briefly();
            if (fd >= 0 && !first.empty()) (void)wire_send_all(fd, first.data(), first.size(), 0);
            return fd;
        };
        for (int i = 0; i < connections; ++i) fds.push_back({open_one(), POLLIN, 0});
        int dropped = 0;
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 254;
            if (fds[0].revents != 0) return std::min(dropped, 255);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                close(fds[i].fd);
                fds[i].fd = reconnect ? open_one() : -1;
                ++dropped;
            }
        }
    }

    int stop_ = -1;
    std::thread thread_;
    int result_ = -1;
};

// The first part of a request frame: the whole header of CMD_GET_SETTINGS announcing 16 bytes, and 8 of them.
std::string half_a_frame() {
    quil_frame_header h{QUIL_REQUEST_MAGIC, QUIL_PROTOCOL_VERSION, CMD_GET_SETTINGS, 16};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(8, '\0');
}

// `clients` threads send CMD_STATS as root, one request each 100 ms, for `duration`: the longest wait
// for an answer, and whether every request was answered with status 0.
struct ClientRun {
    std::chrono::milliseconds longest{0};
    int answered = 0;
    int failed = 0;
};
ClientRun run_clients(int clients, std::chrono::milliseconds duration) {
    std::atomic<long> longest{0};
    std::atomic<int> answered{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                auto begin = std::chrono::steady_clock::now();
                Reply r = transact(CMD_STATS);
                auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
                ++(r.rc == 0 && r.status == 0 ? answered : failed);
                long ms = took.count();
                long seen = longest.load();
                while (ms > seen && !longest.compare_exchange_weak(seen, ms)) {
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return {std::chrono::milliseconds(longest.load()), answered.load(), failed.load()};
}

// Slow: runs past the 10 s deadline, so that both stallers are dropped and come back.
TEST_F(Daemon, ASilentAndAHalfFrameClientHoldUpNobody) {
    start();
    Staller silent(kUser, "", 1, true);
    Staller half(kUser + 1, half_a_frame(), 1, true);
    std::this_thread::sleep_for(200ms);  // both are connected
    ClientRun run = run_clients(64, 11s);
    EXPECT_EQ(run.failed, 0);
    // A request held up behind a staller would wait for its ten seconds; a busy machine delays an
    // answer by far less than half of that.
    EXPECT_GE(run.answered, 64 * 5);
    EXPECT_LT(run.longest, kHeldUp);
    EXPECT_GE(silent.wait(), 1) << "dropped after 10 s, and connected again";
    EXPECT_GE(half.wait(), 1);
    EXPECT_TRUE(service_.wait_for_log("recv from client: Connection timed out", kPatience)) << service_.log();
    stop();
}

// Users who open connections by the hundred and never finish a request hold at most their share of
// the waiting connections; root's requests (and one of another user) are answered all the while.
TEST_F(Daemon, UsersHoldingManyConnectionsCannotStopRootsRequests) {
    start();
    std::vector<std::unique_ptr<Staller>> stallers;
    for (uint32_t uid = kUser; uid < kUser + 5; ++uid)
        stallers.push_back(std::make_unique<Staller>(uid, uid % 2 ? half_a_frame() : "", 40, false));
    ClientRun run = run_clients(64, 3s);
    EXPECT_EQ(run.failed, 0);
    EXPECT_LT(run.longest, kHeldUp);
    EXPECT_EQ(status_as_user(CMD_GET_SETTINGS, 0), 0);
    for (auto& s : stallers) EXPECT_GE(s->wait(), 40 - int(QUIL_MAX_PENDING_PER_USER));
    const std::string log = service_.log();
    EXPECT_NE(log.find("security: uid 1000 holds 8 connections without a whole request; dropping its oldest"),
              std::string::npos);
    EXPECT_NE(log.find("security: 32 connections without a whole request; dropping the oldest of uid 10"),
              std::string::npos);
    stop();
}

// Root is not held to a share; when all the waiting connections are root's, new ones wait in the
// backlog until one ends.
TEST_F(Daemon, RootsOwnWaitingConnectionsPauseAcceptingUntilOneEnds) {
    start();
    std::vector<int> silent;
    for (unsigned i = 0; i < QUIL_MAX_PENDING + 1; ++i) silent.push_back(connect_briefly());
    ASSERT_TRUE(service_.wait_for_log(
        "security: 32 connections of root without a whole request; accepting again when one ends", kPatience))
        << service_.log();
    std::this_thread::sleep_for(100ms);
    for (int fd : silent) {
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "none of root's connections is dropped";
    }
    // Two end: the one in the backlog takes the first slot, the request below the second.
    close(silent[0]);
    close(silent[1]);
    EXPECT_EQ(transact(CMD_GET_SETTINGS).status, 0);
    // Answered before any of root's waiting connections ran out of its ten seconds.
    for (size_t i = 2; i < silent.size(); ++i) {
        char byte;
        EXPECT_EQ(recv(silent[i], &byte, 1, MSG_DONTWAIT), -1) << "the request waited until connection " << i << " was dropped";
    }
    for (size_t i = 2; i < silent.size(); ++i) close(silent[i]);
    stop();
}

TEST_F(Daemon, AdminOnlyWithholdsCommandsFromOtherUsers) {
    start();
    quil_settings on = settings(1);
    ASSERT_EQ(transact(CMD_SET_SETTINGS, &on, sizeof on).status, 0);
    for (const quil_command& cmd : quil_commands) {
        int status = status_as_user(cmd.code, cmd.request_size);
        if (cmd.withheld) {
            EXPECT_EQ(status, -EACCES) << cmd.name;
        } else {
            EXPECT_NE(status, -EACCES) << cmd.name;
            EXPECT_LE(status, 0) << cmd.name;
        }
    }
    EXPECT_EQ(status_as_user(CMD_GET_SETTINGS, 0), 0);
    EXPECT_TRUE(service_.wait_for_log("denying cmd 1 from uid 1000 (admin_only is set)", kPatience)) << service_.log();
    EXPECT_TRUE(service_.wait_for_log("denying cmd 19 from uid 1000 (admin_only is set)", kPatience));
    EXPECT_EQ(transact(CMD_LIFETIME_RESET).status, 0) << "root passes the filter";
    stop();
}

TEST_F(Daemon, SighupTakesOverAdminOnlyFromTheFile) {
    start();
    EXPECT_EQ(status_as_user(CMD_LIFETIME_RESET, 0), 0);
    ASSERT_EQ(write_file(conf_, "[global]\nadmin_only = yes\n"), 0);
    // The file is re-read after each connection, but the filter changes only on SIGHUP.
    EXPECT_EQ(status_as_user(CMD_LIFETIME_RESET, 0), 0);
    EXPECT_EQ(status_as_user(CMD_LIFETIME_RESET, 0), 0);
    service_.signal(SIGHUP);
    ASSERT_TRUE(service_.wait_for_log("SIGHUP: reloading config", kPatience));
    EXPECT_EQ(status_as_user(CMD_LIFETIME_RESET, 0), -EACCES);
    stop();
}

TEST_F(Daemon, ASecondInstanceExitsCleanly) {
    start();
    struct stat before;
    ASSERT_EQ(stat(QUIL_SOCKET_PATH, &before), 0);
    Program second;
    ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf_}, second), 0);
    EXPECT_EQ(second.wait(kPatience), 0);
    EXPECT_NE(second.log().find("another quilmemd holds /run/quilmemd.lock, exiting cleanly"), std::string::npos)
        << second.log();
    struct stat after;
    ASSERT_EQ(stat(QUIL_SOCKET_PATH, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the socket of the first one is left alone";
    EXPECT_EQ(transact(CMD_GET_SETTINGS).status, 0) << "the first one still serves";
    stop();
}

struct StartFailure {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* line;
};

class DaemonCommandLine : public Daemon, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(DaemonCommandLine, ExitsEarly) {
    const StartFailure& c = GetParam();
    std::vector<std::string> argv = {bin_dir() + "/quilmemd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(start_program(argv, service_), 0);
    EXPECT_EQ(service_.wait(kPatience), c.status);
    EXPECT_NE(service_.log().find(c.line), std::string::npos) << service_.log();
}

const StartFailure kStartFailures[] = {
    {"missing_config", {"-c", "/tmp/no-such.conf"}, 1, "cannot read config: /tmp/no-such.conf"},
    {"help", {"-h"}, 0, "Usage: "},
    {"bad_option", {"-x"}, 1, "  -c <path>   Config file (default: /etc/quilmem.conf)\n  -h          Show this help\n"},
};
INSTANTIATE_TEST_SUITE_P(Cases, DaemonCommandLine, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Daemon, JournalStreamOnStandardErrorSuppressesTheCopy) {
    // The syslog copy on standard error reads "quilmemd[<pid>]: ..."; the direct message "quilmemd: ...".
    const std::string run = bin_dir() + "/quilmemd -c /tmp/no-such.conf";
    Program plain;
    ASSERT_EQ(start_program({"/bin/sh", "-c", "exec " + run}, plain), 0);
    EXPECT_EQ(plain.wait(kPatience), 1);
    EXPECT_NE(plain.log().find("quilmemd["), std::string::npos) << plain.log();

    Program journal;
    ASSERT_EQ(start_program({"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + run},
                            journal),
              0);
    EXPECT_EQ(journal.wait(kPatience), 1);
    EXPECT_EQ(journal.log().find("quilmemd["), std::string::npos) << journal.log();
    EXPECT_NE(journal.log().find("quilmemd: cannot read config: /tmp/no-such.conf\n"), std::string::npos)
        << journal.log();
}

}  // namespace
