// The stand-in's volumes driven through the service's own ctl_* functions: listing, ids, images,
// generations, saves at unmount, resize and bad input.
#include "tests/module/standin.h"
#include "tests/module/tree.h"
#include "module/mount_options.h"
#include "module/volumes.h"
#include "service/base/state.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace quil::test;

constexpr uint64_t MiB = 1024 * 1024;

struct header_copy {
    bool valid = false;
    uint64_t generation = 0, volume_size = 0;
    uint8_t state = 0;
    uint32_t compression = 0;
};

// Reads one header copy by the rules the desktop's image probe applies.
header_copy read_header_copy(const std::string& path, off_t at) {
    header_copy h;
    unsigned char block[4096] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? pread(fd, block, sizeof block, at) : -1;
    if (fd >= 0) close(fd);
    if (n != ssize_t(sizeof block)) return h;
    uint16_t version;
    uint32_t header_size;
    uint64_t checksum;
    memcpy(&version, block + 8, 2);
    memcpy(&header_size, block + 12, 4);
    memcpy(&checksum, block + 16, 8);
    memcpy(&h.generation, block + 24, 8);
    h.state = block[57];
    memcpy(&h.volume_size, block + 72, 8);
    memcpy(&h.compression, block + 88, 4);
    memset(block + 16, 0, 8);
    h.valid = memcmp(block, "QUIL_IMG", 8) == 0 && version == 1 && header_size == 4096 &&
              XXH64(block, sizeof block, 0) == checksum;
    return h;
}

// The newest valid copy's generation, 0 when none.
uint64_t image_generation(const std::string& path) {
    uint64_t g = 0;
    for (off_t at : {0, 4096}) {
        header_copy h = read_header_copy(path, at);
        if (h.valid && h.state == 2 && h.generation > g) g = h.generation;
    }
    return g;
}

std::string file_bytes(const std::string& path) {
    std::string s;
    (void)read_file(path, s);
    return s;
}

class Volumes : public StandinTest {
protected:
    // Opens (creating) an image file; the descriptor stays with the test as the service's would.
    int open_image(const std::string& path) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        images.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : images) close(fd);
        StandinTest::TearDown();
    }
    ctl_volume find(const std::string& mount_point) {
        ctl_volume v{};
        EXPECT_EQ(ctl_find_volume(ctl, volume_id_of(mount_point), &v), 0);
        return v;
    }
    std::vector<int> images;
};

TEST_F(Volumes, ListPagesThroughTwentyVolumesWithStatfsIds) {
    // A second daemon in the foreground that logs each request replaces the loaded one.
    close(ctl);
    ctl = -1;
    kill_standin();
    Program traced;
    ASSERT_EQ(start_program({module_program(), "run", "--trace"}, traced), 0);
    ASSERT_TRUE(traced.wait_for_log("control device ready", kPatience)) << traced.log();
    reopen();
    ASSERT_GE(ctl, 0);

    std::vector<uint64_t> ids;
    for (int i = 0; i < 20; ++i) {
        std::string target = "/mnt/v" + std::to_string(i);
        ASSERT_EQ(mount_volume(target, "zeroelide,size=" + std::to_string((i + 1) * MiB)), 0) << i;
        ids.push_back(volume_id_of(target));
    }
    size_t before = traced.log().size();
    ctl_volume list[32];
    unsigned count = 32;
    ASSERT_EQ(ctl_list(ctl, list, &count), 0);
    ASSERT_EQ(count, 20u);
    std::string log = traced.log().substr(before);
    EXPECT_NE(log.find("request LIST start 0"), std::string::npos) << log;
    EXPECT_NE(log.find("request LIST start 8"), std::string::npos) << log;
    EXPECT_NE(log.find("request LIST start 16"), std::string::npos) << log;
    EXPECT_EQ(log.find("request LIST start 24"), std::string::npos) << log;
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(ctl_volume_id(list[i]), ids[i]) << i;
        EXPECT_EQ(list[i].size_limit, (i + 1) * MiB) << i;
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(umount2(("/mnt/v" + std::to_string(i)).c_str(), 0), 0) << i;
    EXPECT_TRUE(wait_for_live_count(ctl, 0));
    close(ctl);
    ctl = -1;
    traced.stop();
}

TEST_F(Volumes, UsedFigureStopsAtTheSizeLimit) {
    ASSERT_EQ(mount_volume("/mnt/full", "zeroelide,size=" + std::to_string(64 * MiB)), 0);
    int fd = open("/mnt/full/big", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(MiB, 'x');
    int written = 0;
    while (written < 70 && write(fd, chunk.data(), chunk.size()) > 0) ++written;
    close(fd);
    EXPECT_LT(written, 70);
    ctl_volume v = find("/mnt/full");
    EXPECT_EQ(v.size_limit, 64 * MiB);
    EXPECT_EQ(v.used, 64 * MiB);
    EXPECT_GE(v.mem_held, 63 * MiB);
}

TEST_F(Volumes, ImageRoundTripKeepsTheWholeTree) {
    const std::string image = sandbox_scratch() + "/vol.img";
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOATIME;
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,size=" + std::to_string(256 * MiB) +
                                         ",compress=normal,imagefd=" + std::to_string(fd), flags), 0);
    build_tree("/mnt/a");
    auto before = describe_tree("/mnt/a");
    ctl_volume v = find("/mnt/a");
    EXPECT_NE(v.generation, v.saved_generation);  // written to: dirty
    EXPECT_EQ(v.algorithm, 3u);                    // lz4hc in the service's numbering

    ctl_save_result r{};
    ASSERT_EQ(ctl_save(ctl, volume_id_of("/mnt/a"), -1, &r), 0);
    EXPECT_EQ(r.generation, 1u);
    struct stat st{};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(r.bytes, uint64_t(st.st_size));
    for (off_t at : {0, 4096}) {
        header_copy h = read_header_copy(image, at);
        EXPECT_TRUE(h.valid) << at;
        EXPECT_EQ(h.state, 2) << at;
        EXPECT_EQ(h.volume_size, 256 * MiB) << at;
        EXPECT_EQ(h.compression, 2u) << at;
    }
    EXPECT_EQ(image_generation(image), 1u);
    ctl_stats stats{};
    ASSERT_EQ(ctl_get_stats(ctl, &stats), 0);
    EXPECT_EQ(stats.figure3, uint64_t(st.st_size));  // bytes of all bound images
    v = find("/mnt/a");
    EXPECT_EQ(v.generation, v.saved_generation);  // clean
    EXPECT_EQ(v.image_generation, 1u);
    EXPECT_NE(v.last_save_ns, 0u);

    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(image), 2u);  // the final save runs even on a clean volume

    std::string writes_before, writes_after;
    ASSERT_EQ(read_file(std::string(module_gauges_dir()) + "/io_write_bytes", writes_before), 0);
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd), flags), 0);
    ASSERT_EQ(read_file(std::string(module_gauges_dir()) + "/io_write_bytes", writes_after), 0);
    EXPECT_GE(std::stoull(writes_after) - std::stoull(writes_before), 300000u);  // the restore's writes
    auto after = describe_tree("/mnt/b");
    EXPECT_EQ(after, before);
    EXPECT_NE(after["/sparse"].find(" sparse"), std::string::npos) << after["/sparse"];
    v = find("/mnt/b");
    EXPECT_EQ(v.generation, v.saved_generation);  // restored: clean
    EXPECT_EQ(v.image_generation, 2u);
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
}

TEST_F(Volumes, AnyChangeMakesDirtyAndASmallChangeSavesLittle) {
    const std::string image = sandbox_scratch() + "/vol.img";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,compress=fast,imagefd=" + std::to_string(fd)), 0);
    for (int i = 0; i < 200; ++i) write_bytes("/mnt/a/f" + std::to_string(i), random_bytes(64 * 1024, unsigned(i)));
    mkdir("/mnt/a/d", 0755);
    const uint64_t id = volume_id_of("/mnt/a");
    ctl_save_result first{};
    ASSERT_EQ(ctl_save(ctl, id, -1, &first), 0);

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change kChanges[] = {
        {"write", [] { write_bytes("/mnt/a/f0", "changed"); }},
        {"chmod", [] { chmod("/mnt/a/f1", 0600); }},
        {"xattr", [] { setxattr("/mnt/a/f2", "user.k", "v", 1, 0); }},
        {"rename", [] { rename("/mnt/a/f3", "/mnt/a/f3b"); }},
        {"mkdir", [] { mkdir("/mnt/a/d/e", 0755); }},
        {"unlink", [] { unlink("/mnt/a/f4"); }},
        {"times", [] { utimensat(AT_FDCWD, "/mnt/a/f5", nullptr, 0); }},
    };
    for (const Change& c : kChanges) {
        ctl_volume v = find("/mnt/a");
        ASSERT_EQ(v.generation, v.saved_generation) << c.name;
        c.apply();
        v = find("/mnt/a");
        EXPECT_NE(v.generation, v.saved_generation) << c.name;
        ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0);
    }
    // 1% of the files rewritten.
    write_bytes("/mnt/a/f10", random_bytes(64 * 1024, 1000));
    write_bytes("/mnt/a/f11", random_bytes(64 * 1024, 1001));
    ctl_save_result second{};
    ASSERT_EQ(ctl_save(ctl, id, -1, &second), 0);
    EXPECT_EQ(second.generation, first.generation + std::size(kChanges) + 1);
    EXPECT_GT(second.reused, 0u);
    EXPECT_LT(second.written * 10, first.written) << second.written << " of " << first.written;
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
}

// The number of file-system marks the daemon's change-tracking group holds, from its fdinfo.
int tracking_marks() {
    const std::string fds = "/proc/" + std::to_string(standin_pid()) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return -1;
    int marks = -1;
    while (struct dirent* e = readdir(dir)) {
        char link[64] = {};
        if (readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1) <= 0) continue;
        if (strcmp(link, "anon_inode:[fanotify]") != 0) continue;
        std::string info;
        (void)read_file("/proc/" + std::to_string(standin_pid()) + "/fdinfo/" + e->d_name, info);
        marks = 0;
        for (size_t at = info.find("fanotify sdev:"); at != std::string::npos; at = info.find("fanotify sdev:", at + 1)) ++marks;
    }
    closedir(dir);
    return marks;
}

// Programs writing to a volume pay for change tracking only until the daemon has seen one change:
// the mark goes away then, and comes back when the generation is looked at (a listing, a save), so
// every change after a look still moves the generation, as a folder-backed volume's write-back needs.
TEST_F(Volumes, ChangeTrackingStopsAtTheFirstChangeUntilTheGenerationIsLookedAt) {
    ASSERT_EQ(mount_volume("/mnt/t", "zeroelide"), 0);
    EXPECT_EQ(tracking_marks(), 1);
    uint64_t seen = find("/mnt/t").generation;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_bytes("/mnt/t/f" + std::to_string(round), "changed");
        bool gone = false;
        for (auto end = std::chrono::steady_clock::now() + kPatience; !gone && std::chrono::steady_clock::now() < end;) {
            gone = tracking_marks() == 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "the mark stayed after a change";
        for (int i = 0; i < 50; ++i) write_bytes("/mnt/t/f" + std::to_string(round), std::to_string(i));
        ctl_volume v = find("/mnt/t");  // looked at: tracked again
        EXPECT_GT(v.generation, seen);
        seen = v.generation;
        EXPECT_EQ(tracking_marks(), 1);
        EXPECT_EQ(find("/mnt/t").generation, seen);  // nothing changed since
    }
    ASSERT_EQ(umount2("/mnt/t", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(tracking_marks(), 0);
}

TEST_F(Volumes, UnmountSavesUnlessNosave) {
    const std::string saved = sandbox_scratch() + "/saved.img";
    const std::string skipped = sandbox_scratch() + "/skipped.img";
    int fd1 = open_image(saved), fd2 = open_image(skipped);
    ASSERT_EQ(mount_volume("/mnt/s", "zeroelide,imagefd=" + std::to_string(fd1)), 0);
    ASSERT_EQ(mount_volume("/mnt/n", "zeroelide,imagefd=" + std::to_string(fd2)), 0);
    write_bytes("/mnt/s/data", "keep me");
    write_bytes("/mnt/n/data", "drop me");
    ASSERT_EQ(ctl_set_nosave(ctl, volume_id_of("/mnt/n"), 7), 0);
    ASSERT_EQ(umount2("/mnt/s", 0), 0);
    ASSERT_EQ(umount2("/mnt/n", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(saved), 1u);
    EXPECT_EQ(file_bytes(skipped), "");

    // Mounted again, the saved one holds what was written.
    ASSERT_EQ(mount_volume("/mnt/s", "zeroelide,imagefd=" + std::to_string(fd1)), 0);
    EXPECT_EQ(file_bytes("/mnt/s/data"), "keep me");
    // SET_NOSAVE 0 gives the final save back.
    ASSERT_EQ(ctl_set_nosave(ctl, volume_id_of("/mnt/s"), 1), 0);
    ASSERT_EQ(ctl_set_nosave(ctl, volume_id_of("/mnt/s"), 0), 0);
    write_bytes("/mnt/s/more", "x");
    ASSERT_EQ(umount2("/mnt/s", MNT_DETACH), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(saved), 2u);
}

// Writes through a shared mapping raise no change event, so the volume still looks clean; the final
// save at unmount must keep them all the same.
TEST_F(Volumes, UnmountKeepsWritesMadeThroughASharedMapping) {
    const std::string image = sandbox_scratch() + "/mapped.img";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/m", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    write_bytes("/mnt/m/mapped", std::string(8192, 'a'));
    ASSERT_EQ(ctl_save(ctl, volume_id_of("/mnt/m"), -1, nullptr), 0);

    int file = open("/mnt/m/mapped", O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    void* map = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    close(file);
    ASSERT_NE(map, MAP_FAILED);
    memset(map, 'b', 8192);
    ASSERT_EQ(munmap(map, 8192), 0);

    ASSERT_EQ(umount2("/mnt/m", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    ASSERT_EQ(mount_volume("/mnt/m", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(file_bytes("/mnt/m/mapped"), std::string(8192, 'b'));
}

// A final save that fails (here: the image's file system is full) must not drop the data: the
// volume stays in memory, still listed, and the save is tried again until it succeeds.
TEST_F(Volumes, AFailedFinalSaveKeepsTheVolumeAndIsRetried) {
    const std::string small = sandbox_scratch() + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("small", small.c_str(), "tmpfs", 0, "size=256k"), 0);
    int fd = open_image(small + "/vol.img");
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,wipe,imagefd=" + std::to_string(fd)), 0);
    const std::string data = random_bytes(2 * MiB, 7);
    write_bytes("/mnt/a/data", data);
    int held = open("/mnt/a/data", O_RDONLY | O_CLOEXEC);  // shows whether the wipe ran
    ASSERT_GE(held, 0);
    const uint64_t id = volume_id_of("/mnt/a");
    ASSERT_EQ(umount2("/mnt/a", MNT_DETACH), 0);

    // Every request first takes in the unmount: the final save fails and the volume stays.
    ctl_stats st{};
    ASSERT_EQ(ctl_get_stats(ctl, &st), 0);
    EXPECT_EQ(st.figure1, 1u);
    ctl_volume v{};
    EXPECT_EQ(ctl_find_volume(ctl, id, &v), 0);
    EXPECT_EQ(image_generation(small + "/vol.img"), 0u);
    struct stat img{};
    ASSERT_EQ(fstat(fd, &img), 0);
    EXPECT_EQ(img.st_size, 0) << "a failed first save leaves a new, empty image";
    std::string now(16, '\1');
    ASSERT_EQ(pread(held, now.data(), now.size(), 0), ssize_t(now.size()));
    EXPECT_EQ(now, data.substr(0, 16));  // not wiped

    // Room again: a later try saves it, then the volume is released and wiped.
    ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(small + "/vol.img"), 1u);
    ASSERT_EQ(pread(held, now.data(), now.size(), 0), ssize_t(now.size()));
    EXPECT_EQ(now, std::string(16, '\0'));
    close(held);
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(file_bytes("/mnt/b/data"), data);
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    ASSERT_EQ(umount2(small.c_str(), MNT_DETACH), 0);
}

// A volume its user unmounted and told not to save is dropped, whatever its saves did before: told so
// before the unmount after a save that failed on a full disk, or after the unmount while its failed
// final save waits for a retry (then at once, and the image it was bound to is free again). A second
// volume mounted from the image the failed save left empty goes as well.
TEST_F(Volumes, AVolumeToldNotToSaveIsDroppedAtItsUnmount) {
    const std::string small = sandbox_scratch() + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("small", small.c_str(), "tmpfs", 0, "size=4m"), 0);
    int fd = open_image(small + "/vol.img");
    for (bool mark_first : {true, false}) {
        SCOPED_TRACE(mark_first ? "told before the unmount" : "told after the unmount");
        ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
        write_bytes("/mnt/a/data", random_bytes(6 * MiB, 3));
        const uint64_t id = volume_id_of("/mnt/a");
        if (mark_first) {
            EXPECT_EQ(ctl_save(ctl, id, -1, nullptr), -ENOSPC);
            ASSERT_EQ(ctl_set_nosave(ctl, id, 1), 0);
            ASSERT_EQ(umount2("/mnt/a", 0), 0);
        } else {
            ASSERT_EQ(umount2("/mnt/a", 0), 0);
            ctl_stats st{};
            ASSERT_EQ(ctl_get_stats(ctl, &st), 0);
            ASSERT_EQ(st.figure1, 1u) << "the final save failed: the volume waits for a retry";
            ASSERT_EQ(ctl_set_nosave(ctl, id, 1), 0);
            ASSERT_EQ(ctl_get_stats(ctl, &st), 0);
            EXPECT_EQ(st.figure1, 0u) << "a volume told not to save still waits for its final save";
        }
        ASSERT_TRUE(wait_for_live_count(ctl, 0));
        struct stat img{};
        ASSERT_EQ(fstat(fd, &img), 0);
        EXPECT_EQ(img.st_size, 0);

        ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
        ASSERT_EQ(umount2("/mnt/b", 0), 0);
        ASSERT_TRUE(wait_for_live_count(ctl, 0));
        ASSERT_EQ(ftruncate(fd, 0), 0);  // what the empty volume's save wrote
    }
    ASSERT_EQ(umount2(small.c_str(), MNT_DETACH), 0);
}

// An image damaged outside the stand-in in a block that an earlier generation wrote (64 KiB zeroed in
// its middle, or one byte flipped there): the save at unmount, or the save the service makes before it
// unmounts a volume told not to save, writes what the block held again from the volume; a mount after
// the unmount restores what the volume held.
TEST_F(Volumes, AnImageDamagedOutsideIsRepairedByTheLastSave) {
    struct Case {
        const char* name;
        bool flip;          // one byte flipped, else 64 KiB zeroed
        bool service_way;   // SAVE, SET_NOSAVE 1 and the unmount, else the unmount alone
    };
    const Case kCases[] = {{"zeroed, unmount", false, false},
                           {"flipped, unmount", true, false},
                           {"zeroed, save and unmount without its save", false, true},
                           {"flipped, save and unmount without its save", true, true}};
    int round = 0;
    for (const Case& c : kCases) {
        const std::string image = sandbox_scratch() + "/vol" + std::to_string(++round) + ".img";
        int fd = open_image(image);
        ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0) << c.name;
        for (int i = 0; i < 8; ++i) write_bytes("/mnt/a/data" + std::to_string(i), random_bytes(512 * 1024, 40 + i));
        const uint64_t id = volume_id_of("/mnt/a");
        ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0) << c.name;
        write_bytes("/mnt/a/later", "written after the first save");

        struct stat st{};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        int outside = open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(outside, 0);
        std::string bytes = c.flip ? std::string(1, '\0') : std::string(64 * 1024, '\0');
        const off_t at = st.st_size / 2 - off_t(bytes.size() / 2);
        if (c.flip) {
            ASSERT_EQ(pread(outside, bytes.data(), 1, at), 1);
            bytes[0] = char(bytes[0] ^ 0x10);
        }
        ASSERT_EQ(pwrite(outside, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        close(outside);

        if (c.service_way) {
            ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0) << c.name;
            ASSERT_EQ(ctl_set_nosave(ctl, id, 1), 0);
        }
        ASSERT_EQ(umount2("/mnt/a", 0), 0);
        ASSERT_TRUE(wait_for_live_count(ctl, 0)) << c.name;
        ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0) << c.name;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(file_bytes("/mnt/b/data" + std::to_string(i)), random_bytes(512 * 1024, 40 + i)) << c.name;
        EXPECT_EQ(file_bytes("/mnt/b/later"), "written after the first save") << c.name;
        ASSERT_EQ(umount2("/mnt/b", 0), 0);
        ASSERT_TRUE(wait_for_live_count(ctl, 0));
    }
}

// A save reads folders and symbolic links without moving their access times, so the image keeps the
// times the tree had: they are as they were after a save, and after the unmount's save and a restore.
TEST_F(Volumes, SavesLeaveAccessTimesAsTheyWere) {
    int fd = open_image(sandbox_scratch() + "/vol.img");
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    ASSERT_EQ(mkdir("/mnt/a/d", 0755), 0);
    ASSERT_EQ(mkdir("/mnt/a/d/sub", 0755), 0);
    write_bytes("/mnt/a/d/f", "file");
    write_bytes("/mnt/a/d/sub/g", "file");
    ASSERT_EQ(symlink("f", "/mnt/a/d/link"), 0);
    ASSERT_EQ(symlink("/nowhere", "/mnt/a/dangling"), 0);
    // Access before modification: a relatime mount moves such an access time at the next read.
    const char* const kPaths[] = {"d/link", "dangling", "d/f", "d/sub/g", "d/sub", "d"};
    const timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    for (const char* p : kPaths)
        ASSERT_EQ(utimensat(AT_FDCWD, (std::string("/mnt/a/") + p).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    auto atimes_below = [&](const std::string& root) {
        std::string out;
        for (const char* p : kPaths) {
            struct stat st{};
            if (lstat((root + "/" + p).c_str(), &st) < 0) return std::string("gone: ") + p;
            out += std::string(p) + " " + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + "\n";
        }
        return out;
    };
    const std::string before = atimes_below("/mnt/a");

    ASSERT_EQ(ctl_save(ctl, volume_id_of("/mnt/a"), -1, nullptr), 0);
    EXPECT_EQ(atimes_below("/mnt/a"), before);
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(atimes_below("/mnt/b"), before);
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
}

// A bound image file moved away from its path takes no save that the next mount would not find: the
// save is refused, and the final save at unmount keeps the volume until the file is back.
TEST_F(Volumes, AnImageNoLongerAtItsPathTakesNoSave) {
    const std::string image = sandbox_scratch() + "/vol.img", moved = image + ".moved";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    const uint64_t id = volume_id_of("/mnt/a");
    write_bytes("/mnt/a/data", "first");
    ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0);
    ASSERT_EQ(rename(image.c_str(), moved.c_str()), 0);
    write_bytes("/mnt/a/data", "second");
    EXPECT_EQ(ctl_save(ctl, id, -1, nullptr), -ENOLINK);
    EXPECT_EQ(image_generation(moved), 1u);

    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ctl_stats st{};
    ASSERT_EQ(ctl_get_stats(ctl, &st), 0);
    EXPECT_EQ(st.figure1, 1u) << "the volume was let go with its final save into a file no path leads to";
    ASSERT_EQ(rename(moved.c_str(), image.c_str()), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(image), 2u);
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(file_bytes("/mnt/b/data"), "second");
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
}

// A daemon told to stop right after an unmount still gives that volume its final save.
TEST_F(Volumes, StoppingRightAfterAnUnmountStillSaves) {
    const std::string image = sandbox_scratch() + "/vol.img";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    write_bytes("/mnt/a/data", "last words");
    int pidfd = standin_pidfd();
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_EQ(syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0), 0);
    pollfd p{pidfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 1);
    close(pidfd);
    EXPECT_EQ(image_generation(image), 1u);
    ASSERT_EQ(load_standin(), 0);
    reopen();
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(file_bytes("/mnt/b/data"), "last words");
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
}

TEST_F(Volumes, ClearNosaveFlagsReenablesTheFinalSaveOfEveryVolume) {
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide"), 0);
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide"), 0);
    for (const char* m : {"/mnt/a", "/mnt/b"}) ASSERT_EQ(ctl_set_nosave(ctl, volume_id_of(m), 1), 0);
    EXPECT_EQ(find("/mnt/a").figure_b, 1u);  // the stand-in passes its no-save flag through
    const service_state st{ctl, "/etc/quilmem.conf", 0};
    clear_nosave_flags(st);
    EXPECT_EQ(find("/mnt/a").figure_b, 0u);
    EXPECT_EQ(find("/mnt/b").figure_b, 0u);
}

TEST_F(Volumes, SaveToTheCallersDescriptorWritesThatFile) {
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide"), 0);
    write_bytes("/mnt/a/data", "payload");
    const uint64_t id = volume_id_of("/mnt/a");
    EXPECT_EQ(ctl_save(ctl, id, -1, nullptr), -EINVAL);  // no bound image
    const std::string copy = sandbox_scratch() + "/copy.img";
    // Another process, with its own descriptor table, asks for the save.
    int status = run_in_child([&] {
        int ctl_fd = ctl_open();
        int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int spare[8];
        for (int& s : spare) s = dup(fd);  // the number differs from anything the daemon holds
        ctl_save_result r{};
        int rc = ctl_save(ctl_fd, id, spare[7], &r);
        return rc == 0 && r.generation == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image_generation(copy), 1u);
    ctl_volume v = find("/mnt/a");
    EXPECT_EQ(v.generation, v.saved_generation);
    // The copy is the volume's image now: later saves, the one at unmount too, go there.
    write_bytes("/mnt/a/later", "after the copy");
    ctl_save_result r{};
    EXPECT_EQ(ctl_save(ctl, id, -1, &r), 0);
    EXPECT_EQ(r.generation, 2u);
    // While it is bound, no other volume may take the file.
    int fd = open_image(copy);
    EXPECT_EQ(mount_volume("/mnt/b", "imagefd=" + std::to_string(fd)), -EBUSY);
    write_bytes("/mnt/a/last", "at unmount");
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(copy), 3u);
    // The copy restores into a new volume with everything.
    ASSERT_EQ(mount_volume("/mnt/b", "imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(file_bytes("/mnt/b/data"), "payload");
    EXPECT_EQ(file_bytes("/mnt/b/later"), "after the copy");
    EXPECT_EQ(file_bytes("/mnt/b/last"), "at unmount");
}

TEST_F(Volumes, MountLandsOnTheCallersFolderAndFollowsNoLink) {
    ASSERT_EQ(mkdir("/mnt/real", 0755), 0);
    ASSERT_EQ(mkdir("/mnt/other", 0755), 0);
    ASSERT_EQ(symlink("/mnt/other", "/mnt/link"), 0);
    EXPECT_EQ(module_mount(ctl, "/mnt/link", MS_NOSUID | MS_NODEV, "zeroelide"), -ELOOP);
    // A descriptor of the caller's: the folder it names is where the volume goes, even once its path
    // names something else.
    int held = open("/mnt/real", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(rename("/mnt/real", "/mnt/moved"), 0);
    ASSERT_EQ(symlink("/mnt/other", "/mnt/real"), 0);
    std::string target = "/proc/self/fd/" + std::to_string(held);
    ASSERT_EQ(module_mount(ctl, target.c_str(), MS_NOSUID | MS_NODEV, "zeroelide"), 0);
    close(held);
    EXPECT_NE(volume_id_of("/mnt/moved"), volume_id_of("/mnt/other"));
    write_bytes("/mnt/moved/x", "in the volume");
    EXPECT_NE(access("/mnt/other/x", F_OK), 0);
    EXPECT_EQ(module_mount(ctl, "/proc/self/fd/999", MS_NOSUID | MS_NODEV, "zeroelide"), -EINVAL);
    EXPECT_EQ(umount2("/mnt/moved", 0), 0);
}

TEST_F(Volumes, AFreshVolumeIsClosedToAllButRootUntilItsMounterOpensIt) {
    const std::string image = sandbox_scratch() + "/vol.img";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,synctrack"), 0);
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);  // an empty image
    for (const char* m : {"/mnt/a", "/mnt/b"}) {
        struct stat st{};
        ASSERT_EQ(stat(m, &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << m;
        EXPECT_EQ(st.st_gid, 0u) << m;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << m;
        EXPECT_NE(run_as_user(1000, 1000, [&] { return mkdir((std::string(m) + "/planted").c_str(), 0755) == 0 ? 0 : 1; }), 0)
            << m;
    }
    // A restored volume's root is the one its image holds, before anyone can reach it.
    ASSERT_EQ(chown("/mnt/b", 1000, 1000), 0);
    ASSERT_EQ(chmod("/mnt/b", 0750), 0);
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 1));
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    struct stat st{};
    ASSERT_EQ(stat("/mnt/b", &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
}

TEST_F(Volumes, ResizeCompressAndGauges) {
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,size=" + std::to_string(8 * MiB)), 0);
    const uint64_t id = volume_id_of("/mnt/a");
    write_bytes("/mnt/a/data", std::string(4 * MiB, 'z'));
    EXPECT_EQ(ctl_resize(ctl, id, 16 * MiB), 0);
    EXPECT_EQ(find("/mnt/a").size_limit, 16 * MiB);
    EXPECT_EQ(ctl_resize(ctl, id, 1 * MiB), -EINVAL);  // below what is in use
    EXPECT_EQ(find("/mnt/a").size_limit, 16 * MiB);
    EXPECT_EQ(ctl_resize(ctl, id, 0), 0);
    EXPECT_EQ(find("/mnt/a").size_limit, 0u);
    EXPECT_EQ(ctl_set_compress(ctl, id, 3), 0);
    EXPECT_EQ(find("/mnt/a").algorithm, 4u);

    const std::string image = sandbox_scratch() + "/g.img";
    int fd = open_image(image);
    ASSERT_EQ(ctl_save(ctl, id, fd, nullptr), 0);
    ctl_stats st{};
    ASSERT_EQ(ctl_get_stats(ctl, &st), 0);
    EXPECT_EQ(st.figure1, 1u);
    EXPECT_EQ(st.figure2, 1u);
    EXPECT_GE(st.mem_held, 4 * MiB);
    EXPECT_EQ(std::string(st.version).rfind("standin-", 0), 0u) << st.version;
    std::string persist, read_bytes;
    ASSERT_EQ(read_file(std::string(module_gauges_dir()) + "/persist_bytes", persist), 0);
    ASSERT_EQ(read_file(std::string(module_gauges_dir()) + "/io_read_bytes", read_bytes), 0);
    EXPECT_GT(std::stoull(persist), 0u);
    EXPECT_GE(std::stoull(read_bytes), 4 * MiB);
}

// tmpfs takes a size past 2^64 - 4096 as no limit at all, and cannot put a limit back later: a size
// the stand-in cannot hold to is refused, and nothing changes.
TEST_F(Volumes, SizesBeyondWhatCanBeLimitedAreRefused) {
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,size=" + std::to_string(8 * MiB)), 0);
    const uint64_t id = volume_id_of("/mnt/a");
    for (uint64_t size : {uint64_t(~0ull), uint64_t(~0ull - 4095), kMaxSizeLimit + 1}) {
        EXPECT_EQ(ctl_resize(ctl, id, size), -EINVAL) << size;
        EXPECT_EQ(find("/mnt/a").size_limit, 8 * MiB) << size;
        EXPECT_EQ(mount_volume("/mnt/b", "zeroelide,size=" + std::to_string(size)), -EINVAL) << size;
        EXPECT_EQ(volume_id_of("/mnt/b"), volume_id_of("/mnt")) << "nothing mounted";
    }
    // The largest limit is taken, and the volume can be limited again afterwards.
    EXPECT_EQ(ctl_resize(ctl, id, kMaxSizeLimit), 0);
    EXPECT_EQ(find("/mnt/a").size_limit, kMaxSizeLimit);
    EXPECT_EQ(ctl_resize(ctl, id, 16 * MiB), 0);
    EXPECT_EQ(find("/mnt/a").size_limit, 16 * MiB);
    struct statfs st{};
    ASSERT_EQ(statfs("/mnt/a", &st), 0);
    EXPECT_EQ(uint64_t(st.f_blocks) * uint64_t(st.f_bsize), 16 * MiB);
}

TEST_F(Volumes, WipeZeroesDataBeforeRelease) {
    ASSERT_EQ(mount_volume("/mnt/w", "zeroelide,wipe"), 0);
    EXPECT_EQ(find("/mnt/w").flags, 1u);
    write_bytes("/mnt/w/secret", "top secret");
    // An open descriptor keeps the data reachable after a lazy unmount.
    int fd = open("/mnt/w/secret", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(umount2("/mnt/w", MNT_DETACH), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    char buf[10] = {1};
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 10);
    close(fd);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
}

// While the wipe runs, a folder of the unmounted volume is swapped for a link to a folder outside it,
// through a descriptor opened before the unmount: the wipe must not touch the files outside.
TEST_F(Volumes, WipeStaysInsideTheVolume) {
    constexpr int kFiles = 2000;
    const std::string outside = sandbox_scratch() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mount_volume("/mnt/w", "zeroelide,wipe"), 0);
    ASSERT_EQ(mkdir("/mnt/w/d", 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
        write_bytes(outside + "/f" + std::to_string(i), "precious");
        write_bytes("/mnt/w/d/f" + std::to_string(i), "inside");
    }
    int root = open("/mnt/w", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    ASSERT_EQ(umount2("/mnt/w", MNT_DETACH), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            if (renameat(root, "d", root, "real") < 0) continue;
            (void)symlinkat(outside.c_str(), root, "d");
            std::this_thread::yield();
            (void)unlinkat(root, "d", 0);
            (void)renameat(root, "real", root, "d");
        }
    });
    const bool released = wait_for_live_count(ctl, 0);
    stop = true;
    swapper.join();
    close(root);
    ASSERT_TRUE(released);
    int touched = 0;
    for (int i = 0; i < kFiles; ++i) touched += file_bytes(outside + "/f" + std::to_string(i)) != "precious";
    EXPECT_EQ(touched, 0);
}

// Mounts coming and going while the stand-in reads the mount table (here: many mounts ahead of the
// volume, some of them replaced all the time) must never make a mounted volume look unmounted: it
// would be released and wiped while in use.
TEST_F(Volumes, MountTableChurnNeverReleasesAMountedVolume) {
    constexpr int kPads = 300;
    const std::string pads = sandbox_scratch() + "/pads";
    ASSERT_EQ(mkdir(pads.c_str(), 0755), 0);
    auto pad = [&](int i) { return pads + "/p" + std::to_string(i); };
    for (int i = 0; i < kPads; ++i) {
        ASSERT_EQ(mkdir(pad(i).c_str(), 0755), 0);
        ASSERT_EQ(mount("pad", pad(i).c_str(), "tmpfs", 0, "size=4k"), 0) << i;
    }
    ASSERT_EQ(mount_volume("/mnt/w", "zeroelide,wipe"), 0);
    write_bytes("/mnt/w/data", "in use");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop; i = (i + 1) % kPads) {
            (void)umount2(pad(i).c_str(), MNT_DETACH);
            (void)mount("pad", pad(i).c_str(), "tmpfs", 0, "size=4k");
        }
    });
    int lost = 0;
    for (int i = 0; i < 300 && lost == 0; ++i) {
        ctl_stats st{};
        if (ctl_get_stats(ctl, &st) != 0 || st.figure1 != 1) ++lost;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(file_bytes("/mnt/w/data"), "in use");
    for (int i = 0; i < kPads; ++i) (void)umount2(pad(i).c_str(), MNT_DETACH);
}

TEST_F(Volumes, BadInputIsRefusedAndTheStandinKeepsServing) {
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide"), 0);
    const uint64_t id = volume_id_of("/mnt/a");
    const uint64_t unknown = id ^ 0x5a5a;
    int dirfd = open("/mnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    int readonly = open((sandbox_scratch() + "/ro.img").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);

    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
    };
    const Case kCases[] = {
        {"unknown request", [&] { uint64_t x = 0; return ioctl(ctl, _IOW('Q', 0x7e, uint64_t), &x) < 0 ? -errno : 0; }, -ENOTTY},
        {"resize unknown id", [&] { return ctl_resize(ctl, unknown, MiB); }, -ENOENT},
        {"compress unknown id", [&] { return ctl_set_compress(ctl, unknown, 1); }, -ENOENT},
        {"nosave unknown id", [&] { return ctl_set_nosave(ctl, unknown, 1); }, -ENOENT},
        {"save unknown id", [&] { return ctl_save(ctl, unknown, -1, nullptr); }, -ENOENT},
        {"level 4", [&] { return ctl_set_compress(ctl, id, 4); }, -EINVAL},
        {"save -1 without image", [&] { return ctl_save(ctl, id, -1, nullptr); }, -EINVAL},
        {"save to a folder", [&] { return ctl_save(ctl, id, dirfd, nullptr); }, -EINVAL},
        {"unknown option", [&] { return mount_volume("/mnt/b", "zeroelide,fast"); }, -EINVAL},
        {"bad size", [&] { return mount_volume("/mnt/b", "size=12k"); }, -EINVAL},
        {"bad level name", [&] { return mount_volume("/mnt/b", "compress=ultra"); }, -EINVAL},
        {"empty word", [&] { return mount_volume("/mnt/b", "zeroelide,,wipe"); }, -EINVAL},
        {"imagefd folder", [&] { return mount_volume("/mnt/b", "imagefd=" + std::to_string(dirfd)); }, -EINVAL},
        {"imagefd pipe", [&] { return mount_volume("/mnt/b", "imagefd=" + std::to_string(pipefd[0])); }, -EINVAL},
        {"imagefd read-only", [&] { return mount_volume("/mnt/b", "imagefd=" + std::to_string(readonly)); }, -EINVAL},
        {"imagefd not open", [&] { return mount_volume("/mnt/b", "imagefd=999"); }, -EINVAL},
        {"bind flag", [&] { return mount_volume("/mnt/b", "zeroelide", MS_BIND); }, -EINVAL},
        {"imagefd control device", [&] { return mount_volume("/mnt/b", "imagefd=" + std::to_string(ctl)); }, -EINVAL},
        {"save to the control device", [&] { return ctl_save(ctl, id, ctl, nullptr); }, -EINVAL},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        ctl_stats st{};
        ASSERT_EQ(ctl_get_stats(ctl, &st), 0) << c.name;
        EXPECT_EQ(st.figure1, 1u) << c.name;
    }
    close(dirfd);
    close(pipefd[0]);
    close(pipefd[1]);
    close(readonly);
}

// A save interrupted while it rewrote a header copy leaves that copy damaged; the older generation in
// the other copy is restored, and the stand-in says so.
TEST_F(Volumes, ADamagedNewestHeaderRestoresTheOlderGenerationAndLogsIt) {
    close(ctl);
    ctl = -1;
    kill_standin();
    Program daemon;  // in the foreground, to read its log
    ASSERT_EQ(start_program({module_program(), "run"}, daemon), 0);
    ASSERT_TRUE(daemon.wait_for_log("control device ready", kPatience)) << daemon.log();
    reopen();
    ASSERT_GE(ctl, 0);

    const std::string image = sandbox_scratch() + "/vol.img";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    const uint64_t id = volume_id_of("/mnt/a");
    write_bytes("/mnt/a/data", "generation one");
    ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0);
    write_bytes("/mnt/a/data", "generation two");
    ASSERT_EQ(ctl_save(ctl, id, -1, nullptr), 0);
    ASSERT_EQ(ctl_set_nosave(ctl, id, 1), 0);
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));

    const off_t newest = read_header_copy(image, 0).generation == 2 ? 0 : 4096;
    const char junk[] = "torn";
    ASSERT_EQ(pwrite(fd, junk, sizeof junk, newest + 300), ssize_t(sizeof junk));
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    EXPECT_EQ(file_bytes("/mnt/b/data"), "generation one");
    EXPECT_EQ(find("/mnt/b").image_generation, 1u);
    EXPECT_TRUE(daemon.wait_for_log(image + ": the header copy of generation 2 is damaged; restored the older generation 1",
                                    kPatience))
        << daemon.log();
    ASSERT_EQ(ctl_set_nosave(ctl, volume_id_of("/mnt/b"), 1), 0);
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    close(ctl);
    ctl = -1;
    daemon.stop();
}

// The bindings record names every volume's image path: root's alone, even where an earlier daemon
// left a readable one behind.
TEST_F(Volumes, TheBindingsRecordIsReadableByRootOnly) {
    ASSERT_EQ(write_file(std::string(kBindingsPath) + ".new", "", 0644), 0);
    ASSERT_EQ(chmod((std::string(kBindingsPath) + ".new").c_str(), 0644), 0);
    int fd = open_image(sandbox_scratch() + "/secret-name.img");
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    struct stat st{};
    ASSERT_EQ(stat(kBindingsPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(file_bytes(kBindingsPath).find("secret-name.img"), std::string::npos);
    const int status = run_as_user(65534, 65534, [] { return open(kBindingsPath, O_RDONLY | O_CLOEXEC) < 0 ? 0 : 1; });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
}

TEST_F(Volumes, CorruptImageFailsTheMountAndStaysUntouched) {
    const std::string image = sandbox_scratch() + "/vol.img";
    int fd = open_image(image);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    write_bytes("/mnt/a/data", random_bytes(200000, 3));
    ASSERT_EQ(ctl_save(ctl, volume_id_of("/mnt/a"), -1, nullptr), 0);
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    const std::string good = file_bytes(image);
    ASSERT_GT(good.size(), 8192u + 1000u);

    struct Damage {
        const char* name;
        std::string bytes;
        int error;
    };
    std::string flipped = good;
    flipped[8192 + (good.size() - 8192) / 2] ^= 0x40;
    // Both header copies say the body has the stand-in's first format (0), checksums made anew.
    std::string older = good;
    for (size_t at : {0, 4096}) {
        memset(&older[at + 92], 0, 4);
        memset(&older[at + 16], 0, 8);
        uint64_t sum = XXH64(&older[at], 4096, 0);
        memcpy(&older[at + 16], &sum, 8);
    }
    const Damage kDamage[] = {{"flipped byte", flipped, -EBADMSG},
                              {"truncated body", good.substr(0, good.size() - 700), -EBADMSG},
                              {"older body format", older, -EPROTONOSUPPORT}};
    for (const Damage& d : kDamage) {
        const std::string path = sandbox_scratch() + "/bad.img";
        ASSERT_EQ(write_file(path, d.bytes, 0600), 0);
        int bad = open_image(path);
        EXPECT_EQ(mount_volume("/mnt/c", "zeroelide,imagefd=" + std::to_string(bad)), d.error) << d.name;
        EXPECT_EQ(file_bytes(path), d.bytes) << d.name;
        EXPECT_EQ(volume_id_of("/mnt/c"), volume_id_of("/mnt")) << d.name;  // nothing mounted
        ctl_stats st{};
        ASSERT_EQ(ctl_get_stats(ctl, &st), 0) << d.name;
        EXPECT_EQ(st.figure1, 0u);
    }
}

TEST(Loading, LoadTwiceIsHarmlessAndUnloadWaitsForTheVolumes) {
    StandinGuard guard;
    ASSERT_EQ(load_standin(), 0);
    pid_t first = standin_pid();
    ASSERT_EQ(load_standin(), 0);
    EXPECT_EQ(standin_pid(), first);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide"), 0);
    std::string log;
    EXPECT_NE(run_program({module_program(), "unload"}, &log), 0);
    EXPECT_NE(log.find("still mounted"), std::string::npos) << log;
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    // The daemon notices the unmount on its own: unload is refused until it has released the volume.
    int status = 1;
    for (auto end = std::chrono::steady_clock::now() + kPatience; status != 0 && std::chrono::steady_clock::now() < end;) {
        status = run_program({module_program(), "unload"});
        if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(kCtlDevicePath, F_OK), 0);  // the file it created is gone
}

}  // namespace

namespace {

TEST(Loading, AVolumeWithoutARecordIsAdoptedWithoutAnImage) {
    StandinGuard guard;
    mkdir("/mnt/stray", 0755);
    ASSERT_EQ(mount("quilmem", "/mnt/stray", "tmpfs", 0, "size=8m"), 0);
    write_bytes("/mnt/stray/kept", "still here");
    ASSERT_EQ(load_standin(), 0);
    int ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctl, 0);
    ctl_volume v{};
    ASSERT_EQ(ctl_find_volume(ctl, volume_id_of("/mnt/stray"), &v), 0);
    EXPECT_EQ(v.size_limit, 8 * MiB);
    EXPECT_EQ(v.figure_a, 0u);  // no image bound
    EXPECT_EQ(ctl_save(ctl, ctl_volume_id(v), -1, nullptr), -EINVAL);
    EXPECT_EQ(file_bytes("/mnt/stray/kept"), "still here");
    ASSERT_EQ(umount2("/mnt/stray", 0), 0);
    EXPECT_TRUE(wait_for_live_count(ctl, 0));
    close(ctl);
}

}  // namespace

namespace {

// After a crash the image is not opened again by its recorded path, which may lead elsewhere by now
// (a file or a link put there, a folder moved): the volume keeps its binding without a descriptor.
// Saves to the bound image are refused (-ENOLINK) and the final save at unmount keeps the volume,
// until a descriptor of that very file binds it again; no other file is ever written.
TEST(Loading, AnAdoptedVolumeSavesOnlyIntoTheFileItWasBoundTo) {
    StandinGuard guard;
    ASSERT_EQ(load_standin(), 0);
    const std::string image = sandbox_scratch() + "/vol.img", moved = image + ".old";
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(mount_volume("/mnt/a", "zeroelide,imagefd=" + std::to_string(fd)), 0);
    close(fd);
    write_bytes("/mnt/a/data", "volume data");
    kill_standin();
    ASSERT_EQ(rename(image.c_str(), moved.c_str()), 0);
    ASSERT_EQ(write_file(image, "someone else's file", 0600), 0);

    ASSERT_EQ(load_standin(), 0);
    int ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctl, 0);
    const uint64_t id = volume_id_of("/mnt/a");
    ctl_volume v{};
    ASSERT_EQ(ctl_find_volume(ctl, id, &v), 0);
    EXPECT_EQ(v.figure_a, 0u);  // no image bound
    EXPECT_EQ(ctl_save(ctl, id, -1, nullptr), -ENOLINK);
    int other = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(ctl_save(ctl, id, other, nullptr, kSaveBoundFile), -EEXIST);
    EXPECT_EQ(ctl_save(ctl, id, -1, nullptr, kSaveBoundFile), -EINVAL);  // the flag needs a descriptor
    EXPECT_EQ(ctl_save(ctl, id, other, nullptr, 2), -EINVAL);
    close(other);
    // Another restart keeps the binding as recorded: another volume cannot take that file either.
    kill_standin();
    ASSERT_EQ(load_standin(), 0);
    close(ctl);
    ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctl, 0);
    EXPECT_EQ(ctl_save(ctl, id, -1, nullptr), -ENOLINK);
    int original = open(moved.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(original, 0);
    EXPECT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(original)), -EBUSY);

    // Unmounted, the volume stays with its data: its final save has no file to go to.
    ASSERT_EQ(umount2("/mnt/a", 0), 0);
    ctl_stats st{};
    ASSERT_EQ(ctl_get_stats(ctl, &st), 0);
    EXPECT_EQ(st.figure1, 1u) << "the volume was let go without its final save";
    EXPECT_EQ(file_bytes(image), "someone else's file");

    // The very file it was bound to binds it again, wherever it is now: that save and the final one
    // go there, and the volume is let go.
    ctl_save_result res{};
    ASSERT_EQ(ctl_save(ctl, id, original, &res, kSaveBoundFile), 0);
    EXPECT_EQ(res.generation, 1u);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    EXPECT_EQ(image_generation(moved), 2u);
    EXPECT_EQ(file_bytes(image), "someone else's file");
    ASSERT_EQ(mount_volume("/mnt/b", "zeroelide,imagefd=" + std::to_string(original)), 0);
    EXPECT_EQ(file_bytes("/mnt/b/data"), "volume data");
    ASSERT_EQ(umount2("/mnt/b", 0), 0);
    ASSERT_TRUE(wait_for_live_count(ctl, 0));
    close(original);
    close(ctl);
}

// A killed daemon cannot remove the control file it created. Whoever comes next takes care of it, so
// that no empty file stays at the path to be taken for the control device: a daemon loaded again
// takes it over (and removes it when unloaded), an unload of the dead daemon removes it.
TEST(Loading, TheControlFileOfAKilledDaemonDoesNotStayBehind) {
    StandinGuard guard;
    ASSERT_EQ(load_standin(), 0);
    kill_standin();
    ASSERT_EQ(load_standin(), 0);
    EXPECT_EQ(run_program({module_program(), "unload"}), 0);
    EXPECT_NE(access(kCtlDevicePath, F_OK), 0) << "after a reload and an unload";

    ASSERT_EQ(load_standin(), 0);
    kill_standin();
    EXPECT_EQ(run_program({module_program(), "unload"}), 0);
    EXPECT_NE(access(kCtlDevicePath, F_OK), 0) << "after an unload of the killed daemon";
}

TEST(Loading, ConcurrentLoadsStartOneDaemon) {
    StandinGuard guard;
    Program a, b;
    ASSERT_EQ(start_program({module_program(), "load"}, a), 0);
    ASSERT_EQ(start_program({module_program(), "load"}, b), 0);
    EXPECT_EQ(a.wait(kPatience), 0) << a.log();
    EXPECT_EQ(b.wait(kPatience), 0) << b.log();
    std::string mounts;
    ASSERT_EQ(read_file("/proc/self/mountinfo", mounts), 0);
    size_t controls = 0;
    for (size_t at = mounts.find(" /dev/quilmem_ctl "); at != std::string::npos;
         at = mounts.find(" /dev/quilmem_ctl ", at + 1))
        ++controls;
    EXPECT_EQ(controls, 1u) << mounts;
    int ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
    ctl_stats st{};
    EXPECT_EQ(ctl_get_stats(ctl, &st), 0);
    close(ctl);
}

}  // namespace
