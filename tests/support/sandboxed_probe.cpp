// A program that starts as the sandboxed test programs start (sandbox_isolate), for the tests of that
// isolation (isolation_test.cpp):
//
//   quil_sandboxed_probe signal N...   signals the process numbers N by the ways a test signals a number
//                                      it read or kept (the stand-in's teardown after the stand-in died,
//                                      a kill of a child already reaped, a pidfd opened on the number),
//                                      then leaves processes running that hold descriptor 3 open
//   quil_sandboxed_probe exit CODE     ends with that exit status
//   quil_sandboxed_probe raise SIG     ends by that signal
#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace quil::test;

namespace {

// Loads the stand-in and kills it (kill -9): its pid file stays behind.
int load_and_kill_standin() {
    if (load_standin() != 0) return -EIO;
    const int pidfd = standin_pidfd();
    if (pidfd < 0) return pidfd;
    (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    pollfd p{pidfd, POLLIN, 0};
    (void)poll(&p, 1, int(std::chrono::milliseconds(kPatience).count()));
    close(pidfd);
    return 0;
}

int signal_numbers(const std::vector<pid_t>& numbers) {
    if (sandbox_reset() < 0) return 2;
    for (pid_t n : numbers) {
        if (load_and_kill_standin() < 0) return 3;
        // The teardown of a test whose stand-in died, by the time the number is another's.
        if (write_file("/run/quilmem-module/pid", std::to_string(n) + "\n") < 0) return 4;
        kill_standin();
        // What a test does with the number of a child it already reaped, or with a number from a file.
        (void)kill(n, SIGURG);
        const int pidfd = int(syscall(SYS_pidfd_open, n, 0));
        if (pidfd >= 0) {
            (void)syscall(SYS_pidfd_send_signal, pidfd, SIGURG, nullptr, 0);
            close(pidfd);
        }
    }
    // Left running when the program ends: a stand-in, and a process of a session of its own.
    if (load_standin() != 0) return 5;
    const pid_t left = fork();
    if (left < 0) return 6;
    if (left == 0) {
        (void)setsid();
        for (;;) pause();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s signal N... | exit CODE | raise SIG\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<pid_t> numbers;
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long n = strtol(argv[i], &end, 10);
        if (*end != '\0' || n < 0 || n > 4194304 || (n == 0 && mode == "signal")) {
            fprintf(stderr, "%s: not a process number or status: %s\n", argv[0], argv[i]);
            return 2;
        }
        numbers.push_back(pid_t(n));
    }
    const int rc = sandbox_isolate();
    if (rc < 0) {
        fprintf(stderr, "%s: sandbox_isolate: %d\n", argv[0], rc);
        return 2;
    }
    if (mode == "exit") return numbers[0];
    if (mode == "raise") {
        (void)signal(numbers[0], SIG_DFL);
        (void)raise(numbers[0]);
        return 2;
    }
    if (mode == "signal") return signal_numbers(numbers);
    return 2;
}
