// The guard watch: changes in a guard mark its volume dirty; what cannot be watched reads dirty always.
#include "service/folder/foldwatch.h"
#include "tests/service/fold_fixture.h"

#include <sys/resource.h>
#include <syslog.h>

#include <chrono>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// Each test starts from a watched guard three folders deep with one file at the bottom, marked
// clean and checked clean, so any dirty reading afterwards comes from the test's own change.
class GuardWatch : public testing::Test {
protected:
    void SetUp() override {
        // LOG_PERROR copies the log lines to stderr, where the fallback tests capture and search
        // them.
        openlog("quilmemd", LOG_PERROR, LOG_DAEMON);
        m = sandbox_scratch() + "/vol";
        g = m + ".quilmem";
        put_dir(g);
        put_dir(g + "/a");
        put_dir(g + "/a/b");
        put_dir(g + "/a/b/c");
        put_file(g + "/a/b/c/deep", "x");
        ASSERT_GE(foldwatch_init(), 0);
        // Watching comes before marking clean, and the assertion after the mark confirms it held;
        // a watch that failed to set up would read dirty and stop the test here.
        foldwatch_watch(m.c_str());
        foldwatch_mark_clean(m.c_str());
        ASSERT_EQ(foldwatch_dirty(m.c_str()), 0);
    }
    void TearDown() override { foldwatch_unwatch(m.c_str()); }
    // Pending events are handled first, so the reading reflects every change made so far, not only
    // those already processed.
    int dirty_after_events() {
        foldwatch_on_events();
        return foldwatch_dirty(m.c_str());
    }
    std::string m, g;
};

TEST_F(GuardWatch, AChangeAnywhereInTheGuardMarksTheVolumeDirty) {
    EXPECT_EQ(dirty_after_events(), 0);
    // A one-byte write three folders below the guard is enough.
    write_at(g + "/a/b/c/deep", 0, "y");
    EXPECT_EQ(dirty_after_events(), 1);
    foldwatch_mark_clean(m.c_str());
    EXPECT_EQ(dirty_after_events(), 0);
    // A change of mode alone, with no data written, also counts.
    ASSERT_EQ(chmod((g + "/a").c_str(), 0700), 0);
    EXPECT_EQ(dirty_after_events(), 1);
}

TEST_F(GuardWatch, ANewFolderIsWatchedAtOnce) {
    put_dir(g + "/a/new");
    EXPECT_EQ(dirty_after_events(), 1);
    foldwatch_mark_clean(m.c_str());
    // This file is created after the folder appeared, so it is seen only if handling the folder's
    // creation event put a watch on the new folder.
    put_file(g + "/a/new/file", "x");
    EXPECT_EQ(dirty_after_events(), 1);
    // A folder moved out and back in is looked at again (rebuilt at the next mark).
    ASSERT_EQ(rename((g + "/a/new").c_str(), (sandbox_scratch() + "-away").c_str()), 0);
    // Moving a folder out of the guard is itself a change.
    EXPECT_EQ(dirty_after_events(), 1);
    foldwatch_mark_clean(m.c_str());
    EXPECT_EQ(dirty_after_events(), 0);
    // After the move and a fresh mark, changes elsewhere in the guard are still seen.
    put_file(g + "/a/b/c/later", "x");
    EXPECT_EQ(dirty_after_events(), 1);
}

TEST_F(GuardWatch, FoldersAsDeepAsTheMirrorGoesAreWatched) {
    // The mirror enters folders down to 64 levels below the guard and writes back the files in them.
    std::string deepest = g;
    // Sixty-four nested folders named d; the file at the bottom lies in the deepest folder the
    // mirror enters.
    for (int level = 1; level <= 64; ++level) {
        deepest += "/d";
        put_dir(deepest);
    }
    put_file(deepest + "/file", "x");
    foldwatch_unwatch(m.c_str());  // watched afresh over the deep tree
    foldwatch_watch(m.c_str());
    foldwatch_mark_clean(m.c_str());
    ASSERT_EQ(dirty_after_events(), 0);
    // Both a write to an existing file and a new file at the deepest level must mark the volume
    // dirty.
    write_at(deepest + "/file", 0, "y");
    EXPECT_EQ(dirty_after_events(), 1);
    foldwatch_mark_clean(m.c_str());
    put_file(deepest + "/new", "z");
    EXPECT_EQ(dirty_after_events(), 1);
}

TEST_F(GuardWatch, AMovedGuardFallsBackToPerTickWalks) {
    testing::internal::CaptureStderr();
    // Renaming the guard itself takes away what the watch was on; once handled, that event still
    // reads dirty.
    ASSERT_EQ(rename(g.c_str(), (g + "-moved").c_str()), 0);
    EXPECT_EQ(dirty_after_events(), 1);
    foldwatch_mark_clean(m.c_str());
    EXPECT_EQ(dirty_after_events(), 1);  // always, until watched again
    foldwatch_watch(m.c_str());  // nothing there to watch now
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("foldwatch: cannot watch " + g + ": No such file or directory \xe2\x80\x94 falling back to per-tick walks"),
              std::string::npos) << log;
    // Read without handling events: a volume that has no watch reports dirty on its own.
    EXPECT_EQ(foldwatch_dirty(m.c_str()), 1);
    // Once the guard is back and watched anew, marking clean holds again.
    ASSERT_EQ(rename((g + "-moved").c_str(), g.c_str()), 0);
    foldwatch_watch(m.c_str());
    foldwatch_mark_clean(m.c_str());
    EXPECT_EQ(dirty_after_events(), 0);
}

TEST_F(GuardWatch, TheThirtyThirdVolumeRunsWithoutAWatch) {
    std::vector<std::string> others;
    // Together with the fixture's volume these fill every slot, so the next watch finds none free.
    for (int i = 0; i < FOLDWATCH_SLOTS - 1; ++i) {
        others.push_back(sandbox_scratch() + "/v");
        put_dir(others.back() + ".quilmem");
        foldwatch_watch(others.back().c_str());
    }
    std::string extra = sandbox_scratch() + "/extra";
    put_dir(extra + ".quilmem");
    testing::internal::CaptureStderr();
    foldwatch_watch(extra.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("foldwatch: table full \xe2\x80\x94 " + extra + " runs without a watch (per-tick walks)"),
              std::string::npos) << log;
    foldwatch_mark_clean(extra.c_str());
    // Marking clean does not clear a volume that has no watch.
    EXPECT_EQ(foldwatch_dirty(extra.c_str()), 1);
    for (const std::string& o : others) foldwatch_unwatch(o.c_str());
    foldwatch_watch(extra.c_str());  // a slot is free again
    foldwatch_mark_clean(extra.c_str());
    EXPECT_EQ(foldwatch_dirty(extra.c_str()), 0);
    foldwatch_unwatch(extra.c_str());
}

TEST_F(GuardWatch, DisablingFallsBackEverywhere) {
    foldwatch_disable();
    // Disabling turns even the fixture's watched volume dirty at once, and marking clean no longer
    // clears it.
    EXPECT_EQ(foldwatch_dirty(m.c_str()), 1);
    foldwatch_mark_clean(m.c_str());
    EXPECT_EQ(foldwatch_dirty(m.c_str()), 1);
}

// Run in a process of its own (below): inotify cannot be had there at all.
TEST(GuardWatchNoInotify, DISABLED_InChild) {
    openlog("quilmemd", LOG_PERROR, LOG_DAEMON);
    std::string m = sandbox_scratch() + "/vol";
    put_dir(m + ".quilmem");
    // dup returns the lowest free descriptor, and closing it leaves that number free again. With 0
    // to 4 open it returns 5, and a soft limit of 5 then refuses every new descriptor, since the
    // next one would also be 5.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Only the soft limit is lowered; the hard limit is kept so the old limit can be set back
    // after the calls.
    struct rlimit lim = {rlim_t(lowest), old.rlim_max};
    // No checks while the limit holds: they may need a descriptor themselves.
    int limited = setrlimit(RLIMIT_NOFILE, &lim);
    int fd = foldwatch_init();
    foldwatch_watch(m.c_str());
    foldwatch_mark_clean(m.c_str());
    int dirty = foldwatch_dirty(m.c_str());
    int restored = setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(limited, 0);
    ASSERT_EQ(restored, 0);
    EXPECT_EQ(fd, -1);
    // With the limit restored, init still fails: the outcome of its first attempt is kept.
    EXPECT_EQ(foldwatch_init(), -1);  // tried once only
    EXPECT_EQ(dirty, 1);
}

TEST(GuardWatchNoInotify, EveryFolderVolumeRunsOnPerTickWalks) {
    char self[4096];
    // readlink adds no terminating NUL; one byte of the buffer is left for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    Program child;
    // The child runs only the disabled test, so its lowered limit and its failed init stay out of
    // this process.
    ASSERT_EQ(start_program({self, "--gtest_filter=GuardWatchNoInotify.DISABLED_InChild", "--gtest_also_run_disabled_tests"},
                            child),
              0);
    EXPECT_EQ(child.wait(60s), 0) << child.log();
    // The fallback line must appear in what the child logged.
    EXPECT_NE(child.log().find("foldwatch: inotify_init: Too many open files \xe2\x80\x94 every folder volume runs on per-tick walks"),
              std::string::npos)
        << child.log();
}

}  // namespace
