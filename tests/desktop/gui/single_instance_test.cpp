// One instance per user: a later start of the same user raises the first and ends. Every case runs in
// a private network namespace, so the abstract socket name is this test's alone.
#include "desktop/foundation/single_instance.h"
#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/thread.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::string kProbe = QUIL_TEST_DIR "/quil_instance_probe";

pid_t Spawn(std::vector<std::string> args, int stdoutFd = -1) {
    args.insert(args.begin(), kProbe);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kProbe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit status of a later start ("raise" or "tray"): 0 goes on, 10 ends.
int SecondStart(const char* mode) {
    const pid_t pid = Spawn({"second", mode});
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ConnectToInstance() {
    sockaddr_un addr;
    const socklen_t len = SingleInstanceAddress(geteuid(), addr);
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0) return sock;
    if (sock >= 0) close(sock);
    return -1;
}

// Milliseconds until the peer closes the connection, or -1 when it stays open for `limit`.
long MsUntilClosed(int sock, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    char c;
    if (read(sock, &c, 1) != 0) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Descriptors of this process that are write ends of pipes.
std::set<int> PipeWriteEnds() {
    std::set<int> ends;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return ends;
    while (dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (entry->d_name[0] == '.' || readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        if (strncmp(target, "pipe:", 5) == 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) ends.insert(fd);
    }
    closedir(dir);
    return ends;
}

class SingleInstance : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    }
    void TearDown() override { StopSingleInstance(); }

    bool StartFirst() {
        return StartSingleInstance(
            [this] {
                EXPECT_TRUE(wxIsMainThread());
                ++activations;
            },
            true);
    }

    int activations = 0;
};

}  // namespace

TEST_F(SingleInstance, SecondStartRaisesTheFirstAndEnds) {
    ASSERT_TRUE(StartFirst());
    EXPECT_EQ(SecondStart("raise"), 10);
    EXPECT_TRUE(PumpUntil([&] { return activations == 1; }, kPatience));

    // With --tray the later start ends and leaves the first alone.
    EXPECT_EQ(SecondStart("tray"), 10);
    PumpFor(300ms);
    EXPECT_EQ(activations, 1);

    EXPECT_EQ(SecondStart("raise"), 10);
    EXPECT_TRUE(PumpUntil([&] { return activations == 2; }, kPatience));
}

TEST_F(SingleInstance, StoppedInstanceNoLongerAnswersAndStopTwiceIsHarmless) {
    StopSingleInstance();  // nothing started yet
    ASSERT_TRUE(StartFirst());
    StopSingleInstance();
    StopSingleInstance();
    EXPECT_EQ(SecondStart("raise"), 0);
    EXPECT_EQ(ConnectToInstance(), -1);
    // The name is free again: this process can be the first instance once more.
    ASSERT_TRUE(StartFirst());
    EXPECT_EQ(SecondStart("tray"), 10);
}

// When the stop byte cannot be written, stopping still waits for the listener to end before its
// descriptors are closed: here it ends only once the last other copy of the pipe's write end closes.
TEST_F(SingleInstance, StopWaitsForListenerWhenStopByteCannotBeWritten) {
    const std::set<int> before = PipeWriteEnds();
    ASSERT_TRUE(StartFirst());
    std::vector<int> fresh;
    for (int fd : PipeWriteEnds())
        if (!before.count(fd)) fresh.push_back(fd);
    ASSERT_EQ(fresh.size(), 1u);
    const int stopWrite = fresh[0];

    // A copy keeps the pipe open; the descriptor the stop byte goes to becomes a read-only one.
    const int copy = fcntl(stopWrite, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    ASSERT_EQ(dup3(readOnly, stopWrite, O_CLOEXEC), stopWrite);
    close(readOnly);

    // The copy closes a while after the stop began (a stop that did not wait would be back by then);
    // the stop returns only after it.
    std::atomic<bool> copyClosed{false};
    std::thread closer([copy, &copyClosed] {
        std::this_thread::sleep_for(400ms);
        copyClosed = true;
        close(copy);
    });
    StopSingleInstance();
    EXPECT_TRUE(copyClosed);
    closer.join();
    EXPECT_EQ(fcntl(stopWrite, F_GETFD), -1);  // the substitute was closed, not left open
    EXPECT_EQ(SecondStart("raise"), 0);
}

TEST_F(SingleInstance, SilentOrWrongRequestIsDroppedAndListenerGoesOn) {
    ASSERT_TRUE(StartFirst());
    const int silent = ConnectToInstance();
    ASSERT_GE(silent, 0);
    // Dropped after the listener's second of waiting for the request; a busy machine may take longer.
    const long waited = MsUntilClosed(silent, kPatience);
    close(silent);
    EXPECT_GE(waited, 800);

    const int wrong = ConnectToInstance();
    ASSERT_GE(wrong, 0);
    ASSERT_EQ(write(wrong, "x", 1), 1);
    EXPECT_GE(MsUntilClosed(wrong, kPatience), 0);
    close(wrong);

    PumpFor(100ms);
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(SecondStart("raise"), 10);
    EXPECT_TRUE(PumpUntil([&] { return activations == 1; }, kPatience));
}

TEST_F(SingleInstance, NameHeldByAnotherUserDoesNotStopTheStart) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t holder = Spawn({"hold", "65534", std::to_string(geteuid())}, out[1]);
    close(out[1]);
    ASSERT_GT(holder, 0);
    char ready[8] = {};
    EXPECT_EQ(read(out[0], ready, 6), 6);
    close(out[0]);
    ASSERT_STREQ(ready, "ready\n");

    // The name is taken by user 65534: this start goes on, without a listener of its own.
    EXPECT_TRUE(StartFirst());
    EXPECT_EQ(SecondStart("raise"), 0);
    StopSingleInstance();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    PumpFor(50ms);
    EXPECT_EQ(activations, 0);
}
