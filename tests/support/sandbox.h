// The test sandbox: a private mount namespace in which the fixed paths of the system
// (/run, /var/lib/quilmemd, /mnt, /etc/modprobe.d, /dev, /tmp) are fresh tmpfs folders, so a test
// can serve /run/quilmemd.sock or mount volumes without touching the machine's own state.
//
// Test executables declared with SANDBOX (cmake/QuilBuild.cmake) enter it before the first test and
// get fresh folders before every test. All functions return 0 or -errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quil::test {

// Leaves the machine's mount namespace for a private one (once per process; needs root). A process of
// its own (sandbox_reap_at_exit) ends whatever is left in the namespace once this process has ended.
int sandbox_enter();

// sandbox_enter in a PID namespace of its own as well, with a /proc of that namespace and a session of
// its own: the calling process stays outside and only waits; the first process of the namespace (its
// init) reaps what ends there; this function returns 0 in the init's child, where the tests run. A
// process id a test meets (a pid file, a child it already reaped, a time-out's kill) then names only
// a process of its own test, never one of the tests that run beside it, and neither kill(0, ...) nor
// kill(-1, ...) reaches beyond the test. What is left running when the tests end ends with the
// namespace. Returns -errno (in the calling process) when the namespaces cannot be made; the waiting
// processes never return: they end as the tests' process ended, with its exit status or by its signal.
int sandbox_isolate();

// Starts a process that waits until this one has ended, however it ended (a failed assertion, a crash,
// the SIGKILL of a time-out), and then ends every other process of this process's mount namespace: a
// stand-in daemon (it detaches itself) or a service left running there would keep its volumes' memory
// where nobody can reach it. Called by sandbox_enter; for tests of the sandbox.
int sandbox_reap_at_exit();

// Ends (SIGKILL, waiting up to 5 s for each) every process of this process's mount namespace, other
// than this one, whose command name is `comm`. Only inside the sandbox (-EPERM elsewhere): the count
// of processes ended.
int sandbox_end_processes(const char* comm);

// A pidfd for process `pid` while it is a process of this process's mount namespace whose command name
// is `comm` (when not null), or -ESRCH: for a process id read from a file, which may outlive its
// process and name any process by the time it is read. Signals sent through the pidfd reach the
// process checked, or none once it has ended.
int sandbox_pidfd(pid_t pid, const char* comm);

// Mounts fresh, empty tmpfs folders over the sandboxed paths, dropping what the last test left.
// /dev afterwards holds null, zero, full, random, urandom, tty, fuse, a private pts and shm.
int sandbox_reset();

// True once sandbox_enter has succeeded in this process (or its parent).
bool sandbox_active();

// Mounts a fresh, empty tmpfs over `folder` alone (0755), for tests that must keep the rest, such as
// the desktop tests whose X server socket and settings live in /tmp.
int sandbox_fresh(const std::string& folder);

// Builds a fresh private /dev alone (the nodes sandbox_reset gives), for tests that must keep the rest.
int sandbox_fresh_dev();

// Writes `content` to a private file and binds it over `target` (which must exist), for example a
// private /etc/passwd or a fake /sbin/modprobe. The bind lasts until the next sandbox_reset.
int sandbox_bind_file(const std::string& target, std::string_view content, mode_t mode = 0644);

// A fresh folder for the test's own files, below the sandbox's private /tmp.
std::string sandbox_scratch();

// Where the build put the programs (quilmemd, quilmem-module, ...).
std::string bin_dir();

}  // namespace quil::test
