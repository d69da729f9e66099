/*
 * Runs a child process that records each catchable signal it receives as one byte in a pipe. start
 * clones it with clone3, optionally at a chosen process id, keeps a pidfd, and returns once the
 * child reports that its handlers and signal mask are set. received drains that nonblocking pipe
 * and adds the end state that waitid sees without reaping; end kills through the pidfd, reaps, and
 * resets every field, and runs at the top of start and in the destructor.
 */
#include "tests/support/witness.h"

#include "tests/support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace quil::test {
namespace {

// The record pipe's write end inside the witness; a global because the signal handler can reach
// nothing else, and set before any handler is installed.
int g_record = -1;

void record_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!write(g_record, &byte, 1);
}

// Closes every descriptor from 3 up but `a` and `b`.
void close_all_but(int a, int b) {
    // For a=7, b=4: closes 3, then 5..6, then 8 upward; a range that would be empty is skipped.
    const unsigned lo = unsigned(std::min(a, b)), hi = unsigned(std::max(a, b));
    if (lo > 3) (void)close_range(3, lo - 1, 0);
    if (hi > lo + 1) (void)close_range(lo + 1, hi - 1, 0);
    (void)close_range(hi + 1, ~0u, 0);
}

// The witness itself: system calls only (it may be cloned from a process with threads).
[[noreturn]] void run_witness(const char* name, int record, int ready) {
    // Inherited descriptors would otherwise stay open in the witness until it is killed, keeping
    // the test's pipes and sockets from reaching end of file.
    close_all_but(record, ready);
    (void)prctl(PR_SET_NAME, name);
    g_record = record;
    struct sigaction sa {};
    sa.sa_handler = record_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &sa, nullptr);
    }
    // The clone inherits the caller's mask; a signal left blocked would stay pending and never be
    // recorded.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)!write(ready, "r", 1);
    for (;;) pause();
}

// Real-time signals become RTMIN+n, the others their abbreviation without SIG, such as URG; a
// number with no abbreviation is printed as digits.
std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "RTMIN+" + std::to_string(sig - SIGRTMIN);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? abbrev : std::to_string(sig);
}

}  // namespace

int Witness::start(const char* name, pid_t wanted) {
    end();
    int record[2], ready[2];
    if (pipe2(record, O_CLOEXEC | O_NONBLOCK) < 0) return -errno;
    if (pipe2(ready, O_CLOEXEC) < 0) {
        int err = errno;
        close(record[0]);
        close(record[1]);
        return -err;
    }
    int pidfd = -1;
    clone_args args{};
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    if (wanted > 0) {
        args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
        args.set_tid_size = 1;
    }
    // Only EEXIST for a wanted number is retried, every millisecond until kPatience has passed;
    // any other failure ends the loop at once.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    long pid;
    // EEXIST: the process that had the number has ended but has not been reaped yet.
    while ((pid = syscall(SYS_clone3, &args, sizeof args)) < 0 && errno == EEXIST && wanted > 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int err = errno;
    if (pid == 0) run_witness(name, record[1], ready[1]);
    // Closing the parent's write ends lets the read below see end of file (n == 0) if the witness
    // dies before writing its ready byte.
    close(record[1]);
    close(ready[1]);
    if (pid < 0) {
        close(record[0]);
        close(ready[0]);
        return -err;
    }
    pid_ = pid_t(pid);
    pidfd_ = pidfd;
    record_ = record[0];
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n != 1) {
        end();
        return -ECHILD;
    }
    return 0;
}

std::string Witness::received() const {
    unsigned char buf[256];
    ssize_t n;
    while (record_ >= 0 && (n = read(record_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) recorded_ += (recorded_.empty() ? "" : " ") + signal_name(buf[i]);
    }
    std::string seen = recorded_;
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped so end still reaps it and later calls report the same
    // state; with WNOHANG, si_pid stays 0 while nothing has happened.
    if (pidfd_ >= 0 && waitid(idtype_t(P_PIDFD), id_t(pidfd_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        std::string state;
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) state = "ended by " + signal_name(info.si_status);
        if (info.si_code == CLD_EXITED) state = "ended with status " + std::to_string(info.si_status);
        if (info.si_code == CLD_STOPPED) state = "stopped by " + signal_name(info.si_status);
        seen += (seen.empty() || state.empty() ? "" : " ") + state;
    }
    return seen;
}

void Witness::end() {
    if (pidfd_ >= 0) {
        (void)syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        siginfo_t info{};
        while (waitid(idtype_t(P_PIDFD), id_t(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
        }
        close(std::exchange(pidfd_, -1));
    }
    if (record_ >= 0) close(std::exchange(record_, -1));
    recorded_.clear();
    pid_ = -1;
}

}  // namespace quil::test
