// The folder mirror against its peer tools, in one run and with everything in memory (the same cache
// state for both sides):
//   copy-in:    foldsync_populate of a 20k-file tree into a stand-in volume vs `cp -a` of the same tree
//               into an equal tmpfs (goal: at most 1.2x);
//   write-back: foldsync_writeback vs `rsync -aHAX --delete` onto an equal copy, with 1% of the files
//               rewritten and with nothing changed (goal: at most 0.5x), and the bytes the write-back
//               wrote against the bytes that changed (goal: at most 1.1x).
// With --disk DIR the folder and rsync's copy lie on a real disk instead: an ext4 file system in an
// image file in DIR (a loop device with direct I/O, so the host's cache holds none of it), made cold
// before every measured run by unmounting it. Measured there:
//   copy-in:    foldsync_populate from the cold disk into a stand-in volume vs `cp -a` of the same
//               cold tree into a tmpfs, in interleaved pairs (--pairs, 5 by default): the median of
//               the pairs' ratios, each pair measured back to back under the same load (goal: at most
//               0.4x), and the medians of the times; with --copy-in nothing else is measured;
// and, each after 1% of the files were rewritten whole, and after 1% were edited in 100 bytes:
//   write-back: foldsync_writeback (which ends with the guard on disk) vs `rsync -aHAX --delete`
//               followed by `sync -f` (goal: at most 0.5x);
//   bytes:      the write_bytes of the write-back (what it sent towards the disk, as the kernel counts
//               it: its journal under /var/lib, which lies on the same disk, included) vs the
//               write_bytes of writing the same changes in place into a copy of the folder and syncing
//               it (goal: at most 1.25x), and vs rsync's (goal: at most 1.0x). service_wb_bytes.sh
//               measures the same through the service, and the bytes the disk itself wrote.
// Runs as root in a private mount namespace with its own /run and /dev, so the machine's control
// device and volumes are untouched. Needs quilmem-module next to this program, cp and rsync; --disk
// also mkfs.ext4 and a free loop device.
//
//   foldsync_bench [--files N] [--rounds N] [--disk DIR [--pairs N] [--copy-in]]
#include "service/mirror/foldsync.h"
#include "service/folder/guard.h"
#include "service/base/module_link.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const char* what, int err) {
    fprintf(stderr, "foldsync_bench: %s: %s\n", what, strerror(err));
    exit(1);
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timed(const std::vector<std::string>& argv) {
    double t0 = now();
    if (run(argv) != 0) die(argv[0].c_str(), EIO);
    return now() - t0;
}

void must(int rc, const char* what) {
    if (rc < 0) die(what, -rc);
}

void mount_tmpfs(const std::string& dir, const char* options) {
    (void)mkdir(dir.c_str(), 0755);
    if (mount("bench", dir.c_str(), "tmpfs", 0, options) < 0) die(dir.c_str(), errno);
}

// The stand-in daemon's process id from its pid file, or 0. System calls only: also for a signal handler.
pid_t standin_pid() {
    int fd = open("/run/quilmem-module/pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    pid_t pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid = pid * 10 + (text[i] - '0');
    return pid;
}

// "/proc/<pid>/<leaf>" into `out`, without the formatted output of the C library (signal handlers).
void proc_path(pid_t pid, const char* leaf, char (&out)[64]) {
    char digits[16];
    size_t nd = 0;
    for (unsigned v = unsigned(pid); v > 0 && nd < sizeof digits; v /= 10) digits[nd++] = char('0' + v % 10);
    size_t at = 0;
    for (const char* p = "/proc/"; *p;) out[at++] = *p++;
    while (nd > 0) out[at++] = digits[--nd];
    out[at++] = '/';
    while (*leaf && at < sizeof out - 1) out[at++] = *leaf++;
    out[at] = '\0';
}

// Whether the process of /proc/<pid> is a stand-in daemon of this process's mount namespace. System
// calls only.
bool is_own_standin(pid_t pid) {
    char path[64];
    char text[32];
    struct stat own, its;
    proc_path(pid, "ns/mnt", path);
    if (stat("/proc/self/ns/mnt", &own) < 0 || stat(path, &its) < 0) return false;
    if (own.st_dev != its.st_dev || own.st_ino != its.st_ino) return false;
    proc_path(pid, "comm", path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && std::string_view(text, size_t(n)) == "quilmem-module\n";
}

// Kills the daemon named by the pid file, through a pidfd and only while it is this bench's stand-in:
// the file outlives a daemon that died, and its number may be any process's by then.
void kill_standin() {
    const pid_t pid = standin_pid();
    if (pid <= 0) return;
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    // The checks read the process the pidfd holds, unless it ended meanwhile: then the signal reaches
    // nothing.
    if (is_own_standin(pid)) (void)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
}

void kill_standin_on_signal(int sig) {
    kill_standin();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Private /run and /dev (with the loop device `loop` when not negative), and the stand-in loaded into them.
void enter_private_world(const std::string& bindir, int loop = -1) {
    if (unshare(CLONE_NEWNS) < 0) die("unshare", errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) die("mount /", errno);
    mount_tmpfs("/run", "mode=0755");
    // The write-back keeps its journal under /var/lib/quilmemd: the machine's stays untouched.
    mount_tmpfs("/var/lib", "mode=0755");
    char dev[] = "/run/bench-dev-XXXXXX";
    if (!mkdtemp(dev)) die("mkdtemp", errno);
    struct {
        const char* name;
        unsigned major, minor;
    } nodes[] = {{"null", 1, 3}, {"zero", 1, 5}, {"urandom", 1, 9}, {"fuse", 10, 229}};
    for (auto& n : nodes) {
        std::string p = std::string(dev) + "/" + n.name;
        if (mknod(p.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) < 0) die(p.c_str(), errno);
    }
    if (loop >= 0 && mknod((std::string(dev) + "/disk").c_str(), S_IFBLK | 0600, makedev(7, unsigned(loop))) < 0)
        die("mknod disk", errno);
    if (mount(dev, "/dev", nullptr, MS_BIND, nullptr) < 0) die("bind /dev", errno);
    // The daemon would outlive the bench in a namespace nobody can reach, holding its volumes' memory:
    // it is killed however the bench ends, also when its load fails half-way.
    atexit(kill_standin);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, kill_standin_on_signal);
    if (run({bindir + "/quilmem-module", "load"}) != 0) die("quilmem-module load", EIO);
}

struct Tree {
    std::vector<std::string> files;  // relative paths
    std::vector<size_t> sizes;
    uint64_t bytes = 0;
};

std::string noise(size_t n, std::mt19937_64& rng) {
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        memcpy(s.data() + i, &v, 8);
    }
    return s;
}

void put(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) die(path.c_str(), errno);
    close(fd);
}

// `count` files in folders of 100, sizes 80% 4 KiB, 18% 32 KiB, 2% 1 MiB.
Tree build_tree(const std::string& root, int count) {
    std::mt19937_64 rng(42);
    Tree t;
    (void)mkdir(root.c_str(), 0755);
    for (int i = 0; i < count; ++i) {
        std::string dir = "d" + std::to_string(i / 1000) + "/s" + std::to_string((i / 100) % 10);
        if (i % 100 == 0) {
            (void)mkdir((root + "/d" + std::to_string(i / 1000)).c_str(), 0755);
            (void)mkdir((root + "/" + dir).c_str(), 0755);
        }
        int pick = int(rng() % 100);
        size_t size = pick < 80 ? 4096 : pick < 98 ? 32768 : 1 << 20;
        std::string rel = dir + "/f" + std::to_string(i);
        put(root + "/" + rel, noise(size, rng));
        t.files.push_back(rel);
        t.sizes.push_back(size);
        t.bytes += size;
    }
    return t;
}

// Changes one file in a hundred: rewrites it whole with new bytes of the same size, or (`edit`) writes
// 100 new bytes into it somewhere, as an editor's save of a small change would. The bytes written.
uint64_t change_one_percent(const std::string& root, const Tree& t, unsigned seed, bool edit = false) {
    std::mt19937_64 rng(seed);
    uint64_t changed = 0;
    for (size_t i = seed % 100; i < t.files.size(); i += 100) {
        int fd = open((root + "/" + t.files[i]).c_str(), O_WRONLY | O_CLOEXEC);
        size_t len = edit ? 100 : t.sizes[i];
        off_t at = edit ? off_t(rng() % (t.sizes[i] - len)) : 0;
        std::string data = noise(len + 8, rng);
        if (fd < 0 || pwrite(fd, data.data(), len, at) != ssize_t(len)) die("change", errno);
        close(fd);
        changed += len;
    }
    return changed;
}

// ---- on a real disk

// This process's write_bytes (its reaped children's included): what it sent towards the disks.
uint64_t write_bytes() {
    FILE* f = fopen("/proc/self/io", "re");
    if (!f) die("/proc/self/io", errno);
    char line[128];
    unsigned long long v = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "write_bytes: %llu", &v) == 1) break;
    fclose(f);
    return v;
}

// A loop device with direct I/O over the image file `image`, held open by `*fd`; its number.
int attach_loop(const std::string& image, int* fd) {
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) die("/dev/loop-control", errno);
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    if (backing < 0) die(image.c_str(), errno);
    for (int tries = 0; tries < 16; ++tries) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) die("LOOP_CTL_GET_FREE", errno);
        int dev = open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
        if (dev < 0) die("open loop device", errno);
        loop_config cfg{};
        cfg.fd = static_cast<unsigned>(backing);
        cfg.info.lo_flags = LO_FLAGS_DIRECT_IO | LO_FLAGS_AUTOCLEAR;
        if (ioctl(dev, LOOP_CONFIGURE, &cfg) == 0) {
            close(backing);
            close(ctl);
            *fd = dev;
            return n;
        }
        int err = errno;
        close(dev);
        if (err != EBUSY) die("LOOP_CONFIGURE", err);  // else taken meanwhile by someone else: the next
    }
    die("no free loop device", EBUSY);
}

const char* const kDisk = "/run/ext";        // the disk's file system: folder, guard, rsync's copy, twin
const char* const kAway = "/run/vol-away";   // where the volume waits while the disk is made cold

void mount_disk() {
    if (mount("/dev/disk", kDisk, "ext4", 0, nullptr) < 0) die("mount ext4", errno);
}

// The write-back's journal lives under /var/lib: on the disk, as on a machine whose /var/lib and folder
// share one disk, so that its writes count.
void bind_var_lib() {
    std::string dir = std::string(kDisk) + "/var-lib";
    (void)mkdir(dir.c_str(), 0755);
    if (mount(dir.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) < 0) die("bind /var/lib", errno);
}

// Drops everything of the disk from memory: the volume mounted on it steps aside, the file system is
// unmounted (its inodes, folders and data go) and the device's buffers are dropped; then all is put back.
void make_cold(const std::string& folder, int loop_fd, bool volume_mounted) {
    if (volume_mounted && mount(folder.c_str(), kAway, nullptr, MS_MOVE, nullptr) < 0) die("move volume away", errno);
    if (umount2("/var/lib", 0) < 0) die("umount /var/lib", errno);
    if (umount2(kDisk, 0) < 0) die("umount disk", errno);
    if (ioctl(loop_fd, BLKFLSBUF, 0) < 0) die("BLKFLSBUF", errno);
    mount_disk();
    bind_var_lib();
    if (volume_mounted && mount(kAway, folder.c_str(), nullptr, MS_MOVE, nullptr) < 0) die("move volume back", errno);
}

// Writes the changes of change_one_percent(seed) in place into the tree at `root` and syncs its file
// system: the write_bytes that cost.
uint64_t in_place_cost(const std::string& root, const Tree& t, unsigned seed, bool edit) {
    uint64_t before = write_bytes();
    (void)change_one_percent(root, t, seed, edit);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) < 0) die("syncfs", errno);
    close(fd);
    return write_bytes() - before;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Copy-in from the cold disk against cp -a of the same cold tree into a tmpfs, in `pairs` interleaved
// pairs (which goes first alternates).
void cold_copy_in(const std::string& folder, int loop_fd, int pairs) {
    mount_tmpfs("/run/peer", "size=16g");
    std::vector<double> populate, cp, ratio;
    for (int p = 0; p < pairs; ++p) {
        for (int side = 0; side < 2; ++side) {
            if ((side + p) % 2 == 0) {
                must(guard_swap(folder.c_str()), "guard_swap");
                must(module_mount(folder.c_str(), MS_NOSUID | MS_NODEV, "zeroelide,synctrack"), "mount");
                make_cold(folder, loop_fd, true);
                double t0 = now();
                must(foldsync_populate(folder.c_str()), "populate");
                populate.push_back(now() - t0);
                if (umount2(folder.c_str(), 0) < 0) die("umount", errno);
                must(guard_unswap(folder.c_str()), "guard_unswap");
            } else {
                make_cold(folder, loop_fd, false);
                cp.push_back(timed({"cp", "-a", folder, "/run/peer/copy"}));
                if (run({"rm", "-rf", "/run/peer/copy"}) != 0) die("rm", EIO);
            }
        }
        ratio.push_back(populate.back() / cp.back());
        printf("  pair %d: foldsync_populate %.3f s, cp -a %.3f s, ratio %.2f\n", p + 1, populate.back(), cp.back(),
               ratio.back());
    }
    printf("cold copy-in, %d pairs: median ratio %.2f (goal <= 0.40); median times: foldsync_populate %.3f s, cp -a %.3f s\n",
           pairs, median(ratio), median(populate), median(cp));
    (void)umount2("/run/peer", MNT_DETACH);
}

int disk_bench(const std::string& bindir, const std::string& dir, int files, int rounds, int pairs, bool copy_in_only) {
    std::string image = dir + "/foldsync-bench.img";
    (void)unlink(image.c_str());
    int img = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (img < 0 || ftruncate(img, off_t(6) << 30) < 0) die(image.c_str(), errno);
    close(img);
    if (run({"mkfs.ext4", "-q", "-F", image}) != 0) die("mkfs.ext4", EIO);
    int loop_fd = -1;
    int loop = attach_loop(image, &loop_fd);
    // The image is needed no longer by name: the loop device holds it, and it goes with the device.
    (void)unlink(image.c_str());
    enter_private_world(bindir, loop);
    (void)mkdir(kDisk, 0755);
    (void)mkdir(kAway, 0755);
    mount_disk();
    bind_var_lib();

    std::string folder = std::string(kDisk) + "/folder";
    std::string copy = std::string(kDisk) + "/copy";
    std::string twin = std::string(kDisk) + "/twin";
    Tree tree = build_tree(folder, files);
    printf("disk: ext4 on loop%d (direct I/O), tree: %d files, %.1f MiB\n", loop, files, double(tree.bytes) / (1 << 20));
    cold_copy_in(folder, loop_fd, pairs);
    if (copy_in_only) {
        (void)umount2(kDisk, MNT_DETACH);
        close(loop_fd);
        return 0;
    }
    if (run({"cp", "-a", folder, copy}) != 0 || run({"cp", "-a", folder, twin}) != 0) die("cp", EIO);
    must(guard_swap(folder.c_str()), "guard_swap");
    must(module_mount(folder.c_str(), MS_NOSUID | MS_NODEV, "zeroelide,synctrack"), "mount");
    must(foldsync_populate(folder.c_str()), "populate");
    uint64_t bytes = 0;
    must(foldsync_writeback(folder.c_str(), &bytes), "writeback");
    if (run({"rsync", "-aHAX", "--delete", folder + "/", copy + "/"}) != 0) die("rsync", EIO);
    sync();

    // Files rewritten whole, then files edited in a few bytes.
    for (bool edit : {false, true}) {
        const char* what = edit ? "edited" : "rewritten";
        double wb_best = 1e9, rs_best = 1e9;
        uint64_t wb_bytes = 0, rs_bytes = 0, in_place = 0;
        for (int r = 0; r < rounds; ++r) {
            unsigned seed = (edit ? 200 : 100) + unsigned(r);
            uint64_t c = change_one_percent(folder, tree, seed, edit);

            make_cold(folder, loop_fd, true);
            uint64_t io0 = write_bytes();
            double t0 = now();
            must(foldsync_writeback(folder.c_str(), &bytes), "writeback");
            double wb = now() - t0;
            uint64_t wb_io = write_bytes() - io0;

            make_cold(folder, loop_fd, true);
            io0 = write_bytes();
            t0 = now();
            if (run({"rsync", "-aHAX", "--delete", folder + "/", copy + "/"}) != 0 || run({"sync", "-f", copy}) != 0)
                die("rsync", EIO);
            double rs = now() - t0;
            uint64_t rs_io = write_bytes() - io0;

            make_cold(folder, loop_fd, true);
            uint64_t ip = in_place_cost(twin, tree, seed, edit);
            printf("  1%% %s, round %d: write-back %.3f s, %llu write_bytes (%llu bytes written); rsync + sync %.3f s, "
                   "%llu write_bytes; in place %llu write_bytes for %llu bytes changed\n",
                   what, r + 1, wb, static_cast<unsigned long long>(wb_io), static_cast<unsigned long long>(bytes), rs,
                   static_cast<unsigned long long>(rs_io), static_cast<unsigned long long>(ip), static_cast<unsigned long long>(c));
            wb_best = std::min(wb_best, wb);
            rs_best = std::min(rs_best, rs);
            wb_bytes += wb_io;
            rs_bytes += rs_io;
            in_place += ip;
        }
        printf("cold write-back, 1%% %s: foldsync_writeback %.3f s, rsync -aHAX --delete + sync -f %.3f s, ratio %.2f (goal <= 0.50)\n",
               what, wb_best, rs_best, wb_best / rs_best);
        printf("write_bytes, 1%% %s: write-back %llu, in place %llu, ratio %.3f (goal <= 1.25); rsync %llu, ratio %.3f; "
               "write-back / rsync %.3f (goal <= 1.00)\n",
               what, static_cast<unsigned long long>(wb_bytes), static_cast<unsigned long long>(in_place),
               double(wb_bytes) / double(in_place), static_cast<unsigned long long>(rs_bytes),
               double(rs_bytes) / double(in_place), double(wb_bytes) / double(rs_bytes));
    }
    (void)umount2(folder.c_str(), MNT_DETACH);
    (void)umount2(kDisk, MNT_DETACH);
    close(loop_fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 20000;
    int rounds = 3;
    int pairs = 5;
    bool copy_in_only = false;
    const char* disk = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--copy-in") == 0) {
            copy_in_only = true;
            continue;
        }
        if (i + 1 == argc) break;
        if (strcmp(argv[i], "--files") == 0) files = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--pairs") == 0) pairs = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--disk") == 0) disk = argv[i + 1];
        ++i;
    }
    if (geteuid() != 0) die("run as root", EPERM);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("/proc/self/exe", errno);
    self[n] = '\0';
    std::string bindir = std::string(self).substr(0, std::string(self).rfind('/'));
    openlog("foldsync_bench", 0, LOG_DAEMON);
    setlogmask(LOG_UPTO(LOG_ERR));
    if (disk) return disk_bench(bindir, disk, files, rounds, pairs > 0 ? pairs : 1, copy_in_only);
    enter_private_world(bindir);

    mount_tmpfs("/run/disk", "size=8g");  // stands for the disk, all of it in the cache
    mount_tmpfs("/run/peer", "size=8g");  // cp's target, and rsync's
    std::string folder = "/run/disk/folder";
    Tree tree = build_tree(folder, files);
    printf("tree: %d files in %zu folders, %.1f MiB\n", files, tree.files.size() / 100 + tree.files.size() / 1000,
           double(tree.bytes) / (1 << 20));

    // Copy-in against cp -a, alternating which goes first; the best of each counts.
    double best_populate = 1e9, best_cp = 1e9;
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            if ((side + r) % 2 == 0) {
                must(guard_swap(folder.c_str()), "guard_swap");
                must(module_mount(folder.c_str(), MS_NOSUID | MS_NODEV, "zeroelide,synctrack"), "mount");
                double t0 = now();
                must(foldsync_populate(folder.c_str()), "populate");
                best_populate = std::min(best_populate, now() - t0);
                if (r + 1 < rounds) {
                    if (umount2(folder.c_str(), 0) < 0) die("umount", errno);
                    must(guard_unswap(folder.c_str()), "guard_unswap");
                }
            } else {
                std::string src = guard_exists(folder.c_str()) ? folder + ".quilmem" : folder;
                (void)run({"rm", "-rf", "/run/peer/copy"});
                best_cp = std::min(best_cp, timed({"cp", "-a", src, "/run/peer/copy"}));
            }
        }
    }
    printf("copy-in: foldsync_populate %.3f s, cp -a %.3f s, ratio %.2f (goal <= 1.20)\n", best_populate, best_cp,
           best_populate / best_cp);

    // The volume is mounted and populated now. rsync's target: an equal copy of the guard.
    (void)run({"rm", "-rf", "/run/peer/copy"});
    if (run({"cp", "-a", folder + ".quilmem", "/run/peer/copy"}) != 0) die("cp", EIO);
    uint64_t bytes = 0;
    double t0 = now();
    must(foldsync_writeback(folder.c_str(), &bytes), "writeback");
    double wb_nothing = now() - t0;
    double rs_nothing = timed({"rsync", "-aHAX", "--delete", folder + "/", "/run/peer/copy/"});
    for (int r = 1; r < rounds; ++r) {
        t0 = now();
        must(foldsync_writeback(folder.c_str(), &bytes), "writeback");
        wb_nothing = std::min(wb_nothing, now() - t0);
        rs_nothing = std::min(rs_nothing, timed({"rsync", "-aHAX", "--delete", folder + "/", "/run/peer/copy/"}));
    }
    printf("write-back, nothing changed: foldsync_writeback %.3f s (%llu bytes), rsync -aHAX --delete %.3f s, ratio %.2f (goal <= 0.50)\n",
           wb_nothing, static_cast<unsigned long long>(bytes), rs_nothing, wb_nothing / rs_nothing);

    double wb_some = 1e9, rs_some = 1e9;
    uint64_t written = 0, changed = 0;
    for (int r = 0; r < rounds; ++r) {
        uint64_t c = change_one_percent(folder, tree, 17 + unsigned(r));
        t0 = now();
        must(foldsync_writeback(folder.c_str(), &bytes), "writeback");
        double wb = now() - t0;
        double rs = timed({"rsync", "-aHAX", "--delete", folder + "/", "/run/peer/copy/"});
        if (wb < wb_some) {
            wb_some = wb;
            written = bytes;
            changed = c;
        }
        rs_some = std::min(rs_some, rs);
    }
    printf("write-back, 1%% changed: foldsync_writeback %.3f s, rsync -aHAX --delete %.3f s, ratio %.2f (goal <= 0.50)\n",
           wb_some, rs_some, wb_some / rs_some);
    printf("write-back bytes: %llu written for %llu changed, ratio %.3f (goal <= 1.10)\n",
           static_cast<unsigned long long>(written), static_cast<unsigned long long>(changed),
           double(written) / double(changed));
    (void)umount2(folder.c_str(), MNT_DETACH);
    return 0;
}
