// The stand-in killed at random moments during saves: the image always restores to the previous or
// the new generation, a fresh load adopts the volume, the image file binds it again (as the service
// does when the stand-in refuses a save to an image it lost), and a later unmount still saves it.
#include "module/image.h"
#include "tests/module/standin.h"
#include "tests/module/tree.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

using namespace quil::test;

constexpr int kKills = 20;
constexpr int kFiles = 16;

// Restores the image into a fresh tmpfs; its generation (0 on failure) and the restored tree.
uint64_t restore_copy(const std::string& image, std::map<std::string, std::string>* tree) {
    const std::string dir = sandbox_scratch();
    if (mount("check", dir.c_str(), "tmpfs", 0, "mode=0755") < 0) return 0;
    int img = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    image_header_info hdr{};
    image_io io{};
    int rc = image_restore(img, root, &hdr, &io);
    close(img);
    close(root);
    if (rc == 0) *tree = describe_tree(dir);
    (void)umount2(dir.c_str(), MNT_DETACH);
    return rc == 0 ? hdr.generation : 0;
}

void rewrite_some(std::mt19937& rng) {
    for (int k = 0; k < 4; ++k) {
        unsigned n = rng() % kFiles;
        write_bytes("/mnt/a/f" + std::to_string(n), random_bytes(128 * 1024, rng()));
    }
}

TEST(CrashSafety, KillsDuringSavesNeverBreakTheImage) {
    StandinGuard guard;
    ASSERT_EQ(load_standin(), 0);
    int ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctl, 0);
    const std::string image = sandbox_scratch() + "/crash.img";
    int img = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,compress=fast,imagefd=" + std::to_string(img),
                           MS_NOSUID | MS_NODEV | MS_NOATIME), 0);
    const uint64_t id = volume_id_of("/mnt/a");
    for (int i = 0; i < kFiles; ++i) write_bytes("/mnt/a/f" + std::to_string(i), random_bytes(128 * 1024, unsigned(i)));
    ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0);
    // A daemon restarted with the volume adopted and bound again, as in the loop below.
    kill_standin();
    ASSERT_EQ(load_standin(), 0);
    close(ctl);
    ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), -ENOLINK);
    ASSERT_EQ(ctl_save(ctl, id, img, nullptr, kSaveBoundFile), 0);

    const unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // How long a comparable save takes: kills land anywhere in it, or just after it.
    rewrite_some(rng);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0);
    const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::map<std::string, std::string> in_image = describe_tree("/mnt/a");  // what the image holds
    uint64_t generation = 3;

    int new_generations = 0;
    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        rewrite_some(rng);
        const auto changed = describe_tree("/mnt/a");
        std::thread saver([&] { (void)ctl_save(ctl, id, -1, nullptr); });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (save_us.count() * 6 / 5 + 1)));
        const int standin = standin_pidfd();
        ASSERT_GE(standin, 0);
        ASSERT_EQ(syscall(SYS_pidfd_send_signal, standin, SIGKILL, nullptr, 0), 0);
        // Readable once it has ended: its lock and its control mount are let go by then. Without the
        // wait, the teardown below may find a process whose namespaces are gone but whose files are
        // not closed yet, take it for none of its own, and the next load meets the old lock.
        pollfd ended{standin, POLLIN, 0};
        ASSERT_EQ(poll(&ended, 1, int(std::chrono::milliseconds(kPatience).count())), 1);
        close(standin);
        saver.join();
        kill_standin();  // and any other daemon of this namespace

        std::map<std::string, std::string> restored;
        uint64_t got = restore_copy(image, &restored);
        ASSERT_TRUE(got == generation || got == generation + 1) << got << " after " << generation;
        if (got == generation + 1) {
            EXPECT_EQ(restored, changed);
            in_image = changed;
            ++new_generations;
        } else {
            EXPECT_EQ(restored, in_image);
        }
        generation = got;

        ASSERT_EQ(load_standin(), 0);
        close(ctl);
        ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
        ASSERT_GE(ctl, 0);
        ctl_volume v{};
        ASSERT_EQ(ctl_find_volume(ctl, id, &v), 0);
        EXPECT_NE(v.generation, v.saved_generation);  // adopted: counts as changed
        // Bound again to the image it lost, which the save continues from.
        ctl_save_result res{};
        ASSERT_EQ(ctl_save(ctl, id, img, &res, kSaveBoundFile), 0);
        EXPECT_EQ(res.generation, generation + 1);
        generation = res.generation;
        in_image = changed;
    }
    printf("%d of %d interrupted saves had completed\n", new_generations, kKills);

    // The adopted volume still saves at unmount, into the image it was mounted with.
    const auto describe_tree_before_unmount = describe_tree("/mnt/a");
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    std::map<std::string, std::string> restored;
    EXPECT_EQ(restore_copy(image, &restored), generation + 1);
    EXPECT_EQ(restored, describe_tree_before_unmount);
    close(ctl);
    close(img);
}

}  // namespace
