#include "service/savedrop.h"

#include "service/base/ctl.h"
#include "service/base/run_as_caller.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kOpenFlags = O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kImageMode = 0600;
constexpr size_t kControlSize = 24;  // CMSG_SPACE(sizeof(int)) on 64-bit Linux
static_assert(CMSG_SPACE(sizeof(int)) == kControlSize);
static_assert(CMSG_LEN(sizeof(int)) == 20);

const char kLateLine[] = "savedrop: open-as-user child for uid %u %s";

// The folder of a resolved path, opened without following a symbolic link anywhere (the path was
// resolved when it was checked, so a link met now was put there since: -ELOOP), and the last
// component's place in `path`. 0 or -errno.
int open_folder_of(const char* path, unique_fd* dir, const char** name) {
    const char* slash = strrchr(path, '/');
    if (!slash || slash[1] == '\0') return -EINVAL;
    char folder[4096];
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof folder) return -ENAMETOOLONG;
    memcpy(folder, path, len);
    folder[len] = '\0';
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    dir->reset(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder, &how, sizeof how)));
    if (!*dir) return -errno;
    *name = slash + 1;
    return 0;
}

// Opens the regular file `name` of `dir` read-write; what is not one is only looked at (O_PATH), so
// that no device or FIFO is opened for real. A descriptor or -errno.
int open_existing_at(int dir, const char* name) {
    unique_fd found(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found) return -errno;
    struct stat st;
    if (fstat(found.get(), &st) < 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISREG(st.st_mode)) return -EEXIST;
    // The file looked at is the one opened, whatever its name leads to by now.
    char again[64];
    snprintf(again, sizeof again, "/proc/self/fd/%d", found.get());
    int fd = open(again, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// Opens the image at its resolved path in one step below its folder (open_folder_of), as `how` says.
// A descriptor or -errno.
int open_image_beneath(const char* path, image_open how) {
    unique_fd dir;
    const char* name = nullptr;
    int rc = open_folder_of(path, &dir, &name);
    if (rc < 0) return rc;
    int fd = -1;
    switch (how) {
        case image_open::create: fd = openat(dir.get(), name, kOpenFlags, kImageMode); break;
        case image_open::existing: return open_existing_at(dir.get(), name);
        case image_open::unnamed: fd = openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kImageMode); break;
    }
    return fd < 0 ? -errno : fd;
}

// Names the unnamed file open as `fd` `path` (below its folder, open_folder_of); never replaces
// anything (-EEXIST). 0 or -errno.
int link_image_beneath(int fd, const char* path) {
    unique_fd dir;
    const char* name = nullptr;
    int rc = open_folder_of(path, &dir, &name);
    if (rc < 0) return rc;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dir.get(), name, AT_SYMLINK_FOLLOW) < 0) return -errno;
    // The new name outlasts a power cut as the file's data does (where the user may read the folder).
    unique_fd folder(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)fsync(folder.get());
    return 0;
}

// The child's answer: the descriptor (or, when `wants_fd` is false, 0), or a negative errno value
// (-EIO when malformed).
int receive_answer(int sock, bool wants_fd) {
    int32_t err = 0;
    alignas(struct cmsghdr) char control[kControlSize];
    memset(control, 0, sizeof control);
    struct iovec iov = {&err, sizeof err};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int fd = -1;
    if (n >= 0) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
            }
        }
    }
    unique_fd received(fd);
    if (n != static_cast<ssize_t>(sizeof err)) return -EIO;
    if (!wants_fd) return received.valid() ? -EIO : (err > 0 ? -err : err == 0 ? 0 : -EIO);
    if (received.valid() && err == 0) return received.release();
    return err > 0 ? -err : -EIO;
}

// Runs `act` in a child that has dropped to uid/gid and keeps `keep` (or -1) open besides its end of
// the answer socket; `act` returns a descriptor to hand back or, when `wants_fd` is false, 0, or a
// negative errno value. Its answer, as receive_answer gives it.
template <typename Act>
int run_as_user(uint32_t uid, uint32_t gid, int keep, bool wants_fd, Act act) {
    if (uid == QUIL_UNKNOWN_ID) return -EACCES;
    uint32_t groups[QUIL_MAX_GROUPS];
    size_t count = 0;
    user_groups(uid, &gid, groups, &count);
    if (gid == QUIL_UNKNOWN_ID) {
        syslog(LOG_ERR, "savedrop: cannot resolve uid %u (no passwd entry - name service down?); image NOT opened", uid);
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return -errno;
    unique_fd parent_end(pair[0]);
    unique_fd child_end(pair[1]);
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        const int sock = child_end.get();
        child_sanitise(sock, keep);
        alarm(QUIL_OPEN_ANSWER_MS / 1000);
        if (drop_privileges(uid, gid, groups, count) < 0) {
            (void)savedrop_send(sock, -1, EPERM);
            _exit(1);
        }
        const int result = act();
        if (result < 0) {
            (void)savedrop_send(sock, -1, -result);
            _exit(1);
        }
        _exit(savedrop_send(sock, wants_fd ? result : -1, 0) == 0 ? 0 : 1);
    }
    child_end.reset();

    struct pollfd pfd = {parent_end.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, QUIL_OPEN_ANSWER_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        parent_end.reset();
        (void)wait_child_bounded(pid, QUIL_REAP_BUDGET_MS, nullptr);
        syslog(LOG_ERR, kLateLine, uid, "did not answer in time (killed)");
        return -ETIMEDOUT;
    }
    int result = ready < 0 ? -errno : receive_answer(parent_end.get(), wants_fd);
    parent_end.reset();
    int status = 0;
    int reaped = wait_child_bounded(pid, QUIL_REAP_BUDGET_MS, &status);
    // A child that its own alarm ended before the parent gave up did not answer in time either.
    if (result == -EIO && reaped == 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) result = -ETIMEDOUT;
    if (result == -ETIMEDOUT) {
        syslog(LOG_ERR, kLateLine, uid, "did not answer in time (killed)");
    } else if (reaped == -ETIMEDOUT) {
        syslog(LOG_ERR, kLateLine, uid, "had to be killed after answering");
    }
    return result;
}

}  // namespace

int savedrop_send(int sock, int fd, int32_t err) {
    struct iovec iov = {&err, sizeof err};
    alignas(struct cmsghdr) char control[kControlSize];
    memset(control, 0, sizeof control);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int));
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : 0;
}

int savedrop_open(const char* path, uint32_t uid, uint32_t gid, image_open how) {
    if (uid == 0) return open_image_beneath(path, how);
    return run_as_user(uid, gid, -1, true, [&] { return open_image_beneath(path, how); });
}

int savedrop_link(int fd, const char* path, uint32_t uid, uint32_t gid) {
    if (uid == 0) return link_image_beneath(fd, path);
    return run_as_user(uid, gid, fd, false, [&] { return link_image_beneath(fd, path); });
}

int savedrop_save(int ctl_fd, uint64_t volume_id, const char* path, uint32_t uid, uint32_t gid,
                  ctl_save_result* out) {
    if (path == nullptr || path[0] == '\0') return ctl_save(ctl_fd, volume_id, -1, out);
    int fd = savedrop_open(path, uid, gid);
    if (fd < 0) return fd;
    unique_fd image(fd);
    return ctl_save(ctl_fd, volume_id, image.get(), out);
}
