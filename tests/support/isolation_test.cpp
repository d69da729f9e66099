// The sandboxed test programs start in PID namespaces of their own (sandbox_isolate, as
// quil_sandboxed_probe does): run side by side, as CTest runs them, the numbers of other processes they
// signal reach nothing of the machine's, what they leave running ends with them, and CTest still sees
// how each one ended. This program itself runs outside any sandbox, beside the witnesses.
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/support/witness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace quil::test;

extern char** environ;

namespace {

const std::string kProbe = bin_dir() + "/../tests/quil_sandboxed_probe";

// Runs the probe with `args` to its end, its descriptor 3 the write end of `hold` when not -1: its wait
// status, or -errno.
int run_probe(const std::vector<std::string>& args, int hold = -1) {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (hold >= 0) posix_spawn_file_actions_adddup2(&actions, hold, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kProbe.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -rc;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    return status;
}

// Four probes at a time, three rounds each, beside four witnesses: every probe signals every witness's
// number by each way a test signals a number it read or kept, and leaves a stand-in and a detached
// process running.
TEST(SandboxIsolation, ParallelProgramsSignalNoOtherProcessAndLeaveNothingRunning) {
    constexpr int kWitnesses = 4, kParallel = 4, kRounds = 3;
    Witness witnesses[kWitnesses];
    std::vector<std::string> args = {"signal"};
    for (Witness& w : witnesses) {
        ASSERT_EQ(w.start("quil-witness"), 0);
        args.push_back(std::to_string(w.pid()));
    }
    std::vector<std::thread> runners;
    for (int i = 0; i < kParallel; ++i) {
        runners.emplace_back([&args] {
            for (int round = 0; round < kRounds; ++round) {
                int hold[2];
                ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
                const int status = run_probe(args, hold[1]);
                close(hold[1]);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe ended with " << status;
                // Every holder of the write end ends with the probe. (A probe that another thread is
                // starting at this moment holds it too, until its exec has closed it.)
                pollfd p{hold[0], POLLIN, 0};
                char byte;
                EXPECT_EQ(poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 1)
                    << "a process the probe left still runs";
                EXPECT_EQ(read(hold[0], &byte, 1), 0);
                close(hold[0]);
            }
        });
    }
    for (std::thread& t : runners) t.join();
    for (const Witness& w : witnesses) EXPECT_EQ(w.received(), "") << "process " << w.pid();
}

struct Ending {
    const char* name;
    std::vector<std::string> args;
    int exit_status;  // -1: ended by a signal
    int signal;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

const Ending kEndings[] = {
    {"Success", {"exit", "0"}, 0, 0},
    {"Failure", {"exit", "1"}, 1, 0},
    {"OtherStatus", {"exit", "3"}, 3, 0},
    {"Signal", {"raise", std::to_string(SIGUSR1)}, -1, SIGUSR1},
};

class SandboxedEnding : public testing::TestWithParam<Ending> {};

// A failed test must not come out as a success, nor a crash as a plain failure.
TEST_P(SandboxedEnding, ComesOutUnchanged) {
    const Ending& e = GetParam();
    const int status = run_probe(e.args);
    ASSERT_GE(status, 0) << strerror(-status);
    if (e.exit_status >= 0) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), e.exit_status);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), e.signal);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, SandboxedEnding, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

}  // namespace
