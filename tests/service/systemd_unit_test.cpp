// The service's systemd unit under a real systemd, PID 1 of private namespaces: Type=notify reaches
// active, a stop leaves the stand-in and the volumes in place, and a poweroff stops the service (and
// its shutdown write-back) before systemd unmounts the volumes. The volumes' folders live in a folder
// the namespace shares with the test, so what the write-back left is looked at after the poweroff.
#include "service/base/unit_order.h"
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"

#include <fstream>
#include <regex>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// Runs a program to its end: its exit status, its output in `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    Program p;
    int rc = start_program(argv, p);
    if (rc < 0) return rc;
    rc = p.wait(120s);
    if (out) *out = p.log();
    return rc;
}

std::string tool() { return bin_dir() + "/../tests/systemd_ns.sh"; }

class SystemdUnit : public testing::Test {
protected:
    void TearDown() override { down(); }

    // Boots systemd over `tree`, sharing `share`.
    void boot(const std::string& tree, const std::string& share) {
        std::string out;
        int rc = run({"/bin/bash", tool(), "boot", tree, share}, &out);
        ASSERT_EQ(rc, 0) << out;
        std::istringstream words(out.substr(out.rfind('\n', out.size() - 2) + 1));
        words >> pid_ >> cgroup_ >> console_;
        ASSERT_GT(pid_, 0) << out;
    }
    // A command inside the namespaces: its exit status, its output in `out`.
    int ctl(const std::vector<std::string>& command, std::string* out = nullptr) {
        std::vector<std::string> argv = {"/bin/bash", tool(), "ctl", std::to_string(pid_)};
        argv.insert(argv.end(), command.begin(), command.end());
        return run(argv, out);
    }
    std::string ctl_out(const std::vector<std::string>& command) {
        std::string out;
        (void)ctl(command, &out);
        return out;
    }
    // The poweroff of the namespaces (SIGKILL when it hangs); the machine keeps running.
    void down() {
        if (pid_ <= 0) return;
        std::string out;
        EXPECT_EQ(run({"/bin/bash", tool(), "down", std::to_string(pid_), cgroup_}, &out), 0) << out;
        EXPECT_NE(access(("/proc/" + std::to_string(pid_)).c_str(), F_OK), 0);
        EXPECT_NE(access(cgroup_.c_str(), F_OK), 0);
        pid_ = -1;
    }
    std::string console() const { return text_of(console_); }

    pid_t pid_ = -1;
    std::string cgroup_;
    std::string console_;
};

// The unit as installed, with the programs where it names them.
void install_unit(const std::string& tree, const std::vector<std::string>& folders) {
    std::string unit = text_of(bin_dir() + "/../packaging/quilmemd.service");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("ExecStart=(/\\S+)/quilmemd"))) << unit;
    std::string sbin = m[1];
    for (const std::string& dir : {std::string("/etc/systemd/system"), std::string("/etc/modprobe.d"), sbin}) {
        std::string path = tree;
        for (size_t at = 1; at <= dir.size(); ++at) {
            if (at == dir.size() || dir[at] == '/') {
                path = tree + dir.substr(0, at);
                (void)mkdir(path.c_str(), 0755);
            }
        }
    }
    ASSERT_EQ(write_file(tree + "/etc/systemd/system/quilmemd.service", unit), 0);
    for (const char* program : {"quilmemd", "quilmem-module"}) {
        std::string bytes;
        ASSERT_EQ(read_file(bin_dir() + "/" + program, bytes), 0);
        ASSERT_EQ(write_file(tree + sbin + "/" + program, bytes, 0755), 0);
    }
    ASSERT_EQ(write_file(tree + "/etc/modprobe.d/quilmem.conf", "install quilmem " + sbin + "/quilmem-module load\n"), 0);
    std::string conf = "[global]\nadmin_only = no\n";
    for (const std::string& f : folders) conf += "\n[" + f + "]\nsource = " + f + "\nowner = 0\n";
    ASSERT_EQ(write_file(tree + "/etc/quilmem.conf", conf), 0);
}

TEST_F(SystemdUnit, StartStopAndPoweroffKeepEveryWriteOfTheVolumes) {
    std::string tree = sandbox_scratch() + "/tree";
    std::string share = sandbox_scratch() + "/share";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    // Two volumes: the first one's shutdown write-back takes a while, so an unmount that does not wait
    // for the service would catch the second one still unwritten.
    std::string a = share + "/a", b = share + "/b";
    put_dir(a);
    put_dir(b);
    put_file(a + "/x", "zero\n");
    put_file(b + "/y", "zero\n");
    install_unit(tree, {a, b});
    if (HasFailure()) return;
    boot(tree, share);
    if (HasFailure()) return;

    // Type=notify: start returns once the service told systemd it is ready.
    ASSERT_EQ(ctl({"systemctl", "start", "quilmemd.service"}), 0) << console();
    EXPECT_EQ(ctl_out({"systemctl", "is-active", "quilmemd.service"}), "active\n");
    EXPECT_EQ(ctl_out({"systemctl", "show", "-p", "TimeoutStartUSec", "quilmemd.service"}), "TimeoutStartUSec=infinity\n");
    std::string mounts = ctl_out({"cat", "/proc/self/mountinfo"});
    for (const std::string& f : {a, b}) {
        EXPECT_NE(mounts.find(" " + f + " rw,nosuid,nodev"), std::string::npos) << mounts;
        char unit[256];
        ASSERT_EQ(unit_name_of_mount(f.c_str(), unit, sizeof unit), 0);
        std::string before = ctl_out({"systemctl", "show", "-p", "Before", unit});
        EXPECT_NE(before.find("quilmemd.service"), std::string::npos) << unit << ": " << before;
    }

    // A stop leaves the stand-in and the volumes; what changed was written back first.
    ASSERT_EQ(ctl({"sh", "-c", "echo one > " + a + "/x"}), 0);
    ASSERT_EQ(ctl({"systemctl", "stop", "quilmemd.service"}), 0);
    EXPECT_EQ(ctl_out({"systemctl", "is-active", "quilmemd.service"}), "inactive\n");
    EXPECT_EQ(ctl({"pgrep", "-x", "quilmem-module"}), 0);
    mounts = ctl_out({"cat", "/proc/self/mountinfo"});
    EXPECT_NE(mounts.find(" " + a + " "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" " + b + " "), std::string::npos) << mounts;
    EXPECT_EQ(text_of(a + ".quilmem/x"), "one\n");

    // Started again, it takes the volumes over; then the namespace is powered off.
    ASSERT_EQ(ctl({"systemctl", "start", "quilmemd.service"}), 0) << console();
    ASSERT_EQ(ctl({"sh", "-c", "echo two > " + a + "/x && yes quilmem | head -c 64M > " + a + "/big && echo late > " + b + "/y"}), 0);
    down();
    EXPECT_EQ(text_of(a + ".quilmem/x"), "two\n");
    struct stat st;
    ASSERT_EQ(stat((a + ".quilmem/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_EQ(text_of(b + ".quilmem/y"), "late\n");
    // And in that order: the service stopped (its last stop), then the volumes were unmounted.
    std::string log = console();
    size_t synced = log.rfind("shutdown sync [" + b + "] done");
    size_t stopped = log.rfind("systemd[1]: Stopped quilmemd.service");
    size_t unmounting = log.find("systemd[1]: Unmounting tmp-");
    ASSERT_NE(synced, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    ASSERT_NE(unmounting, std::string::npos) << log;
    EXPECT_LT(synced, unmounting) << log;
    EXPECT_LT(stopped, unmounting) << log;
}

}  // namespace
