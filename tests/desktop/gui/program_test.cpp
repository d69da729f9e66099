// The quil-manager program itself, started as users start it, against the scripted service: its
// window appears and polls; --tray keeps it hidden but polling; a second start raises the first.
// Every case runs in a private network namespace, so the single-instance name is its own.
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::string kProgram = bin_dir() + "/quil-manager";

pid_t Start(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, kProgram.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Exit status of a program that ends by itself within `timeout`; -1 when it does not.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

// The X windows of `pid` titled "Quillory", as xdotool lists them; only mapped ones with `visible`.
std::vector<std::string> Windows(pid_t pid, bool visible) {
    std::string command = "xdotool search ";
    if (visible) command += "--onlyvisible ";
    command += "--pid " + std::to_string(pid) + " --name '^Quillory$' 2>/dev/null";
    std::vector<std::string> ids;
    FILE* out = popen(command.c_str(), "r");
    if (!out) return ids;
    char line[64];
    while (fgets(line, sizeof line, out)) ids.emplace_back(line, strcspn(line, "\n"));
    pclose(out);
    return ids;
}

bool WaitForWindow(pid_t pid, bool visible, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Windows(pid, visible).empty()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The first mapped file of `pid` whose path holds one of `names`; empty when none is mapped.
std::string MappedMatching(pid_t pid, std::initializer_list<const char*> names) {
    FILE* maps = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    if (!maps) return "(no maps)";
    char line[4096];
    std::string found;
    while (found.empty() && fgets(line, sizeof line, maps)) {
        for (const char* name : names)
            if (strstr(line, name)) found = line;
    }
    fclose(maps);
    return found;
}

class Program : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "private namespaces need root";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(sandbox_enter(), 0);
        ASSERT_EQ(sandbox_fresh("/run"), 0);
        volumes.set_volumes(VolumeMix(32));
        ASSERT_EQ(fake.start(), 0);
    }
    void TearDown() override {
        // Through a pidfd: a program the test already waited for is gone, and its number may be
        // another process's by now.
        for (const auto& [pid, pidfd] : started) {
            (void)syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
            (void)WaitExit(pid, 5s);
            close(pidfd);
        }
        fake.stop();
    }
    pid_t Launch(std::vector<std::string> args = {}) {
        const pid_t pid = Start(std::move(args));
        // Not reaped yet, so the number is still the program's.
        const int pidfd = pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (pidfd >= 0) started.emplace_back(pid, pidfd);
        return pid;
    }

    FakeService fake;
    FakeVolumes volumes{fake};
    std::vector<std::pair<pid_t, int>> started;
};

TEST_F(Program, StartsShowsItsWindowAndPolls) {
    const pid_t pid = Launch();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForWindow(pid, true, kPatience));
    // The first poll at once, then every 2 s.
    EXPECT_TRUE(fake.wait_for_code(CMD_LIST, 3, kPatience));
    EXPECT_GE(fake.count(CMD_STATS), 2u);
    EXPECT_GE(fake.count(CMD_GET_SETTINGS), 2u);
    EXPECT_EQ(WaitExit(pid, 0ms), -1);  // still running
    // It draws nothing through OpenGL, so no OpenGL driver is loaded (it would hold some 50 MiB).
    EXPECT_EQ(MappedMatching(pid, {"libGLX_mesa", "_dri.so", "libgallium"}), "");
}

TEST_F(Program, TrayStartStaysHiddenAndStillPolls) {
    FakeNotificationArea area;
    ASSERT_TRUE(area.Owned());
    const pid_t pid = Launch({"--tray"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForWindow(pid, false, kPatience));  // the window exists
    EXPECT_TRUE(fake.wait_for_code(CMD_LIST, 3, kPatience));
    EXPECT_TRUE(Windows(pid, true).empty());  // but is not shown
}

// Without a notification area there would be no icon to bring a hidden window back: --tray shows it.
TEST_F(Program, TrayStartWithoutANotificationAreaShowsTheWindow) {
    const pid_t pid = Launch({"--tray"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForWindow(pid, true, kPatience));
    EXPECT_EQ(WaitExit(pid, 0ms), -1);  // still running
}

TEST_F(Program, SecondStartRaisesTheFirstAndEnds) {
    FakeNotificationArea area;
    ASSERT_TRUE(area.Owned());
    const pid_t first = Launch({"--tray"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForWindow(first, false, kPatience));
    ASSERT_TRUE(fake.wait_for_code(CMD_LIST, 1, kPatience));

    // A later start with --tray ends and leaves the first alone.
    const pid_t quiet = Start({"--tray"});
    ASSERT_GT(quiet, 0);
    EXPECT_EQ(WaitExit(quiet, kPatience), 0);  // handed over: a success
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Windows(first, true).empty());

    // Without it, the first shows its window.
    const pid_t second = Start({});
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, kPatience), 0);
    EXPECT_TRUE(WaitForWindow(first, true, kPatience));
    EXPECT_EQ(WaitExit(first, 0ms), -1);
}

TEST_F(Program, UnknownOptionEndsWithUsage) {
    const pid_t pid = Start({"--no-such-option"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, kPatience), 255);
}

}  // namespace
