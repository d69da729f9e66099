// Acting as the calling user, with real user ids from a private password and group database.
#include "service/base/ctl.h"
#include "service/base/run_as_caller.h"
#include "service/savedrop.h"
#include "wire/unique_fd.h"
#include "tests/service/log_capture.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace quil::test;

namespace {

// The three uids match the password entries written in SetUp, and each user's primary gid there
// equals its uid.
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;
constexpr uint32_t kCrowd = 1002;      // member of 300 groups
// Group g<i> gets gid 2000 + i, so g254 is gid 2254 and g299 is gid 2299.
constexpr uint32_t kFirstCrowdGroup = 2000;
constexpr int kCrowdGroups = 300;

class RunAsCaller : public ::testing::Test {
protected:
    // Binds private /etc/passwd and /etc/group into the sandbox, so every user and group lookup
    // made by the code under test sees only these entries.
    void SetUp() override {
        ASSERT_EQ(sandbox_bind_file("/etc/passwd",
                                    "root:x:0:0:root:/root:/bin/sh\n"
                                    "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                    "bob:x:1001:1001::/home/bob:/bin/sh\n"
                                    "crowd:x:1002:1002::/home/crowd:/bin/sh\n"),
                  0);
        std::string groups = "root:x:0:\nalice:x:1000:\nbob:x:1001:\ncrowd:x:1002:\n";
        for (int i = 0; i < kCrowdGroups; ++i) {
            // For i = 0 this appends "g0:x:2000:crowd", listing crowd as a member of each of the
            // 300 groups.
            groups += "g" + std::to_string(i) + ":x:" + std::to_string(kFirstCrowdGroup + i) + ":crowd\n";
        }
        ASSERT_EQ(sandbox_bind_file("/etc/group", groups), 0);
        dir_ = sandbox_scratch();
        // World-writable, so the code under test can create files here while acting as alice or as
        // a uid with no password entry.
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    }

    std::string dir_;
};

// A file only the group `gid` may read.
std::string group_only_file(const std::string& dir, uint32_t gid) {
    // With owner root and mode 0040, no user or other bits are set, so a non-root caller can read
    // the file only by holding `gid`.
    std::string path = dir + "/only-" + std::to_string(gid);
    EXPECT_EQ(write_file(path, "x", 0040), 0);
    EXPECT_EQ(chown(path.c_str(), 0, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), 0040), 0);
    return path;
}

// A new image made as alice must be hers, mode 0600, a regular file, opened read-write with
// close-on-exec set.
TEST_F(RunAsCaller, ImageCreatedByAUserIsTheirsWithMode0600) {
    std::string path = dir_ + "/alice.qli";
    unique_fd fd(savedrop_open(path.c_str(), kAlice, kAlice));
    ASSERT_GE(fd.get(), 0) << fd.get();
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
    EXPECT_EQ(st.st_gid, kAlice);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);

    // Root is served in the service itself.
    std::string root_path = dir_ + "/root.qli";
    // Uid 0 gets the same mode 0600.
    unique_fd root_fd(savedrop_open(root_path.c_str(), 0, 0));
    ASSERT_GE(root_fd.get(), 0);
    ASSERT_EQ(fstat(root_fd.get(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each refusal comes back as a negative errno rather than -1.
TEST_F(RunAsCaller, RefusalsOfTheOpen) {
    std::string target = dir_ + "/target.qli";
    ASSERT_EQ(write_file(target, "data", 0666), 0);
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    std::string link = dir_ + "/link.qli";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string private_file = dir_ + "/root-only.qli";
    ASSERT_EQ(write_file(private_file, "secret", 0600), 0);

    // A symlink as the last component is refused with -ELOOP for alice and root alike, even though
    // its target is writable by all.
    EXPECT_EQ(savedrop_open(link.c_str(), kAlice, kAlice), -ELOOP);
    EXPECT_EQ(savedrop_open(link.c_str(), 0, 0), -ELOOP);
    EXPECT_EQ(savedrop_open(private_file.c_str(), kAlice, kAlice), -EACCES);
    // An unknown uid is refused even with gid 0, on a file of mode 0666.
    EXPECT_EQ(savedrop_open(target.c_str(), QUIL_UNKNOWN_ID, 0), -EACCES);
    // A missing parent directory is not created: -ENOENT.
    EXPECT_EQ(savedrop_open((dir_ + "/missing/x.qli").c_str(), kAlice, kAlice), -ENOENT);
}

TEST_F(RunAsCaller, SaveOpensTheTargetAsTheCallerBeforeAskingTheDevice) {
    // No control device here: the save request itself fails with EBADF, after the open.
    ctl_save_result out{};
    // A null or empty path opens nothing and goes straight to the device, whose descriptor -1
    // gives -EBADF.
    EXPECT_EQ(savedrop_save(-1, 1, nullptr, kAlice, kAlice, &out), -EBADF);
    EXPECT_EQ(savedrop_save(-1, 1, "", kAlice, kAlice, &out), -EBADF);
    std::string target = dir_ + "/save-as.qli";
    // The file is made as alice before the device answers -EBADF, which is why it exists
    // afterwards with uid 1000.
    EXPECT_EQ(savedrop_save(-1, 1, target.c_str(), kAlice, kAlice, &out), -EBADF);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
    // A failed open is returned unchanged and nothing is asked of the device.
    std::string private_file = dir_ + "/root-only.qli";
    ASSERT_EQ(write_file(private_file, "x", 0600), 0);
    // -EACCES rather than -EBADF shows that the open failed first and the device was never
    // reached.
    EXPECT_EQ(savedrop_save(-1, 1, private_file.c_str(), kAlice, kAlice, &out), -EACCES);
    EXPECT_EQ(savedrop_save(-1, 1, target.c_str(), QUIL_UNKNOWN_ID, kAlice, &out), -EACCES);
}

TEST_F(RunAsCaller, UsersWithoutPasswordEntry) {
    // A gid given: served with that gid as the only group.
    std::string path = dir_ + "/ghost.qli";
    // Uid 4242 has no password entry, so the given gid 4343 becomes its only group.
    unique_fd fd(savedrop_open(path.c_str(), 4242, 4343));
    ASSERT_GE(fd.get(), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);

    // No gid either: refused with a log line.
    LogCapture capture;
    // This refusal is -1, not a negative errno.
    EXPECT_EQ(savedrop_open(path.c_str(), 4242, QUIL_UNKNOWN_ID), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("savedrop: cannot resolve uid 4242 (no passwd entry - name service down?); image NOT opened"),
              std::string::npos)
        << log;
}

// access_as_user returns 0 when the check passes as that user, and -EACCES when it does not.
TEST_F(RunAsCaller, AccessTests) {
    std::string readable = dir_ + "/readable";
    ASSERT_EQ(write_file(readable, "x", 0644), 0);
    std::string private_file = dir_ + "/private";
    ASSERT_EQ(write_file(private_file, "x", 0600), 0);
    EXPECT_EQ(access_as_user(kAlice, kAlice, readable.c_str(), R_OK), 0);
    EXPECT_EQ(access_as_user(kAlice, kAlice, readable.c_str(), W_OK), -EACCES);
    EXPECT_EQ(access_as_user(kAlice, kAlice, private_file.c_str(), R_OK), -EACCES);
    // Root may write a 0600 file owned by root.
    EXPECT_EQ(access_as_user(0, 0, private_file.c_str(), W_OK), 0);
    EXPECT_EQ(access_as_user(QUIL_UNKNOWN_ID, 0, readable.c_str(), R_OK), -EACCES);
    // The primary group comes from the password entry when the caller's gid is unknown.
    std::string alice_group = group_only_file(dir_, kAlice);
    // With gid unknown, alice's primary gid 1000 comes from her password entry and matches the
    // file's group; bob's primary gid is 1001, so he is refused.
    EXPECT_EQ(access_as_user(kAlice, QUIL_UNKNOWN_ID, alice_group.c_str(), R_OK), 0);
    EXPECT_EQ(access_as_user(kBob, QUIL_UNKNOWN_ID, alice_group.c_str(), R_OK), -EACCES);
}

TEST_F(RunAsCaller, AUserInThreeHundredGroupsRunsWithTheFirst256) {
    // `gid` goes in as the caller's gid.
    uint32_t gid = kCrowd;
    uint32_t groups[QUIL_MAX_GROUPS];
    size_t count = 0;
    // The primary gid fills slot 0, then database groups in order, up to QUIL_MAX_GROUPS: slots
    // 1..255 hold 2000..2254, so 2255 onward is dropped.
    user_groups(kCrowd, &gid, groups, &count);
    ASSERT_EQ(count, QUIL_MAX_GROUPS);
    EXPECT_EQ(groups[0], kCrowd);
    EXPECT_EQ(groups[1], kFirstCrowdGroup);
    EXPECT_EQ(groups[255], kFirstCrowdGroup + 254);

    // The 255th supplementary group is still held, the 256th is not.
    std::string last_held = group_only_file(dir_, kFirstCrowdGroup + 254);
    std::string first_dropped = group_only_file(dir_, kFirstCrowdGroup + 255);
    EXPECT_EQ(access_as_user(kCrowd, kCrowd, last_held.c_str(), R_OK), 0);
    EXPECT_EQ(access_as_user(kCrowd, kCrowd, first_dropped.c_str(), R_OK), -EACCES);

    // Without a password entry the list is the one gid.
    gid = 77;
    // For uid 4242, with no password entry, the list is only the gid passed in, here 77.
    user_groups(4242, &gid, groups, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(groups[0], 77u);
}

// While a request is served, its caller acts with the groups its connection showed, whatever the
// group database lists; any other user (a recipe's owner, say) with the database's.
TEST_F(RunAsCaller, TheCallerActsWithItsOwnGroupsOnly) {
    const std::string crowd_group = group_only_file(dir_, kFirstCrowdGroup);  // the database lists crowd in it
    const std::string other_group = group_only_file(dir_, 4343);              // it lists nobody in this one
    // These stand for the groups the caller's connection showed: only 4343, which the database
    // gives to no one.
    group_list held{};
    held.count = 1;
    held.ids[0] = 4343;
    {
        // While this object lives, access checks for kCrowd use `held` instead of the database's
        // groups; the lines after the closing brace show that this ends with the scope.
        caller_scope caller(kCrowd, kCrowd, &held);
        // Gid 2000 lists crowd in the database but is not in `held`, so the read is refused.
        EXPECT_EQ(access_as_user(kCrowd, kCrowd, crowd_group.c_str(), R_OK), -EACCES);
        EXPECT_EQ(access_as_user(kCrowd, kCrowd, other_group.c_str(), R_OK), 0);
        EXPECT_EQ(access_as_user(kCrowd, QUIL_UNKNOWN_ID, other_group.c_str(), R_OK), 0);
        std::string path = dir_ + "/made-by-caller";
        // With gid unknown, the new file still gets crowd's primary gid 1002 from the password
        // entry.
        unique_fd fd(savedrop_open(path.c_str(), kCrowd, QUIL_UNKNOWN_ID));
        ASSERT_TRUE(fd.valid());
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_gid, kCrowd);
        // Another user is not the caller.
        EXPECT_EQ(access_as_user(kAlice, kAlice, other_group.c_str(), R_OK), -EACCES);
    }
    // Once the scope has ended, the database's groups apply again.
    EXPECT_EQ(access_as_user(kCrowd, kCrowd, crowd_group.c_str(), R_OK), 0);
    EXPECT_EQ(access_as_user(kCrowd, kCrowd, other_group.c_str(), R_OK), -EACCES);
}

// A child that ends within the budget is reaped, with its real status.
TEST(ChildControl, WaitChildBounded) {
    pid_t quick = fork();
    ASSERT_GE(quick, 0);
    if (quick == 0) _exit(3);
    int status = 0;
    EXPECT_EQ(wait_child_bounded(quick, 1000, &status), 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    pid_t hanging = fork();
    ASSERT_GE(hanging, 0);
    if (hanging == 0) {
        // Loops on pause so that only a signal can end it.
        for (;;) pause();
    }
    auto start = std::chrono::steady_clock::now();
    // After the 100 ms budget the child is killed with SIGKILL and reaped, so its status shows
    // that signal.
    EXPECT_EQ(wait_child_bounded(hanging, 100, &status), -ETIMEDOUT);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // The child was already reaped, so -ECHILD is returned and `status` is set to 0.
    EXPECT_EQ(wait_child_bounded(hanging, 100, &status), -ECHILD);
    EXPECT_EQ(status, 0);
}

TEST(ChildControl, SanitiseKeepsOnlyTheNamedDescriptors) {
    // Each nonzero code names the check that failed, and the parent sees it as rc.
    int rc = run_in_child([] {
        int a = open("/dev/null", O_RDONLY);
        int b = open("/dev/null", O_RDONLY);
        int c = open("/dev/null", O_RDONLY);
        int d = open("/dev/null", O_RDONLY);
        // Four fresh descriptors of at least 3 keep clear of stdin, stdout and stderr.
        if (a < 3 || d < 0) return 10;
        // An ignored SIGTERM and a blocked SIGHUP give child_sanitise something to reset.
        signal(SIGTERM, SIG_IGN);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        child_sanitise(c, a);
        if (fcntl(a, F_GETFD) < 0 || fcntl(c, F_GETFD) < 0) return 11;
        if (fcntl(b, F_GETFD) >= 0 || fcntl(d, F_GETFD) >= 0) return 12;
        struct sigaction sa;
        sigaction(SIGTERM, nullptr, &sa);
        if (sa.sa_handler != SIG_DFL) return 13;
        sigprocmask(SIG_SETMASK, nullptr, &set);
        if (sigismember(&set, SIGHUP)) return 14;
        // With -1 twice nothing is kept, so a and c close as well.
        child_sanitise(-1, -1);
        if (fcntl(a, F_GETFD) >= 0 || fcntl(c, F_GETFD) >= 0) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Slow: waits out the 30 s answer budget of the open-as-user child (about 32 s).
TEST_F(RunAsCaller, AChildThatNeverAnswersIsKilledAfterThirtySeconds) {
    // A FUSE mount whose daemon never answers: every lookup below it blocks.
    std::string hang = dir_ + "/hang";
    ASSERT_EQ(mkdir(hang.c_str(), 0755), 0);
    // The descriptor is never read, so no request on the mount is ever answered.
    unique_fd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fuse.valid()) << errno;
    // rootmode=40000 gives a directory as the root; allow_other lets the child acting as alice
    // reach a mount made by root.
    std::string options = "fd=" + std::to_string(fuse.get()) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    ASSERT_EQ(mount("quil-hang", hang.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0) << errno;

    LogCapture capture;
    auto start = std::chrono::steady_clock::now();
    // The lookup under the mount blocks inside the open-as-user child until that child is killed.
    int rc = savedrop_open((hang + "/image.qli").c_str(), kAlice, kAlice);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string log = capture.take();
    fuse.reset();  // aborts the connection, so nothing stays blocked
    (void)umount2(hang.c_str(), MNT_DETACH);

    EXPECT_EQ(rc, -ETIMEDOUT);
    // The bounds put the result at the 30 s budget, not at an earlier or later one.
    EXPECT_GE(elapsed, std::chrono::seconds(29));
    EXPECT_LT(elapsed, std::chrono::seconds(60));  // not the time of some later budget
    EXPECT_NE(log.find("savedrop: open-as-user child for uid 1000 did not answer in time (killed)"), std::string::npos)
        << log;
}

}  // namespace
