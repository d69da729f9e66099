/*
 * Runs access tests with the rights of the user who asked. A forked child drops to that user's
 * uid, gid and groups, makes one access call and reports through its exit code, which the parent
 * reads within a time budget. caller_set stores the served request's credentials in a file-wide
 * record that user_groups consults, so it must be called before a test for those credentials to
 * apply, and caller_clear afterwards. wait_child_bounded reaps every child, killing one that
 * outlasts its budget.
 */
#include "service/base/run_as_caller.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// The budget is counted in these sleeps: QUIL_ACCESS_BUDGET_MS of 10000 allows 500 sleeps before
// the kill.
constexpr int kReapStepMs = 20;

// close_range without relying on the C library exposing it.
void close_span(unsigned first, unsigned last) {
    // first > last happens when a kept descriptor is 3 or two kept ones are adjacent, e.g. keeping
    // 3 gives close_span(3, 2); such an empty span is skipped.
    if (first <= last) (void)syscall(SYS_close_range, first, last, 0u);
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so after a signal only the rest is slept.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace {

struct caller_ids {
    bool set;
    uint32_t uid;
    uint32_t gid;
    const group_list* groups;
};
// Zero-initialised, so `set` is false until caller_set.
caller_ids g_caller;

}  // namespace

void caller_set(uint32_t uid, uint32_t gid, const group_list* groups) { g_caller = {true, uid, gid, groups}; }

void caller_clear() { g_caller = caller_ids{}; }

void user_groups(uint32_t uid, uint32_t* gid, uint32_t groups[QUIL_MAX_GROUPS], size_t* count) {
    // The unknown id never takes this path, even when it was stored by caller_set. With null or
    // empty groups the count is 0, and the child then holds no supplementary group at all.
    if (g_caller.set && uid == g_caller.uid && uid != QUIL_UNKNOWN_ID) {
        if (*gid == QUIL_UNKNOWN_ID) *gid = g_caller.gid;
        const size_t n = g_caller.groups ? std::min<size_t>(g_caller.groups->count, QUIL_MAX_GROUPS) : 0;
        if (n > 0) std::copy(g_caller.groups->ids, g_caller.groups->ids + n, groups);
        *count = n;
        return;
    }
    // Starts as the one-entry list {*gid}, which stays when the password lookup or getgrouplist
    // fails.
    groups[0] = *gid;
    *count = 1;
    struct passwd pw_store;
    struct passwd* pw = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw_store, buf.data(), buf.size(), &pw) != 0 || pw == nullptr) return;
    if (*gid == QUIL_UNKNOWN_ID) {
        *gid = pw->pw_gid;
        groups[0] = *gid;
    }
    gid_t found[QUIL_MAX_GROUPS];
    // In and out: the room in `found` going in, the number of groups coming out.
    int n = static_cast<int>(QUIL_MAX_GROUPS);
    int rc = getgrouplist(pw->pw_name, *gid, found, &n);
    size_t taken = 0;
    if (rc >= 0 && n >= 1 && n <= static_cast<int>(QUIL_MAX_GROUPS)) {
        taken = static_cast<size_t>(n);
    } else if (rc == -1 && n > static_cast<int>(QUIL_MAX_GROUPS)) {
        // More groups than a child takes: the C library filled the first QUIL_MAX_GROUPS.
        taken = QUIL_MAX_GROUPS;
    }
    // Nothing usable came back: the one-entry list stands, with *gid possibly already replaced by
    // the entry's primary group.
    if (taken == 0) return;
    std::copy(found, found + taken, groups);
    *count = taken;
}

int drop_privileges(uint32_t uid, uint32_t gid, const uint32_t* groups, size_t count) {
    if (gid == QUIL_UNKNOWN_ID) return -1;
    static_assert(sizeof(gid_t) == sizeof(uint32_t));
    // Groups and gid change first because setresuid gives up the privilege they need; setting all
    // three uids leaves no way back.
    if (setgroups(count, reinterpret_cast<const gid_t*>(groups)) < 0) return -1;
    if (setresgid(gid, gid, gid) < 0) return -1;
    if (setresuid(uid, uid, uid) < 0) return -1;
    return 0;
}

void child_sanitise(int keep_a, int keep_b) {
    // Sorting makes -1 count as below 3: keeping 5 and -1 gives a = -1, b = 5, so 3..4 and 6
    // upward are closed.
    int a = std::min(keep_a, keep_b);
    int b = std::max(keep_a, keep_b);
    if (b < 3) {
        close_span(3, ~0u);
    } else if (a < 3) {
        close_span(3, static_cast<unsigned>(b) - 1);
        close_span(static_cast<unsigned>(b) + 1, ~0u);
    } else {
        close_span(3, static_cast<unsigned>(a) - 1);
        if (b > a) close_span(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1);
        close_span(static_cast<unsigned>(b) + 1, ~0u);
    }
    // Numbers that cannot be reset (SIGKILL, SIGSTOP, unused ones) fail, and those results are
    // ignored.
    for (int sig = 1; sig <= 64; ++sig) (void)signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

int wait_child_bounded(pid_t pid, int budget_ms, int* status) {
    int slept = 0;
    for (;;) {
        int wstatus = 0;
        // WNOHANG so the loop can count its sleeps against the budget.
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            if (status) *status = wstatus;
            return 0;
        }
        if (r < 0 && errno != EINTR) {
            int err = errno;
            if (status) *status = 0;
            return -err;
        }
        if (slept >= budget_ms) {
            (void)kill(pid, SIGKILL);
            // The blocking wait after the kill leaves no unreaped child behind.
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            if (status) *status = wstatus;
            return -ETIMEDOUT;
        }
        sleep_ms(kReapStepMs);
        slept += kReapStepMs;
    }
}

namespace {

// Kept apart from 1 (refused or not reached) and 2 (dropping privileges failed).
constexpr int kMissingExit = 3;  // the access test's child: the path is not there

// Whether the caller, walking `path` itself without following a link, comes to the folder open as
// `fd`.
bool reaches(const char* path, int fd) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Refuses a link anywhere on the way, not only in the last component.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int found = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (found < 0) return false;
    struct stat a, b;
    // The same device and inode pair means the walk ended at the very folder open as fd.
    const bool same = fstat(found, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(found);
    return same;
}

// The access test of access_as_user and access_fd_as_user: `path` relative to `dirfd`, or the folder
// open as `dirfd` itself when `path` is null. With `tell_missing`, a path that is not there for the
// caller gives -ENOENT. With `reach`, the caller must also come to the folder `dirfd` by that path.
int access_test(uint32_t uid, uint32_t gid, int dirfd, const char* path, int mode, bool tell_missing = false,
                const char* reach = nullptr) {
    if (uid == 0) return 0;
    if (uid == QUIL_UNKNOWN_ID) return -EACCES;
    uint32_t groups[QUIL_MAX_GROUPS];
    size_t count = 0;
    // Looked up before fork, so the child only drops its ids and makes the test.
    user_groups(uid, &gid, groups, &count);
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        // dirfd stays open for the test; AT_FDCWD is negative, so then every descriptor from 3 up
        // is closed.
        child_sanitise(dirfd, -1);
        if (drop_privileges(uid, gid, groups, count) < 0) _exit(2);
        if (reach && !reaches(reach, dirfd)) _exit(1);
        // The child runs with the caller's ids alone, so the real ids are the ones tested.
        long rc = path ? faccessat(dirfd, path, mode, AT_EACCESS)
                       : syscall(SYS_faccessat2, dirfd, "", mode, AT_EMPTY_PATH | AT_EACCESS);
        // ENOENT and ENOTDIR become kMissingExit; any other failure exits 1.
        _exit(rc == 0 ? 0 : (errno == ENOENT || errno == ENOTDIR) ? kMissingExit : 1);
    }
    int status = 0;
    // Every negative result of the wait, not only a kill, is reported as -ETIMEDOUT.
    if (wait_child_bounded(pid, QUIL_ACCESS_BUDGET_MS, &status) < 0) return -ETIMEDOUT;
    // Only with tell_missing; otherwise a missing path, a failed drop or a killed child all give
    // -EACCES.
    if (tell_missing && WIFEXITED(status) && WEXITSTATUS(status) == kMissingExit) return -ENOENT;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -EACCES;
    return 0;
}

}  // namespace

int access_as_user(uint32_t uid, uint32_t gid, const char* path, int mode) {
    return access_test(uid, gid, AT_FDCWD, path, mode);
}

int access_fd_as_user(uint32_t uid, uint32_t gid, int fd, int mode) {
    return access_test(uid, gid, fd, nullptr, mode);
}

int reach_fd_as_user(uint32_t uid, uint32_t gid, const char* path, int fd, int mode) {
    return access_test(uid, gid, fd, nullptr, mode, false, path);
}

int access_as_user_seen(uint32_t uid, uint32_t gid, const char* path, int mode) {
    return access_test(uid, gid, AT_FDCWD, path, mode, true);
}
