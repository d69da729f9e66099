// The sandbox itself: fresh private folders, no leak into the machine, usable device nodes.
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

using namespace quil::test;

TEST(Sandbox, FixedPathsAreFreshPrivateTmpfs) {
    for (const char* path : {"/run", "/var/lib/quilmemd", "/mnt", "/etc/modprobe.d", "/tmp", "/dev"}) {
        struct statfs sfs {};
        ASSERT_EQ(statfs(path, &sfs), 0) << path;
        EXPECT_EQ(sfs.f_type, static_cast<decltype(sfs.f_type)>(TMPFS_MAGIC)) << path;
    }
    // Nothing of the machine's /run is visible, and a file made here does not outlive the test.
    EXPECT_NE(access("/run/quilmemd-sandbox-marker", F_OK), 0);
    ASSERT_EQ(write_file("/run/quilmemd-sandbox-marker", "x"), 0);
}

TEST(Sandbox, ResetDropsWhatTheLastTestLeft) {
    EXPECT_NE(access("/run/quilmemd-sandbox-marker", F_OK), 0);
    ASSERT_EQ(write_file("/mnt/leftover", "x"), 0);
    ASSERT_EQ(sandbox_reset(), 0);
    EXPECT_NE(access("/mnt/leftover", F_OK), 0);
}

TEST(Sandbox, DeviceNodesWork) {
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    fd = open("/dev/urandom", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(read(fd, buf, sizeof buf), 8);
    close(fd);
    EXPECT_EQ(access("/dev/fuse", F_OK), 0);
}

TEST(Sandbox, BindFileIsPrivateAndChildrenShareTheNamespace) {
    ASSERT_EQ(sandbox_bind_file("/etc/hostname", "sandboxed-host\n"), 0);
    std::string text;
    ASSERT_EQ(read_file("/etc/hostname", text), 0);
    EXPECT_EQ(text, "sandboxed-host\n");
    int rc = run_in_child([] {
        std::string t;
        return read_file("/etc/hostname", t) == 0 && t == "sandboxed-host\n" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Sandbox, ProgramOutputIsCaptured) {
    Program p;
    ASSERT_EQ(start_program({"/bin/sh", "-c", "echo hello-from-child; exit 3"}, p), 0);
    EXPECT_TRUE(p.wait_for_log("hello-from-child", std::chrono::seconds(5)));
    EXPECT_EQ(p.wait(std::chrono::seconds(5)), 3);
}

TEST(Sandbox, TheProjectsProgramsStayReachable) {
    // Even when the checkout lies below a covered folder such as /tmp.
    EXPECT_EQ(access(bin_dir().c_str(), X_OK), 0) << bin_dir();
    ASSERT_EQ(sandbox_reset(), 0);
    EXPECT_EQ(access(bin_dir().c_str(), X_OK), 0) << bin_dir();
}
