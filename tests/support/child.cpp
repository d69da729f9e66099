/*
 * Forks child processes for tests and reports how each ended as one int: an exit code, 128 plus
 * the killing signal, or a negative errno. run_in_child and run_as_user run a callable in a fork
 * and reap it at once. start_program execs a binary with stdout and stderr sent to a per-call log
 * file, and hands the running child to a Program that holds its pid and a pidfd. Program's wait,
 * signal and stop all act through those two fields, and stop runs before a Program takes a new
 * child and on destruction.
 */
#include "tests/support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

extern char** environ;

namespace quil::test {
namespace {

// Folds a wait status into one int. For example, a child killed by SIGKILL (9) gives 137, one that
// exited with 3 gives 3, and any other status gives -EINVAL.
int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -EINVAL;
}

// Blocks until pid ends and retries after signal interruptions. Any other waitpid failure returns
// -errno, such as -ECHILD once the child was already reaped.
int reap(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    return status_of(wstatus);
}

}  // namespace

int run_in_child(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        // _exit keeps the child from running the parent's copied atexit handlers and stdio
        // flushes. Only the low 8 bits of fn's result survive, so 256 reads back as 0 and -1 as
        // 255.
        int rc = fn();
        _exit(rc & 0xff);
    }
    return reap(pid);
}

int run_as_user(uid_t uid, gid_t gid, const std::function<int()>& fn) {
    return run_in_child([&]() -> int {
        // Groups and gid are dropped before uid, since a process that has given up root can no
        // longer change its groups. Any failure exits with 125 without running fn.
        if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0) return 125;
        return fn();
    });
}

int read_file(const std::string& path, std::string& out) {
    // Reads to end of file in 64 KiB chunks and retries interrupted reads. out is assigned only
    // after a full read, so on error it keeps its earlier contents.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return -err;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    out = std::move(data);
    return 0;
}

int write_file(const std::string& path, std::string_view content, mode_t mode) {
    // The loop handles short writes. Empty content still creates or truncates the file, and mode
    // applies only when the file is created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return -err;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) < 0) return -errno;
    return 0;
}

int start_program(const std::vector<std::string>& argv, Program& out, const std::vector<std::string>& env) {
    static std::atomic<unsigned> counter{0};
    // The pid and a per-process counter keep log names distinct. For example, the third call in
    // process 4242 logs to /tmp/quil-program-4242-2.log.
    std::string log = "/tmp/quil-program-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".log";
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logfd < 0) return -errno;

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    // Extra entries follow the inherited environment; a name given in both appears twice.
    for (const auto& e : env) envs.push_back(e);
    // Both arrays are built before fork, so the child calls only async-signal-safe functions. The
    // pointers refer into argv and envs, which outlive execve.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(logfd);
        return -err;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 0, 1 and 2, so they survive execve while logfd
        // itself closes. stdout and stderr share one log.
        int nullfd = open("/dev/null", O_RDONLY);
        if (nullfd >= 0) dup2(nullfd, 0);
        dup2(logfd, 1);
        dup2(logfd, 2);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited across fork and execve, so it is cleared to let the program
        // receive signals this process had blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve failed; wait() later reports 127.
        _exit(127);
    }
    close(logfd);
    // Not reaped yet, so the number is still the child's.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd the child could not be signalled safely, so it is killed and reaped rather
    // than left running unowned.
    if (pidfd < 0) {
        int err = errno;
        (void)kill(pid, SIGKILL);
        (void)reap(pid);
        return -err;
    }
    // Any child that out already owns is killed and reaped before its fields are overwritten.
    out.stop();
    out.pid = pid;
    out.pidfd = pidfd;
    out.log_path = log;
    return 0;
}

// Starts from the default fields, so the assignment's stop() finds nothing to kill.
Program::Program(Program&& other) noexcept { *this = std::move(other); }

Program& Program::operator=(Program&& other) noexcept {
    if (this != &other) {
        // stop() releases this object's own child first. exchange leaves other's pid and pidfd at
        // -1, so other's destructor leaves the moved child alone.
        stop();
        pid = std::exchange(other.pid, -1);
        pidfd = std::exchange(other.pidfd, -1);
        log_path = std::move(other.log_path);
    }
    return *this;
}

std::string Program::log() const {
    std::string text;
    (void)read_file(log_path, text);
    return text;
}

// Rereads the whole log about every 10 ms until the text appears, the timeout passes, or the child
// has ended.
bool Program::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        if (pid > 0) {
            int wstatus;
            // Peek without reaping: a finished program will not write the text any more.
            siginfo_t info{};
            // WNOWAIT leaves the child reapable, so wait() still gets its status. The final read
            // catches text written just before the exit.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return log().find(text) != std::string::npos;
            (void)wstatus;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Program::wait(std::chrono::milliseconds timeout) {
    if (pid <= 0) return -ECHILD;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wstatus = 0;
        // Polls with WNOHANG rather than blocking so that the timeout holds. A timeout leaves the
        // child owned and possibly still running.
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            // Clearing pid and pidfd after reaping keeps stop() and the destructor away from a
            // number the kernel may reuse.
            pid = -1;
            if (pidfd >= 0) close(std::exchange(pidfd, -1));
            return status_of(wstatus);
        }
        if (r < 0 && errno != EINTR) return -errno;
        if (std::chrono::steady_clock::now() >= end) return -ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Program::signal(int sig) const {
    if (pid > 0 && pidfd >= 0) (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

void Program::stop() {
    // Repeated calls, or calls on a Program never started, only reset the fields.
    if (pid > 0 && pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        (void)reap(pid);
    }
    if (pidfd >= 0) close(std::exchange(pidfd, -1));
    pid = -1;
}

Program::~Program() { stop(); }

}  // namespace quil::test
