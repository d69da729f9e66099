// quilmemd end to end in the sandbox: the real program on /run/quilmemd.sock, driven over the socket
// and by signals. The control device is a plain file here (requests to it fail, which is all the
// settings commands need); the stand-in module is loaded in daemon_module_test.cpp.
#include "service/state.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

Reply transact(int32_t code, const void* payload = nullptr, uint32_t length = 0) {
    Reply r;
    int fd = wire_connect();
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

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = sandbox_scratch();
        conf_ = dir_ + "/quilmem.conf";
        ASSERT_EQ(write_file(conf_, "[global]\nadmin_only = no\n"), 0);
        ASSERT_EQ(write_file("/dev/quilmem_ctl", ""), 0);
    }

    void start() {
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf_}, service_), 0);
        ASSERT_TRUE(service_.wait_for_log("ready", 20s)) << service_.log();
    }

    void stop() {
        service_.signal(SIGTERM);
        EXPECT_EQ(service_.wait(20s), 0) << service_.log();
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
    EXPECT_TRUE(service_.wait_for_log("lifetime statistics reset", 5s));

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
    // A control device that refuses the statistics request: its error and no record.
    Reply r = transact(CMD_STATS);
    EXPECT_LT(r.status, 0);
    EXPECT_TRUE(r.payload.empty());
    // SIGINT stops the service like SIGTERM.
    service_.signal(SIGINT);
    EXPECT_EQ(service_.wait(20s), 0) << service_.log();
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
    EXPECT_TRUE(service_.wait_for_log("recv from client: Message too long", 5s)) << service_.log();
    EXPECT_EQ(transact(CMD_GET_SETTINGS).status, 0);
    stop();
}

// Slow: waits out the 10 s time-out of an accepted connection.
TEST_F(Daemon, ASilentClientIsDroppedAfterTenSecondsAndTheNextServed) {
    start();
    int silent = wire_connect();
    ASSERT_GE(silent, 0);
    auto begin = std::chrono::steady_clock::now();
    Reply r = transact(CMD_GET_SETTINGS);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 15s);
    char byte;
    EXPECT_EQ(read(silent, &byte, 1), 0) << "the silent client's connection is closed";
    close(silent);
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
    EXPECT_TRUE(service_.wait_for_log("denying cmd 1 from uid 1000 (admin_only is set)", 5s)) << service_.log();
    EXPECT_TRUE(service_.wait_for_log("denying cmd 19 from uid 1000 (admin_only is set)", 5s));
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
    ASSERT_TRUE(service_.wait_for_log("SIGHUP: reloading config", 5s));
    EXPECT_EQ(status_as_user(CMD_LIFETIME_RESET, 0), -EACCES);
    stop();
}

TEST_F(Daemon, ASecondInstanceExitsCleanly) {
    start();
    struct stat before;
    ASSERT_EQ(stat(QUIL_SOCKET_PATH, &before), 0);
    Program second;
    ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf_}, second), 0);
    EXPECT_EQ(second.wait(20s), 0);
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
    EXPECT_EQ(service_.wait(20s), c.status);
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
    EXPECT_EQ(plain.wait(20s), 1);
    EXPECT_NE(plain.log().find("quilmemd["), std::string::npos) << plain.log();

    Program journal;
    ASSERT_EQ(start_program({"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + run},
                            journal),
              0);
    EXPECT_EQ(journal.wait(20s), 1);
    EXPECT_EQ(journal.log().find("quilmemd["), std::string::npos) << journal.log();
    EXPECT_NE(journal.log().find("quilmemd: cannot read config: /tmp/no-such.conf\n"), std::string::npos)
        << journal.log();
}

}  // namespace
