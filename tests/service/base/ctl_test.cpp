// The service's conversion of control-device LIST entries.
#include "service/base/ctl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// A mebibyte, 1,048,576 bytes. The rows below are written in whole mebibytes, so each expected
// used figure can be checked by eye.
constexpr uint64_t MiB = 1024 * 1024;

// One row of the used-figure table: the entry's size limit, held memory and two counters, and the
// used figure ctl_volume_from_entry must derive from them.
struct UsedCase {
    const char* name;
    uint64_t limit, held, first, second, used;
};

// The rows pin the rule. Used starts at held. When second exceeds first, the difference is added:
// 5 + (3 − 1) = 7 MiB. When second is smaller, nothing is added and used stays 5 MiB. Then a
// nonzero limit caps the sum: 60 + 10 = 70 becomes 64, while 30 + 10 = 40 is kept. A limit of 0
// means no cap, so 70 MiB stays 70.
constexpr UsedCase kUsedCases[] = {
    {"held_only", 0, 5 * MiB, 0, 0, 5 * MiB},
    {"counter_difference_adds", 0, 5 * MiB, 1 * MiB, 3 * MiB, 7 * MiB},
    {"smaller_second_counter_ignored", 0, 5 * MiB, 3 * MiB, 1 * MiB, 5 * MiB},
    {"capped_at_limit", 64 * MiB, 60 * MiB, 0, 10 * MiB, 64 * MiB},
    {"below_limit_kept", 64 * MiB, 30 * MiB, 0, 10 * MiB, 40 * MiB},
    {"no_limit_no_cap", 0, 60 * MiB, 0, 10 * MiB, 70 * MiB},
};

// Lets gtest print a failing row by its name instead of a dump of its bytes.
void PrintTo(const UsedCase& c, std::ostream* os) { *os << c.name; }

class UsedFigure : public testing::TestWithParam<UsedCase> {};

TEST_P(UsedFigure, FollowsTheRule) {
    const UsedCase& c = GetParam();
    // Value-initialised, so every field not set below is 0 and only the four fields under test
    // vary.
    quilmem_volume_entry e{};
    e.size_limit = c.limit;
    e.mem_held = c.held;
    e.counter_first = c.first;
    e.counter_second = c.second;
    ctl_volume v = ctl_volume_from_entry(e);
    EXPECT_EQ(v.used, c.used);
    // Only used is derived; the held memory and the size limit pass through unchanged.
    EXPECT_EQ(v.mem_held, c.held);
    EXPECT_EQ(v.size_limit, c.limit);
}

// Each row's name becomes the test-name suffix, so the names must be unique and consist only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ctl, UsedFigure, testing::ValuesIn(kUsedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CtlVolume, AlgorithmAndFlagsAreMapped) {
    // Module algorithm codes 1, 2 and 3 become service codes 2, 3 and 4. Code 0, code 4 and an
    // unknown value up to 0xffffffff all become 0.
    constexpr struct {
        uint32_t module, service;
    } kAlgorithms[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0xffffffff, 0}};
    for (const auto& a : kAlgorithms) {
        quilmem_volume_entry e{};
        e.algorithm = a.module;
        EXPECT_EQ(ctl_volume_from_entry(e).algorithm, a.service) << a.module;
    }
    quilmem_volume_entry e{};
    // All eight flag bits go in and only 3 comes out, so the conversion keeps just the two low
    // flag bits.
    e.flags = 0xff;
    // ctl_volume_id joins the two 32-bit id words with id[0] as the low half and id[1] as the high
    // half: 0x11223344 and 0x55667788 give 0x5566778811223344.
    e.id[0] = 0x11223344;
    e.id[1] = 0x55667788;
    // Each remaining field gets a distinct value, so a swap between any two of them in the
    // conversion would fail an expectation.
    e.generation = 9;
    e.saved_generation = 7;
    e.image_generation = 3;
    e.last_save_ns = 42;
    e.figure_a = 5;
    e.figure_b = 6;
    ctl_volume v = ctl_volume_from_entry(e);
    EXPECT_EQ(v.flags, 3u);
    EXPECT_EQ(ctl_volume_id(v), 0x5566778811223344ull);
    EXPECT_EQ(v.generation, 9u);
    EXPECT_EQ(v.saved_generation, 7u);
    EXPECT_EQ(v.image_generation, 3u);
    EXPECT_EQ(v.last_save_ns, 42u);
    EXPECT_EQ(v.figure_a, 5u);
    EXPECT_EQ(v.figure_b, 6u);
}

// Every wrapper hands back the -errno of a failed request unchanged; outputs are not half filled.
TEST(CtlWrappers, PassAFailedRequestsErrnoThrough) {
    // /dev/null opens, but it answers none of the device's ioctl requests, so every wrapper's
    // request fails with ENOTTY.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ctl_stats st;
    // Filling st with 0x5a first shows that a failed GET_STATS clears the output: figure1 reads 0
    // and version is an empty string, not leftover filler.
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(ctl_get_stats(fd, &st), -ENOTTY);
    EXPECT_EQ(st.figure1, 0u);
    EXPECT_EQ(st.version[0], '\0');
    ctl_volume list[4];
    unsigned count = 4;
    EXPECT_EQ(ctl_list(fd, list, &count), -ENOTTY);
    ctl_volume one{};
    EXPECT_EQ(ctl_find_volume(fd, 1, &one), -ENOTTY);
    EXPECT_EQ(ctl_resize(fd, 1, 1 << 20), -ENOTTY);
    EXPECT_EQ(ctl_set_compress(fd, 1, 2), -ENOTTY);
    EXPECT_EQ(ctl_set_nosave(fd, 1, 1), -ENOTTY);
    ctl_save_result r{};
    EXPECT_EQ(ctl_save(fd, 1, -1, &r), -ENOTTY);
    clear_nosave_flags(service_state{fd, "/etc/quilmem.conf", 0});  // failures are ignored
    close(fd);
}

}  // namespace

// ---- ctl_open against the stand-in in the sandbox ----

#include "tests/module/standin.h"

#include <signal.h>
#include <syslog.h>

namespace {

using namespace quil::test;

// Runs ctl_open in a child whose log lines (LOG_PERROR) go to `log`; the child's exit status is
// 0 for a descriptor that answers GET_STATS, 100 for one that does not, else the negated result.
int ctl_open_logged(std::string* log) {
    // The child writes the log and the parent reads it after the child has ended.
    std::string path = sandbox_scratch() + "/log";
    int status = run_in_child([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // 99 marks a failed redirect. It stays apart from 0, from 100 and from the small errno
        // values that follow.
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 99;
        // LOG_PERROR copies each syslog line to stderr, which now points at the log file.
        openlog("quilmemd", LOG_PERROR, LOG_DAEMON);
        int rc = ctl_open();
        // An exit status holds only 0 to 255, so the negated errno is returned. A failure with
        // -ENOENT therefore gives 2, as the retry test expects.
        if (rc < 0) return -rc;
        ctl_stats st{};
        // A GET_STATS request proves that the descriptor answers, not merely that open succeeded.
        return ctl_get_stats(rc, &st) == 0 ? 0 : 100;
    });
    (void)read_file(path, *log);
    return status;
}

// Counts occurrences of needle, overlapping ones included, because each search resumes one byte
// past the previous match start. For example, "aa" occurs 3 times in "aaaa".
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(CtlOpen, LoadsTheStandinThroughTheModprobeHook) {
    StandinGuard guard;
    // A modprobe.d install line makes "modprobe quilmem" run the module program with the argument
    // "load" instead of inserting a kernel module.
    ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
    std::string log;
    EXPECT_EQ(ctl_open_logged(&log), 0) << log;
    EXPECT_EQ(count(log, "/dev/quilmem_ctl missing; attempting modprobe quilmem"), 1u) << log;
    EXPECT_EQ(count(log, "modprobe succeeded; /dev/quilmem_ctl now open"), 1u) << log;

    // Loaded now: opened at once, nothing logged.
    EXPECT_EQ(ctl_open_logged(&log), 0);
    // The device is now present and answers, so ctl_open opens it directly and logs nothing.
    EXPECT_EQ(log, "");
}

// What a stopped module may leave at the device's path does not answer: it counts as missing, and
// the module is loaded again.
TEST(CtlOpen, ADeviceThatDoesNotAnswerIsLoadedAgain) {
    StandinGuard guard;
    ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
    // One leftover case: its name, a function that leaves something at the device path, and the
    // error text ctl_open must log for it.
    struct Leftover {
        const char* name;
        void (*leave)();
        const char* error;
    };
    // The empty regular file opens, but its ioctl fails with ENOTTY. For the killed mount,
    // requests fail with ENOTCONN. The two error texts are the strerror strings of those errno
    // values.
    const Leftover kLeftovers[] = {
        {"an empty file", [] { ASSERT_EQ(write_file(kCtlDevicePath, "", 0600), 0); }, "Inappropriate ioctl for device"},
        {"the mount of a killed daemon",
         [] {
             ASSERT_EQ(load_standin(), 0);
             kill_standin();
         },
         "Transport endpoint is not connected"},
    };
    // Each case must log the "does not answer" line once and then load the module again. The
    // kill_standin at the end of the loop runs before the next leftover is set up.
    for (const Leftover& l : kLeftovers) {
        l.leave();
        std::string log;
        EXPECT_EQ(ctl_open_logged(&log), 0) << l.name << "\n" << log;
        EXPECT_EQ(count(log, std::string("/dev/quilmem_ctl does not answer: ") + l.error), 1u) << l.name << "\n" << log;
        EXPECT_EQ(count(log, "modprobe succeeded; /dev/quilmem_ctl now open"), 1u) << l.name << "\n" << log;
        kill_standin();
    }
}

TEST(RunModprobe, ExitStatusOrMinusOne) {
    // run_modprobe must return the program's exit status, or −1 when the program was ended by a
    // signal or could not be executed. The first script exits 9 unless it was called as
    // /sbin/modprobe with the argument quilmem, so an expected 3 also checks the arguments. Mode
    // 0644 has no execute bit.
    constexpr struct {
        const char* script;
        mode_t mode;
        int expected;
    } kCases[] = {
        {"#!/bin/sh\n[ \"$0 $1\" = \"/sbin/modprobe quilmem\" ] || exit 9\nexit 3\n", 0755, 3},
        {"#!/bin/sh\nkill -TERM $$\n", 0755, -1},  // ended by a signal, though the service blocks it
        {"#!/bin/sh\nexit 0\n", 0644, -1},          // cannot be started
    };
    for (const auto& c : kCases) {
        ASSERT_EQ(sandbox_bind_file("/sbin/modprobe", c.script, c.mode), 0);
        int status = run_in_child([&] {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGTERM);
            sigprocmask(SIG_BLOCK, &block, nullptr);
            // The child exits 0 only on the expected result, so a failure reports the script that
            // caused it.
            return run_modprobe() == c.expected ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.script;
    }
}

// Takes 20 s: the retry schedule gives up after 20,000 ms of sleep.
TEST(CtlOpen, FailingLoaderIsRetriedForTwentySeconds) {
    ASSERT_EQ(sandbox_bind_file("/sbin/modprobe", "#!/bin/sh\nexit 1\n", 0755), 0);
    std::string log;
    // 2 is ENOENT negated: the device is still missing after every attempt.
    EXPECT_EQ(ctl_open_logged(&log), 2) << log;
    EXPECT_EQ(count(log, "/dev/quilmem_ctl missing; attempting modprobe quilmem"), 1u) << log;
    // The count of 11 retry lines is tied to the retry delays, so changing the schedule changes
    // this number.
    EXPECT_EQ(count(log, "modprobe quilmem failed with exit code 1; retrying"), 11u) << log;
    EXPECT_EQ(count(log, "/dev/quilmem_ctl still missing after 20000ms"), 1u) << log;
    EXPECT_EQ(count(log, "modprobe succeeded"), 0u) << log;
}

TEST(CtlOpen, PermissionErrorIsReturnedWithoutModprobe) {
    StandinGuard guard;
    ASSERT_EQ(load_standin(), 0);
    ASSERT_EQ(sandbox_bind_file("/sbin/modprobe", "#!/bin/sh\ntouch /run/modprobe-ran\nexit 0\n", 0755), 0);
    // The child runs under an unprivileged uid and gid, and the device exists. The open fails with
    // EACCES, and ctl_open returns that error as is.
    int status = run_as_user(65534, 65534, [] {
        int rc = ctl_open();
        return rc == -EACCES ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The marker file is absent, so the modprobe script never ran: a permission error is not
    // treated as a missing device.
    EXPECT_NE(access("/run/modprobe-ran", F_OK), 0);
}

}  // namespace
