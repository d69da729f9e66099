// One whole request through the admin_only filter and the dispatcher: arbitrary code, peer and payload.
// Input: i32 code, u32 peer uid, u8 admin_only, then the payload.
//
// The handlers act on the machine (mount, unmount, folders, image files, the configuration), so the
// target never runs them on the machine itself. Before the first input it leaves for a private mount
// namespace (a user namespace as well when it does not run as root) in which every mount is
// read-only, apart from fresh binds of the folders libFuzzer writes (its corpus folders and the
// working folder, where crash files land): mounts and unmounts stay in that namespace, and creating,
// changing or removing a file fails with EROFS. The control descriptor is /dev/null, which refuses
// every request (ENOTTY, never ENOTCONN, so the service does not try to reload the module), and the
// configuration and lifetime files live below /proc, where nothing can be created. A target that
// cannot set this up stops before the first input.
#include "service/dispatch.h"
#include "service/lifetime.h"
#include "service/base/state.h"
#include "wire/unique_fd.h"
#include "wire/frame.h"
#include "wire/protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr char kConfigPath[] = "/proc/self/quil-fuzz/quilmem.conf";

[[noreturn]] void refuse(const char* step) {
    fprintf(stderr, "fuzz_service_dispatch: cannot sandbox the handlers (%s: %s); not running\n", step, strerror(errno));
    abort();
}

bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

int set_attr(const char* path, uint64_t set, uint64_t clear, unsigned flags) {
    mount_attr attr{};
    attr.attr_set = set;
    attr.attr_clr = clear;
    return static_cast<int>(syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attr, sizeof attr));
}

// The private, read-only view of the machine. `writable`: folders that stay writable.
void enter_sandbox(const std::vector<std::string>& writable) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) < 0) refuse("unshare");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0) refuse("unshare user namespace");
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            refuse("id maps");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) refuse("private mounts");
    std::vector<std::string> bound;
    for (const std::string& dir : writable) {
        char real[4096];
        if (!realpath(dir.c_str(), real)) continue;
        struct stat st;
        if (stat(real, &st) < 0 || !S_ISDIR(st.st_mode)) continue;
        if (mount(real, real, nullptr, MS_BIND, nullptr) < 0) refuse("bind");
        bound.push_back(real);
    }
    if (set_attr("/", MOUNT_ATTR_RDONLY, 0, AT_RECURSIVE) < 0) refuse("read-only mounts");
    for (const std::string& dir : bound) {
        if (set_attr(dir.c_str(), 0, MOUNT_ATTR_RDONLY, 0) < 0) refuse("writable corpus");
    }
    // The proof: nothing outside those folders can be created any more.
    if (mkdir("/quil-fuzz-probe", 0700) == 0 || errno != EROFS) {
        (void)rmdir("/quil-fuzz-probe");
        errno = EPERM;
        refuse("read-only check");
    }
}

struct harness {
    unique_fd service_end;
    unique_fd client_end;
    unique_fd refusing_ctl;
    uint8_t request[QUIL_MAX_REQUEST_PAYLOAD];

    harness() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0) abort();
        service_end.reset(pair[0]);
        client_end.reset(pair[1]);
        refusing_ctl.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!refusing_ctl) refuse("/dev/null");
        lifetime_set_state_dir("/proc/self/quil-fuzz");
        (void)setlogmask(LOG_MASK(LOG_EMERG));
    }

    // Reads and checks the one reply frame.
    void drain() {
        uint8_t buf[QUIL_MAX_REQUEST_PAYLOAD];
        ssize_t total = 0;
        for (;;) {
            ssize_t n = read(client_end.get(), buf + total, sizeof buf - static_cast<size_t>(total));
            if (n <= 0) break;
            total += n;
        }
        if (total < static_cast<ssize_t>(sizeof(quil_frame_header))) abort();
        quil_frame_header h;
        memcpy(&h, buf, sizeof h);
        if (h.magic != QUIL_REPLY_MAGIC || h.code > 0) abort();
        if (h.length + sizeof h != static_cast<size_t>(total)) abort();
        if (h.code != 0 && h.length != 0) abort();  // a failure never carries a record
    }
};

harness* g_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::vector<std::string> writable;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) writable.push_back(cwd);
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        static constexpr char kArtifacts[] = "-artifact_prefix=";
        if (strncmp(arg, kArtifacts, sizeof kArtifacts - 1) == 0) {
            std::string prefix = arg + sizeof kArtifacts - 1;
            size_t slash = prefix.rfind('/');
            writable.push_back(slash == std::string::npos ? "." : prefix.substr(0, slash + 1));
        } else if (arg[0] != '-') {
            writable.push_back(arg);  // a corpus folder (new inputs are written to the first)
        }
    }
    enter_sandbox(writable);
    g_harness = new harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    harness* h = g_harness;
    if (size < 9) return 0;
    int32_t code;
    uint32_t uid;
    memcpy(&code, data, 4);
    memcpy(&uid, data + 4, 4);
    uint8_t admin_only = data[8] & 1;
    size_t length = size - 9;
    if (length > sizeof h->request) length = sizeof h->request;
    memcpy(h->request, data + 9, length);
    service_state state{h->refusing_ctl.get(), kConfigPath, admin_only};
    request_context ctx{&state, h->service_end.get(), h->request, static_cast<uint32_t>(length), uid, uid};
    (void)dispatch_request(ctx, code);
    h->drain();
    return 0;
}
