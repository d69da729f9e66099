// The folder write-back's bookkeeping: clean marks by kernel generation and guard watch, the lifetime
// disk bytes, and the record of a recipe's swap state.
#include "service/folder/foldbook.h"
#include "service/folder/foldwatch.h"
#include "service/lifetime.h"
#include "service/base/state.h"
#include "service/volume_records.h"
#include "tests/service/foldvolume.h"
#include "wire/protocol.h"

#include <sys/mman.h>

#include <chrono>
#include <thread>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// Each test gets a folder f holding one file, a, opened as a volume and watched by foldwatch. It
// also gets a control descriptor, which `state` carries into folder_is_clean and folder_writeback.
class Bookkeeping : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
        ASSERT_GE(ctl, 0);
        state = {ctl, "/nonexistent", 0};
        f = sandbox_scratch() + "/f";
        put_dir(f);
        put_file(f + "/a", "a\n");
        open_volume(f);
        // foldwatch must be initialised before the folder is watched. The settle that follows lets
        // the setup's own writes land first, so they are not counted as changes later.
        ASSERT_GE(foldwatch_init(), 0);
        foldwatch_watch(f.c_str());
        settle();
    }
    void TearDown() override {
        foldwatch_unwatch(f.c_str());
        if (ctl >= 0) close(ctl);
        FolderVolumeTest::TearDown();
    }
    // Returns ~0 when the volume cannot be found. Two failed lookups in a row compare equal, so
    // settle then returns at once.
    uint64_t generation() {
        ctl_volume v{};
        return ctl_find_volume(ctl, volume_id_of(f), &v) == 0 ? v.generation : ~0ull;
    }
    // Waits until the module has taken in every change made so far.
    void settle() {
        // Returns once the generation stays the same across one 50 ms sleep. After 50 sleeps
        // (about 2.5 s) it gives up without failing the test.
        uint64_t last = generation();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(50ms);
            uint64_t now = generation();
            if (now == last) return;
            last = now;
        }
    }
    // Pending watch events are drained first, so a guard change made just before is seen without a
    // settle.
    int clean() {
        foldwatch_on_events();
        return folder_is_clean(&state, f.c_str());
    }
    int ctl = -1;
    service_state state{};
    std::string f;
};

TEST_F(Bookkeeping, CleanAfterAWriteBackUntilEitherSideChanges) {
    EXPECT_EQ(clean(), 0);  // never written back
    uint64_t bytes = 0;
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    EXPECT_EQ(clean(), 1);

    // A change inside the volume moves its generation. settle waits for that to happen before
    // clean is checked.
    put_file(f + "/b", "new in the volume\n");
    settle();
    EXPECT_EQ(clean(), 0);
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    EXPECT_GT(bytes, 0u);
    // The write-back's own changes to the guard do not count as changes.
    EXPECT_EQ(clean(), 1);

    // A write to the guard is seen only through the watch, which clean drains.
    put_file(guard_of(f) + "/c", "new in the guard\n");
    EXPECT_EQ(clean(), 0);

    // folder_clean_at looks up the mark by the mount point. It holds only at the exact generation
    // the write-back recorded.
    quil_wire_volume_info info{};
    snprintf(info.mount_point, sizeof info.mount_point, "%s", f.c_str());
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    foldwatch_on_events();
    EXPECT_EQ(folder_clean_at(&info, generation()), 1);
    EXPECT_EQ(folder_clean_at(&info, generation() + 1), 0);
    folder_clean_clear(f.c_str());
    EXPECT_EQ(folder_clean_at(&info, generation()), 0);
}

// Writes through a shared map move no generation: a volume whose file is mapped shared, or was when the
// last write-back read it, is not clean until a write-back read it unmapped.
TEST_F(Bookkeeping, AFileMappedSharedKeepsTheVolumeNotClean) {
    int fd = open((f + "/a").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The map covers the two bytes "a\n". Closing fd leaves the mapping usable.
    auto* p = static_cast<char*>(mmap(nullptr, 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 'b';
    uint64_t bytes = 0;
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    // The write-back read the file while it was still mapped shared, so the volume stays not
    // clean.
    EXPECT_EQ(clean(), 0);
    p[0] = 'c';
    ASSERT_EQ(munmap(p, 2), 0);
    // 'c' went in through the map, which moves no generation. Unmapping alone therefore does not
    // make the volume clean.
    EXPECT_EQ(clean(), 0);
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    // The unmapped read picks up the last write through the map: "c\n".
    EXPECT_EQ(read_all(guard_of(f) + "/a"), "c\n");
    EXPECT_EQ(clean(), 1);
}

TEST_F(Bookkeeping, AFailedWriteBackIsNotClean) {
    uint64_t bytes = 0;
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    ASSERT_EQ(clean(), 1);
    // The guard replaced behind the volume's back: the write-back refuses, and nothing counts as clean.
    ASSERT_EQ(rename(guard_of(f).c_str(), (guard_of(f) + "-away").c_str()), 0);
    put_dir(guard_of(f));
    EXPECT_EQ(folder_writeback(&state, f.c_str(), &bytes), FOLDSYNC_ROOT_CHANGED);
    // A refused write-back reports no bytes written.
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(folder_is_clean(&state, f.c_str()), 0);
    // The slot is still there after the refusal, but its clean field is 0.
    const clean_slot* s = folder_clean_find(f.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->clean, 0u);
}

TEST_F(Bookkeeping, WrittenBytesCountIntoTheLifetimeTotals) {
    // The totals are loaded before the first poll, so before and after are measured from the same
    // base.
    lifetime_load();
    lifetime_stats before{}, after{};
    lifetime_poll(&before);
    put_file(f + "/payload", std::string(100000, 'p'));
    uint64_t bytes = 0;
    ASSERT_EQ(folder_writeback(&state, f.c_str(), &bytes), 0);
    lifetime_poll(&after);
    EXPECT_EQ(bytes, 100000u);
    // The lifetime total grows by the same 100000 bytes the write-back reported.
    EXPECT_EQ(after.disk_bytes_total - before.disk_bytes_total, 100000u);
}

// The arguments 1 and 0 appear in the log as swapped=1 stranded=0.
TEST(RecordSyncState, AFailureIsLoggedAndReturned) {
    openlog("quilmemd", LOG_PERROR, LOG_DAEMON);
    std::string conf = sandbox_scratch() + "/quilmem.conf";
    std::string mp = sandbox_scratch() + "/vol";
    ASSERT_EQ(write_file(conf, "[" + mp + "]\nsource = " + mp + "\n"), 0);
    // On success the recipe's section gains a swapped entry.
    EXPECT_EQ(record_sync_state(conf.c_str(), mp.c_str(), 1, 0), 0);
    std::string text = read_all(conf);
    EXPECT_NE(text.find("swapped"), std::string::npos) << text;
    std::string locked = sandbox_scratch() + "/ro";
    put_dir(locked);
    std::string ro_conf = locked + "/quilmem.conf";
    ASSERT_EQ(write_file(ro_conf, "[" + mp + "]\nsource = " + mp + "\n"), 0);
    // Bind-mounting the directory over itself and remounting it read-only makes the write fail
    // even for root.
    ASSERT_EQ(mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, locked.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // openlog used LOG_PERROR, so the failure's log line is copied to stderr, where it is captured
    // here.
    testing::internal::CaptureStderr();
    EXPECT_LT(record_sync_state(ro_conf.c_str(), mp.c_str(), 1, 0), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sync state for " + mp + " NOT recorded (swapped=1 stranded=0): "), std::string::npos) << log;
    (void)umount2(locked.c_str(), MNT_DETACH);
}

}  // namespace
