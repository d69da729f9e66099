// A write-back cut short: by a kill -9 at any one of its steps (the next write-back, by a process that
// starts from the saved state, must finish or undo what it left), by a step that fails (likewise, and
// meanwhile every name keeps its old or its new content), and by a power cut at any moment (every name
// of the guard keeps its old content and time or its new ones, and no content that both the old and
// the new folder hold is ever without a name).
//
// All go through the mirror's seam of tree-changing calls: the first stops the process after the Nth
// call, for every N; the second makes the Nth call fail; the third records the calls in their order
// with the syncs between them and replays every state that the disk may hold after a power cut. A
// fourth stops the process after the Nth call and cuts the power: the next start of the service must
// finish the write-back in the guard from what its journal had on disk.
#include "service/mirror/foldjournal.h"
#include "service/mirror/foldmap.h"
#include "service/mirror/foldops.h"
#include "service/mirror/foldwalk.h"
#include "service/mirror/walk_batch.h"
#include "tests/service/foldvolume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

using namespace quil::test;

namespace {

// ---- a folder with the changes that make a write-back relink, replace, move, create and remove

struct CutCase {
    const char* name;
    bool rewrite;  // a.txt, one of a hard-link group, is rewritten in the volume (else only linked again)
};
const CutCase kCutCases[] = {{"GroupRewrittenAndLinked", true}, {"GroupLinkedAgain", false}};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// A file of one name that gains a second one in a subfolder: in g1 the file is made before the
// subfolder, in g2 after it, so that in one of them the walk meets the new name first, whatever order
// the volume lists them in.
void two_orders(const std::string& f) {
    for (const std::string g : {"/g1", "/g2"}) {
        put_dir(f + g);
        if (g == "/g1") put_file(f + g + "/other.txt", "gains a second name\n");
        put_dir(f + g + "/sub");
        if (g == "/g2") put_file(f + g + "/other.txt", "gains a second name\n");
    }
}

// A fixture whose write-backs are cut by a power cut at every step, each followed by the next start
// (defined with the judges below).
class PowerCutFixture : public FolderVolumeTest {
protected:
    // Prepares a folder and its changed volume with `prepare` at a new path for each step n = 1,
    // 1 + stride, ..., cuts the write-back after its n-th call, and starts again: with the service
    // (`by_service`) or with the start's first step for the folder, foldsync_recover, in this process.
    // Stops once a write-back made fewer calls than n; at least `at_least` steps must have been cut.
    // `after` (optional) looks at the guard once the start has finished the write-back in this process.
    void cut_at_steps(const std::function<void(const std::string&)>& prepare, int stride, bool by_service,
                      int at_least, const std::function<void(const std::string&)>& after = nullptr);
    // What a restarted service starts from: no table slot, the saved state on disk.
    static void forget(const std::string& f) {
        if (folder_track* t = foldsync_track(f.c_str(), false)) track_reset(t);
    }
};

class Cut : public PowerCutFixture, public testing::WithParamInterface<CutCase> {
protected:
    // A folder at `f` with its volume mounted, copied in, and changed.
    void prepare(const std::string& f) {
        put_dir(f);
        put_file(f + "/a.txt", "alpha, first version\n");
        put_dir(f + "/sub");
        ASSERT_EQ(link((f + "/a.txt").c_str(), (f + "/sub/b.txt").c_str()), 0);
        put_file(f + "/keep.txt", "never changed\n");
        put_file(f + "/x.txt", std::string(100000, 'x'));
        put_file(f + "/gone.txt", "deleted in the volume\n");
        put_dir(f + "/olddir");
        put_file(f + "/olddir/inner", "in a folder deleted in the volume\n");
        put_file(f + "/m1.txt", "moved in the volume\n");
        put_dir(f + "/dirA");
        put_file(f + "/dirA/p", "p of a renamed folder\n");
        put_file(f + "/dirA/q", "q of a renamed folder\n");
        ASSERT_EQ(symlink("a.txt", (f + "/ln").c_str()), 0);
        put_dir(f + "/frozen");
        put_file(f + "/frozen/old", "in a folder made immutable in the volume\n");
        two_orders(f);
        put_file(f + "/pair.txt", "loses its second name\n");
        ASSERT_EQ(link((f + "/pair.txt").c_str(), (f + "/sub/pair2.txt").c_str()), 0);
        put_file(f + "/r1.txt", "renamed, then rewritten\n");
        put_file(f + "/touched.txt", "only its time changes\n");
        set_mtime(f + "/touched.txt", 1000000000);
        open_volume(f);

        if (GetParam().rewrite) put_file(f + "/a.txt", "alpha, second and longer version\n");
        ASSERT_EQ(link((f + "/a.txt").c_str(), (f + "/c-new-link.txt").c_str()), 0);
        write_at(f + "/x.txt", 50000, "changed in place");
        put_file(f + "/new.txt", "created in the volume\n");
        ASSERT_EQ(unlink((f + "/gone.txt").c_str()), 0);
        ASSERT_EQ(unlink((f + "/olddir/inner").c_str()), 0);
        ASSERT_EQ(rmdir((f + "/olddir").c_str()), 0);
        ASSERT_EQ(rename((f + "/m1.txt").c_str(), (f + "/sub/m2.txt").c_str()), 0);
        ASSERT_EQ(rename((f + "/dirA").c_str(), (f + "/dirB").c_str()), 0);
        ASSERT_EQ(unlink((f + "/ln").c_str()), 0);
        ASSERT_EQ(symlink("keep.txt", (f + "/ln").c_str()), 0);
        put_file(f + "/n1", "a new hard-link group\n");
        ASSERT_EQ(link((f + "/n1").c_str(), (f + "/sub/n2").c_str()), 0);
        put_file(f + "/frozen/new", "named after the folder is frozen again\n");
        ASSERT_EQ(set_flags(f + "/frozen", FS_IMMUTABLE_FL), 0);
        for (const std::string g : {"/g1", "/g2"})
            ASSERT_EQ(link((f + g + "/other.txt").c_str(), (f + g + "/sub/hl-other.txt").c_str()), 0);
        ASSERT_EQ(unlink((f + "/sub/pair2.txt").c_str()), 0);
        ASSERT_EQ(rename((f + "/r1.txt").c_str(), (f + "/r2.txt").c_str()), 0);
        put_file(f + "/r2.txt", "renamed, then rewritten: its new content\n");
        set_mtime(f + "/touched.txt", 1200000000);
    }
};

// ---- kill -9 after the Nth tree-changing call

int g_calls_left = 0;  // the call after which the process kills itself
void count_down() {
    if (--g_calls_left == 0) raise(SIGKILL);
}
int kill_linkat(int od, const char* on, int nd, const char* nn, int fl) {
    int rc = linkat(od, on, nd, nn, fl) < 0 ? -errno : 0;
    count_down();
    return rc;
}
int kill_renameat2(int od, const char* on, int nd, const char* nn, unsigned fl) {
    int rc = renameat2(od, on, nd, nn, fl) < 0 ? -errno : 0;
    count_down();
    return rc;
}
int kill_unlinkat(int d, const char* n, int fl) {
    int rc = unlinkat(d, n, fl) < 0 ? -errno : 0;
    count_down();
    return rc;
}
int kill_mkdirat(int d, const char* n, mode_t m) {
    int rc = mkdirat(d, n, m) < 0 ? -errno : 0;
    count_down();
    return rc;
}
int kill_symlinkat(const char* t, int d, const char* n) {
    int rc = symlinkat(t, d, n) < 0 ? -errno : 0;
    count_down();
    return rc;
}
int kill_syncfs(int fd) {
    int rc = syncfs(fd) < 0 ? -errno : 0;
    count_down();
    return rc;
}
void kill_written(int) { count_down(); }
void kill_copied(int) { count_down(); }
// The size the journal of the write-back had at its last sync, shared with the parent (-1: none yet).
off_t* g_journal_synced = nullptr;
int kill_fsync(int fd) {
    int rc = fdatasync(fd) < 0 ? -errno : 0;
    struct stat st;
    if (rc == 0 && g_journal_synced && fstat(fd, &st) == 0) *g_journal_synced = st.st_size;
    count_down();
    return rc;
}
constexpr fold_fs_ops kKiller = {kill_linkat, kill_renameat2, kill_unlinkat, kill_mkdirat, kill_symlinkat,
                                 kill_syncfs, kill_written,   kill_copied,   kill_fsync};

// Writes the volume at `f` back in a child that kills itself after its `n`-th call (and keeps the size
// its journal had at its last sync in `synced`, when given). The child's wait status, or -1.
int write_back_killed_after(int n, const std::string& f, off_t* synced = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        g_calls_left = n;
        g_journal_synced = synced;
        fold_set_fs_ops(&kKiller);
        uint64_t b = 0;
        _exit(foldsync_writeback(f.c_str(), &b) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST_P(Cut, AWriteBackKilledAfterAnyStepIsFinishedByTheNext) {
    int killed = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed after call " + std::to_string(n));
        std::string f = sandbox_scratch() + "/k" + std::to_string(n);
        prepare(f);
        if (HasFatalFailure()) return;
        const int status = write_back_killed_after(n, f);
        ASSERT_NE(status, -1);
        if (!WIFSIGNALED(status)) {
            // The write-back made fewer calls than n: every step has been cut.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uncut write-back failed";
            break;
        }
        ++killed;
        forget(f);
        uint64_t bytes = 0;
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        EXPECT_EQ(manifest(guard_of(f)), manifest(f));
        // And the volume is not left in a state that no later write-back gets out of.
        put_file(f + "/later.txt", "written after the recovery\n");
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        EXPECT_EQ(manifest(guard_of(f)), manifest(f));
        unmount(f);
        if (HasFailure()) break;
    }
    EXPECT_GE(killed, 10) << "the write-back made fewer steps than this folder needs";
}

// ---- kill -9 during a write-back that gives guard files only new times, then the file changes again

// The folder holds `a.txt` and `keep.txt`; `touch` changes the volume so that the write-back gives a
// guard file new times without new content; `again` changes that file's content afterwards.
struct RetimeCase {
    const char* name;
    bool group;  // a.txt has a second name, sub/b.txt
    void (*touch)(const std::string& f);
};
const RetimeCase kRetimeCases[] = {
    {"TimesOnly", false, [](const std::string& f) { set_mtime(f + "/a.txt", 1200000000); }},
    {"SameBytes", false, [](const std::string& f) { put_file(f + "/a.txt", "alpha\n"); }},
    {"GroupTimesOnly", true, [](const std::string& f) { set_mtime(f + "/a.txt", 1200000000); }},
    {"GroupSameBytes", true, [](const std::string& f) { put_file(f + "/a.txt", "alpha\n"); }},
};
void PrintTo(const RetimeCase& c, std::ostream* os) { *os << c.name; }

class Retimed : public PowerCutFixture, public testing::WithParamInterface<RetimeCase> {};

// What the killed write-back gave the guard is the mirror's own work: once the file changes again in
// the volume, the next save and the last write-back of the unmount put it into the folder.
TEST_P(Retimed, AWriteBackKilledAfterAnyStepLeavesNoConflictWithItsOwnWork) {
    int killed = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed after call " + std::to_string(n));
        const std::string f = sandbox_scratch() + "/t" + std::to_string(n);
        put_dir(f);
        put_file(f + "/a.txt", "alpha\n");
        set_mtime(f + "/a.txt", 1000000000);
        put_file(f + "/keep.txt", "never changed\n");
        if (GetParam().group) {
            put_dir(f + "/sub");
            ASSERT_EQ(link((f + "/a.txt").c_str(), (f + "/sub/b.txt").c_str()), 0);
        }
        open_volume(f);
        if (HasFatalFailure()) return;
        GetParam().touch(f);
        if (HasFatalFailure()) return;
        const int status = write_back_killed_after(n, f);
        ASSERT_NE(status, -1);
        if (!WIFSIGNALED(status)) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uncut write-back failed";
            unmount(f);
            break;
        }
        ++killed;
        forget(f);
        put_file(f + "/a.txt", "alpha, changed after the kill\n");
        uint64_t bytes = 0;
        EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes, FOLDSYNC_FINAL), 0);
        EXPECT_EQ(manifest(guard_of(f)), manifest(f));
        unmount(f);
        if (HasFailure()) break;
    }
    EXPECT_GE(killed, 2) << "the write-back made fewer steps than this folder needs";
}

INSTANTIATE_TEST_SUITE_P(Folders, Retimed, testing::ValuesIn(kRetimeCases),
                         [](const testing::TestParamInfo<RetimeCase>& i) { return std::string(i.param.name); });

// ---- a tree-changing call that fails (EIO: a disk error)

int g_fail_in = 0;  // calls until the one that fails, which makes no change
bool fails_now() { return --g_fail_in == 0; }
int fail_linkat(int od, const char* on, int nd, const char* nn, int fl) {
    return fails_now() ? -EIO : linkat(od, on, nd, nn, fl) < 0 ? -errno : 0;
}
int fail_renameat2(int od, const char* on, int nd, const char* nn, unsigned fl) {
    return fails_now() ? -EIO : renameat2(od, on, nd, nn, fl) < 0 ? -errno : 0;
}
int fail_unlinkat(int d, const char* n, int fl) { return fails_now() ? -EIO : unlinkat(d, n, fl) < 0 ? -errno : 0; }
int fail_mkdirat(int d, const char* n, mode_t m) { return fails_now() ? -EIO : mkdirat(d, n, m) < 0 ? -errno : 0; }
int fail_symlinkat(const char* t, int d, const char* n) { return fails_now() ? -EIO : symlinkat(t, d, n) < 0 ? -errno : 0; }
int fail_syncfs(int fd) { return fails_now() ? -EIO : syncfs(fd) < 0 ? -errno : 0; }
void no_record(int) {}
constexpr fold_fs_ops kFailer = {.linkat = fail_linkat, .renameat2 = fail_renameat2, .unlinkat = fail_unlinkat,
                                 .mkdirat = fail_mkdirat, .symlinkat = fail_symlinkat, .syncfs = fail_syncfs,
                                 .written = no_record};

// Each file's content and each link's target below `root`, by path.
std::map<std::string, std::string> contents(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        if (rel == "QUIL-SYNC-ERRORS.txt") continue;
        if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[rel] = read_all(e.path());
    }
    return out;
}

TEST_P(Cut, AWriteBackWhoseStepFailsKeepsEveryNameAndTheNextOneFinishes) {
    int failed = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        std::string f = sandbox_scratch() + "/e" + std::to_string(n);
        prepare(f);
        if (HasFatalFailure()) return;
        const auto old_guard = contents(guard_of(f));
        const auto volume = contents(f);
        g_fail_in = n;
        fold_set_fs_ops(&kFailer);
        uint64_t bytes = 0;
        int rc = foldsync_writeback(f.c_str(), &bytes);
        fold_set_fs_ops(nullptr);
        if (g_fail_in > 0) {
            // The write-back made fewer calls than n: every one of them has failed once.
            ASSERT_EQ(rc, 0) << "the write-back failed with no failing call";
            break;
        }
        ++failed;
        // A call with another way round it (a rename in the guard instead of a copy) may fail and the
        // write-back still answer 0: then the guard holds all the volume holds.
        if (rc == 0) {
            EXPECT_EQ(manifest(guard_of(f)), manifest(f));
        }
        // Every name holds its old or its new content, none a temporary one; a name both have is there.
        const auto got = contents(guard_of(f));
        for (const auto& [p, c] : got) {
            auto old_at = old_guard.find(p), new_at = volume.find(p);
            EXPECT_TRUE((old_at != old_guard.end() && old_at->second == c) || (new_at != volume.end() && new_at->second == c))
                << p << " holds " << c.substr(0, 40);
        }
        for (const auto& [p, c] : old_guard) {
            if (volume.count(p)) {
                EXPECT_TRUE(got.count(p)) << p << ": lost";
            }
        }
        // The next write-back finishes the work.
        ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        EXPECT_EQ(manifest(guard_of(f)), manifest(f));
        unmount(f);
        if (HasFailure()) break;
    }
    EXPECT_GE(failed, 10) << "the write-back made fewer steps than this folder needs";
}

// ---- a power cut at any moment

// One recorded call, with paths relative to the guard's root.
struct Op {
    enum Kind { link, rename, unlink, rmdir, mkdir, symlink, sync, data, exchange } kind;
    std::string a, b;  // link: b is the new name (a the old one, empty for a descriptor); rename: a -> b;
                       // exchange: a <-> b
    uint64_t ino = 0;  // link, data: the file
    std::string hash;  // data: the file's new content
};
const char* kind_name(Op::Kind k) {
    static const char* names[] = {"link", "rename", "unlink", "rmdir", "mkdir", "symlink", "sync", "data", "exchange"};
    return names[k];
}

std::string g_root;  // the guard, whose changes are recorded
std::vector<Op> g_ops;

std::string rel_of(int dir, const char* name) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, path, sizeof path - 1);
    std::string d = n > 0 ? std::string(path, size_t(n)) : "?";
    std::string full = name[0] ? d + "/" + name : d;
    if (full == g_root) return ".";
    return full.compare(0, g_root.size() + 1, g_root + "/") == 0 ? full.substr(g_root.size() + 1) : "outside:" + full;
}
// A file's content and modification time, as one text: a name holds both or neither.
std::string content_and_time(const std::string& content, const struct stat& st) {
    return hex_hash(content) + " of " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}
std::string content_hash(int fd) {
    std::string s;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        s.append(buf, size_t(n));
        at += n;
    }
    struct stat st{};
    (void)fstat(fd, &st);
    return content_and_time(s, st);
}
uint64_t ino_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

int rec_linkat(int od, const char* on, int nd, const char* nn, int fl) {
    struct stat st{};
    if (on[0] ? fstatat(od, on, &st, AT_SYMLINK_NOFOLLOW) : fstat(od, &st)) return -errno;
    if (linkat(od, on, nd, nn, fl) < 0) return -errno;
    g_ops.push_back({Op::link, on[0] ? rel_of(od, on) : "", rel_of(nd, nn), st.st_ino, ""});
    return 0;
}
int rec_renameat2(int od, const char* on, int nd, const char* nn, unsigned fl) {
    if (renameat2(od, on, nd, nn, fl) < 0) return -errno;
    g_ops.push_back({fl & RENAME_EXCHANGE ? Op::exchange : Op::rename, rel_of(od, on), rel_of(nd, nn)});
    return 0;
}
int rec_unlinkat(int d, const char* n, int fl) {
    std::string rel = rel_of(d, n);
    if (unlinkat(d, n, fl) < 0) return -errno;
    g_ops.push_back({fl & AT_REMOVEDIR ? Op::rmdir : Op::unlink, rel, ""});
    return 0;
}
int rec_mkdirat(int d, const char* n, mode_t m) {
    if (mkdirat(d, n, m) < 0) return -errno;
    g_ops.push_back({Op::mkdir, rel_of(d, n), ""});
    return 0;
}
int rec_symlinkat(const char* t, int d, const char* n) {
    if (symlinkat(t, d, n) < 0) return -errno;
    g_ops.push_back({Op::symlink, rel_of(d, n), t});
    return 0;
}
int rec_syncfs(int fd) {
    if (syncfs(fd) < 0) return -errno;
    g_ops.push_back({Op::sync});
    return 0;
}
void rec_written(int fd) { g_ops.push_back({Op::data, "", "", ino_of(fd), content_hash(fd)}); }
constexpr fold_fs_ops kRecorder = {rec_linkat, rec_renameat2, rec_unlinkat, rec_mkdirat,
                                   rec_symlinkat, rec_syncfs, rec_written};

// The guard as names: what each holds.
struct Node {
    char type;  // 'f' file, 'd' folder, 'l' symbolic link
    uint64_t ino = 0;
    std::string target;
};
struct Disk {
    std::map<std::string, Node> names;
    std::map<uint64_t, std::string> durable;  // a file's content on the disk
    std::map<uint64_t, std::string> cached;   // its content written, not yet synced
};

void scan(const std::string& root, const std::string& rel, Disk& d) {
    std::string path = rel == "." ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) return;
    if (S_ISREG(st.st_mode)) {
        d.names[rel] = {'f', st.st_ino, ""};
        d.durable[st.st_ino] = d.cached[st.st_ino] = content_and_time(read_all(path), st);
    } else if (S_ISLNK(st.st_mode)) {
        char t[4096];
        ssize_t n = readlink(path.c_str(), t, sizeof t);
        d.names[rel] = {'l', 0, std::string(t, n > 0 ? size_t(n) : 0)};
    } else if (S_ISDIR(st.st_mode)) {
        if (rel != ".") d.names[rel] = {'d'};
        DIR* dir = opendir(path.c_str());
        std::vector<std::string> in;
        while (dirent* e = dir ? readdir(dir) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) in.push_back(e->d_name);
        if (dir) closedir(dir);
        for (const std::string& n : in) scan(root, rel == "." ? n : rel + "/" + n, d);
    }
}

bool under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Applies a name-changing call to the disk; a call whose source is not there (a call before it was
// lost) or whose target it would have to replace against the rules is not applied.
void apply(Disk& d, const Op& op) {
    auto& n = d.names;
    switch (op.kind) {
        case Op::link:
            if (n.count(op.b) || (!op.a.empty() && !n.count(op.a))) return;
            n[op.b] = {'f', op.ino, ""};
            return;
        case Op::rename: {
            auto from = n.find(op.a);
            if (from == n.end()) return;
            auto to = n.find(op.b);
            if (to != n.end() && to->second.type == 'd') return;  // only an empty folder could be replaced
            Node moved = from->second;
            std::vector<std::pair<std::string, Node>> inside;
            for (auto it = n.begin(); it != n.end();) {
                if (under(it->first, op.a)) {
                    inside.emplace_back(op.b + it->first.substr(op.a.size()), it->second);
                    it = n.erase(it);
                } else {
                    ++it;
                }
            }
            n.erase(op.a);
            n[op.b] = moved;
            for (auto& [p, node] : inside) n[p] = node;
            return;
        }
        case Op::exchange: {
            if (!n.count(op.a) || !n.count(op.b)) return;
            std::map<std::string, Node> swapped;
            for (auto& [p, node] : n) {
                if (p == op.a || under(p, op.a)) swapped[op.b + p.substr(op.a.size())] = node;
                else if (p == op.b || under(p, op.b)) swapped[op.a + p.substr(op.b.size())] = node;
                else swapped[p] = node;
            }
            n = swapped;
            return;
        }
        case Op::unlink:
            n.erase(op.a);
            return;
        case Op::rmdir:
            for (auto& [p, node] : n)
                if (under(p, op.a)) return;
            n.erase(op.a);
            return;
        case Op::mkdir:
            if (!n.count(op.a)) n[op.a] = {'d'};
            return;
        case Op::symlink:
            if (!n.count(op.a)) n[op.a] = {'l', 0, op.b};
            return;
        case Op::data:
            d.cached[op.ino] = op.hash;
            return;
        case Op::sync:
            d.durable = d.cached;
            return;
    }
}

// What a name holds, as text ("" when nothing): a file by its durable content.
std::string held(const Disk& d, const std::string& name) {
    auto it = d.names.find(name);
    if (it == d.names.end()) return "";
    const Node& node = it->second;
    if (node.type == 'd') return "folder";
    if (node.type == 'l') return "link to " + node.target;
    auto c = d.durable.find(node.ino);
    return c == d.durable.end() ? "file without content on the disk" : "file " + c->second;
}

// Checks every state a power cut may leave: all calls up to the last completed sync, and any subset of
// the name-changing calls after it (a file's content counts only once a sync after its writing
// completed). The first broken rule as text, or "".
std::string check_power_cuts(const Disk& before, const Disk& after, const std::vector<Op>& ops, size_t* states) {
    std::set<std::string> names;
    for (auto& [p, node] : before.names) names.insert(p);
    for (auto& [p, node] : after.names) names.insert(p);
    std::set<std::string> kept_contents;  // contents that the folder holds before and after
    for (auto& [p, node] : before.names)
        if (node.type == 'f')
            for (auto& [q, other] : after.names)
                if (other.type == 'f' && before.durable.at(node.ino) == after.durable.at(other.ino)) kept_contents.insert(before.durable.at(node.ino));
    auto judge = [&](const Disk& d, const std::string& how) -> std::string {
        ++*states;
        for (const std::string& name : names) {
            std::string now = held(d, name);
            if (now != held(before, name) && now != held(after, name))
                return name + " holds " + (now.empty() ? "nothing" : now) + ", neither its old nor its new content, " + how;
        }
        for (const std::string& c : kept_contents) {
            bool found = false;
            for (auto& [p, node] : d.names)
                if (node.type == 'f' && d.durable.count(node.ino) && d.durable.at(node.ino) == c) found = true;
            if (!found) return "content " + c + " has no name left, " + how;
        }
        return "";
    };

    Disk base = before;
    size_t start = 0;
    while (start <= ops.size()) {
        size_t end = start;
        while (end < ops.size() && ops[end].kind != Op::sync) ++end;
        std::vector<size_t> names_changed;
        for (size_t i = start; i < end; ++i)
            if (ops[i].kind != Op::data) names_changed.push_back(i);
        // Every subset when there are few; else every prefix and every prefix but one call.
        std::vector<std::vector<bool>> subsets;
        const size_t k = names_changed.size();
        if (k <= 12) {
            for (size_t mask = 0; mask < (size_t(1) << k); ++mask) {
                std::vector<bool> s(k);
                for (size_t j = 0; j < k; ++j) s[j] = (mask >> j) & 1;
                subsets.push_back(s);
            }
        } else {
            for (size_t len = 0; len <= k; ++len) {
                std::vector<bool> s(k);
                for (size_t j = 0; j < len; ++j) s[j] = true;
                subsets.push_back(s);
                for (size_t skip = 0; skip < len; ++skip) {
                    std::vector<bool> t = s;
                    t[skip] = false;
                    subsets.push_back(t);
                }
            }
        }
        for (const std::vector<bool>& s : subsets) {
            // The cut came after the last call taken: what was written before it counts.
            size_t last = start;
            for (size_t j = 0; j < k; ++j)
                if (s[j]) last = names_changed[j] + 1;
            Disk d = base;
            std::string how = "after a power cut that kept of calls " + std::to_string(start) + ".." + std::to_string(end) + ":";
            for (size_t i = start, j = 0; i < end; ++i) {
                bool name_call = ops[i].kind != Op::data;
                if (name_call) {
                    bool taken = s[j++];
                    if (!taken) continue;
                    how += " " + std::to_string(i);
                } else if (i >= last) {
                    continue;
                }
                apply(d, ops[i]);
            }
            std::string broken = judge(d, how);
            if (!broken.empty()) return broken;
        }
        for (size_t i = start; i < end; ++i) apply(base, ops[i]);
        if (end < ops.size()) apply(base, ops[end]);
        start = end + 1;
    }
    return "";
}

// Writes the volume at `f` back into its guard `guard`, recording every call, and checks every state a
// power cut during it may leave (check_power_cuts).
void write_back_and_replay_power_cuts(const std::string& f, const std::string& guard) {
    g_root = guard;
    Disk before, after;
    scan(g_root, ".", before);
    g_ops.clear();
    fold_set_fs_ops(&kRecorder);
    uint64_t bytes = 0;
    int rc = foldsync_writeback(f.c_str(), &bytes);
    fold_set_fs_ops(nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(manifest(g_root), manifest(f));
    scan(g_root, ".", after);
    std::string calls;
    for (size_t i = 0; i < g_ops.size(); ++i)
        calls += std::to_string(i) + " " + kind_name(g_ops[i].kind) + " " + g_ops[i].a + " " + g_ops[i].b + "\n";
    for (const Op& op : g_ops) ASSERT_EQ(op.a.rfind("outside:", 0), std::string::npos) << calls;
    size_t states = 0;
    EXPECT_EQ(check_power_cuts(before, after, g_ops, &states), "") << calls;
    testing::Test::RecordProperty("states_checked", int(states));
}

TEST_P(Cut, APowerCutAtAnyMomentLeavesEveryNameItsOldOrNewContent) {
    std::string f = sandbox_scratch() + "/p";
    prepare(f);
    if (HasFatalFailure()) return;
    write_back_and_replay_power_cuts(f, guard_of(f));
}

// ---- a power cut at any step, then the next start

// The journal file of the volume at `f`.
std::string journal_of(const std::string& f) {
    char name[64];
    snprintf(name, sizeof name, "/%016llx.journal", static_cast<unsigned long long>(fold_hash(f.c_str())));
    return FOLDSYNC_JOURNAL_DIR + std::string(name);
}

bool temporary(const std::string& rel) {
    std::string leaf = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    return leaf.rfind(".quil-new-", 0) == 0;
}

// What a guard found after the start must be: no temporary name; every name its old content and time
// (`old`) or its new ones (`now`, the volume's), nothing else; every content both hold under some name;
// the names that are one file in both still one file, and no two names one file that were one in
// neither (the old name of a moved file left beside its new one). The first broken rule as text, or "".
std::string judge_after_start(const Disk& old, const Disk& now, const Disk& got) {
    std::set<std::string> names;
    for (const Disk* d : {&old, &now, &got})
        for (auto& [p, node] : d->names) names.insert(p);
    for (const std::string& name : names) {
        if (temporary(name) && got.names.count(name)) return "the temporary name " + name + " is left";
        std::string held_now = held(got, name);
        if (held_now != held(old, name) && held_now != held(now, name))
            return name + " holds " + (held_now.empty() ? "nothing" : held_now) + ", neither its old nor its new content";
    }
    for (auto& [p, node] : old.names) {
        if (node.type != 'f' || !now.names.count(p)) continue;
        const std::string& c = old.durable.at(node.ino);
        bool in_now = false, in_got = false;
        for (auto& [q, other] : now.names) in_now = in_now || (other.type == 'f' && now.durable.at(other.ino) == c);
        for (auto& [q, other] : got.names) in_got = in_got || (other.type == 'f' && got.durable.at(other.ino) == c);
        if (in_now && !in_got) return "the content of " + p + " has no name left";
    }
    for (auto& [p, a] : got.names) {
        for (auto& [q, b] : got.names) {
            if (p >= q || a.type != 'f' || b.type != 'f') continue;
            auto one_file = [&](const Disk& d) {
                auto x = d.names.find(p), y = d.names.find(q);
                return x != d.names.end() && y != d.names.end() && x->second.type == 'f' && x->second.ino == y->second.ino;
            };
            if (one_file(old) && one_file(now) && a.ino != b.ino) return "the hard links " + p + " and " + q + " are split";
            if (!one_file(old) && !one_file(now) && a.ino == b.ino)
                return p + " and " + q + " are one file, which they were in neither folder";
        }
    }
    return "";
}

// The write-back is killed after each of its steps in turn, and the power goes: the journal keeps what
// it synced (the guard, harsher, every step taken), the volume and the state under /run are gone. The
// service then starts with the folder's recipe as it was recorded, finishes the write-back in the
// guard and mounts the volume again from it.
void PowerCutFixture::cut_at_steps(const std::function<void(const std::string&)>& prepare, int stride, bool by_service,
                                   int at_least, const std::function<void(const std::string&)>& after) {
    auto* synced = static_cast<off_t*>(mmap(nullptr, sizeof(off_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(synced, MAP_FAILED);
    ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
    int cut = 0;
    for (int n = 1;; n += stride) {
        SCOPED_TRACE("killed after call " + std::to_string(n) + ", then the power went");
        std::string f = sandbox_scratch() + "/r" + std::to_string(n);
        prepare(f);
        if (HasFatalFailure()) break;
        Disk old_guard, volume;
        scan(guard_of(f), ".", old_guard);
        scan(f, ".", volume);
        *synced = -1;
        const int status = write_back_killed_after(n, f, synced);
        ASSERT_NE(status, -1);
        if (!WIFSIGNALED(status)) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uncut write-back failed";
            unmount(f);
            break;
        }
        ++cut;
        // The power goes.
        const std::string journal = journal_of(f);
        if (*synced < 0) {
            (void)unlink(journal.c_str());
        } else if (access(journal.c_str(), F_OK) == 0) {
            ASSERT_EQ(truncate(journal.c_str(), *synced), 0);
        }
        unmount(f);
        std::filesystem::remove_all("/run/quilmemd");
        if (!by_service) {
            // What the service held in memory is gone with it; the start finishes the write-back first.
            forget(f);
            EXPECT_EQ(foldsync_recover(f.c_str()), 0);
            Disk got;
            scan(guard_of(f), ".", got);
            EXPECT_EQ(judge_after_start(old_guard, volume, got), "");
            EXPECT_NE(access(journal.c_str(), F_OK), 0) << "the journal is left";
            if (after) after(guard_of(f));
            std::filesystem::remove_all(f);
            std::filesystem::remove_all(guard_of(f));
            if (HasFailure()) break;
            continue;
        }
        kill_standin();
        std::filesystem::remove_all("/run/quilmem-module");
        const std::string conf = f + ".conf";
        ASSERT_EQ(write_file(conf, "[global]\nadmin_only = no\n\n[" + f + "]\nsource = " + f + "\nowner = 0\nswapped = yes\n"), 0);
        Program service;
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf}, service), 0);
        ASSERT_TRUE(service.wait_for_log("ready", kPatience)) << service.log();
        Disk got;
        scan(guard_of(f), ".", got);
        EXPECT_EQ(judge_after_start(old_guard, volume, got), "") << service.log();
        EXPECT_NE(access(journal.c_str(), F_OK), 0) << "the journal is left";
        EXPECT_EQ(manifest(f), manifest(guard_of(f))) << "the volume is not what the guard holds";
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(kPatience), 0);
        (void)umount2(f.c_str(), MNT_DETACH);
        if (HasFailure()) break;
    }
    munmap(synced, sizeof(off_t));
    EXPECT_GE(cut, at_least) << "the write-back made fewer steps than this folder needs";
}

TEST_P(Cut, APowerCutAfterAnyStepIsFinishedByTheNextStart) {
    cut_at_steps([&](const std::string& f) { prepare(f); }, 1, true, 10);
}

INSTANTIATE_TEST_SUITE_P(Folders, Cut, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });


// ---- a power cut at every step of one kind of change, then the next start

// One kind of change: the folder, what the volume does to it, and how its cuts are replayed.
struct StartCase {
    const char* name;
    void (*folder)(const std::string& f);  // the folder, before its volume is mounted
    void (*change)(const std::string& f);  // what the volume does
    int stride;       // cut after every stride-th call (a tree too big to cut at every one)
    bool by_service;  // the service starts (else the start's first step runs in this process: faster)
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

void link_or_fail(const std::string& from, const std::string& to) {
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
}
void rename_or_fail(const std::string& from, const std::string& to) {
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << to;
}
std::string numbered(const std::string& prefix, int i) {
    char n[16];
    snprintf(n, sizeof n, "%03d", i);
    return prefix + n;
}
constexpr int kBigGroup = walk::BATCH_ITEMS + 44;  // names of one file: more than the batch's table holds
constexpr int kManyGroups = walk::BATCH_ITEMS + 4;  // files of two names each

const StartCase kStartCases[] = {
    {"AFileGainsASecondName", two_orders,
     [](const std::string& f) {
         for (const std::string g : {"/g1", "/g2"}) link_or_fail(f + g + "/other.txt", f + g + "/sub/hl-other.txt");
     },
     1, true},
    {"AFileLosesItsSecondNameAndIsRewritten",
     [](const std::string& f) {
         put_dir(f + "/sub");
         put_file(f + "/pair.txt", "loses its second name\n");
         link_or_fail(f + "/pair.txt", f + "/sub/pair2.txt");
     },
     [](const std::string& f) {
         ASSERT_EQ(unlink((f + "/sub/pair2.txt").c_str()), 0);
         put_file(f + "/pair.txt", "alone now, and rewritten\n");
     },
     1, true},
    {"NewHardLinks", [](const std::string& f) { put_dir(f + "/sub"); },
     [](const std::string& f) {
         put_file(f + "/n1", "a new hard-link group\n");
         link_or_fail(f + "/n1", f + "/sub/n2");
         link_or_fail(f + "/n1", f + "/n3");
     },
     1, true},
    {"RemovedHardLinks",
     [](const std::string& f) {
         put_dir(f + "/sub");
         put_file(f + "/a", "a group that loses a name and is rewritten\n");
         link_or_fail(f + "/a", f + "/sub/b");
         link_or_fail(f + "/a", f + "/c");
         put_file(f + "/d", "a group that goes whole\n");
         link_or_fail(f + "/d", f + "/sub/e");
     },
     [](const std::string& f) {
         for (const char* p : {"/sub/b", "/d", "/sub/e"}) ASSERT_EQ(unlink((f + p).c_str()), 0);
         put_file(f + "/a", "the rewritten group\n");
     },
     1, true},
    {"RenamedInItsFolderAndAcrossFolders",
     [](const std::string& f) {
         put_dir(f + "/sub");
         put_file(f + "/r1.txt", "renamed in its folder\n");
         put_file(f + "/m1.txt", "moved to another folder\n");
         put_dir(f + "/dirA");
         put_file(f + "/dirA/p", "in a renamed folder\n");
     },
     [](const std::string& f) {
         rename_or_fail(f + "/r1.txt", f + "/r2.txt");
         rename_or_fail(f + "/m1.txt", f + "/sub/m2.txt");
         rename_or_fail(f + "/dirA", f + "/dirB");
     },
     1, true},
    // Saved the way editors keep a backup: the file is renamed and a new one takes its name.
    {"RenamedAndItsNameTakenByANewFile",
     [](const std::string& f) {
         put_file(f + "/doc.txt", "the first version\n");
         put_dir(f + "/sub");
         put_file(f + "/sub/doc.txt", "the first version, in a folder\n");
     },
     [](const std::string& f) {
         rename_or_fail(f + "/doc.txt", f + "/doc.txt~");
         put_file(f + "/doc.txt", "the second version\n");
         rename_or_fail(f + "/sub/doc.txt", f + "/sub/doc.txt.bak");
         put_file(f + "/sub/doc.txt", "the second version, in a folder\n");
     },
     1, true},
    {"AFileBecomesAFolder", [](const std::string& f) { put_file(f + "/x", "a file, then a folder\n"); },
     [](const std::string& f) {
         ASSERT_EQ(unlink((f + "/x").c_str()), 0);
         put_dir(f + "/x");
         put_file(f + "/x/inner", "in the folder that took the file's name\n");
     },
     1, true},
    {"AFolderBecomesAFile",
     [](const std::string& f) {
         put_dir(f + "/y");
         put_file(f + "/y/inner", "in a folder that becomes a file\n");
     },
     [](const std::string& f) {
         ASSERT_EQ(unlink((f + "/y/inner").c_str()), 0);
         ASSERT_EQ(rmdir((f + "/y").c_str()), 0);
         put_file(f + "/y", "a file where the folder was\n");
     },
     1, true},
    {"OnlyItsTimeChanges",
     [](const std::string& f) {
         put_file(f + "/touched.txt", "only its time changes\n");
         set_mtime(f + "/touched.txt", 1000000000);
     },
     [](const std::string& f) { set_mtime(f + "/touched.txt", 1200000000); }, 1, true},
};
// Trees too big to cut at every call, or to replay every moment of.
const StartCase kBigStartCases[] = {
    {"AGroupLargerThanTheTable",
     [](const std::string& f) {
         put_dir(f + "/g");
         put_file(f + "/g/n000", "one file of many names\n");
         for (int i = 1; i < kBigGroup; ++i) link_or_fail(f + "/g/n000", numbered(f + "/g/n", i));
     },
     [](const std::string& f) { put_file(f + "/g/n000", "one file of many names, rewritten\n"); }, 37, false},
    {"MoreFilesOfTwoNamesThanTheTable",
     [](const std::string& f) {
         put_dir(f + "/d1");
         put_dir(f + "/d2");
         for (int i = 0; i < kManyGroups; ++i) {
             put_file(numbered(f + "/d1/f", i), "one of many files of two names\n");
             link_or_fail(numbered(f + "/d1/f", i), numbered(f + "/d2/f", i));
         }
     },
     [](const std::string& f) {
         for (int i = 0; i < kManyGroups; ++i) put_file(numbered(f + "/d1/f", i), "rewritten: " + std::to_string(i) + "\n");
     },
     41, false},
};

class CutStart : public PowerCutFixture, public testing::WithParamInterface<StartCase> {
protected:
    // The case's folder, mounted at `f`, and changed.
    void prepare(const std::string& f) {
        const StartCase& c = GetParam();
        put_dir(f);
        c.folder(f);
        if (HasFatalFailure()) return;
        open_volume(f);
        if (HasFatalFailure()) return;
        c.change(f);
    }
};
class CutBigStart : public CutStart {};

// After a power cut at any step of the write-back of one kind of change, the next start leaves no
// temporary name, no group split, no extra name, and every name its old content and time or its new.
TEST_P(CutStart, APowerCutAtAnyStepIsFinishedByTheNextStart) {
    cut_at_steps([&](const std::string& f) { prepare(f); }, GetParam().stride, GetParam().by_service, 1);
}
TEST_P(CutBigStart, APowerCutAtAnyStepIsFinishedByTheNextStart) {
    cut_at_steps([&](const std::string& f) { prepare(f); }, GetParam().stride, GetParam().by_service, 1);
}

// A power cut at any moment of the write-back of one kind of change leaves every name its old content
// or its new.
TEST_P(CutStart, APowerCutAtAnyMomentLeavesEveryNameItsOldOrNewContent) {
    const std::string f = sandbox_scratch() + "/p";
    prepare(f);
    if (HasFatalFailure()) return;
    write_back_and_replay_power_cuts(f, guard_of(f));
}

INSTANTIATE_TEST_SUITE_P(Changes, CutStart, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Changes, CutBigStart, testing::ValuesIn(kBigStartCases),
                         [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// ---- a git repository at rest while its volume is written back

// Runs git in `dir` with a fixed identity and clock and no configuration but its own: the exit status,
// and what it wrote in `out` (when given).
int git(const std::string& dir, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", dir, "-c", "gc.auto=0", "-c", "gc.autoDetach=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p;
    if (start_program(argv, p,
                      {"HOME=" + sandbox_scratch(), "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@a",
                       "GIT_COMMITTER_NAME=a", "GIT_COMMITTER_EMAIL=a@a", "GIT_AUTHOR_DATE=1700000000 +0000",
                       "GIT_COMMITTER_DATE=1700000000 +0000"}) != 0)
        return -1;
    int status = p.wait(kPatience);
    if (out) *out = p.log();
    return status;
}

class GitRepository : public PowerCutFixture {
protected:
    // A repository at `f` with a commit on main and on b1, packed; then its volume mounted and, git at
    // rest once done, two more commits on b1 and everything packed again: a new pack replaces the old
    // one, and new packed-refs name the new commits.
    void prepare(const std::string& f) {
        put_dir(f);
        ASSERT_EQ(git(f, {"init", "-q", "-b", "main"}), 0);
        put_file(f + "/a.txt", "a, first\n");
        put_dir(f + "/dir");
        put_file(f + "/dir/b.txt", "b, first\n");
        ASSERT_EQ(git(f, {"add", "-A"}), 0);
        ASSERT_EQ(git(f, {"commit", "-q", "-m", "one"}), 0);
        ASSERT_EQ(git(f, {"branch", "b1"}), 0);
        ASSERT_EQ(git(f, {"gc", "-q", "--prune=now"}), 0);
        open_volume(f);
        if (HasFatalFailure()) return;
        ASSERT_EQ(git(f, {"checkout", "-q", "b1"}), 0);
        put_file(f + "/c.txt", "c, made on b1\n");
        ASSERT_EQ(git(f, {"add", "-A"}), 0);
        ASSERT_EQ(git(f, {"commit", "-q", "-m", "two"}), 0);
        put_file(f + "/a.txt", "a, second\n");
        ASSERT_EQ(git(f, {"commit", "-q", "-a", "-m", "three"}), 0);
        ASSERT_EQ(git(f, {"gc", "-q", "--prune=now"}), 0);
    }
};

// Killed after any step of the write-back and the power gone, the repository the start leaves in the
// folder is whole: every object its references name is there.
TEST_F(GitRepository, APowerCutAtAnyStepOfItsWriteBackLeavesItWhole) {
    cut_at_steps([&](const std::string& f) { prepare(f); }, 1, false, 10, [](const std::string& guard) {
        std::string fsck;
        EXPECT_EQ(git(guard, {"fsck", "--full", "--no-dangling"}, &fsck), 0) << fsck;
        EXPECT_EQ(fsck.find("invalid sha1 pointer"), std::string::npos) << fsck;
        std::string log;
        EXPECT_EQ(git(guard, {"log", "--oneline", "b1"}, &log), 0) << log;
    });
}

// Killed after any step of the write-back, and the repository at work again in the volume: the next
// save and the last write-back of the unmount answer 0 and leave the folder as the volume.
TEST_F(GitRepository, AWriteBackKilledAfterAnyStepLeavesTheNextOnesNoConflict) {
    int killed = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed after call " + std::to_string(n));
        const std::string f = sandbox_scratch() + "/k" + std::to_string(n);
        prepare(f);
        if (HasFatalFailure()) return;
        const int status = write_back_killed_after(n, f);
        ASSERT_NE(status, -1);
        if (!WIFSIGNALED(status)) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uncut write-back failed";
            unmount(f);
            break;
        }
        ++killed;
        forget(f);
        put_file(f + "/d.txt", "d, after the kill\n");
        ASSERT_EQ(git(f, {"add", "-A"}), 0);
        ASSERT_EQ(git(f, {"commit", "-q", "-m", "four"}), 0);
        uint64_t bytes = 0;
        EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
        EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes, FOLDSYNC_FINAL), 0);
        EXPECT_EQ(manifest(guard_of(f)), manifest(f));
        unmount(f);
        if (HasFailure()) break;
    }
    EXPECT_GE(killed, 10);
}

// ---- a journal that cannot be written

// The journal's disk fills during the write-back: the entry that does not fit is cut back off, and the
// write-back stops with the error before the step it was for. Killed after any of its steps, and the
// power gone, it leaves the start nothing that the journal does not name.
TEST_P(Cut, AWriteBackWhoseJournalFillsItsDiskStopsBeforeAStepItCannotName) {
    auto* synced = static_cast<off_t*>(mmap(nullptr, sizeof(off_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(synced, MAP_FAILED);
    (void)mkdir("/var/lib/quilmemd", 0700);
    (void)mkdir(FOLDSYNC_JOURNAL_DIR, 0700);
    const std::string filler = FOLDSYNC_JOURNAL_DIR + std::string("/filler");
    int cut = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed after call " + std::to_string(n) + ", then the power went");
        const std::string f = sandbox_scratch() + "/j" + std::to_string(n);
        prepare(f);
        if (HasFatalFailure()) break;
        for (int i = 0; i < 40; ++i) put_file(numbered(f + "/sub/new", i), "made in the volume\n");
        // One page of room: the journal's header and a few entries.
        ASSERT_EQ(mount("tmpfs", FOLDSYNC_JOURNAL_DIR, "tmpfs", 0, "size=8k,mode=0700"), 0) << strerror(errno);
        ASSERT_EQ(write_file(filler, std::string(4096, 'f'), 0600), 0);
        Disk old_guard, volume;
        scan(guard_of(f), ".", old_guard);
        scan(f, ".", volume);
        *synced = -1;
        const int status = write_back_killed_after(n, f, synced);
        ASSERT_NE(status, -1);
        if (!WIFSIGNALED(status)) {
            // Fewer calls than n: the write-back stopped on its journal.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the write-back did not stop";
            EXPECT_EQ(umount2(FOLDSYNC_JOURNAL_DIR, MNT_DETACH), 0);
            break;
        }
        ++cut;
        // The power goes: the journal keeps what it synced; the volume and the state under /run are gone.
        const std::string journal = journal_of(f);
        if (*synced < 0) {
            (void)unlink(journal.c_str());
        } else if (access(journal.c_str(), F_OK) == 0) {
            ASSERT_EQ(truncate(journal.c_str(), *synced), 0);
        }
        unmount(f);
        std::filesystem::remove_all("/run/quilmemd");
        forget(f);
        ASSERT_EQ(unlink(filler.c_str()), 0);
        EXPECT_EQ(foldsync_recover(f.c_str()), 0);
        Disk got;
        scan(guard_of(f), ".", got);
        EXPECT_EQ(judge_after_start(old_guard, volume, got), "");
        EXPECT_EQ(umount2(FOLDSYNC_JOURNAL_DIR, MNT_DETACH), 0);
        if (HasFailure()) break;
    }
    munmap(synced, sizeof(off_t));
    EXPECT_GE(cut, 1);
}

}  // namespace
