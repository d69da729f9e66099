// What the folder mirror must never do to a guard: remove what it did not mirror, overwrite what
// someone else changed, delete with more rights than the folder's owner has, write over a volume or
// guard that is not the recorded one, leave half-written files on a full disk, or trust a copy-in that
// did not finish.
#include "service/mirror/foldjournal.h"
#include "service/mirror/foldops.h"
#include "service/mirror/foldwalk.h"
#include "tests/service/foldvolume.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <random>
#include <thread>
#include <utility>

using namespace quil::test;

namespace {

constexpr off_t kMiB = 1 << 20;

class Safety : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        f = sandbox_scratch() + "/f";
        g = guard_of(f);
        put_dir(f);
        set_owner(f, 1000, 1000);
        for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
            put_file(f + "/" + n, std::string("original ") + n + "\n");
            set_owner(f + "/" + n, 1000, 1000);
        }
        put_dir(f + "/dir");
        set_owner(f + "/dir", 1000, 1000);
        put_file(f + "/dir/inner", "inner\n");
        set_owner(f + "/dir/inner", 1000, 1000);
    }
    std::string f, g;
    uint64_t bytes = 0;
};

TEST_F(Safety, OnlyWhatAnEarlierWalkMirroredIsRemoved) {
    open_volume(f);
    // Written into the guard behind the volume's back: not the mirror's to remove.
    put_file(g + "/extra.txt", "added to the guard\n");
    put_dir(g + "/extradir");
    put_file(g + "/extradir/x", "x");
    put_file(g + "/dir/stray", "stray\n");
    // Deleted in the volume: mirrored before, so removed now.
    ASSERT_EQ(unlink((f + "/a.txt").c_str()), 0);
    ASSERT_EQ(unlink((f + "/dir/inner").c_str()), 0);
    ASSERT_EQ(rmdir((f + "/dir").c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_NE(access((g + "/a.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((g + "/dir/inner").c_str(), F_OK), 0);
    EXPECT_EQ(read_all(g + "/extra.txt"), "added to the guard\n");
    EXPECT_EQ(read_all(g + "/extradir/x"), "x");
    // The folder the volume dropped stays for what it still holds of others.
    EXPECT_EQ(read_all(g + "/dir/stray"), "stray\n");
}

TEST_F(Safety, AGuardFileRemovedBehindTheVolumesBackComesBack) {
    open_volume(f);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    ASSERT_EQ(unlink((g + "/a.txt").c_str()), 0);
    ASSERT_EQ(unlink((g + "/dir/inner").c_str()), 0);
    put_file(g + "/dir/inner", "replaced in the guard\n");  // another file under the same name
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_CONFLICT);
    EXPECT_EQ(read_all(g + "/a.txt"), "original a.txt\n");
    EXPECT_EQ(read_all(g + "/dir/inner"), "replaced in the guard\n");
}

TEST_F(Safety, AGuardFileChangedSinceTheLastSyncIsKept) {
    open_volume(f);
    write_at(g + "/b.txt", 0, "CHANGED");
    ASSERT_EQ(unlink((f + "/b.txt").c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(g + "/b.txt"), "CHANGEDl b.txt\n");
}

TEST_F(Safety, ChangesOnBothSidesAreAConflictUntilTheyAgree) {
    open_volume(f);
    put_file(g + "/c.txt", "the guard's version\n");
    put_file(f + "/c.txt", "the volume's version\n");
    write_at(f + "/a.txt", 0, "A");
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_CONFLICT);
    EXPECT_EQ(read_all(g + "/c.txt"), "the guard's version\n");
    EXPECT_EQ(read_all(g + "/a.txt"), "Ariginal a.txt\n");  // the rest is written back all the same
    // Once both hold the same bytes the file is the mirror's again.
    put_file(f + "/c.txt", "the guard's version\n");
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    put_file(f + "/c.txt", "settled\n");
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(g + "/c.txt"), "settled\n");
}

// A file the mirror has not met before that takes a name whose guard copy has its size and time (saved
// through a temporary name within one tick of the clock, or copied in with its times kept) is compared
// by content: its times say nothing about the guard's copy.
TEST_F(Safety, ANewFileWithTheSizeAndTimeOfTheGuardsCopyIsComparedByContent) {
    open_volume(f);
    set_mtime(f + "/a.txt", 1300000000, 7);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    put_file(f + "/a.tmp", "ORIGINAL A.TXT\n");
    set_owner(f + "/a.tmp", 1000, 1000);
    set_mtime(f + "/a.tmp", 1300000000, 7);
    ASSERT_EQ(rename((f + "/a.tmp").c_str(), (f + "/a.txt").c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(g + "/a.txt"), "ORIGINAL A.TXT\n");
    EXPECT_EQ(manifest(g), manifest(f));
}

// A file with two new names, in two folders: between the copy of the name the walk met first and the
// naming of it, another program puts a file of its own at that name in the guard. The file is kept, and
// the other name is not made a link of it: it is given once the guard's name is free again.
struct TakenFirstName {
    static inline std::string guard, first;
    static inline bool taken = false;
    static void left(const char* rel) {
        if (first.empty() && (strcmp(rel, "d1") == 0 || strcmp(rel, "d2") == 0)) first = std::string(rel) + "/n";
    }
    static int take_at_sync(int fd) {
        if (!taken && !first.empty()) {
            taken = true;
            put_file(guard + "/" + first, "another program's\n");
        }
        return syncfs(fd) < 0 ? -errno : 0;
    }
    static int linkat_(int od, const char* on, int nd, const char* nn, int fl) { return linkat(od, on, nd, nn, fl) < 0 ? -errno : 0; }
    static int renameat2_(int od, const char* on, int nd, const char* nn, unsigned fl) {
        return renameat2(od, on, nd, nn, fl) < 0 ? -errno : 0;
    }
    static int unlinkat_(int d, const char* n, int fl) { return unlinkat(d, n, fl) < 0 ? -errno : 0; }
    static int mkdirat_(int d, const char* n, mode_t m) { return mkdirat(d, n, m) < 0 ? -errno : 0; }
    static int symlinkat_(const char* t, int d, const char* n) { return symlinkat(t, d, n) < 0 ? -errno : 0; }
    static void written_(int) {}
    static constexpr fold_fs_ops kOps = {linkat_, renameat2_, unlinkat_, mkdirat_, symlinkat_, take_at_sync, written_};
};

TEST_F(Safety, AGuardFilePutAtTheFirstNameOfANewHardLinkIsNotGivenToItsOtherNames) {
    for (const char* d : {"d1", "d2"}) put_dir(f + "/" + d);
    open_volume(f);
    put_file(f + "/d1/n", "the volume's file\n");
    ASSERT_EQ(link((f + "/d1/n").c_str(), (f + "/d2/n").c_str()), 0);
    TakenFirstName::guard = g;
    TakenFirstName::first.clear();
    TakenFirstName::taken = false;
    foldsync_set_folder_seam(TakenFirstName::left);
    fold_set_fs_ops(&TakenFirstName::kOps);
    int rc = foldsync_writeback(f.c_str(), &bytes);
    fold_set_fs_ops(nullptr);
    foldsync_set_folder_seam(nullptr);
    ASSERT_TRUE(TakenFirstName::taken) << "the walk left neither d1 nor d2 before its sync";
    const std::string other = TakenFirstName::first == "d1/n" ? "d2/n" : "d1/n";
    EXPECT_EQ(rc, FOLDSYNC_CONFLICT);
    EXPECT_EQ(read_all(g + "/" + TakenFirstName::first), "another program's\n");
    EXPECT_NE(read_all(g + "/" + other), "another program's\n") << other << " is a link of the other program's file";
    ASSERT_EQ(unlink((g + "/" + TakenFirstName::first).c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    struct stat a, b;
    ASSERT_EQ(stat((g + "/d1/n").c_str(), &a), 0);
    ASSERT_EQ(stat((g + "/d2/n").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(read_all(g + "/d2/n"), "the volume's file\n");
}

TEST_F(Safety, RemovalsRunWithTheOwnersRights) {
    // Another user's folder inside the owner's: the owner can neither delete nor replace what is in it.
    put_dir(f + "/theirs", 0755);
    set_owner(f + "/theirs", 1001, 1001);
    put_file(f + "/theirs/secret", "not yours\n", 0644);
    set_owner(f + "/theirs/secret", 1001, 1001);
    open_volume(f);
    ASSERT_EQ(unlink((f + "/theirs/secret").c_str()), 0);  // as root, which the owner could not do
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EACCES);
    EXPECT_EQ(read_all(g + "/theirs/secret"), "not yours\n");
    // The owner's own files still go when the owner deletes them.
    ASSERT_EQ(unlink((f + "/b.txt").c_str()), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EACCES);
    EXPECT_NE(access((g + "/b.txt").c_str(), F_OK), 0);
}

// The owner renames another user's folder onto the name of one of its own inside the guard (which it
// may do in a folder it owns): the write-back neither writes into that folder nor gives it the owner's
// owner, mode or attributes.
TEST_F(Safety, AnotherUsersFolderPutInPlaceOfTheOwnersIsNotTaken) {
    put_dir(f + "/mine", 0755);
    set_owner(f + "/mine", 1000, 1000);
    put_dir(f + "/theirs", 0700);
    set_owner(f + "/theirs", 1001, 1001);
    put_file(f + "/theirs/secret", "not yours\n", 0600);
    set_owner(f + "/theirs/secret", 1001, 1001);
    open_volume(f);
    ASSERT_EQ(rename((g + "/mine").c_str(), (g + "/mine-aside").c_str()), 0);
    ASSERT_EQ(rename((g + "/theirs").c_str(), (g + "/mine").c_str()), 0);
    put_file(f + "/mine/planted", "planted\n");
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_CONFLICT);
    struct stat st;
    ASSERT_EQ(stat((g + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(access((g + "/mine/planted").c_str(), F_OK), 0);
    EXPECT_EQ(read_all(g + "/mine/secret"), "not yours\n");
}

// A start after a power cut finishes a write-back from its journal, only where the guard still holds
// what the journal proves the write-back's own: what the folder's owner put in its place since (a file
// at a temporary name, a link to a folder elsewhere on the way to one, another content at a name to be
// linked or to take a committed new copy, another user's file linked in at a group's first name) stays
// as it is, and nothing outside the folder changes. A journal that is not root's is not taken at all.
struct RecoverCase {
    const char* name;
    bool roots_journal;
};
const RecoverCase kRecoverCases[] = {{"RootsJournal", true}, {"JournalNotRoots", false}};
void PrintTo(const RecoverCase& c, std::ostream* os) { *os << c.name; }
class RecoverFromJournal : public Safety, public testing::WithParamInterface<RecoverCase> {};

TEST_P(RecoverFromJournal, OnlyWhatTheJournalProvesItsOwnChanges) {
    const std::string outside = sandbox_scratch() + "/outside";
    put_dir(outside);
    put_file(outside + "/.quil-new-1-2", "root's, outside the folder\n");
    put_file(outside + "/secret", "root's secret\n", 0600);
    // The guard as a write-back cut short left it: a temporary name, a new copy at a.txt whose other
    // names wait for their links; and what its owner did since.
    ASSERT_EQ(rename(f.c_str(), g.c_str()), 0);
    ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
    put_file(g + "/.quil-new-1-1", "a temporary copy\n");
    put_file(g + "/.quil-new-1-3", "the owner's, at a temporary name\n");
    // New copies that wait for their names: b.txt's, c.txt's (which the owner changed since), n.txt's (a
    // free name), one whose temporary name the owner wrote over, and one on the way through `sub`.
    put_file(g + "/.quil-new-1-4", "b, the new copy\n");
    put_file(g + "/.quil-new-1-5", "c, the new copy\n");
    put_file(g + "/.quil-new-1-6", "n, the new copy\n");
    put_file(g + "/.quil-new-1-8", "f, the new copy\n");
    ASSERT_EQ(symlink(outside.c_str(), (g + "/sub").c_str()), 0);
    ASSERT_EQ(link((outside + "/secret").c_str(), (g + "/h").c_str()), 0);
    struct stat a, b, c, temp, planted, gst;
    ASSERT_EQ(stat((g + "/a.txt").c_str(), &a), 0);
    ASSERT_EQ(stat((g + "/b.txt").c_str(), &b), 0);
    ASSERT_EQ(stat((g + "/c.txt").c_str(), &c), 0);
    ASSERT_EQ(stat((g + "/.quil-new-1-1").c_str(), &temp), 0);
    ASSERT_EQ(stat((outside + "/.quil-new-1-2").c_str(), &planted), 0);
    ASSERT_EQ(stat(g.c_str(), &gst), 0);
    struct stat nb, nc, nn, nf;
    ASSERT_EQ(stat((g + "/.quil-new-1-4").c_str(), &nb), 0);
    ASSERT_EQ(stat((g + "/.quil-new-1-5").c_str(), &nc), 0);
    ASSERT_EQ(stat((g + "/.quil-new-1-6").c_str(), &nn), 0);
    ASSERT_EQ(stat((g + "/.quil-new-1-8").c_str(), &nf), 0);
    write_at(g + "/c.txt", 0, "CHANGED");
    write_at(g + "/.quil-new-1-8", 0, "F");

    struct statfs sf;
    ASSERT_EQ(statfs(g.c_str(), &sf), 0);
    uint32_t halves[2];
    memcpy(halves, &sf.f_fsid, sizeof halves);
    journal_owner owner{uint64_t(halves[0]) | (uint64_t(halves[1]) << 32), gst.st_ino, 1000, 1000, {4, 2}};
    fold_journal j;
    intent_list none{};
    ASSERT_EQ(journal_begin(&j, f.c_str(), owner, &none), 0);
    const file_identity ia = identity_of(a), ib = identity_of(b), ic = identity_of(c), it = identity_of(temp),
                        ip = identity_of(planted);
    ASSERT_EQ(journal_note(&j, intent_kind::temporary, MIRROR_FILE, ".quil-new-1-1", &it), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::temporary, MIRROR_FILE, ".quil-new-1-3", &ia), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::temporary, MIRROR_FILE, "sub/.quil-new-1-2", &ip), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::link, MIRROR_FILE, "d.txt", &ia, nullptr, "a.txt"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::link, MIRROR_FILE, "c.txt", &ia, &ic, "a.txt"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::link, MIRROR_FILE, "e.txt", &ib, nullptr, "h"), 0);
    const file_identity inb = identity_of(nb), inc = identity_of(nc), inn = identity_of(nn), inf = identity_of(nf),
                        free_name{};
    for (auto [temp, id] : {std::pair{".quil-new-1-4", &inb}, {".quil-new-1-5", &inc}, {".quil-new-1-6", &inn},
                            {".quil-new-1-8", &inf}})
        ASSERT_EQ(journal_note(&j, intent_kind::temporary, MIRROR_FILE, temp, id), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::named, MIRROR_FILE, "b.txt", &inb, &ib, ".quil-new-1-4"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::named, MIRROR_FILE, "c.txt", &inc, &ic, ".quil-new-1-5"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::named, MIRROR_FILE, "n.txt", &inn, &free_name, ".quil-new-1-6"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::named, MIRROR_FILE, "f.txt", &inf, &free_name, ".quil-new-1-8"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::named, MIRROR_FILE, "sub/x", &ip, &free_name, "sub/.quil-new-1-2"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::committed, MIRROR_DIR, ".", nullptr), 0);
    ASSERT_EQ(journal_sync(&j), 0);
    journal_close(&j);
    char name[64];
    snprintf(name, sizeof name, "/%016llx.journal", static_cast<unsigned long long>(fold_hash(f.c_str())));
    const std::string journal = FOLDSYNC_JOURNAL_DIR + std::string(name);
    if (!GetParam().roots_journal) {
        ASSERT_EQ(chown(journal.c_str(), 1000, 1000), 0);
    }

    EXPECT_EQ(foldsync_recover(f.c_str()), 0);
    EXPECT_NE(access(journal.c_str(), F_OK), 0);
    EXPECT_EQ(read_all(outside + "/.quil-new-1-2"), "root's, outside the folder\n");
    EXPECT_EQ(read_all(outside + "/secret"), "root's secret\n");
    EXPECT_EQ(read_all(g + "/.quil-new-1-3"), "the owner's, at a temporary name\n");
    EXPECT_EQ(read_all(g + "/c.txt"), "CHANGEDl c.txt\n");
    EXPECT_NE(access((g + "/e.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((g + "/f.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((outside + "/x").c_str(), F_OK), 0);
    struct stat d, secret;
    ASSERT_EQ(stat((outside + "/secret").c_str(), &secret), 0);
    EXPECT_EQ(secret.st_nlink, 2u);
    if (GetParam().roots_journal) {
        EXPECT_NE(access((g + "/.quil-new-1-1").c_str(), F_OK), 0);
        ASSERT_EQ(stat((g + "/d.txt").c_str(), &d), 0);
        EXPECT_EQ(d.st_ino, a.st_ino);
        // The committed new copies: at their names, where those hold what the write-back saw.
        EXPECT_EQ(read_all(g + "/b.txt"), "b, the new copy\n");
        EXPECT_EQ(read_all(g + "/n.txt"), "n, the new copy\n");
        for (const char* temp : {"/.quil-new-1-4", "/.quil-new-1-5", "/.quil-new-1-6", "/.quil-new-1-8"})
            EXPECT_NE(access((g + temp).c_str(), F_OK), 0) << temp;
    } else {
        EXPECT_EQ(read_all(g + "/.quil-new-1-1"), "a temporary copy\n");
        EXPECT_NE(access((g + "/d.txt").c_str(), F_OK), 0);
        EXPECT_EQ(read_all(g + "/b.txt"), "original b.txt\n");
        EXPECT_NE(access((g + "/n.txt").c_str(), F_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Journals, RecoverFromJournal, testing::ValuesIn(kRecoverCases),
                         [](const testing::TestParamInfo<RecoverCase>& i) { return std::string(i.param.name); });

// A guard entry in the place of a volume entry that is a mount point: the volume's data cannot reach
// the guard, so the write-back fails (and the unmount keeps the volume).
TEST_F(Safety, AVolumeEntryWhoseGuardCounterpartIsAMountPointFailsTheWriteBack) {
    open_volume(f);
    put_file(f + "/dir/new", "only in the volume\n");
    ASSERT_EQ(mount_tmpfs(g + "/dir", "size=1m"), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EXDEV);
    ASSERT_EQ(umount2((g + "/dir").c_str(), 0), 0);

    write_at(f + "/a.txt", 0, "A");
    std::string spare = sandbox_scratch() + "/spare";
    put_file(spare, "spare\n");
    ASSERT_EQ(mount(spare.c_str(), (g + "/a.txt").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EXDEV);
    ASSERT_EQ(umount2((g + "/a.txt").c_str(), 0), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(g), manifest(f));
}

TEST_F(Safety, AWriteBackNeedsTheRecordedVolumeAndGuard) {
    std::string before = manifest(f);
    // No copy-in on this volume: nothing is written, nothing removed.
    swap_and_mount(f);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_NOT_POPULATED);
    ASSERT_EQ(foldsync_populate(f.c_str()), 0);
    ASSERT_EQ(foldsync_populated(f.c_str()), 1);
    ASSERT_EQ(unlink((f + "/a.txt").c_str()), 0);

    // The guard swapped for another folder.
    ASSERT_EQ(rename(g.c_str(), (g + "-moved").c_str()), 0);
    put_dir(g);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_ROOT_CHANGED);
    ASSERT_EQ(rmdir(g.c_str()), 0);
    ASSERT_EQ(rename((g + "-moved").c_str(), g.c_str()), 0);

    // Something else mounted over the volume.
    ASSERT_EQ(mount_tmpfs(f, "mode=0755"), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_NOT_POPULATED);
    ASSERT_EQ(umount2(f.c_str(), 0), 0);

    // The volume unmounted, and a fresh one in its place.
    unmount(f);
    EXPECT_EQ(foldsync_populated(f.c_str()), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_NOT_POPULATED);
    ASSERT_EQ(mount_volume(f, "zeroelide,synctrack"), 0);
    mounted_.push_back(f);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_NOT_POPULATED);
    EXPECT_EQ(manifest(g), before);
}

TEST_F(Safety, ACopyInNeedsAFreshVolumeAndItsGuard) {
    swap_and_mount(f);
    // A volume whose root the module left open to everyone, and a file planted there before the copy-in.
    ASSERT_EQ(chmod(f.c_str(), 01777), 0);
    put_file(f + "/planted", "x");
    EXPECT_EQ(foldsync_populate(f.c_str()), -ENOTEMPTY);
    EXPECT_EQ(foldsync_populated(f.c_str()), 0);
    ASSERT_EQ(unlink((f + "/planted").c_str()), 0);
    // Another guard than the one the swap made.
    fold_guard_id other{1, 2};
    EXPECT_EQ(foldsync_populate(f.c_str(), &other), FOLDSYNC_ROOT_CHANGED);
    ASSERT_EQ(foldsync_populate(f.c_str()), 0);
    EXPECT_EQ(foldsync_populate(f.c_str()), -EEXIST);
    // Not a volume at all.
    std::string plain = sandbox_scratch() + "/plain";
    put_dir(plain);
    put_dir(plain + ".quilmem");
    ASSERT_EQ(mount_tmpfs(plain, "mode=0700"), 0);
    EXPECT_EQ(foldsync_populate(plain.c_str()), FOLDSYNC_ROOT_CHANGED);
    (void)umount2(plain.c_str(), MNT_DETACH);
}

TEST_F(Safety, ACopyInThatRanOutOfRoomLeavesTheVolumeUnmarked) {
    put_file(f + "/large", std::string(3 * kMiB, 'L'));
    std::string before = manifest(f);
    swap_and_mount(f, "zeroelide,size=2097152,synctrack");
    EXPECT_EQ(foldsync_populate(f.c_str()), -ENOSPC);
    EXPECT_EQ(foldsync_populated(f.c_str()), 0);
    // The root never opened up.
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_NOT_POPULATED);
    EXPECT_EQ(manifest(g), before);
}

TEST_F(Safety, AFullGuardStopsTheWriteBackAndLeavesNoHalfWrittenFile) {
    // The folder lives on a small file system of its own.
    std::string base = sandbox_scratch() + "/small";
    ASSERT_EQ(mount_tmpfs(base, "size=4m"), 0);
    std::string sf = base + "/f";
    put_dir(sf);
    put_file(sf + "/grows", std::string(kMiB, 'g'));
    put_file(sf + "/keep", "keep\n");
    open_volume(sf);
    write_at(sf + "/grows", 6 * kMiB - 1, "!");  // grows to 6 MiB: more than there is room for
    put_file(sf + "/big", std::string(8 * kMiB, 'b'));
    EXPECT_EQ(foldsync_writeback(sf.c_str(), &bytes), -ENOSPC);
    std::string sg = guard_of(sf);
    EXPECT_EQ(read_all(sg + "/grows"), std::string(kMiB, 'g'));
    EXPECT_NE(access((sg + "/big").c_str(), F_OK), 0);
    DIR* d = opendir(sg.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "grows", "keep"}));

    // Room again: the next write-back completes.
    ASSERT_EQ(unlink((sf + "/big").c_str()), 0);
    ASSERT_EQ(truncate((sf + "/grows").c_str(), 2 * kMiB), 0);
    ASSERT_EQ(foldsync_writeback(sf.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(sg), manifest(sf));
}

TEST_F(Safety, FoldersAWriteBackMadeBeforeItStoppedBelongToTheirOwner) {
    std::string base = sandbox_scratch() + "/small";
    ASSERT_EQ(mount_tmpfs(base, "size=4m"), 0);
    std::string sf = base + "/f";
    put_dir(sf);
    open_volume(sf);
    put_dir(sf + "/new", 02750);
    set_owner(sf + "/new", 1000, 1001);
    put_file(sf + "/new/big", std::string(8 * kMiB, 'b'));
    EXPECT_EQ(foldsync_writeback(sf.c_str(), &bytes), -ENOSPC);
    struct stat st;
    ASSERT_EQ(stat((guard_of(sf) + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
}

// What the mirror knows of a guard may be less than all: a write-back stopped part-way, one killed (its
// saved state stands with the marker of a write-back under way), or no saved state at all. A guard file
// that a program edited behind the volume's back is kept and reported as a conflict all the same.
enum class Known { stopped, killed, nothing };
struct UntrustedCase {
    const char* name;
    Known known;
};
const UntrustedCase kUntrustedCases[] = {
    {"AfterAWriteBackStoppedOnAFullDisk", Known::stopped},
    {"AfterAKilledWriteBack", Known::killed},
    {"WithoutSavedState", Known::nothing},
};
void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }

class Untrusted : public FolderVolumeTest, public testing::WithParamInterface<UntrustedCase> {};

TEST_P(Untrusted, AGuardEditIsKeptAsAConflict) {
    std::string base = sandbox_scratch() + "/small";
    ASSERT_EQ(mount_tmpfs(base, "size=4m"), 0);
    std::string f = base + "/f", g = guard_of(f);
    put_dir(f);
    put_file(f + "/b.txt", "original\n");
    open_volume(f);
    uint64_t bytes = 0;
    switch (GetParam().known) {
    case Known::stopped:
        put_file(f + "/big", std::string(8 * kMiB, 'b'));
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), -ENOSPC);
        ASSERT_EQ(unlink((f + "/big").c_str()), 0);
        break;
    case Known::killed: {
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        folder_track* t = foldsync_track(f.c_str(), false);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(track_mark_busy(t), 0);
        track_reset(t);  // what a restarted service starts from
        break;
    }
    case Known::nothing:
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        foldsync_track_release(f.c_str());
        break;
    }
    put_file(g + "/b.txt", "edited in the guard\n");
    put_file(f + "/b.txt", "edited in the volume\n");
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_CONFLICT);
    EXPECT_EQ(read_all(g + "/b.txt"), "edited in the guard\n");
}

INSTANTIATE_TEST_SUITE_P(States, Untrusted, testing::ValuesIn(kUntrustedCases),
                         [](const testing::TestParamInfo<UntrustedCase>& i) { return std::string(i.param.name); });

// An attribute the guard's ext4 refuses (ENOSPC for both): too large for its 1 KiB blocks while the disk
// has room, the file goes without it and every other change is written back; on a full disk the
// write-back stops as for any other write, with the file as it was, and completes once there is room.
struct AttributeCase {
    const char* name;
    bool disk_full;
    size_t size;
    int result;
};
const AttributeCase kAttributeCases[] = {
    {"TooLargeForTheGuardIsLeftOut", false, 16 * 1024, 0},
    {"OnAFullGuardStopsTheWriteBack", true, 400, -ENOSPC},
};
void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }

class GuardAttributes : public FolderVolumeTest, public testing::WithParamInterface<AttributeCase> {};

TEST_P(GuardAttributes, RefusedByTheGuard) {
    const AttributeCase& c = GetParam();
    std::string base = sandbox_scratch() + "/disk";
    ASSERT_EQ(mount_ext4(base, 16), 0);
    std::string f = base + "/f", g = guard_of(f);
    put_dir(f);
    put_file(f + "/a.txt", "a\n");
    put_file(f + "/b.txt", "b\n");
    open_volume(f);
    std::string filler = base + "/filler";
    if (c.disk_full) {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (off_t at = 0, step = kMiB; step >= 512;) {
            if (fallocate(fd, 0, at, step) == 0) at += step;
            else step /= 2;
        }
        close(fd);
    }
    set_xattr(f + "/a.txt", "user.attr", std::string(c.size, 'v'));
    write_at(f + "/b.txt", 0, "B");
    uint64_t bytes = 0;
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), c.result);
    EXPECT_EQ(read_all(g + "/a.txt"), "a\n");
    EXPECT_EQ(getxattr((g + "/a.txt").c_str(), "user.attr", nullptr, 0), -1);
    if (!c.disk_full) {
        EXPECT_EQ(read_all(g + "/b.txt"), "B\n");
        EXPECT_NE(read_all(f + "/QUIL-SYNC-ERRORS.txt").find(
                      "  a.txt: extended attribute user.attr left out (No space left on device): not representable\n"),
                  std::string::npos);
        return;
    }
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(getxattr((g + "/a.txt").c_str(), "user.attr", nullptr, 0), ssize_t(c.size));
    EXPECT_EQ(manifest(g), manifest(f));
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardAttributes, testing::ValuesIn(kAttributeCases),
                         [](const testing::TestParamInfo<AttributeCase>& i) { return std::string(i.param.name); });

// A volume that keeps change bitmaps, played through the seam: only the chunks it names are read and
// compared, a window past the first is asked for, and an answer that skips chunks fails the file. The
// guard lies on XFS, whose files share blocks: the new copy of a changed file starts as a clone of
// the guard's old one, so only the blocks that differ are written.
struct FakeTracking {
    static inline uint64_t changed_chunk = 0;
    static inline bool skip_window = false;
    static inline int queries = 0;
    static inline int acks = 0;
    static int query(int fd, sync_query_record* q) {
        ++queries;
        uint32_t first = q->first_chunk;
        memset(q, 0, sizeof *q);
        struct stat st;
        if (fstat(fd, &st) < 0) return -errno;
        q->size = uint64_t(st.st_size);
        q->first_chunk = skip_window && first > 0 ? first + 100 : first;
        q->token = 7 + first;
        q->changed = 1;
        if (changed_chunk >= first && changed_chunk < uint64_t(first) + FOLDSYNC_WINDOW) {
            uint64_t i = changed_chunk - first;
            q->bitmap[i / 8] |= uint8_t(1u << (i % 8));
        }
        return 0;
    }
    static int ack(int, uint64_t) {
        ++acks;
        return 0;
    }
};

class ChangeBitmaps : public Safety {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        xfs = sandbox_scratch() + "/xfs";
        ASSERT_EQ(mount_xfs(xfs), 0);
        f = xfs + "/f";
        g = guard_of(f);
        put_dir(f);
        static const sync_ops ops = {FakeTracking::query, FakeTracking::ack};
        foldsync_set_sync_ops(&ops);
    }
    void TearDown() override {
        foldsync_set_sync_ops(nullptr);
        Safety::TearDown();
        (void)umount2(xfs.c_str(), MNT_DETACH);
    }
    std::string xfs;
};

TEST_F(ChangeBitmaps, OnlyReportedChunksAreCopied) {
    std::string data(10 * kMiB, 'd');
    put_file(f + "/ten", data);
    open_volume(f);
    EXPECT_GT(FakeTracking::acks, 0);  // every new volume file starts acknowledged
    write_at(f + "/ten", 5 * kMiB, "five");  // chunk 2: reported
    write_at(f + "/ten", 9 * kMiB, "nine");  // chunk 4: not reported, so not looked at
    FakeTracking::changed_chunk = 2;
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, FOLD_WRITE_UNIT);
    std::string guard = read_all(g + "/ten");
    EXPECT_EQ(guard.substr(5 * kMiB, 4), "five");
    EXPECT_EQ(guard.substr(9 * kMiB, 4), "dddd");
}

// The volume may forget a change only once the guard holds it on disk: a sync of the guard that fails
// acknowledges nothing, not even the changes the guard held already.
TEST_F(ChangeBitmaps, AFailedSyncOfTheGuardAcknowledgesNothing) {
    put_file(f + "/ten", std::string(10 * kMiB, 'd'));
    open_volume(f);
    write_at(f + "/ten", 5 * kMiB, "five");
    FakeTracking::changed_chunk = 2;
    const int acked = FakeTracking::acks;
    static constexpr fold_fs_ops kFailingSync = {
        .linkat = TakenFirstName::linkat_, .renameat2 = TakenFirstName::renameat2_,
        .unlinkat = TakenFirstName::unlinkat_, .mkdirat = TakenFirstName::mkdirat_,
        .symlinkat = TakenFirstName::symlinkat_, .syncfs = [](int) { return -EIO; },
        .written = TakenFirstName::written_};
    fold_set_fs_ops(&kFailingSync);
    int rc = foldsync_writeback(f.c_str(), &bytes);
    fold_set_fs_ops(nullptr);
    EXPECT_EQ(rc, -EIO);
    EXPECT_EQ(FakeTracking::acks, acked);
    // The guard may hold the change already; it is acknowledged once this write-back synced.
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_GT(FakeTracking::acks, acked);
    EXPECT_EQ(read_all(g + "/ten").substr(5 * kMiB, 4), "five");
}

TEST_F(ChangeBitmaps, FurtherWindowsAreAskedFor) {
    // 70 GiB of holes: more chunks than one answer describes.
    int fd = open((f + "/huge").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(70) << 30), 0);
    close(fd);
    open_volume(f);
    uint64_t chunk = 33000;
    write_at(f + "/huge", off_t(chunk * FOLDSYNC_CHUNK + 10), "far");
    FakeTracking::changed_chunk = chunk;
    FakeTracking::queries = 0;
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, FOLD_WRITE_UNIT);
    char buf[3];
    fd = open((g + "/huge").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, buf, 3, off_t(chunk * FOLDSYNC_CHUNK + 10)), 3);
    close(fd);
    EXPECT_EQ(std::string(buf, 3), "far");

    write_at(f + "/huge", off_t(chunk * FOLDSYNC_CHUNK + 20), "gap");
    FakeTracking::skip_window = true;
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EIO);
    FakeTracking::skip_window = false;
}

// A write in the same clock tick as the walk's look at a file moves none of its times: a file stamped
// that close to a walk is compared by content at the next one. The walks begin at set moments, so
// that how long the machine takes between the write and the walk does not matter.
struct timespec g_walk_begins;
void walk_begins_at(struct timespec* now) { *now = g_walk_begins; }
struct SetWalkClock {
    SetWalkClock() { foldsync_set_clock(walk_begins_at); }
    ~SetWalkClock() { foldsync_set_clock(nullptr); }
};

TEST_F(Safety, AFileStampedAtTheWalksStartIsComparedByContentNextTime) {
    open_volume(f);
    put_file(f + "/fresh", "just written");
    struct stat st;
    ASSERT_EQ(stat((f + "/fresh").c_str(), &st), 0);
    SetWalkClock clock;
    g_walk_begins = st.st_ctim;  // in the very tick of the write
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    folder_track* t = foldsync_track(f.c_str(), false);
    ASSERT_NE(t, nullptr);
    tracked_file* e = inode_map_find(&t->files, {st.st_dev, st.st_ino});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, TRACK_CHECK_CONTENT);
    // Just over the granule later the file is trusted by its times again, once its content was
    // compared (nothing to write).
    const int64_t later = int64_t(g_walk_begins.tv_nsec) + foldsync_granule_ns() + 1000000;
    g_walk_begins.tv_sec += time_t(later / 1000000000);
    g_walk_begins.tv_nsec = long(later % 1000000000);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    e = inode_map_find(&t->files, {st.st_dev, st.st_ino});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, 0u);
    EXPECT_LE(foldsync_granule_ns(), 1000000000);
}

TEST(CopyPlan, ChoosesByTheKnownFacts) {
    struct Case {
        copy_facts facts;
        copy_plan plan;
    } cases[] = {
        {{true, true, 0, 0, 0, true, false}, copy_plan::metadata},
        {{true, true, 0, 0, 0, true, true}, copy_plan::whole},   // moved since, or stamped too close
        {{false, true, 0, 0, 0, true, false}, copy_plan::whole},
        {{true, false, 0, 0, 0, true, false}, copy_plan::whole},
        {{true, true, 1, 0, 0, true, false}, copy_plan::whole},  // the query failed
        {{true, true, 2, 0, 0, true, false}, copy_plan::metadata},
        {{true, true, 2, 1, 0, true, false}, copy_plan::whole},  // the volume says: all of it
        {{true, true, 2, 0, 0, false, false}, copy_plan::whole}, // the guard copy is not the known one
        {{true, true, 2, 0, 1, true, false}, copy_plan::chunks},
        {{false, false, 2, 0, 0, true, false}, copy_plan::chunks},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_copy(c.facts), c.plan);
}

// A service restarted while the volume stays mounted finds its mirror state again.
TEST_F(Safety, TheMirrorStateOutlivesTheService) {
    open_volume(f);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    foldsync_track_release(f.c_str());  // what a restart loses; the saved state is gone too
    put_file(g + "/extra", "guard only\n");
    ASSERT_EQ(unlink((f + "/a.txt").c_str()), 0);
    // Without any record nothing is removed.
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(g + "/a.txt"), "original a.txt\n");
    EXPECT_EQ(read_all(g + "/extra"), "guard only\n");

    // With the saved state (a fresh table slot reads it back), deletions go through again.
    folder_track* t = foldsync_track(f.c_str(), false);
    ASSERT_NE(t, nullptr);
    track_reset(t);
    ASSERT_EQ(unlink((f + "/b.txt").c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_NE(access((g + "/b.txt").c_str(), F_OK), 0);
    EXPECT_EQ(read_all(g + "/extra"), "guard only\n");
}

}  // namespace

namespace {

// A write-back killed at any moment, as when the service is: the next one (by a fresh process, which
// reads the saved state back) completes, and nothing of the folder is lost.
class Killed : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        f = sandbox_scratch() + "/f";
        put_dir(f);
        for (int d = 0; d < 10; ++d) {
            put_dir(f + "/d" + std::to_string(d));
            for (int i = 0; i < 150; ++i)
                put_file(f + "/d" + std::to_string(d) + "/f" + std::to_string(i), std::string(2000 + i, char('a' + d)));
        }
        put_file(f + "/big", std::string(4 * kMiB, 'B'));
    }
    // What a restarted service starts from: no slot, the saved state on disk.
    void forget() {
        if (folder_track* t = foldsync_track(f.c_str(), false)) track_reset(t);
    }
    // True once a write-back has started its walk (its busy marker stands), within a few seconds.
    static bool walk_started() {
        for (int i = 0; i < 5000; ++i) {
            if (DIR* d = opendir(FOLDSYNC_STATE_DIR)) {
                bool busy = false;
                while (struct dirent* e = readdir(d)) busy = busy || std::string(e->d_name).ends_with(".busy");
                closedir(d);
                if (busy) return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    void change(int round) {
        std::string tag = "round " + std::to_string(round) + "\n";
        for (int d = 0; d < 10; ++d) {
            std::string dir = f + "/d" + std::to_string(d);
            for (int i = 0; i < 20; ++i) put_file(dir + "/f" + std::to_string((round * 20 + i) % 150), tag + std::string(3000, 'x'));
            (void)rename((dir + "/f" + std::to_string((round + 7) % 150)).c_str(), (dir + "/r" + std::to_string(round)).c_str());
            (void)unlink((dir + "/f" + std::to_string((round + 20) % 150)).c_str());
        }
        write_at(f + "/big", off_t(round) * 100000, tag);
    }
    std::string f;
};

TEST_F(Killed, WriteBacksKilledAtAnyMomentLoseNothing) {
    open_volume(f);
    std::mt19937 rng(7);
    int killed = 0;
    for (int round = 0; round < 12; ++round) {
        change(round);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            uint64_t b = 0;
            _exit(foldsync_writeback(f.c_str(), &b) == 0 ? 0 : 1);
        }
        if (walk_started()) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        killed += WIFSIGNALED(status) ? 1 : 0;
        forget();
        uint64_t bytes = 0;
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0) << "round " << round;
        ASSERT_EQ(manifest(guard_of(f)), manifest(f)) << "round " << round;
    }
    RecordProperty("killed_during_the_walk", killed);
}

TEST_F(Killed, ACopyInKilledHalfWayIsCompletedByTheNext) {
    swap_and_mount(f);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(foldsync_populate(f.c_str()) == 0 ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(foldsync_populated(f.c_str()), 0);
    uint64_t bytes = 0;
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), FOLDSYNC_NOT_POPULATED);
    ASSERT_EQ(foldsync_populate(f.c_str()), 0);
    EXPECT_EQ(manifest(f), manifest(guard_of(f)));
}

// A copy-in killed right after it marked the volume complete, before the volume's root took the
// folder root's owner, mode, attributes and times.
void killed_after_the_mark(const char*) { raise(SIGKILL); }

struct MarkedCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    int finished;  // what completing the root answers
};
const MarkedCase kMarkedCases[] = {
    {"OwnersFolder", 1000, 0750, 1},     // the root stays closed until it is completed
    {"RootsClosedFolder", 0, 0700, 0},  // its root opens to nobody, so it took all before the mark
};

void PrintTo(const MarkedCase& c, std::ostream* os) { *os << c.name; }

class KilledAtTheMark : public FolderVolumeTest, public testing::WithParamInterface<MarkedCase> {};

TEST_P(KilledAtTheMark, TheFolderKeepsItsRootUntilTheVolumeHasIt) {
    const MarkedCase& c = GetParam();
    std::string f = sandbox_scratch() + "/f", g = guard_of(f);
    put_dir(f, c.mode);
    set_owner(f, c.owner, c.owner);
    put_file(f + "/a", "a\n");
    set_xattr(f, "user.note", "the folder's own");
    swap_and_mount(f);
    set_mtime(g, 1500000000, 123456789);
    const std::string folder = manifest(g);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        foldsync_set_mark_seam(killed_after_the_mark);
        _exit(foldsync_populate(f.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy-in ended otherwise: " << status;
    ASSERT_EQ(foldsync_populated(f.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Written back before the root is complete: the folder's root stays as it is.
    uint64_t bytes = 0;
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(g), folder);
    EXPECT_EQ(foldsync_finish_root(f.c_str()), c.finished);
    EXPECT_EQ(manifest(f), folder);
    EXPECT_EQ(foldsync_finish_root(f.c_str()), 0);
    // From here on it is written back as any volume.
    put_file(f + "/b", "b\n");
    set_mtime(f, 1600000000);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(g), manifest(f));
    EXPECT_EQ(read_all(g + "/b"), "b\n");
}

INSTANTIATE_TEST_SUITE_P(Folders, KilledAtTheMark, testing::ValuesIn(kMarkedCases),
                         [](const testing::TestParamInfo<MarkedCase>& i) { return std::string(i.param.name); });

}  // namespace
