// Lifetime input/output totals: arithmetic across gauge readings, when the file is written, its form.
#include "service/lifetime.h"
#include "service/base/module_link.h"
#include "tests/service/log_capture.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

using namespace quil::test;

namespace {

// Current time of the fake clock, in milliseconds. Tests only ever add to it and never reset it,
// so only the steps between polls matter: 59999 and then 1 more make exactly the 60000 that the
// once-a-minute rule needs.
int64_t g_now_ms = 1000000;
// Makes fake_clock fail. TearDown clears it, so a test that stops early does not leave the next
// test without a clock.
bool g_clock_broken = false;
// Installed through lifetime_set_clock. When broken it returns -1 and leaves *now untouched;
// otherwise it reports g_now_ms and returns 0.
int fake_clock(int64_t* now) {
    if (g_clock_broken) return -1;
    *now = g_now_ms;
    return 0;
}

class Lifetime : public ::testing::Test {
protected:
    // The state folder is only named here, never created, so each test starts with no folder and
    // no file. seed relies on this, because its mkdir must succeed. All five gauges read zero
    // until a test sets them.
    void SetUp() override {
        std::string gauges = module_gauges_dir();
        ASSERT_EQ(system(("mkdir -p " + gauges).c_str()), 0);
        state_dir_ = sandbox_scratch() + "/state";
        lifetime_set_state_dir(state_dir_.c_str());
        lifetime_set_clock(fake_clock);
        for (const char* g : {"persist_bytes", "io_read_bytes", "io_write_bytes", "io_reads", "io_writes"}) {
            gauge(g, 0);
        }
    }
    // Passing nullptr to both setters undoes what SetUp installed.
    void TearDown() override {
        g_clock_broken = false;
        lifetime_set_state_dir(nullptr);
        lifetime_set_clock(nullptr);
    }

    // Each value is written with a trailing newline, the form parse_u64 accepts ("42\n" in
    // ParseU64).
    static void gauge(const char* name, uint64_t value) {
        ASSERT_EQ(write_file(std::string(module_gauges_dir()) + "/" + name, std::to_string(value) + "\n"), 0);
    }
    // The read's result is ignored and text starts empty, so the tests use "" to mean nothing has
    // been written yet.
    std::string file() const {
        std::string text;
        (void)read_file(state_dir_ + "/lifetime", text);
        return text;
    }
    // The mkdir is asserted to succeed, so seed can run at most once per test, and only before
    // anything has created the folder.
    void seed(const std::string& text) {
        ASSERT_EQ(mkdir(state_dir_.c_str(), 0700), 0);
        ASSERT_EQ(write_file(state_dir_ + "/lifetime", text, 0600), 0);
    }

    std::string state_dir_;
};

// seen is the read_gauge_seen stored in the file, now is the gauge reading at the poll, and added
// is the expected growth of read_bytes_total from its seeded 100.
struct GrowthCase {
    const char* name;
    uint64_t seen;
    uint64_t now;
    uint64_t added;
};

class LifetimeGrowth : public Lifetime, public ::testing::WithParamInterface<GrowthCase> {};

// A reading below the stored baseline is taken as restarted counters, so the whole reading is
// added. With seen 3000 and now 1000 the total becomes 100+1000=1100; with seen 3000 and now 5000
// it becomes 100+2000=2100.
TEST_P(LifetimeGrowth, AddsTheGrowthOrTheWholeValueAfterAReload) {
    const GrowthCase& c = GetParam();
    seed("read_bytes_total=100\nread_gauge_seen=" + std::to_string(c.seen) + "\n");
    lifetime_load();
    gauge("io_read_bytes", c.now);
    lifetime_stats s{};
    lifetime_poll(&s);
    EXPECT_EQ(s.read_bytes_total, 100 + c.added);
    EXPECT_EQ(s.io_read_bytes, c.now);
}

const GrowthCase kGrowth[] = {
    {"grew", 3000, 5000, 2000},
    {"module_reloaded", 3000, 1000, 1000},
    {"unchanged", 3000, 3000, 0},
    {"first_reading", 0, 700, 700},
};
// The case's name becomes the test name, so each name must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Cases, LifetimeGrowth, ::testing::ValuesIn(kGrowth),
                         [](const auto& info) { return std::string(info.param.name); });

// Traffic totals wait until 60000 ms have passed since load: 59999 ms writes nothing and the next
// millisecond writes. A change in persist_bytes is written on the same poll, with its baseline.
// lifetime_add_disk_bytes also writes at once: 8192+8=8200.
TEST_F(Lifetime, DiskBytesAreWrittenAtOnceTrafficAtMostOnceAMinute) {
    lifetime_load();
    gauge("io_write_bytes", 4096);
    lifetime_poll(nullptr);
    EXPECT_EQ(file(), "") << "traffic alone is not written before a minute has passed";
    g_now_ms += 59999;
    lifetime_poll(nullptr);
    EXPECT_EQ(file(), "");
    g_now_ms += 1;
    lifetime_poll(nullptr);
    EXPECT_NE(file().find("write_bytes_total=4096\n"), std::string::npos) << file();

    gauge("persist_bytes", 8192);
    lifetime_poll(nullptr);
    EXPECT_NE(file().find("disk_bytes_total=8192\nkext_gauge_seen=8192\n"), std::string::npos) << file();

    lifetime_add_disk_bytes(8);
    EXPECT_NE(file().find("disk_bytes_total=8200\n"), std::string::npos) << file();

    // A pending change reaches the file at shutdown.
    gauge("io_read_bytes", 5);
    // The last write happened at this same fake time, so new traffic stays pending in memory. Only
    // lifetime_flush puts it in the file.
    lifetime_poll(nullptr);
    EXPECT_EQ(file().find("read_bytes_total=5\n"), std::string::npos);
    lifetime_flush();
    EXPECT_NE(file().find("read_bytes_total=5\n"), std::string::npos) << file();
}

// The file holds fixed keys in a fixed order. Each baseline starts at zero, so each total equals
// its first reading. Afterwards the folder is 0700, the file is 0600, and no lifetime.tmp is left
// behind.
TEST_F(Lifetime, TheFileHoldsEightLinesAndItsFolderIsPrivate) {
    lifetime_load();  // no folder and no file yet: all zero
    gauge("persist_bytes", 1);
    gauge("io_read_bytes", 2);
    gauge("io_write_bytes", 3);
    lifetime_poll(nullptr);
    EXPECT_EQ(file(),
              "disk_bytes_total=1\nkext_gauge_seen=1\nread_bytes_total=2\nread_gauge_seen=2\n"
              "write_bytes_total=3\nwrite_gauge_seen=3\nmax_read_speed=0\nmax_write_speed=0\n");
    struct stat st;
    ASSERT_EQ(stat(state_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((state_dir_ + "/lifetime").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(stat((state_dir_ + "/lifetime.tmp").c_str(), &st), 0);
}

// Each line is parsed on its own. "12x", an empty value and 2^64 (one past UINT64_MAX) are
// rejected, and an unknown key is ignored. None of these stop the well-formed lines around them
// from loading.
TEST_F(Lifetime, LoadTakesOnlyWellFormedLinesOfKnownKeys) {
    seed("read_bytes_total=12x\nwrite_bytes_total=7\nbogus=5\ndisk_bytes_total=\nmax_read_speed=99\n"
         "kext_gauge_seen=18446744073709551616\n");
    lifetime_load();
    lifetime_stats s{};
    lifetime_poll(&s);
    EXPECT_EQ(s.read_bytes_total, 0u);
    EXPECT_EQ(s.write_bytes_total, 7u);
    EXPECT_EQ(s.disk_bytes_total, 0u);
    EXPECT_EQ(s.max_read_speed, 99u);
}

// Reset zeroes the three totals and both speed peaks, then stores the current readings as
// baselines. Growth is counted from there: io_read_bytes going from 2000 to 2010 gives a read
// total of 10.
TEST_F(Lifetime, ResetZeroesTotalsAndTakesTheGaugesAsBaselines) {
    seed("disk_bytes_total=50\nread_bytes_total=60\nwrite_bytes_total=70\nmax_read_speed=9\nmax_write_speed=9\n");
    lifetime_load();
    gauge("persist_bytes", 1000);
    gauge("io_read_bytes", 2000);
    gauge("io_write_bytes", 3000);
    lifetime_reset();
    EXPECT_EQ(file(),
              "disk_bytes_total=0\nkext_gauge_seen=1000\nread_bytes_total=0\nread_gauge_seen=2000\n"
              "write_bytes_total=0\nwrite_gauge_seen=3000\nmax_read_speed=0\nmax_write_speed=0\n");
    gauge("io_read_bytes", 2010);
    lifetime_stats s{};
    lifetime_poll(&s);
    EXPECT_EQ(s.read_bytes_total, 10u);
    EXPECT_EQ(s.write_bytes_total, 0u);
}

// With the gauges folder gone, readings are 0 and the loaded totals stay as they were. Reset still
// zeroes the totals, but it keeps the old baselines (40 and 3) and logs that the gauge was
// unreadable.
TEST_F(Lifetime, WithoutTheModuleNothingChanges) {
    seed("read_bytes_total=5\nread_gauge_seen=40\nkext_gauge_seen=3\n");
    ASSERT_EQ(system((std::string("rm -r ") + module_gauges_dir()).c_str()), 0);
    lifetime_load();
    lifetime_stats s{};
    lifetime_poll(&s);
    EXPECT_EQ(s.read_bytes_total, 5u);
    EXPECT_EQ(s.io_read_bytes, 0u);
    EXPECT_EQ(s.io_reads, 0u);

    LogCapture capture;
    lifetime_reset();
    std::string log = capture.take();
    EXPECT_NE(log.find("lifetime: reset kept the " + std::string(module_gauges_dir()) +
                       "/io_read_bytes baseline (unreadable"),
              std::string::npos)
        << log;
    EXPECT_NE(file().find("read_bytes_total=0\nread_gauge_seen=40\n"), std::string::npos) << file();
    EXPECT_NE(file().find("kext_gauge_seen=3\n"), std::string::npos) << file();
}

// The chmod alone is not enough when running as root. The bind mount makes the write of
// lifetime.tmp fail, and the old file is checked to be unchanged. After the umount, flush writes
// the change that was kept pending.
TEST_F(Lifetime, AFailedWriteStaysPendingAndTheOldFileIntact) {
    seed("write_bytes_total=1\n");
    lifetime_load();
    ASSERT_EQ(chmod(state_dir_.c_str(), 0500), 0);
    // Root ignores folder modes; a read-only bind makes the folder truly unwritable.
    ASSERT_EQ(system(("mount --bind -o ro " + state_dir_ + " " + state_dir_).c_str()), 0);
    LogCapture capture;
    gauge("persist_bytes", 9);
    lifetime_poll(nullptr);
    std::string log = capture.take();
    EXPECT_NE(log.find("lifetime: cannot write " + state_dir_ + "/lifetime.tmp: "), std::string::npos) << log;
    EXPECT_EQ(file(), "write_bytes_total=1\n");

    ASSERT_EQ(system(("umount " + state_dir_).c_str()), 0);
    lifetime_flush();
    EXPECT_NE(file().find("disk_bytes_total=9\n"), std::string::npos) << file();
}

// With no time to measure a minute against, pending traffic is written on the poll itself.
TEST_F(Lifetime, WithoutAClockPendingTrafficIsWrittenAtOnce) {
    lifetime_load();
    g_clock_broken = true;
    gauge("io_read_bytes", 300);
    lifetime_poll(nullptr);
    EXPECT_NE(file().find("read_bytes_total=300\n"), std::string::npos) << file();
}

// rename cannot replace a non-empty folder, so the commit step fails. The temporary file must not
// remain, and the change stays pending until a flush once the folder is removed.
TEST_F(Lifetime, AFailedCommitRemovesTheTemporaryFileAndStaysPending) {
    lifetime_load();
    // A non-empty folder in the lifetime file's place: the rename over it fails.
    ASSERT_EQ(mkdir(state_dir_.c_str(), 0700), 0);
    const std::string final_path = state_dir_ + "/lifetime";
    ASSERT_EQ(mkdir(final_path.c_str(), 0700), 0);
    ASSERT_EQ(write_file(final_path + "/keep", "x"), 0);
    LogCapture capture;
    gauge("persist_bytes", 11);
    lifetime_poll(nullptr);
    std::string log = capture.take();
    EXPECT_NE(log.find("lifetime: cannot commit " + final_path + ": "), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(stat((state_dir_ + "/lifetime.tmp").c_str(), &st), 0) << "the temporary file is removed";

    // Still pending: the flush at shutdown writes once the way is clear.
    ASSERT_EQ(system(("rm -r " + final_path).c_str()), 0);
    lifetime_flush();
    EXPECT_NE(file().find("disk_bytes_total=11\n"), std::string::npos) << file();
}

// Accepts plain decimal digits with at most one trailing newline, up to UINT64_MAX. Signs, spaces,
// hex, an empty string, a lone newline, two newlines and overflow by one are all rejected.
TEST(LifetimeParse, ParseU64) {
    uint64_t v = 0;
    EXPECT_EQ(parse_u64("18446744073709551615", &v), 1);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(parse_u64("42\n", &v), 1);
    EXPECT_EQ(v, 42u);
    for (const char* bad : {"", "\n", "-1", " 1", "1 ", "12x", "42\n\n", "18446744073709551616", "0x10"}) {
        EXPECT_EQ(parse_u64(bad, &v), 0) << bad;
    }
}

}  // namespace
