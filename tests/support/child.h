// Child processes for tests: run a function in a fork, or start a program with its output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quil::test {

// How long a test waits for something that must happen (a program ready or ended, a log line, a
// request arriving): only a broken test waits this long, and a busy machine never makes a working
// one wait that long. Waits return as soon as the thing happened.
inline constexpr std::chrono::seconds kPatience{180};

// Runs fn in a forked child and returns its exit status: fn's result, 128 + signal when it was
// killed, or -errno when the fork failed. The child never returns into the test framework.
int run_in_child(const std::function<int()>& fn);

// As run_in_child, after the child dropped to the given user and group (no supplementary groups).
int run_as_user(uid_t uid, gid_t gid, const std::function<int()>& fn);

// A started program whose standard output and error go to one log file. Signals reach it through a
// pidfd, so that a signal sent after it was reaped reaches nothing rather than a process that took its
// number; one program has one owner (no copies, whose destructors would kill it twice).
struct Program {
    pid_t pid = -1;
    int pidfd = -1;
    std::string log_path;

    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other) noexcept;

    // Whole log file as it stands now.
    std::string log() const;
    // Waits until the log holds `text`; false on time-out or when the program ended without it.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits for the exit; returns the exit status (128 + signal when killed) or -110 on time-out.
    int wait(std::chrono::milliseconds timeout);
    // Sends a signal (no-op once it was reaped).
    void signal(int sig) const;
    // Kills (SIGKILL) and reaps the program if it still runs.
    void stop();
    ~Program();
};

// Starts argv[0] (an absolute path) with the given extra environment entries ("NAME=value").
// Standard input is /dev/null. Returns 0 or -errno; `out` is set on success.
int start_program(const std::vector<std::string>& argv, Program& out,
                  const std::vector<std::string>& env = {});

// Reads a whole file into `out`; 0 or -errno.
int read_file(const std::string& path, std::string& out);

// Writes a whole file (created or truncated with `mode`); 0 or -errno.
int write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

}  // namespace quil::test
