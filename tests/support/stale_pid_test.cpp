// The places of the suite that signal a process by a number they read (the stand-in's pid file in the
// teardown of the module and service tests, the stand-in's own unload, the poweroff of the systemd
// namespaces), given a number that another process has taken by then: that process, a witness that
// records every signal it gets, receives nothing.
#include "module/daemon.h"
#include "tests/module/standin.h"
#include "tests/support/witness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

using namespace quil::test;

namespace {

struct StalePidCase {
    const char* name;
    void (*run)(Witness& witness);
};

// The stand-in killed without a word (the crash tests kill it, a daemon may die): its pid file stays
// behind, and the test's next process takes its number before the teardown reads the file.
void teardown_after_the_standin_died(Witness& witness) {
    ASSERT_EQ(load_standin(), 0);
    const pid_t daemon = standin_pid();
    const int pidfd = standin_pidfd();
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 1);
    close(pidfd);
    ASSERT_EQ(witness.start("quil-witness", daemon), 0);
    ASSERT_EQ(witness.pid(), daemon);
    kill_standin();
}

// A live stand-in whose pid file names another process: unload stops the daemon, and only the daemon.
void unload_with_a_pid_file_of_another_process(Witness& witness) {
    ASSERT_EQ(witness.start("quil-witness"), 0);
    ASSERT_EQ(load_standin(), 0);
    ASSERT_EQ(write_file(kPidPath, std::to_string(witness.pid()) + "\n"), 0);
    std::string log;
    EXPECT_EQ(run_program({module_program(), "unload"}, &log), 0) << log;
    EXPECT_NE(access(kCtlDevicePath, F_OK), 0) << "the daemon still runs";
}

// The poweroff of systemd namespaces that have already ended: their cgroup is empty, and the number of
// their init is another process's.
void poweroff_of_an_ended_namespace(Witness& witness) {
    const char* root = access("/sys/fs/cgroup/unified", F_OK) == 0 ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
    std::string cgroup = std::string(root) + "/quil-test-XXXXXX";
    ASSERT_NE(mkdtemp(cgroup.data()), nullptr) << strerror(errno);
    ASSERT_EQ(witness.start("quil-witness"), 0);
    std::string log;
    EXPECT_EQ(run_program({"/bin/bash", bin_dir() + "/../tests/systemd_ns.sh", "down", std::to_string(witness.pid()), cgroup},
                          &log),
              0)
        << log;
    EXPECT_NE(access(cgroup.c_str(), F_OK), 0) << "the cgroup is left";
    (void)rmdir(cgroup.c_str());
}

void PrintTo(const StalePidCase& c, std::ostream* os) { *os << c.name; }

const StalePidCase kCases[] = {
    {"StandinTeardownAfterItDied", teardown_after_the_standin_died},
    {"StandinUnload", unload_with_a_pid_file_of_another_process},
    {"PoweroffOfEndedSystemdNamespaces", poweroff_of_an_ended_namespace},
};

class StalePid : public testing::TestWithParam<StalePidCase> {
protected:
    void TearDown() override { kill_standin(); }
};

TEST_P(StalePid, ReachesNoOtherProcess) {
    Witness witness;
    GetParam().run(witness);
    EXPECT_EQ(witness.received(), "") << "process " << witness.pid();
}

INSTANTIATE_TEST_SUITE_P(Paths, StalePid, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StalePidCase>& info) { return info.param.name; });

}  // namespace
