// Processes using a path: children that hold a folder in each way the scan looks at, a sibling
// folder that only shares the start of the name, the caller itself, and the limits.
#include "service/base/proc_users.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using quil::test::kPatience;
using quil::test::read_file;
using quil::test::write_file;

namespace {

// The folders of a test: a name of its own (other tests on the machine also use /mnt in their
// sandboxes, and the scan sees every process), the "volume" and a sibling named like it plus "2".
struct Folders {
    std::string base = "/mnt/users-" + std::to_string(getpid());
    std::string vol = base + "/vol";
    std::string sibling = base + "/vol2";
};

// A child that sets itself up, names itself and then waits to be killed.
class Holder {
public:
    // setup returns 0 when ready; it may also exec a program (the name is then the program's).
    bool start(const char* comm, const std::function<int()>& setup) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) < 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(pipe_fds[0]);
            prctl(PR_SET_NAME, comm);
            char ready = setup() == 0 ? 'y' : 'n';
            (void)!write(pipe_fds[1], &ready, 1);
            for (;;) pause();
        }
        close(pipe_fds[1]);
        char ready = 0;
        ssize_t n = read(pipe_fds[0], &ready, 1);
        close(pipe_fds[0]);
        if (n == 1 && ready != 'y') return false;
        // Wait until the name shows (after an exec the pipe closes before the new name may be set).
        std::string path = "/proc/" + std::to_string(pid_) + "/comm";
        for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
            std::string text;
            if (read_file(path, text) == 0 && text == std::string(comm) + "\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    pid_t pid() const { return pid_; }
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

struct Scan {
    quil_proc_user users[QUIL_MAX_PROC_USERS];
    uint32_t count = 0;
    uint32_t truncated = 0;

    explicit Scan(const std::string& target, uint32_t capacity = QUIL_MAX_PROC_USERS) {
        memset(users, 0, sizeof users);
        find_volume_users(target.c_str(), users, capacity, &count, &truncated);
    }
    const quil_proc_user* find(pid_t pid) const {
        for (uint32_t i = 0; i < count; i++)
            if (users[i].pid == pid) return &users[i];
        return nullptr;
    }
};

class ProcUsers : public testing::Test {
protected:
    void SetUp() override {
        for (const std::string& dir : {f.base, f.vol, f.vol + "/sub", f.sibling}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const std::string& file : {f.vol + "/sub/file", f.vol + "/map", f.sibling + "/file"})
            ASSERT_EQ(write_file(file, std::string(4096, 'd')), 0);
    }
    Folders f;
};

struct UseCase {
    const char* name;
    const char* comm;
    int (*setup)(const Folders&);
    bool found;
};
void PrintTo(const UseCase& c, std::ostream* os) { *os << c.name; }

int open_and_keep(const std::string& path) { return open(path.c_str(), O_RDONLY) < 0 ? 1 : 0; }

int map_and_close(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? 1 : 0;
}

// Moves the calling child into a mount namespace of its own; with `own_volume`, a file system of its
// own then lies at the test's "volume" path there (as another sandbox's volume at the same place).
int other_namespace(const Folders& f, bool own_volume) {
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return 1;
    if (own_volume && mount("tmpfs", f.vol.c_str(), "tmpfs", 0, nullptr) < 0) return 1;
    return 0;
}

const UseCase kUseCases[] = {
    {"WorkingFolderIsTheMountPoint", "quil-cwd", [](const Folders& f) { return chdir(f.vol.c_str()); }, true},
    {"WorkingFolderBelow", "quil-cwd-sub", [](const Folders& f) { return chdir((f.vol + "/sub").c_str()); }, true},
    {"OpenFileBelow", "quil-open", [](const Folders& f) { return open_and_keep(f.vol + "/sub/file"); }, true},
    {"MappedFileBelow", "quil-map", [](const Folders& f) { return map_and_close(f.vol + "/map"); }, true},
    {"DeletedFileStillOpen", "quil-deleted",
     [](const Folders& f) {
         std::string path = f.vol + "/sub/gone";
         if (open(path.c_str(), O_RDWR | O_CREAT, 0600) < 0) return 1;
         return unlink(path.c_str());
     },
     true},
    {"RootFolderBelow", "quil-root", [](const Folders& f) { return chroot(f.vol.c_str()); }, true},
    {"ExecutableBelow", "quilsleep",
     [](const Folders& f) {
         std::string copy = f.vol + "/quilsleep";
         std::string body;
         if (read_file("/bin/sleep", body) < 0 || write_file(copy, body, 0755) < 0) return 1;
         execl(copy.c_str(), "quilsleep", "60", static_cast<char*>(nullptr));
         return 1;
     },
     true},
    {"WorkingFolderInSibling", "quil-sib-cwd", [](const Folders& f) { return chdir(f.sibling.c_str()); }, false},
    {"OpenFileInSibling", "quil-sib-open", [](const Folders& f) { return open_and_keep(f.sibling + "/file"); }, false},
    {"MappingInSibling", "quil-sib-map", [](const Folders& f) { return map_and_close(f.sibling + "/file"); }, false},
    // Another mount namespace: the same path text is a user only where it is the same file system.
    {"OtherNamespaceSameVolume", "quil-ns-same",
     [](const Folders& f) { return other_namespace(f, false) || chdir((f.vol + "/sub").c_str()) ? 1 : 0; }, true},
    {"OtherNamespaceOwnVolumeAtTheSamePlace", "quil-ns-cwd",
     [](const Folders& f) { return other_namespace(f, true) || chdir(f.vol.c_str()) ? 1 : 0; }, false},
    {"OtherNamespaceMapsItsOwnFileAtTheSamePlace", "quil-ns-map",
     [](const Folders& f) {
         return other_namespace(f, true) || write_file(f.vol + "/map", std::string(4096, 'o')) < 0 ||
                        map_and_close(f.vol + "/map")
                    ? 1
                    : 0;
     },
     false},
};

class UsesPath : public ProcUsers, public testing::WithParamInterface<UseCase> {};

TEST_P(UsesPath, Case) {
    const UseCase& c = GetParam();
    Holder holder;
    const Folders& folders = f;
    ASSERT_TRUE(holder.start(c.comm, [&] { return c.setup(folders); }));
    Scan scan(f.vol);
    const quil_proc_user* user = scan.find(holder.pid());
    if (!c.found) {
        EXPECT_EQ(user, nullptr);
        return;
    }
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->name, c.comm);
    EXPECT_EQ(proc_uses_path(std::to_string(holder.pid()).c_str(), f.vol.c_str(), f.vol.size()), 1);
}

INSTANTIATE_TEST_SUITE_P(ProcUsers, UsesPath, testing::ValuesIn(kUseCases),
                         [](const testing::TestParamInfo<UseCase>& info) { return info.param.name; });

TEST_F(ProcUsers, CallerIsNeverListed) {
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(f.vol.c_str()), 0);
    int fd = open((f.vol + "/sub/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Scan scan(f.vol);
    EXPECT_EQ(scan.find(getpid()), nullptr);
    close(fd);
    ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(ProcUsers, CapacityAndTarget) {
    Holder holder;
    const std::string vol = f.vol;
    ASSERT_TRUE(holder.start("quil-cap", [&] { return chdir(vol.c_str()); }));

    Scan one(f.vol, 1);  // room for one, one user: full, so truncated
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.truncated, 1u);
    EXPECT_EQ(one.users[0].pid, holder.pid());

    Scan none(f.vol, 0);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.truncated, 1u);

    Scan empty("");
    EXPECT_EQ(empty.count, 0u);

    quil_users_reply reply;
    size_t size = users_reply_fill(f.vol.c_str(), &reply);
    ASSERT_GE(reply.count, 1u);
    EXPECT_EQ(size, 8 + 68 * static_cast<size_t>(reply.count));
    EXPECT_EQ(reply.processes[0].pid, holder.pid());
    EXPECT_STREQ(reply.processes[0].name, "quil-cap");
}

TEST_F(ProcUsers, DeletedSuffixAndPrefixRules) {
    std::string path = f.vol + "/sub/held";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(proc_link_matches(link.c_str(), path.c_str(), path.size()), 1);   // "held (deleted)"
    std::string shorter = f.vol + "/sub/hel";
    EXPECT_EQ(proc_link_matches(link.c_str(), shorter.c_str(), shorter.size()), 0);
    EXPECT_EQ(proc_link_matches("/proc/self/no-such-link", "/", 1), 0);
    // A process that is gone (or exits during the scan) is simply no user.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    EXPECT_EQ(proc_uses_path(std::to_string(gone).c_str(), path.c_str(), path.size()), 0);
    close(fd);
}

// A process with more descriptors or mapping lines than the scan reads marks the answer incomplete,
// even when it is not a user.
TEST_F(ProcUsers, TooManyDescriptorsOrMappingsMarkTruncated) {
    const struct {
        const char* comm;
        int (*setup)();
    } cases[] = {
        {"quil-many-fds",
         [] {
             rlimit lim{8192, 8192};
             if (setrlimit(RLIMIT_NOFILE, &lim) < 0) return 1;
             for (int i = 0; i < 4200; i++)
                 if (open("/dev/null", O_RDONLY) < 0) return 1;
             return 0;
         }},
        {"quil-many-maps",
         [] {
             // Alternating protections keep the kernel from merging the mappings.
             long page = sysconf(_SC_PAGESIZE);
             const int n = 8400;
             char* area = static_cast<char*>(mmap(nullptr, page * n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
             if (area == MAP_FAILED) return 1;
             for (int i = 0; i < n; i += 2)
                 if (mprotect(area + i * page, page, PROT_NONE) < 0) return 1;
             return 0;
         }},
    };
    for (const auto& c : cases) {
        Scan before(f.vol);
        Holder holder;
        ASSERT_TRUE(holder.start(c.comm, [&] { return c.setup(); })) << c.comm;
        Scan after(f.vol);
        EXPECT_EQ(after.find(holder.pid()), nullptr) << c.comm;
        EXPECT_EQ(after.truncated, 1u) << c.comm;
        if (before.truncated) {
            std::cout << "note: some process of this machine already exceeds the scan limits\n";
        }
    }
}

}  // namespace
