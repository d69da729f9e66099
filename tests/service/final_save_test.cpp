// The last save before a volume's contents leave memory (the unmount's, and the saves when the service
// stops), through the real quilmemd and stand-in in the sandbox. The image lies on an ext4 on a loop
// device, and the test damages a block an earlier generation wrote beneath that file system, in the
// disk image the loop device reads, as a disk's own silent corruption would: the image file's size and
// times stay as they were, so nothing tells the stand-in that the file changed since its last save.
// Such a last save either writes what the damaged block held again from the volume (it answers 0, and
// a mount restores the volume) or fails and the volume stays mounted with all it holds (a disk too
// full to write the block again).
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"
#include "wire/unique_fd.h"

#include <linux/fiemap.h>

#include <random>

using namespace quil::test;

namespace {

constexpr size_t KiB = 1024;
constexpr int kFiles = 8;
constexpr size_t kFileBytes = 512 * KiB;
constexpr size_t kDamage = 64 * KiB;
// Room left on a full disk: enough for a save of the small change the volume has since its last
// save, not for writing a damaged block of its files again.
constexpr off_t kRoom = 256 * KiB;

const std::string kDisk = "/tmp/disk";
const std::string kVolume = "/mnt/quil/vol";
const std::string kImage = kDisk + "/vol.qli";
const std::string kLater = "written after the first save";

// Data that no compression shrinks, the same for the same seed.
std::string noise(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t at = 0; at < n; at += 8) {
        const uint64_t word = rng();
        memcpy(&s[at], &word, std::min<size_t>(8, n - at));
    }
    return s;
}

enum class Last { unmount, stop };

struct Case {
    const char* name;
    Last last;
    bool full_disk;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"UnmountWritesTheDamagedBlockAgain", Last::unmount, false},
    {"UnmountOnAFullDiskFailsAndKeepsTheVolume", Last::unmount, true},
    {"StopWritesTheDamagedBlockAgain", Last::stop, false},
    {"StopOnAFullDiskFailsAndKeepsTheVolume", Last::stop, true},
};

class DamagedImage : public VolumeService, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        VolumeService::SetUp();
        disk_image_ = sandbox_scratch() + "/disk.img";
        ASSERT_EQ(make_ext4_image(disk_image_, 32), 0);
        ASSERT_EQ(mount_image(disk_image_, kDisk), 0);
    }

    void TearDown() override {
        VolumeService::TearDown();
        (void)umount2(kVolume.c_str(), MNT_DETACH);
        (void)umount2(kDisk.c_str(), MNT_DETACH);
    }

    // Zeroes `len` bytes of the file `path` from `at` where the disk keeps them: in the disk image the
    // loop device reads, never through the file system, whose cached pages of the file are then
    // dropped. The file reads the damage from then on; its size and times stay as they were.
    void damage_beneath(const std::string& path, off_t at, size_t len) {
        unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid()) << strerror(errno);
        ASSERT_EQ(fsync(file.get()), 0);
        struct stat before{};
        ASSERT_EQ(fstat(file.get(), &before), 0);
        constexpr unsigned kExtents = 16;
        alignas(fiemap) char buf[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)] = {};
        auto* map = reinterpret_cast<fiemap*>(buf);
        map->fm_start = uint64_t(at);
        map->fm_length = len;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        ASSERT_EQ(ioctl(file.get(), FS_IOC_FIEMAP, map), 0) << strerror(errno);
        unique_fd disk(open(disk_image_.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(disk.valid());
        const uint64_t from = uint64_t(at), to = from + len;
        uint64_t damaged = 0;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            ASSERT_EQ(e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                    FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_UNWRITTEN),
                      0u);
            const uint64_t start = std::max(from, uint64_t(e.fe_logical));
            const uint64_t end = std::min(to, uint64_t(e.fe_logical + e.fe_length));
            if (start >= end) continue;
            const std::string zeros(end - start, '\0');
            ASSERT_EQ(pwrite(disk.get(), zeros.data(), zeros.size(), off_t(e.fe_physical + (start - e.fe_logical))),
                      ssize_t(zeros.size()));
            damaged += end - start;
        }
        ASSERT_EQ(damaged, len);
        ASSERT_EQ(posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED), 0);

        // The file reads the damage, and looks as it did.
        std::string read_back(len, 'x');
        ASSERT_EQ(pread(file.get(), read_back.data(), len, at), ssize_t(len));
        ASSERT_EQ(read_back, std::string(len, '\0')) << "the damage beneath the file system does not show";
        struct stat after{};
        ASSERT_EQ(fstat(file.get(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        ASSERT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }

    // Fills the disk but for kRoom bytes (and less than a block of it): root's reserve too, as the
    // stand-in writes as root.
    void fill_disk() {
        unique_fd fill(open((kDisk + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fill.valid());
        // Space the file system held back for writes not yet placed comes free once they are: written
        // until a sync frees nothing more.
        const std::string chunk(64 * KiB, 'f');
        off_t size = 0;
        for (off_t synced = -1; synced != size;) {
            synced = size;
            for (ssize_t n; (n = write(fill.get(), chunk.data(), chunk.size())) > 0;) size += n;
            ASSERT_EQ(errno, ENOSPC);
            ASSERT_EQ(fsync(fill.get()), 0);
        }
        ASSERT_GT(size, kRoom);
        ASSERT_EQ(ftruncate(fill.get(), size - kRoom), 0);
        ASSERT_EQ(fsync(fill.get()), 0);
    }

    void free_disk() { ASSERT_EQ(unlink((kDisk + "/fill").c_str()), 0); }

    // Whether the volume at kVolume holds what the test wrote.
    void expect_contents(const char* when) {
        SCOPED_TRACE(when);
        for (int i = 0; i < kFiles; ++i)
            EXPECT_TRUE(text_of(kVolume + "/data" + std::to_string(i)) == noise(kFileBytes, 40 + i)) << i;
        EXPECT_EQ(text_of(kVolume + "/later"), kLater);
    }

    // A mount of the recipe from its image as the last successful save left it.
    void mount_from_image() {
        ASSERT_EQ(status(CMD_CREATE, volume(kVolume, kImage, "", 64 << 20)), 0) << log();
        ASSERT_EQ(mount_count(kVolume), 1);
    }

    // The machine goes down after the service stopped, and the volumes with it; the service starts
    // again and mounts its recipes from their images.
    void reboot() {
        kill_standin();
        (void)umount2(kVolume.c_str(), MNT_DETACH);
        ASSERT_EQ(sandbox_fresh("/run"), 0);
        start();
    }

    std::string disk_image_;
};

TEST_P(DamagedImage, TheLastSaveRestoresOrKeepsTheVolume) {
    const Case& c = GetParam();
    write_config("\n[" + kVolume + "]\nimage = " + kImage + "\nsize = 64m\n");
    start();
    ASSERT_EQ(mount_count(kVolume), 1) << log();
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(write_file(kVolume + "/data" + std::to_string(i), noise(kFileBytes, 40 + i)), 0);
    ASSERT_EQ(status(CMD_SAVE, save_request(kVolume)), 0) << log();
    // A change since: the stop saves a volume with changes only, and the last save has something new.
    ASSERT_EQ(write_file(kVolume + "/later", kLater), 0);
    if (c.full_disk) {
        ASSERT_NO_FATAL_FAILURE(fill_disk());
    }
    struct stat st{};
    ASSERT_EQ(stat(kImage.c_str(), &st), 0);
    // The middle of the image lies among the blocks of the files' data that the first save wrote.
    ASSERT_NO_FATAL_FAILURE(damage_beneath(kImage, (st.st_size / 2) & ~off_t(4095), kDamage));

    if (c.last == Last::unmount) {
        const int32_t rc = status(CMD_DESTROY, destroy_request(kVolume));
        if (!c.full_disk) {
            ASSERT_EQ(rc, 0) << log();
            EXPECT_EQ(mount_count(kVolume), 0);
            ASSERT_NO_FATAL_FAILURE(mount_from_image());
            expect_contents("mounted from the image the unmount saved");
            return;
        }
        EXPECT_EQ(rc, -ENOSPC) << log();
        EXPECT_TRUE(logged("destroy [" + kVolume + "]: not unmounted: the volume stays mounted with all it holds"))
            << log();
    } else {
        ASSERT_EQ(stop(), 0);
        if (!c.full_disk) {
            EXPECT_TRUE(logged("shutdown save [" + kVolume + "]: gen 2")) << log();
            ASSERT_NO_FATAL_FAILURE(reboot());
            ASSERT_EQ(find(list(), kVolume)->automount_error, 0) << log();
            ASSERT_EQ(mount_count(kVolume), 1);
            expect_contents("mounted at start from the image the stop saved");
            return;
        }
        EXPECT_TRUE(logged("shutdown save [" + kVolume + "] failed: No space left on device")) << log();
    }
    // The save failed: the volume is still there, whole; once the disk has room, the unmount saves it.
    ASSERT_EQ(mount_count(kVolume), 1);
    expect_contents("kept mounted after the failed save");
    ASSERT_NO_FATAL_FAILURE(free_disk());
    if (c.last == Last::stop) start();
    ASSERT_EQ(status(CMD_DESTROY, destroy_request(kVolume)), 0) << log();
    ASSERT_NO_FATAL_FAILURE(mount_from_image());
    expect_contents("mounted from the image the unmount saved once the disk had room");
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedImage, testing::ValuesIn(kCases), case_name<Case>);

}  // namespace
