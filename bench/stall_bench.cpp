// Load of the service socket for service_stall.sh: `clients` threads send CMD_STATS back to back for
// `seconds`, and report answers per second and the spread of the round trips. Beside them, as other
// users (children that dropped to their ids):
//   plain     nobody
//   stallers  one client that connects and sends nothing, one that sends half a frame; each connects
//             again as soon as the service drops it
//   holders   5 users holding 40 connections each, every one announcing a 65,536-byte payload and
//             sending all of it but the last byte; the service's resident size is read while they
//             hold them
// A round trip that takes longer than 30 s counts as failed.
//
// Usage: stall_bench <clients> <seconds> plain|stallers|holders <service pid>
// Last line: "RESULT <mode> <answers per second> <p50 ms> <p99 ms> <max ms> <failed> <resident KiB>".
#include "wire/protocol.h"
#include "wire/transport.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// A connection to the service whose connect, sends and receives give up after 30 s.
int connect_bounded() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    timeval tv{30, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, QUIL_SOCKET_PATH, sizeof QUIL_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

std::string half_frame(uint32_t length, size_t sent) {
    quil_frame_header h{QUIL_REQUEST_MAGIC, QUIL_PROTOCOL_VERSION, CMD_SET_SETTINGS, length};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(sent, '\0');
}

// A child process as `uid` running `fn` until it is killed.
pid_t spawn_as(uid_t uid, void (*fn)(const std::string&), const std::string& arg) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) < 0 || setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0) _exit(1);
    fn(arg);
    _exit(0);
}

// Connects, sends `first`, waits until the service drops the connection, and again.
void stall_forever(const std::string& first) {
    for (;;) {
        int fd = wire_connect();
        if (fd < 0) {
            usleep(1000);
            continue;
        }
        if (!first.empty()) (void)wire_send_all(fd, first.data(), first.size(), 0);
        char byte;
        while (read(fd, &byte, 1) > 0) {
        }
        close(fd);
    }
}

// Opens 40 connections, sends `first` on each, and keeps them.
void hold_forever(const std::string& first) {
    for (int i = 0; i < 40; ++i) {
        int fd = wire_connect();
        if (fd >= 0) (void)wire_send_all(fd, first.data(), first.size(), 0);
    }
    for (;;) pause();
}

long resident_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    }
    fclose(f);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <clients> <seconds> plain|stallers|holders <service pid>\n", argv[0]);
        return 2;
    }
    const int clients = atoi(argv[1]);
    const double seconds = atof(argv[2]);
    const std::string mode = argv[3];
    const pid_t service = pid_t(atoi(argv[4]));
    signal(SIGPIPE, SIG_IGN);

    std::vector<pid_t> children;
    if (mode == "stallers") {
        children.push_back(spawn_as(65534, stall_forever, ""));
        children.push_back(spawn_as(65533, stall_forever, half_frame(16, 8)));
    } else if (mode == "holders") {
        for (uid_t uid = 60001; uid <= 60005; ++uid)
            children.push_back(spawn_as(uid, hold_forever, half_frame(65536, 65535)));
    } else if (mode != "plain") {
        fprintf(stderr, "stall_bench: unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the others are in place
    long held_kib = resident_kib(service);

    std::atomic<int> failed{0};
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    const auto begin = clock_type::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::vector<uint8_t> buf(QUIL_MAX_REQUEST_PAYLOAD);
            while (clock_type::now() < end) {
                auto t0 = clock_type::now();
                int fd = connect_bounded();
                int rc = fd < 0 ? fd : wire_send_request(fd, CMD_STATS, nullptr, 0);
                quil_frame_header h{};
                if (rc == 0) rc = wire_recv_reply(fd, &h, buf.data(), buf.size());
                if (fd >= 0) close(fd);
                if (rc != 0 || h.code != 0) {
                    ++failed;
                    continue;
                }
                times[size_t(i)].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - begin).count();
    if (mode == "holders") held_kib = std::max(held_kib, resident_kib(service));
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    auto pick = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * double(all.size())))]; };
    const double rate = double(all.size()) / elapsed;
    printf("%-8s %d clients, %.1f s: %zu answers (%.0f/s), round trip p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed",
           mode.c_str(), clients, elapsed, all.size(), rate, pick(0.5), pick(0.99), all.empty() ? 0.0 : all.back(),
           failed.load());
    if (mode == "holders") printf("; quilmemd resident while they hold: %ld KiB", held_kib);
    printf("\nRESULT %s %.1f %.3f %.3f %.3f %d %ld\n", mode.c_str(), rate, pick(0.5), pick(0.99),
           all.empty() ? 0.0 : all.back(), failed.load(), held_kib);
    return 0;
}
