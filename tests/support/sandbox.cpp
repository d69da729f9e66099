#include "tests/support/sandbox.h"

#include "tests/support/child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

namespace quil::test {
namespace {

bool g_active = false;

// Folders that get a fresh tmpfs before every test. /dev is handled on its own.
constexpr const char* kFreshFolders[] = {"/run", "/var/lib/quilmemd", "/mnt", "/etc/modprobe.d", "/tmp"};

struct DeviceNode {
    const char* name;
    unsigned major;
    unsigned minor;
    mode_t mode;
};
constexpr DeviceNode kDevices[] = {
    {"null", 1, 3, 0666}, {"zero", 1, 5, 0666},  {"full", 1, 7, 0666}, {"random", 1, 8, 0666},
    {"urandom", 1, 9, 0666}, {"tty", 5, 0, 0666}, {"fuse", 10, 229, 0666},
};

int mkdir_p(const std::string& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) < 0 && errno != EEXIST) return -errno;
    }
    return 0;
}

// The project's own trees (sources and build) stay visible wherever they lie, even when a clone sits
// below one of the folders the sandbox covers (a checkout in /tmp, say).
constexpr const char* kKeptTrees[] = {QUIL_SOURCE_DIR, QUIL_BUILD_DIR};

bool lies_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

int fresh_tmpfs(const char* target, const char* options) {
    int rc = mkdir_p(target, 0755);
    if (rc < 0) return rc;
    // Take a copy of each kept tree below the target before the target is covered.
    struct Kept {
        const char* path;
        int fd;
    } kept[std::size(kKeptTrees)];
    size_t nkept = 0;
    for (const char* tree : kKeptTrees) {
        bool nested = false;
        for (size_t i = 0; i < nkept; ++i) nested = nested || lies_below(tree, kept[i].path) || tree == std::string_view(kept[i].path);
        if (nested || !lies_below(tree, target)) continue;
        int fd = open_tree(AT_FDCWD, tree, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        if (fd < 0) return -errno;
        kept[nkept++] = {tree, fd};
    }
    // Drop what an earlier reset mounted (with everything mounted below it), then cover again.
    (void)umount2(target, MNT_DETACH);
    if (mount("quil-sandbox", target, "tmpfs", 0, options) < 0) rc = -errno;
    for (size_t i = 0; i < nkept; ++i) {
        if (rc == 0) rc = mkdir_p(kept[i].path, 0755);
        if (rc == 0 && move_mount(kept[i].fd, "", AT_FDCWD, kept[i].path, MOVE_MOUNT_F_EMPTY_PATH) < 0) rc = -errno;
        close(kept[i].fd);
    }
    return rc;
}

int fresh_dev() {
    int rc = fresh_tmpfs("/dev", "mode=0755");
    if (rc < 0) return rc;
    for (const auto& d : kDevices) {
        std::string path = std::string("/dev/") + d.name;
        if (mknod(path.c_str(), S_IFCHR | d.mode, makedev(d.major, d.minor)) < 0) return -errno;
        if (chmod(path.c_str(), d.mode) < 0) return -errno;
    }
    if (mkdir("/dev/pts", 0755) < 0 || mkdir("/dev/shm", 01777) < 0) return -errno;
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") < 0)
        return -errno;
    if (mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0) return -errno;
    if (symlink("pts/ptmx", "/dev/ptmx") < 0) return -errno;
    if (symlink("/proc/self/fd", "/dev/fd") < 0) return -errno;
    if (symlink("/proc/self/fd/0", "/dev/stdin") < 0) return -errno;
    if (symlink("/proc/self/fd/1", "/dev/stdout") < 0) return -errno;
    if (symlink("/proc/self/fd/2", "/dev/stderr") < 0) return -errno;
    return 0;
}

// The process numbered by the /proc entry `name`, when `name` is a number; else 0.
pid_t pid_of_entry(const char* name) {
    pid_t pid = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (*p - '0');
    }
    return pid;
}

// "<entry>/<leaf>" into out (64 bytes); false when it does not fit.
bool entry_path(const char* entry, const char* leaf, char (&out)[64]) {
    const size_t a = strlen(entry), b = strlen(leaf);
    if (a + 1 + b >= sizeof out) return false;
    memcpy(out, entry, a);
    out[a] = '/';
    memcpy(out + a + 1, leaf, b + 1);
    return true;
}

// Whether the process of /proc entry `entry` lives in the mount namespace `ns` and, with `comm` set,
// has that command name.
bool process_matches(int proc, const char* entry, const struct stat& ns, const char* comm) {
    char path[64];
    struct stat st;
    if (!entry_path(entry, "ns/mnt", path) || fstatat(proc, path, &st, 0) < 0) return false;
    if (st.st_dev != ns.st_dev || st.st_ino != ns.st_ino) return false;
    if (comm == nullptr) return true;
    if (!entry_path(entry, "comm", path)) return false;
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    if (text[n - 1] == '\n') text[n - 1] = '\0';
    return strcmp(text, comm) == 0;
}

// One pass over /proc: every process of this mount namespace but this one (with the command name
// `comm` when set) is killed, and waited for up to 5 s. The count killed, or -errno. Only system calls
// and no allocation, so that it may run in a child forked from a process with threads.
int end_processes_once(const char* comm) {
    struct stat ns;
    if (stat("/proc/self/ns/mnt", &ns) < 0) return -errno;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return -errno;
    const pid_t self = getpid();
    int killed = 0;
    alignas(dirent64) char buf[8192];
    for (;;) {
        ssize_t n = getdents64(proc, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            const pid_t pid = pid_of_entry(d->d_name);
            if (pid <= 0 || pid == self) continue;
            // The descriptor holds on to the process: what is checked below is the process signalled.
            int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) continue;
            if (process_matches(proc, d->d_name, ns, comm) &&
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
                ++killed;
                pollfd p{pidfd, POLLIN, 0};
                (void)poll(&p, 1, 60000);  // readable once it has ended, reaped or not
            }
            close(pidfd);
        }
    }
    close(proc);
    return killed;
}

// Passes until one finds nothing more: a process may have started another before it was killed.
int end_processes(const char* comm) {
    int total = 0;
    for (int pass = 0; pass < 20; ++pass) {
        int n = end_processes_once(comm);
        if (n < 0) return total > 0 ? total : n;
        if (n == 0) break;
        total += n;
    }
    return total;
}

}  // namespace

int sandbox_reap_at_exit() {
    int parent = int(syscall(SYS_pidfd_open, getpid(), 0));
    if (parent < 0) return -errno;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(parent);
        return -err;
    }
    if (pid == 0) {
        // Out of the program's session and process group: neither a terminal's signals nor a kill of
        // the group end the reaper before its work. It holds nothing of the program open.
        (void)setsid();
        (void)chdir("/");
        if (dup2(parent, 3) < 0) _exit(1);
        (void)close_range(4, ~0u, 0);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) {
            if (null >= 0 && null != fd) (void)dup2(null, fd);
        }
        if (null > 3) close(null);
        pollfd p{3, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        (void)end_processes(nullptr);
        _exit(0);
    }
    close(parent);
    return 0;
}

int sandbox_end_processes(const char* comm) {
    if (!g_active) return -EPERM;
    return end_processes(comm);
}

namespace {

// A private mount namespace of this process, in which nothing mounted propagates back to the machine.
int enter_mount_namespace() {
    if (unshare(CLONE_NEWNS) < 0) return -errno;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return -errno;
    g_active = true;
    return 0;
}

// How the tests' process ended, written by the namespace's init for the process waiting outside.
struct Outcome {
    std::atomic<int> known;
    int wait_status;
};

// The process outside: waits for the namespace's init and ends as the tests' process ended.
[[noreturn]] void wait_outside(pid_t init, const Outcome* outcome) {
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "sandbox: cannot wait for the namespace: %s\n", strerror(errno));
            _exit(1);
        }
    }
    if (outcome->known.load()) status = outcome->wait_status;
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        (void)signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
        (void)raise(sig);
        _exit(128 + sig);
    }
    // The init ended without a word only when it could not start the tests (it said why).
    _exit(outcome->known.load() && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The namespace's init: reaps every process that ends in the namespace (a daemon that detached itself
// ends up here) until the tests' process has ended, and tells the process outside how it ended. The
// kernel then ends whatever is left in the namespace.
[[noreturn]] void run_init(pid_t tests, Outcome* outcome) {
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == tests) {
            outcome->wait_status = status;
            outcome->known.store(1);
            _exit(0);
        }
        if (ended < 0 && errno != EINTR) _exit(1);
    }
}

}  // namespace

int sandbox_enter() {
    if (g_active) return 0;
    if (geteuid() != 0) return -EPERM;
    int rc = enter_mount_namespace();
    if (rc < 0) return rc;
    rc = sandbox_reap_at_exit();
    if (rc < 0) fprintf(stderr, "sandbox: no reaper for what this program leaves running: %d\n", rc);
    return 0;
}

int sandbox_isolate() {
    if (g_active) return -EALREADY;
    if (geteuid() != 0) return -EPERM;
    void* page = mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return -errno;
    auto* outcome = new (page) Outcome{};
    // Held by the init until it knows that its parent lives: a parent that ended before the init asked
    // to die with it would leave the tests running with nobody waiting for them.
    int outside = int(syscall(SYS_pidfd_open, getpid(), 0));
    if (outside < 0) return -errno;
    if (unshare(CLONE_NEWPID) < 0) {
        int err = errno;
        close(outside);
        return -err;
    }
    const pid_t init = fork();
    if (init < 0) {
        int err = errno;
        close(outside);
        return -err;
    }
    if (init > 0) {
        close(outside);
        wait_outside(init, outcome);
    }
    // The init, process 1 of the new namespace. When the process outside ends (a time-out's SIGKILL, an
    // interrupt), the init ends too, and the kernel ends every process of the namespace with it.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd p{outside, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(1);
    close(outside);
    // A session of its own: a signal to the process group of the tests stays in the namespace.
    (void)setsid();
    int rc = enter_mount_namespace();
    // The machine's /proc shows the machine's process ids: one of this namespace instead.
    if (rc == 0 && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) rc = -errno;
    if (rc < 0) {
        fprintf(stderr, "sandbox: cannot set up the namespace: %s\n", strerror(-rc));
        _exit(1);
    }
    const pid_t tests = fork();
    if (tests < 0) {
        fprintf(stderr, "sandbox: cannot start the tests: %s\n", strerror(errno));
        _exit(1);
    }
    if (tests > 0) run_init(tests, outcome);
    return 0;
}

int sandbox_pidfd(pid_t pid, const char* comm) {
    if (pid <= 0) return -ESRCH;
    struct stat ns;
    if (stat("/proc/self/ns/mnt", &ns) < 0) return -errno;
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -ESRCH;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char entry[16];
    snprintf(entry, sizeof entry, "%d", int(pid));
    bool same = proc >= 0 && process_matches(proc, entry, ns, comm);
    if (proc >= 0) close(proc);
    // The checks read /proc/<pid>: the process the pidfd holds, unless it ended meanwhile and its
    // number was taken again. A process that still lives after the checks is the one they read.
    if (same && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) < 0) same = false;
    if (!same) {
        close(pidfd);
        return -ESRCH;
    }
    return pidfd;
}

bool sandbox_active() { return g_active; }

int sandbox_reset() {
    if (!g_active) return -EPERM;
    for (const char* folder : kFreshFolders) {
        int rc = fresh_tmpfs(folder, folder == std::string("/tmp") ? "mode=1777" : "mode=0755");
        if (rc < 0) {
            fprintf(stderr, "sandbox: cannot mount a fresh %s: %d\n", folder, rc);
            return rc;
        }
    }
    int rc = fresh_dev();
    if (rc < 0) fprintf(stderr, "sandbox: cannot build a private /dev: %d\n", rc);
    return rc;
}

int sandbox_fresh(const std::string& folder) {
    if (!g_active) return -EPERM;
    return fresh_tmpfs(folder.c_str(), "mode=0755");
}

int sandbox_fresh_dev() {
    if (!g_active) return -EPERM;
    return fresh_dev();
}

int sandbox_bind_file(const std::string& target, std::string_view content, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    int rc = mkdir_p("/run/quil-sandbox-files", 0700);
    if (rc < 0) return rc;
    std::string source = "/run/quil-sandbox-files/" + std::to_string(getpid()) + "-" +
                         std::to_string(counter.fetch_add(1));
    rc = write_file(source, content, mode);
    if (rc < 0) return rc;
    if (chmod(source.c_str(), mode) < 0) return -errno;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) < 0) return -errno;
    return 0;
}

std::string sandbox_scratch() {
    static std::atomic<unsigned> counter{0};
    std::string path = "/tmp/quil-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    (void)mkdir_p(path, 0755);
    return path;
}

std::string bin_dir() { return QUIL_BIN_DIR; }

}  // namespace quil::test
