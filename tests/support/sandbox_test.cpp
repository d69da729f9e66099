// The sandbox itself: fresh private folders, no leak into the machine, usable device nodes.
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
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
    EXPECT_TRUE(p.wait_for_log("hello-from-child", kPatience));
    EXPECT_EQ(p.wait(kPatience), 3);
}

TEST(Sandbox, TheProjectsProgramsStayReachable) {
    // Even when the checkout lies below a covered folder such as /tmp.
    EXPECT_EQ(access(bin_dir().c_str(), X_OK), 0) << bin_dir();
    ASSERT_EQ(sandbox_reset(), 0);
    EXPECT_EQ(access(bin_dir().c_str(), X_OK), 0) << bin_dir();
}

// A program that ends, however it ends, leaves nothing running in its namespace: here a test program of
// its own (a child with a namespace and a reaper of its own) leaves a process that detached itself, as
// the stand-in daemon does, and the process is gone once the program is.
TEST(Sandbox, WhatAProgramLeftInItsNamespaceEndsWithIt) {
    int report[2], go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        close(report[0]);
        close(go[1]);
        if (unshare(CLONE_NEWNS) < 0 || sandbox_reap_at_exit() < 0) _exit(1);
        pid_t left = fork();
        if (left == 0) {
            (void)setsid();
            for (;;) pause();
        }
        (void)!write(report[1], &left, sizeof left);
        char byte;
        (void)!read(go[0], &byte, 1);
        _exit(left > 0 ? 0 : 1);
    }
    close(report[1]);
    close(go[0]);
    pid_t left = -1;
    ASSERT_EQ(read(report[0], &left, sizeof left), ssize_t(sizeof left));
    int pidfd = int(syscall(SYS_pidfd_open, left, 0));
    ASSERT_GE(pidfd, 0);
    close(go[1]);  // the program ends
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_EQ(status, 0);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 1) << "the process the program left still runs";
    (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
    close(report[0]);
}
