// A process that stands for a process of another test: it records every signal it receives, so that a
// test can show that what it ran signalled nobody else.
#pragma once

#include <sys/types.h>

#include <string>

namespace quil::test {

class Witness {
public:
    Witness() = default;
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
    ~Witness() { end(); }

    // Starts the witness as a child of the caller, named `name` (its command name), with process id
    // `wanted` in the caller's PID namespace when not 0 (a number that a process which ended had: it is
    // taken as soon as that process has been reaped). Returns 0 or -errno, once every handler is set.
    int start(const char* name, pid_t wanted = 0);

    pid_t pid() const { return pid_; }

    // What the witness received so far, in order: the abbreviations of the signals it recorded ("URG
    // TERM"), then "ended by KILL" or "stopped by STOP" for what no handler sees. Empty: nothing.
    std::string received() const;

    // Ends and reaps the witness.
    void end();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int record_ = -1;  // read end: one byte per signal received
    mutable std::string recorded_;
};

}  // namespace quil::test
