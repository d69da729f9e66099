// The helper of service_wb_bytes.sh, which measures the bytes a folder-backed volume's write-back makes
// quilmemd write, against rsync and a plain in-place rewrite of the same changes. Subcommands:
//   tree ROOT COUNT          a tree of COUNT files in folders of 100, of uneven sizes (most a few KiB,
//                            some tens of KiB, a few about 1 MiB), the same at every run
//   change ROOT COUNT SEED [edit|replace]
//                            gives one file in a hundred new content, the same for the same seed and
//                            tree: rewritten whole with new bytes of the same size, (`replace`) the
//                            same written into a new file renamed over it, as an editor saves, or
//                            (`edit`) 100 new bytes written somewhere into it; prints the bytes changed
//   save MOUNT_POINT         CMD_SAVE of the volume at MOUNT_POINT; prints the status and the bytes the
//                            write-back reports
//   io PID                   the write_bytes of process PID (/proc/PID/io)
#include "wire/protocol.h"
#include "wire/transport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what, int err) {
    fprintf(stderr, "writeback_bytes: %s: %s\n", what, strerror(err));
    exit(1);
}

struct entry {
    std::string rel;
    size_t size;
};

// The tree's files, from a fixed seed: 80% of 1 to 8 KiB, 18% of 8 to 64 KiB, 2% of 0.5 to 1.5 MiB.
std::vector<entry> layout(int count) {
    std::mt19937_64 rng(42);
    std::vector<entry> files;
    for (int i = 0; i < count; ++i) {
        int pick = int(rng() % 100);
        size_t low = pick < 80 ? 1024 : pick < 98 ? 8192 : 512 * 1024;
        size_t high = pick < 80 ? 8192 : pick < 98 ? 65536 : 1536 * 1024;
        size_t size = low + rng() % (high - low);
        char rel[64];
        snprintf(rel, sizeof rel, "d%d/s%d/f%d", i / 1000, (i / 100) % 10, i);
        files.push_back({rel, size});
    }
    return files;
}

std::string noise(size_t n, std::mt19937_64& rng) {
    std::string s(n + 8, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        memcpy(s.data() + i, &v, 8);
    }
    s.resize(n);
    return s;
}

void write_at(const std::string& path, const std::string& data, off_t at, int flags) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), at) != ssize_t(data.size())) die(path.c_str(), errno);
    close(fd);
}

int tree(const std::string& root, int count) {
    std::mt19937_64 rng(7);
    (void)mkdir(root.c_str(), 0755);
    for (const entry& e : layout(count)) {
        std::string path = root + "/" + e.rel;
        for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            (void)mkdir(path.substr(0, slash).c_str(), 0755);
        write_at(path, noise(e.size, rng), 0, O_CREAT | O_TRUNC);
    }
    return 0;
}

int change(const std::string& root, unsigned seed, const char* how, int count) {
    const bool edit = strcmp(how, "edit") == 0, replace = strcmp(how, "replace") == 0;
    std::mt19937_64 rng(seed);
    std::vector<entry> files = layout(count);
    uint64_t changed = 0;
    for (size_t i = seed % 100; i < files.size(); i += 100) {
        size_t len = edit ? 100 : files[i].size;
        off_t at = edit ? off_t(rng() % (files[i].size - len)) : 0;
        std::string path = root + "/" + files[i].rel;
        if (replace) {
            // As an editor saves: the new content under another name, renamed over the file.
            write_at(path + ".new", noise(len, rng), 0, O_CREAT | O_TRUNC);
            if (rename((path + ".new").c_str(), path.c_str()) < 0) die(path.c_str(), errno);
        } else {
            write_at(path, noise(len, rng), at, 0);
        }
        changed += len;
    }
    printf("%llu\n", static_cast<unsigned long long>(changed));
    return 0;
}

int save(const char* mount_point) {
    quil_save_request req{};
    snprintf(req.mount_point, sizeof req.mount_point, "%s", mount_point);
    int fd = wire_connect();
    if (fd < 0) die("connect", -fd);
    int rc = wire_send_request(fd, CMD_SAVE, &req, sizeof req);
    quil_frame_header h{};
    quil_save_result result{};
    if (rc == 0) rc = wire_recv_reply(fd, &h, &result, sizeof result);
    close(fd);
    if (rc != 0) die("CMD_SAVE", rc < 0 ? -rc : rc);
    printf("%d %llu\n", h.code, static_cast<unsigned long long>(result.bytes));
    return h.code == 0 ? 0 : 1;
}

int io(const char* pid) {
    std::string path = std::string("/proc/") + pid + "/io";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) die(path.c_str(), errno);
    char line[128];
    unsigned long long v = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "write_bytes: %llu", &v) == 1;
    fclose(f);
    if (!found) die(path.c_str(), EIO);
    printf("%llu\n", v);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "tree") == 0) return tree(argv[2], atoi(argv[3]));
    if (argc >= 5 && strcmp(argv[1], "change") == 0)
        return change(argv[2], unsigned(atoi(argv[4])), argc > 5 ? argv[5] : "", atoi(argv[3]));
    if (argc >= 3 && strcmp(argv[1], "save") == 0) return save(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "io") == 0) return io(argv[2]);
    fprintf(stderr, "usage: writeback_bytes tree ROOT COUNT | change ROOT COUNT SEED [edit|replace] | save MOUNT_POINT | io PID\n");
    return 2;
}
