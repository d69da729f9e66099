// Guard folders: the swap and its way back, each a single rename that never deletes data.
#include "tests/service/foldvolume.h"

#include <signal.h>
#include <sys/wait.h>

using namespace quil::test;

namespace {

// The folder gets a mode and an owner unlike root's 0700, so the swapped-in mount point and an
// adopted owner can each be told apart from it.
class Guard : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        f = sandbox_scratch() + "/folder";
        put_dir(f, 0750);
        set_owner(f, 1000, 1001);
        put_file(f + "/data", "data\n");
    }
    std::string f;
};

TEST_F(Guard, SwapLeavesAClosedEmptyMountPoint) {
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    fold_guard_id id{};
    // guard_swap fills id with the device and inode of the folder it moved.
    ASSERT_EQ(guard_swap(f.c_str(), &id), 0);
    EXPECT_EQ(guard_exists(f.c_str()), 1);
    EXPECT_EQ(read_all(f + ".quilmem/data"), "data\n");
    // Equal device and inode show the guard is the original folder renamed, not a copy.
    EXPECT_EQ(id.dev, before.st_dev);
    EXPECT_EQ(id.ino, before.st_ino);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::string m = manifest(f);
    // A manifest of one line lists only the folder itself, so the mount point is empty.
    EXPECT_TRUE(m.starts_with(".: dir mode=0700 uid=0 gid=0 ") && std::count(m.begin(), m.end(), '\n') == 1) << m;

    ASSERT_EQ(guard_unswap(f.c_str()), 0);
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The folder back in place is again the original inode.
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(read_all(f + "/data"), "data\n");
}

TEST_F(Guard, SwapRefusals) {
    put_dir(f + "2");
    put_dir(f + "2.quilmem");
    // An existing guard is never overwritten.
    EXPECT_EQ(guard_swap((f + "2").c_str()), -EEXIST);
    put_file(f + "3", "a file");
    EXPECT_EQ(guard_swap((f + "3").c_str()), -ENOTDIR);
    EXPECT_EQ(guard_swap((f + "-missing").c_str()), -ENOENT);
    // 250 characters plus the eight of ".quilmem" make 258, over the 255 a single name may have on
    // Linux.
    std::string long_name = sandbox_scratch() + "/" + std::string(250, 'l');
    put_dir(long_name);
    EXPECT_EQ(guard_swap(long_name.c_str()), -ENAMETOOLONG);
    char buf[16];
    // "/a/long/path.quilmem" needs 21 bytes with its terminating NUL, more than the 16 of buf.
    EXPECT_EQ(guard_name("/a/long/path", buf, sizeof buf), -ENAMETOOLONG);
    // None of the refusals touched the folder or its data.
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    EXPECT_EQ(read_all(f + "/data"), "data\n");
}

TEST_F(Guard, SwapIsRefusedWhileAProgramWorksInTheFolder) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child makes the folder its working directory, signals readiness over the pipe, then
    // waits to be killed.
    if (pid == 0) {
        if (chdir(f.c_str()) < 0) _exit(1);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char c;
    // Waiting for the byte ensures the chdir happened before the swap is tried.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(guard_swap(f.c_str()), -EBUSY);
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Once the child is killed and reaped, the same swap succeeds.
    EXPECT_EQ(guard_swap(f.c_str()), 0);
}

TEST_F(Guard, TheVolumeTakesTheGuardsOwnerAndOwnerBits) {
    swap_and_mount(f);
    // Owner 1000 and group 1001 come from the guard; of its 0750 only the owner bits remain,
    // giving 0700.
    ASSERT_EQ(guard_adopt_owner(f.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Guard, UnswapNeverRemovesWhatSomeoneWroteAtTheSource) {
    swap_and_mount(f);
    // Still mounted: the guard stays.
    EXPECT_EQ(guard_unswap(f.c_str()), -EBUSY);
    EXPECT_EQ(guard_exists(f.c_str()), 1);
    unmount(f);
    // Files written under the mount point: kept, and so is the guard.
    put_file(f + "/underneath", "x");
    // The guard is moved back only onto an empty mount point; here both trees stay as they are.
    EXPECT_EQ(guard_unswap(f.c_str()), -ENOTEMPTY);
    EXPECT_EQ(read_all(f + "/underneath"), "x");
    EXPECT_EQ(read_all(f + ".quilmem/data"), "data\n");
    // The source folder gone altogether: the guard still moves back.
    ASSERT_EQ(unlink((f + "/underneath").c_str()), 0);
    ASSERT_EQ(rmdir(f.c_str()), 0);
    // With the mount point removed, the guard is renamed back onto the free name.
    EXPECT_EQ(guard_unswap(f.c_str()), 0);
    EXPECT_EQ(read_all(f + "/data"), "data\n");
    // A second unswap finds no guard left.
    EXPECT_EQ(guard_unswap(f.c_str()), -ENOENT);
}

TEST_F(Guard, ALinkPlacedOnThePathIsNeverFollowed) {
    // The parent folder swapped for a link: the swap refuses rather than moving what the link names.
    std::string base = sandbox_scratch();
    put_dir(base + "/real");
    put_dir(base + "/real/folder");
    ASSERT_EQ(symlink("real", (base + "/link").c_str()), 0);
    // A link as a parent on the path is refused.
    EXPECT_EQ(guard_swap((base + "/link/folder").c_str()), -ENOTDIR);
    // Nothing was moved at the link's target.
    EXPECT_EQ(guard_exists((base + "/real/folder").c_str()), 0);
    ASSERT_EQ(symlink("real/folder", (base + "/flink").c_str()), 0);
    // A link as the final name is refused as well.
    EXPECT_EQ(guard_swap((base + "/flink").c_str()), -ENOTDIR);
}

}  // namespace
