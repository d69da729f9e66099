// What programs do in a volume while it is written back, and what no file's times show: entries moved
// into a folder the walk has already left, and writes through shared memory maps. A write-back that
// answers 0 has every file of the volume in the guard with the content it read.
#include "service/mirror/foldwalk.h"
#include "tests/service/foldvolume.h"

#include <sys/mman.h>
#include <sys/wait.h>

#include <filesystem>

using namespace quil::test;

namespace {

// The change a program makes while the walk is between the two folders d1 and d2: it runs once, when
// the walk leaves the first of them, and takes from the other one (`from`, not walked yet) into the one
// just left (`to`). Folder names are relative to the volume `f`.
using Mover = void (*)(const std::string& f, const std::string& from, const std::string& to);

struct MoveCase {
    const char* name;
    Mover move;
};

void rename_in(const std::string& f, const std::string& from, const std::string& to) {
    ASSERT_EQ(rename((f + "/" + from).c_str(), (f + "/" + to).c_str()), 0) << from << " -> " << to;
}

const MoveCase kMoveCases[] = {
    // A file the guard holds under its old name, changed since.
    {"FileMovedBack", [](const std::string& f, const std::string& from, const std::string& to) {
         rename_in(f, from + "/mail", to + "/mail-moved");
     }},
    // A file the guard has never held.
    {"NewFileMovedBack", [](const std::string& f, const std::string& from, const std::string& to) {
         rename_in(f, from + "/draft", to + "/draft-moved");
     }},
    // A folder with what it holds.
    {"FolderMovedBack", [](const std::string& f, const std::string& from, const std::string& to) {
         rename_in(f, from + "/box", to + "/box-moved");
     }},
    {"LinkedBackAndUnlinked", [](const std::string& f, const std::string& from, const std::string& to) {
         ASSERT_EQ(link((f + "/" + from + "/mail").c_str(), (f + "/" + to + "/mail-linked").c_str()), 0);
         ASSERT_EQ(unlink((f + "/" + from + "/mail").c_str()), 0);
     }},
    // Over a file the walk has already written back.
    {"RenamedOverAFileTheWalkPassed", [](const std::string& f, const std::string& from, const std::string& to) {
         rename_in(f, from + "/mail", to + "/notes");
     }},
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MovedDuringTheWalk : public FolderVolumeTest, public testing::WithParamInterface<MoveCase> {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        f = sandbox_scratch() + "/f";
        put_dir(f);
        for (const char* d : {"d1", "d2"}) {
            std::string dir = f + "/" + d;
            put_dir(dir);
            put_file(dir + "/mail", std::string("mail of ") + d + "\n");
            put_file(dir + "/notes", std::string("notes of ") + d + "\n");
            put_dir(dir + "/box");
            put_file(dir + "/box/letter", std::string("letter in ") + d + "\n");
            for (int i = 0; i < 4; ++i) put_file(dir + "/runner" + std::to_string(i), "runner\n");
        }
    }
    void TearDown() override {
        foldsync_set_folder_seam(nullptr);
        FolderVolumeTest::TearDown();
    }
    // Runs the mover once, when the walk leaves the first of d1 and d2.
    static void between_the_folders(const char* rel) {
        std::string left = rel;
        if (moved_ || (left != "d1" && left != "d2")) return;
        moved_ = true;
        mover_(folder_, left == "d1" ? "d2" : "d1", left);
    }
    std::string f;
    uint64_t bytes = 0;
    static inline bool moved_ = false;
    static inline Mover mover_ = nullptr;
    static inline std::string folder_;
};

TEST_P(MovedDuringTheWalk, EveryFileEndsInTheGuard) {
    open_volume(f);
    // Changed and made since the last write-back: the guard holds none of it yet.
    for (const char* d : {"d1", "d2"}) {
        std::string dir = f + "/" + d;
        put_file(dir + "/draft", std::string("draft of ") + d + "\n");
        write_at(dir + "/mail", 0, "MAIL");
        write_at(dir + "/box/letter", 0, "LETTER");
    }
    moved_ = false;
    mover_ = GetParam().move;
    folder_ = f;
    foldsync_set_folder_seam(between_the_folders);
    int rc = foldsync_writeback(f.c_str(), &bytes);
    foldsync_set_folder_seam(nullptr);
    ASSERT_TRUE(moved_) << "the walk never left d1 or d2";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedDuringTheWalk, testing::ValuesIn(kMoveCases),
                         [](const testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

// A program that moves a file each time the walk leaves d1 or d2, from the other one: every walk of the
// write-back misses a file, so the write-back does not answer 0, and the guard keeps every file.
TEST_F(MovedDuringTheWalk, AVolumeThatKeepsChangingFailsTheWriteBackAndKeepsEveryFile) {
    open_volume(f);
    static std::string folder;
    static int moves;
    folder = f;
    moves = 0;
    foldsync_set_folder_seam([](const char* rel) {
        std::string left = rel;
        if (left != "d1" && left != "d2") return;
        std::string other = left == "d1" ? "d2" : "d1";
        for (int i = 0; i < 4; ++i) {
            std::string from = folder + "/" + other + "/runner" + std::to_string(i);
            std::string to = folder + "/" + left + "/moved-" + std::to_string(moves);
            if (rename(from.c_str(), to.c_str()) == 0) {
                ++moves;
                return;
            }
        }
    });
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EAGAIN);
    foldsync_set_folder_seam(nullptr);
    EXPECT_GE(moves, 3);
    // What the walks missed was not removed: every runner is in the guard, under its old name or (where
    // a later walk followed the move) its new one.
    int runners = 0;
    for (const char* d : {"d1", "d2"})
        for (const auto& e : std::filesystem::directory_iterator(guard_of(f) + "/" + d))
            runners += e.is_regular_file() && read_all(e.path()) == "runner\n";
    EXPECT_GE(runners, 8);
    // Once the program rests, the next write-back completes.
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

// A program that creates, rewrites, renames and removes many files quickly, as long as it runs: the
// service alone writes the guard, so no write-back reports a conflict with it, nor any other failure
// (it may find the volume changing under every walk, -11). Once the program rests, the next write-back
// completes and the guard holds what the volume holds.
class Churn : public FolderVolumeTest {
protected:
    static constexpr int kDirs = 4, kNames = 160;
    static std::string name_in(const std::string& f, unsigned d, unsigned n) {
        return f + "/c" + std::to_string(d % kDirs) + "/n" + std::to_string(n % kNames);
    }
    // Runs in a child until `*stop` is set.
    static void churn(const std::string& f, volatile int* stop) {
        uint32_t x = 12345;
        auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
        for (unsigned i = 0; !*stop; ++i) {
            const std::string a = name_in(f, next(), next()), b = name_in(f, next(), next());
            switch (next() % 6) {
                case 0:  // an empty file made, as stress-ng's dentry stressor makes them
                    close(open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                    break;
                case 1:
                    (void)write_file(a, "version " + std::to_string(i) + "\n");
                    break;
                case 2:
                    (void)rename(a.c_str(), b.c_str());
                    break;
                case 3:
                    (void)unlink(a.c_str());
                    break;
                case 4: {  // saved through a temporary name
                    const std::string t = a + ".tmp";
                    (void)write_file(t, "saved " + std::to_string(i) + "\n");
                    (void)rename(t.c_str(), a.c_str());
                    break;
                }
                case 5:  // the same bytes written again
                    (void)write_file(a, "same\n");
                    break;
            }
        }
    }
};

TEST_F(Churn, AWriteBackBesideAProgramAtWorkFailsOnlyWhenTheVolumeKeepsChanging) {
    const std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    for (unsigned d = 0; d < kDirs; ++d) {
        put_dir(f + "/c" + std::to_string(d));
        for (unsigned n = 0; n < kNames; n += 2) put_file(name_in(f, d, n), "as mounted\n");
    }
    open_volume(f);
    if (HasFatalFailure()) return;
    auto* stop = static_cast<volatile int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stop, MAP_FAILED);
    *stop = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        churn(f, stop);
        _exit(0);
    }
    uint64_t bytes = 0;
    int done = 0;
    for (int round = 0; round < 30; ++round) {
        int rc = foldsync_writeback(f.c_str(), &bytes);
        EXPECT_TRUE(rc == 0 || rc == -EAGAIN) << "write-back " << round << ": " << rc;
        done += rc == 0;
        if (HasFailure()) break;
    }
    *stop = 1;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    munmap(const_cast<int*>(stop), sizeof(int));
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
    RecordProperty("complete_write_backs", done);
}

// Editors and databases save by writing a temporary file and renaming it over the old one. Here that
// happens between the walk's look at a file and its open of it: the name holds another file by then.
class ReplacedUnderTheWalk : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        f = sandbox_scratch() + "/f";
        put_dir(f);
        put_file(f + "/n1", "n1 as mounted\n");
        put_file(f + "/n2", "n2 as mounted\n");
        folder_ = f;
        replaced_.clear();
        temp_met_ = false;
        saves_ = 0;
    }
    void TearDown() override {
        foldsync_set_file_seam(nullptr);
        FolderVolumeTest::TearDown();
    }
    // Saves `name` as an editor does.
    static void save(const std::string& name, const std::string& content) {
        put_file(folder_ + "/.save.tmp", content);
        rename_in(folder_, ".save.tmp", name);
    }
    // The temporary file `t`, which the walk has copied already, is renamed over the first of n1 and n2
    // that the walk opens after it.
    static void rename_met_file_over(const char* rel) {
        std::string name = rel;
        if (name == "t") temp_met_ = true;
        if (!temp_met_ || !replaced_.empty() || (name != "n1" && name != "n2")) return;
        replaced_ = name;
        rename_in(folder_, "t", name);
    }
    // Saves notes each time the walk is about to open it.
    static void save_notes(const char* rel) {
        if (std::string(rel) == "notes") save("notes", "notes saved " + std::to_string(++saves_) + "\n");
    }
    std::string f;
    uint64_t bytes = 0;
    static inline std::string folder_;
    static inline std::string replaced_;
    static inline bool temp_met_ = false;
    static inline int saves_ = 0;
};

TEST_F(ReplacedUnderTheWalk, TheWalkCopiesTheFileThatHoldsTheNameNow) {
    open_volume(f);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    // Both saved since, with `t` made between them: in the listing's order, whichever it is, the walk
    // meets `t` before one of them.
    save("n1", "n1 saved\n");
    put_file(f + "/t", "saved over\n");
    save("n2", "n2 saved\n");
    foldsync_set_file_seam(rename_met_file_over);
    int rc = foldsync_writeback(f.c_str(), &bytes);
    foldsync_set_file_seam(nullptr);
    ASSERT_FALSE(replaced_.empty()) << "the walk opened neither n1 nor n2 after t";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_all(guard_of(f) + "/" + replaced_), "saved over\n");
    // The next write-back drops the temporary name the walk copied.
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

// A file saved again each time the walk is about to open it: the walk does not look at it for ever,
// and the write-back does not answer 0.
TEST_F(ReplacedUnderTheWalk, AFileReplacedAtEveryOpenFailsTheWriteBack) {
    open_volume(f);
    save("notes", "notes 1\n");
    foldsync_set_file_seam(save_notes);
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -EAGAIN);
    foldsync_set_file_seam(nullptr);
    EXPECT_GE(saves_, 3);
    // Once the program rests, the next write-back completes.
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

// Writes through a shared map move neither the size nor the times of a tmpfs file.
class SharedMaps : public FolderVolumeTest {
protected:
    void SetUp() override {
        FolderVolumeTest::SetUp();
        f = sandbox_scratch() + "/f";
        put_dir(f);
        put_file(f + "/db", std::string(8192, 'a'));
        put_file(f + "/other", "untouched\n");
    }
    // Maps the volume's db shared and writable.
    char* map_db() {
        int fd = open((f + "/db").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        EXPECT_NE(p, MAP_FAILED);
        return static_cast<char*>(p);
    }
    std::string f;
    uint64_t bytes = 0;
};

TEST_F(SharedMaps, AKeptMappingWrittenTwiceReachesTheGuardEachTime) {
    open_volume(f);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    char* db = map_db();
    ASSERT_NE(db, nullptr);
    // The first write faults the page in, which stamps the file; from then on the page stays writable.
    memcpy(db, "first", 5);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(guard_of(f) + "/db").substr(0, 5), "first");
    struct stat before, after;
    ASSERT_EQ(stat((f + "/db").c_str(), &before), 0);
    memcpy(db + 10, "second", 6);
    ASSERT_EQ(stat((f + "/db").c_str(), &after), 0);
    ASSERT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
        << "the write through the kept map moved the file's times";
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(guard_of(f) + "/db").substr(10, 6), "second");
    // Written once more and unmapped before the next write-back: it was mapped at the last one, so it
    // is compared again.
    memcpy(db + 100, "third", 5);
    ASSERT_EQ(munmap(db, 8192), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(guard_of(f) + "/db").substr(100, 5), "third");
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

// A file new to the guard, mapped at the write-back that copies it: like one written in place, it is
// compared by content at the next write-back, although its times say nothing changed. The walks begin
// well after the file was stamped, so that only the map makes it be looked at again.
struct timespec g_walk_begins;
void walk_begins_at(struct timespec* now) { *now = g_walk_begins; }

TEST_F(SharedMaps, ANewFileMappedAtItsFirstWriteBackIsComparedAgain) {
    open_volume(f);
    put_file(f + "/fresh", std::string(8192, 'b'));
    int fd = open((f + "/fresh").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    char* map = static_cast<char*>(p);
    memcpy(map, "first", 5);
    struct stat st;
    ASSERT_EQ(stat((f + "/fresh").c_str(), &st), 0);
    g_walk_begins = st.st_ctim;
    g_walk_begins.tv_sec += 60;
    foldsync_set_clock(walk_begins_at);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(guard_of(f) + "/fresh").substr(0, 5), "first");
    memcpy(map + 10, "second", 6);
    ASSERT_EQ(munmap(map, 8192), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    foldsync_set_clock(nullptr);
    EXPECT_EQ(read_all(guard_of(f) + "/fresh").substr(10, 6), "second");
}

TEST_F(SharedMaps, TheFinalWriteBackComparesEveryFile) {
    open_volume(f);
    char* db = map_db();
    ASSERT_NE(db, nullptr);
    memcpy(db, "first", 5);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    // A write through the map that nothing shows: the mirror's record of the file is made to say that
    // no map was seen (as for a process the service cannot see).
    memcpy(db + 10, "unseen", 6);
    ASSERT_EQ(munmap(db, 8192), 0);
    struct stat st;
    ASSERT_EQ(stat((f + "/db").c_str(), &st), 0);
    folder_track* t = foldsync_track(f.c_str(), false);
    ASSERT_NE(t, nullptr);
    tracked_file* rec = inode_map_find(&t->files, {st.st_dev, st.st_ino});
    ASSERT_NE(rec, nullptr);
    rec->flags &= ~TRACK_CHECK_CONTENT;
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    ASSERT_EQ(read_all(guard_of(f) + "/db").substr(10, 6), "aaaaaa") << "the record does not hide the write";
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes, FOLDSYNC_FINAL), 0);
    EXPECT_EQ(read_all(guard_of(f) + "/db").substr(10, 6), "unseen");
    EXPECT_EQ(bytes, 8192u);  // the file that differs is written anew; the other one is only read
}

}  // namespace
