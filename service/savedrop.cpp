#include "service/savedrop.h"

#include "service/base/ctl.h"
#include "service/base/run_as_caller.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kOpenFlagsSelf = O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFlagsChild = O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW;
constexpr mode_t kImageMode = 0600;
constexpr size_t kControlSize = 24;  // CMSG_SPACE(sizeof(int)) on 64-bit Linux
static_assert(CMSG_SPACE(sizeof(int)) == kControlSize);
static_assert(CMSG_LEN(sizeof(int)) == 20);

const char kLateLine[] = "savedrop: open-as-user child for uid %u %s";

// Opens the image at its resolved path in one step below its folder: no symbolic link is followed on
// the way or as the file itself (the path was resolved when it was checked, so a link met now was
// put there since: -ELOOP). A descriptor or -errno.
int open_image_beneath(const char* path, int flags) {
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
    unique_fd dir(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder, &how, sizeof how)));
    if (!dir) return -errno;
    int fd = openat(dir.get(), slash + 1, flags, kImageMode);
    return fd < 0 ? -errno : fd;
}

[[noreturn]] void child_open(int sock, const char* path, uint32_t uid, uint32_t gid, const uint32_t* groups,
                             size_t count) {
    child_sanitise(sock, -1);
    alarm(QUIL_OPEN_ANSWER_MS / 1000);
    if (drop_privileges(uid, gid, groups, count) < 0) {
        (void)savedrop_send(sock, -1, EPERM);
        _exit(1);
    }
    int fd = open_image_beneath(path, kOpenFlagsChild);
    if (fd < 0) {
        (void)savedrop_send(sock, -1, -fd);
        _exit(1);
    }
    _exit(savedrop_send(sock, fd, 0) == 0 ? 0 : 1);
}

// The child's answer: the descriptor, or a negative errno value (-EIO when malformed).
int receive_answer(int sock) {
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
    if (received.valid() && err == 0) return received.release();
    return err > 0 ? -err : -EIO;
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

int savedrop_open(const char* path, uint32_t uid, uint32_t gid) {
    if (uid == 0) return open_image_beneath(path, kOpenFlagsSelf);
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
    if (pid == 0) child_open(child_end.get(), path, uid, gid, groups, count);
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
    int result = ready < 0 ? -errno : receive_answer(parent_end.get());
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

int savedrop_save(int ctl_fd, uint64_t volume_id, const char* path, uint32_t uid, uint32_t gid,
                  ctl_save_result* out) {
    if (path == nullptr || path[0] == '\0') return ctl_save(ctl_fd, volume_id, -1, out);
    int fd = savedrop_open(path, uid, gid);
    if (fd < 0) return fd;
    unique_fd image(fd);
    return ctl_save(ctl_fd, volume_id, image.get(), out);
}
