// quilmemd with the stand-in module in the test's sandbox, driven over its socket as root and as two
// ordinary users (children that dropped to their ids).
#pragma once

#include <gtest/gtest.h>  // ahead of the stand-in helpers, which use it

#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quil::test {

inline constexpr uint32_t kRoot = 0;
inline constexpr uint32_t kOwner = 1000;  // stores and owns image-backed volumes
inline constexpr uint32_t kOther = 1001;  // another user

struct Reply {
    int rc = 0;  // transport result
    int32_t status = 0;
    std::vector<uint8_t> payload;

    // The reply record (a shorter reply fills its head; the rest stays zero).
    template <typename T>
    T as() const {
        T out{};
        memcpy(&out, payload.data(), std::min(payload.size(), sizeof out));
        return out;
    }
};

inline Reply transact(int32_t code, const void* payload = nullptr, uint32_t length = 0) {
    Reply r;
    int fd = wire_connect();
    if (fd < 0) {
        r.rc = fd;
        return r;
    }
    r.rc = wire_send_request(fd, code, payload, length);
    if (r.rc == 0) {
        quil_frame_header h{};
        std::vector<uint8_t> buf(QUIL_MAX_REQUEST_PAYLOAD);
        r.rc = wire_recv_reply(fd, &h, buf.data(), buf.size());
        if (r.rc == 0) {
            r.status = h.code;
            buf.resize(h.length);
            r.payload = std::move(buf);
        }
    }
    close(fd);
    return r;
}

// Runs fn as `uid` (its own group; root runs it in place) and returns what it returned. 9999 when the
// child could not run.
inline int32_t as_user(uint32_t uid, const std::function<int32_t()>& fn) {
    if (uid == 0) return fn();
    void* shared = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 9999;
    auto* out = static_cast<int32_t*>(shared);
    *out = 9999;
    (void)run_as_user(uid, uid, [&] {
        *out = fn();
        return 0;
    });
    int32_t result = *out;
    munmap(shared, sizeof(int32_t));
    return result;
}

// The status of one request sent by `uid`; 9998 when it could not be sent.
inline int32_t status_as(uint32_t uid, int32_t code, const void* payload, uint32_t length) {
    return as_user(uid, [&] {
        Reply r = transact(code, payload, length);
        return r.rc < 0 ? 9998 : r.status;
    });
}

// What one user other than root may hold in volume limits, and what its volume without one gets:
// half the memory, as the shared-memory folder.
inline uint64_t user_share() {
    struct sysinfo si {};
    sysinfo(&si);
    return uint64_t(si.totalram) * si.mem_unit / 2;
}

template <size_t N>
void set_text(char (&field)[N], const std::string& text) {
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N - 1));
}

inline quil_wire_volume_config volume(const std::string& mount_point, const std::string& image = "",
                                      const std::string& folders = "", uint64_t size = 0) {
    quil_wire_volume_config c{};
    set_text(c.mount_point, mount_point);
    set_text(c.image, image);
    set_text(c.folders, folders);
    c.size = size;
    c.mountable = 1;
    return c;
}

inline quil_path_request path_request(const std::string& path) {
    quil_path_request p{};
    set_text(p.path, path);
    return p;
}

inline quil_destroy_request destroy_request(const std::string& path, uint32_t flags = 0) {
    quil_destroy_request d{};
    set_text(d.mount_point, path);
    d.flags = flags;
    return d;
}

inline quil_save_request save_request(const std::string& path, const std::string& image = "") {
    quil_save_request s{};
    set_text(s.mount_point, path);
    set_text(s.image, image);
    return s;
}

inline quil_rename_request rename_request(const std::string& from, const std::string& to) {
    quil_rename_request r{};
    set_text(r.mount_point, from);
    set_text(r.new_mount_point, to);
    return r;
}

template <typename T>
Reply request(int32_t code, const T& record) {
    return transact(code, &record, sizeof record);
}

// Names in `dir` other than "." and "..".
inline int entries_in(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    return n;
}

template <typename T>
int32_t status(int32_t code, const T& record, uint32_t uid = kRoot) {
    return status_as(uid, code, &record, sizeof record);
}

// How many times `path` is a live volume's mount point.
inline int mount_count(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[5];
        for (auto& x : f) fields >> x;
        if (f[4] == path && line.find(" - tmpfs quilmem ") != std::string::npos) ++n;
    }
    return n;
}

// The mount table's lines of the live volumes, from their mount ids on.
inline std::string volume_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(" - tmpfs quilmem ") != std::string::npos) out += line.substr(line.find(' ', line.find(' ') + 1)) + "\n";
    return out;
}

// The names in `dir` (with "." and ".."), sorted, one a line: what a refused request must leave as it was.
inline std::string names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& n : names) out += n + "\n";
    return out;
}

// A test name from a table case's `name`: letters and digits kept, anything else '_'.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) out += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

inline std::string text_of(const std::string& path) {
    std::string s;
    return read_file(path, s) == 0 ? s : std::string("<missing>");
}

// Sends `fd` over `sock` and keeps nothing of it: the descriptor is then held only by the message in
// flight, which no process's descriptor table shows.
inline bool send_away(int sock, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    bool sent = sendmsg(sock, &msg, 0) == 1;
    close(fd);
    return sent;
}

// The service and the stand-in, with users kOwner and kOther known to the password database.
class VolumeService : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
        ASSERT_EQ(sandbox_bind_file("/etc/passwd",
                                    "root:x:0:0:root:/root:/bin/sh\n"
                                    "owner:x:1000:1000::/tmp:/bin/sh\n"
                                    "other:x:1001:1001::/tmp:/bin/sh\n"),
                  0);
        ASSERT_EQ(sandbox_bind_file("/etc/group", "root:x:0:\nowner:x:1000:\nother:x:1001:\n"), 0);
        conf_ = sandbox_scratch() + "/quilmem.conf";
        for (uint32_t uid : {kOwner, kOther}) {
            std::string home = "/tmp/home" + std::to_string(uid);
            ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
            ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
        }
        write_config("");
    }

    void TearDown() override {
        if (service_.pid > 0) {
            service_.signal(SIGTERM);
            (void)service_.wait(kPatience);
        }
        kill_standin();
    }

    std::string home(uint32_t uid) const { return "/tmp/home" + std::to_string(uid); }

    void write_config(const std::string& volumes, bool admin_only = false) {
        ASSERT_EQ(write_file(conf_, std::string("[global]\nadmin_only = ") + (admin_only ? "yes" : "no") + "\n" + volumes), 0);
    }
    std::string config() const { return text_of(conf_); }

    void start() {
        service_.pid = -1;
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf_}, service_), 0);
        ASSERT_TRUE(service_.wait_for_log("ready", kPatience)) << service_.log();
    }

    // Stops the service (SIGTERM) and returns its exit status.
    int stop() {
        service_.signal(SIGTERM);
        int rc = service_.wait(kPatience);
        return rc;
    }

    std::string log() const { return service_.log(); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool wait_logged(const std::string& text, int seconds = 60) const {
        return service_.wait_for_log(text, std::chrono::seconds(seconds));
    }

    // Writes a file as `uid`; 0 on success.
    int32_t write_as(uint32_t uid, const std::string& path, const std::string& content) {
        return as_user(uid, [&] { return write_file(path, content, 0644) == 0 ? 0 : 1; });
    }

    std::vector<quil_wire_volume_info> list() {
        std::vector<quil_wire_volume_info> out;
        Reply r = transact(CMD_LIST);
        if (r.status != 0 || r.payload.size() < 8) return out;
        uint32_t count;
        memcpy(&count, r.payload.data(), 4);
        for (uint32_t i = 0; i < count && r.payload.size() >= quil_list_reply_size(i + 1); ++i) {
            quil_wire_volume_info info;
            memcpy(&info, r.payload.data() + quil_list_reply_size(i), sizeof info);
            out.push_back(info);
        }
        return out;
    }

    const quil_wire_volume_info* find(const std::vector<quil_wire_volume_info>& l, const std::string& path) {
        for (const auto& i : l)
            if (path == i.mount_point) return &i;
        return nullptr;
    }

    std::string conf_;
    Program service_;
};

}  // namespace quil::test
