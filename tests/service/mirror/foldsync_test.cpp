// The folder mirror end to end with the stand-in: copy-in, changes in the volume, write-back and the
// move back, on tmpfs and on ext4; the report file; the bytes a write-back writes.
#include "service/mirror/foldjournal.h"
#include "service/mirror/foldops.h"
#include "service/mirror/foldwalk.h"
#include "tests/service/foldvolume.h"

#include <sys/stat.h>

#include <set>

using namespace quil::test;

namespace {

constexpr off_t kMiB = 1 << 20;

ManifestOptions without_special() {
    ManifestOptions o;
    o.with_special = false;
    return o;
}

class RoundTrip : public FolderVolumeTest, public testing::WithParamInterface<const char*> {};

TEST_P(RoundTrip, EveryEntryAndItsMetadataGoInAndComeBack) {
    std::string base = sandbox_scratch() + "/fs";
    if (std::string(GetParam()) == "ext4") {
        ASSERT_EQ(mount_ext4(base, 256), 0);
    } else {
        ASSERT_EQ(mount_tmpfs(base, "size=512m"), 0);
    }
    std::string f = base + "/folder";
    build_tree(f);
    if (HasFailure()) return;
    std::string before = manifest(f, without_special());

    open_volume(f);
    if (HasFailure()) return;
    EXPECT_EQ(manifest(f, without_special()), before);
    // The two special files stay in the guard and are listed in the report.
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find("2 entries could not be mirrored:"), std::string::npos) << report;
    EXPECT_NE(report.find("  pipe: special file (socket/fifo/device): not representable\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  sock: special file (socket/fifo/device): not representable\n"), std::string::npos) << report;

    change_volume(f);
    if (HasFailure()) return;
    std::string after = manifest(f, without_special());
    uint64_t bytes = 0;
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(guard_of(f), without_special()), after);

    unmount(f);
    ASSERT_EQ(guard_unswap(f.c_str()), 0);
    EXPECT_EQ(manifest(f, without_special()), after);
    struct stat st;
    EXPECT_EQ(lstat((f + "/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(lstat((f + "/sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RoundTrip, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

using ReportFile = FolderVolumeTest;

TEST_F(ReportFile, OneSocketIsOneEntry) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    put_file(f + "/a", "a");
    make_socket(f + "/s");
    open_volume(f);
    EXPECT_EQ(read_all(f + "/QUIL-SYNC-ERRORS.txt"),
              "Orvelline Quillory \xe2\x80\x94 folder sync report\n1 entry could not be mirrored:\n\n"
              "  s: special file (socket/fifo/device): not representable\n");
    struct stat st;
    ASSERT_EQ(stat((f + "/QUIL-SYNC-ERRORS.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_all(f + "/a"), "a");
}

TEST_F(ReportFile, SixtyFiveEntriesListSixtyFourAndTheRest) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    put_dir(f + "/d");
    for (int i = 0; i < 65; ++i) ASSERT_EQ(mkfifo((f + "/d/p" + std::to_string(i)).c_str(), 0600), 0);
    open_volume(f);
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find("\n65 entries could not be mirrored:\n\n"), std::string::npos) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3 + 64 + 1) << report;
    EXPECT_NE(report.find("  d/p"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\n  ... and 1 more (see syslog)\n")) << report;
}

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The copy-in opens files well ahead of itself, across folders. Files put into the guard's folders
// while it runs, under a name that other folders hold too, come from their own folder all the same, and
// nothing is left open.
struct AddedMidWay {
    static inline std::string guard;
    static inline int folders = 0;
    static inline bool added = false;
    static void left(const char* rel) {
        if (added || rel[0] == '\0') return;
        added = true;
        for (int k = 0; k < folders; ++k) {
            std::string d = guard + "/d" + std::to_string(k);
            if (d != guard + "/" + rel) put_file(d + "/extra", "extra of " + d + "\n");
        }
    }
};

TEST_F(FolderVolumeTest, ACopyInGivesEveryFolderItsOwnFiles) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    AddedMidWay::folders = 30;
    for (int k = 0; k < AddedMidWay::folders; ++k) {
        std::string d = f + "/d" + std::to_string(k);
        put_dir(d);
        for (int i = 0; i < 10; ++i) put_file(d + "/" + std::to_string(i), std::string(size_t(i) * 997, 'x') + d);
    }
    swap_and_mount(f);
    AddedMidWay::guard = guard_of(f);
    foldsync_set_folder_seam(AddedMidWay::left);
    const size_t open = open_descriptors();
    EXPECT_EQ(foldsync_populate(f.c_str()), 0);
    foldsync_set_folder_seam(nullptr);
    EXPECT_TRUE(AddedMidWay::added);
    EXPECT_EQ(open_descriptors(), open);
    EXPECT_EQ(manifest(f), manifest(guard_of(f)));
}

// What a write-back costs: nothing for nothing, one block for one byte, no data for a rename.
TEST_F(FolderVolumeTest, WriteBackWritesOnlyWhatChanged) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    std::string big(10 * kMiB, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i / 4096);
    put_file(f + "/big.bin", big);
    put_file(f + "/small", "small\n");
    open_volume(f);
    uint64_t bytes = 99;
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, 0u);

    // A changed file goes to a new copy, written whole where the file system cannot share blocks.
    write_at(f + "/big.bin", 5 * kMiB + 17, "!");
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, uint64_t(10 * kMiB));
    big[5 * kMiB + 17] = '!';
    EXPECT_EQ(read_all(guard_of(f) + "/big.bin"), big);

    struct stat before, after;
    ASSERT_EQ(stat((guard_of(f) + "/big.bin").c_str(), &before), 0);
    ASSERT_EQ(rename((f + "/big.bin").c_str(), (f + "/renamed.bin").c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(stat((guard_of(f) + "/renamed.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(access((guard_of(f) + "/big.bin").c_str(), F_OK), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

// What a write-back puts on the guard's disk besides the new content: its journal holds no more than the
// steps it takes, a folder is written with its new entries and not also ahead of them, and looking at
// the guard changes nothing there. Each sync of the write-back is watched through the mirror's seam.
class WriteBackWrites : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        g_ = this;
        journal_syncs_ = 0;
        journal_.clear();
        at_sync_.clear();
    }
    void TearDown() override {
        fold_set_fs_ops(nullptr);
        g_ = nullptr;
        FolderVolumeTest::TearDown();
    }
    // Runs a write-back of `f` with the syncs watched; its result.
    int watched_writeback(const std::string& f) {
        f_ = f;
        fold_set_fs_ops(&kWatch);
        uint64_t bytes = 0;
        int rc = foldsync_writeback(f.c_str(), &bytes);
        fold_set_fs_ops(nullptr);
        return rc;
    }
    // Called at each sync of the guard (before it), with the guard's root.
    virtual void at_guard_sync() {}

    std::string f_;
    int journal_syncs_ = 0;
    std::vector<std::pair<intent_kind, std::string>> journal_;  // as the last sync of the guard found it
    std::vector<std::string> at_sync_;                           // what at_guard_sync noted

private:
    static inline WriteBackWrites* g_ = nullptr;
    static int watch_syncfs(int fd) {
        journal_owner owner{};
        intent_list entries{};
        if (journal_read(g_->f_.c_str(), &owner, &entries) == 0) {
            g_->journal_.clear();
            for (size_t i = 0; i < entries.count; ++i) g_->journal_.push_back({entries.items[i].kind, entries.items[i].path});
        }
        intent_list_free(&entries);
        g_->at_guard_sync();
        return syncfs(fd) < 0 ? -errno : 0;
    }
    static int watch_fsync(int fd) {
        g_->journal_syncs_++;
        return fdatasync(fd) < 0 ? -errno : 0;
    }
    static int sys_linkat(int od, const char* on, int nd, const char* nn, int fl) {
        return linkat(od, on, nd, nn, fl) < 0 ? -errno : 0;
    }
    static int sys_renameat2(int od, const char* on, int nd, const char* nn, unsigned fl) {
        return renameat2(od, on, nd, nn, fl) < 0 ? -errno : 0;
    }
    static int sys_unlinkat(int d, const char* n, int fl) { return unlinkat(d, n, fl) < 0 ? -errno : 0; }
    static int sys_mkdirat(int d, const char* n, mode_t m) { return mkdirat(d, n, m) < 0 ? -errno : 0; }
    static int sys_symlinkat(const char* t, int d, const char* n) { return symlinkat(t, d, n) < 0 ? -errno : 0; }
    static void no_record(int) {}
    static constexpr fold_fs_ops kWatch = {sys_linkat,    sys_renameat2, sys_unlinkat, sys_mkdirat, sys_symlinkat,
                                           watch_syncfs,  no_record,     no_record,    watch_fsync};
};

TEST_F(WriteBackWrites, TheJournalHoldsOnlyTheStepsTaken) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    for (int k = 0; k < 12; ++k) {
        put_dir(f + "/d" + std::to_string(k));
        put_file(f + "/d" + std::to_string(k) + "/file", "first version of " + std::to_string(k) + "\n");
    }
    open_volume(f);
    if (HasFailure()) return;

    // Nothing changed: no journal at all.
    ASSERT_EQ(watched_writeback(f), 0);
    EXPECT_EQ(journal_syncs_, 0);
    EXPECT_TRUE(journal_.empty());

    put_file(f + "/d3/file", "second version of 3\n");
    put_dir(f + "/fresh");
    put_file(f + "/fresh/new", "new\n");
    ASSERT_EQ(watched_writeback(f), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
    // The folders that stood already are not the write-back's work; each name it gives is noted once
    // (and so is the staging folder where the new copies wait for their names).
    std::multiset<std::string> named;
    for (const auto& [kind, path] : journal_)
        if (kind == intent_kind::named && path.rfind(".quil-new-", 0) != 0) named.insert(path);
    EXPECT_EQ(named, (std::multiset<std::string>{"d3/file", "fresh", "fresh/new"}));
}

// A folder whose entries the write-back changes keeps its time through the sync that puts the new
// copies on disk, and takes the volume's with its new names (or after the removals).
class FolderTimes : public WriteBackWrites {
protected:
    void at_guard_sync() override {
        std::string g = guard_of(f_);
        at_sync_.push_back(mtime_of(g + "/renamed") + " " + mtime_of(g + "/emptied"));
    }
    static std::string mtime_of(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) < 0) return "?";
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
};

TEST_F(FolderTimes, AFolderIsWrittenWithItsNewEntries) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    put_dir(f + "/renamed");
    put_file(f + "/renamed/doc", "saved by an editor\n");
    put_dir(f + "/emptied");
    put_file(f + "/emptied/old", "deleted in the volume\n");
    put_file(f + "/emptied/stays", "stays\n");
    set_mtime(f + "/renamed", 1500000000, 7);
    set_mtime(f + "/emptied", 1500000000, 7);
    open_volume(f);
    if (HasFailure()) return;

    // An editor's save: the new content under another name, renamed over the file.
    put_file(f + "/renamed/doc.new", "saved again\n");
    ASSERT_EQ(rename((f + "/renamed/doc.new").c_str(), (f + "/renamed/doc").c_str()), 0);
    ASSERT_EQ(unlink((f + "/emptied/old").c_str()), 0);
    ASSERT_EQ(watched_writeback(f), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
    // The syncs: ahead of the names, after them, after the removal.
    const std::string renamed = mtime_of(f + "/renamed"), emptied = mtime_of(f + "/emptied");
    EXPECT_EQ(at_sync_, (std::vector<std::string>{"1500000000.7 1500000000.7", renamed + " 1500000000.7",
                                                  renamed + " " + emptied}));
}

// The write-back reads guard files and folders to compare and list them: their access times stay.
TEST_F(WriteBackWrites, LookingAtTheGuardLeavesItsAccessTimes) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    put_dir(f + "/d");
    put_file(f + "/d/same", std::string(20000, 's'));
    put_file(f + "/d/other", "other\n");
    open_volume(f);
    if (HasFailure()) return;
    // An access time older than the change time: any read would move it.
    const std::string g = guard_of(f);
    for (const std::string& p : {g + "/d", g + "/d/same"}) {
        struct timespec t[2] = {{1400000000, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
    }
    // Touched in the volume: compared by content, found the same.
    set_mtime(f + "/d/same", 1600000000);
    ASSERT_EQ(watched_writeback(f), 0);
    struct stat st;
    ASSERT_EQ(stat((g + "/d/same").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
    ASSERT_EQ(stat((g + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
    EXPECT_EQ(manifest(g), manifest(f));  // reads them: last
}

// Deeper than 64 levels: left in the guard on copy-in; on write-back a failure, since the data would
// never reach the guard.
TEST_F(FolderVolumeTest, SubtreesDeeperThanTheLimit) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    std::string p = f;
    for (int i = 0; i < 66; ++i) {
        p += "/d";
        put_dir(p);
    }
    put_file(p + "/bottom", "deep");
    open_volume(f);
    std::string level64 = f;
    for (int i = 0; i < 64; ++i) level64 += "/d";
    struct stat st;
    EXPECT_EQ(stat(level64.c_str(), &st), 0);
    EXPECT_NE(stat((level64 + "/d").c_str(), &st), 0);
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find(": subtree deeper than the volume limit: not representable"), std::string::npos) << report;

    uint64_t bytes = 0;
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(guard_of(f) + p.substr(f.size()) + "/bottom"), "deep");  // never pruned

    put_dir(level64 + "/new");
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -ELOOP);
    EXPECT_EQ(read_all(guard_of(f) + p.substr(f.size()) + "/bottom"), "deep");
}

}  // namespace
