// Processes using a path: the /proc scan behind the unmount check and the users command.
#include "service/base/proc_users.h"

#include <stddef.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr size_t MAPS_LINE_BUF = 4224;
constexpr char DELETED_SUFFIX[] = " (deleted)";

// Set when some process had more descriptors or mapping lines than the scan looks at.
bool g_scan_incomplete;

// Whether the file a /proc link leads to lies on the device asked for (always, when none is).
bool on_device(const char* link, const dev_t* same_device) {
    if (!same_device) return true;
    struct stat st;
    return stat(link, &st) == 0 && st.st_dev == *same_device;
}

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;
using file_ptr = std::unique_ptr<FILE, file_closer>;

// At or below the target: the target's characters, then the end, a '/', or exactly " (deleted)"
// (a deleted file still held open).
bool text_at_or_below(const char* text, const char* target, size_t target_len) {
    if (strncmp(text, target, target_len) != 0) return false;
    const char* rest = text + target_len;
    return *rest == '\0' || *rest == '/' || strcmp(rest, DELETED_SUFFIX) == 0;
}

bool fd_dir_uses_path(const char* pid_text, const char* target, size_t target_len, const dev_t* same_device) {
    char dir_path[64];
    snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", pid_text);
    dir_ptr dir(opendir(dir_path));
    if (!dir) return false;
    int tested = 0;
    while (const dirent* e = readdir(dir.get())) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        if (tested == PROC_FD_SCAN_MAX) {
            g_scan_incomplete = true;
            return false;
        }
        tested++;
        char link[sizeof dir_path + sizeof e->d_name + 1];
        snprintf(link, sizeof link, "%s/%s", dir_path, e->d_name);
        if (proc_link_matches(link, target, target_len, same_device)) return true;
    }
    return false;
}

bool maps_use_path(const char* pid_text, const char* target, size_t target_len, const dev_t* same_device) {
    char maps_path[64];
    snprintf(maps_path, sizeof maps_path, "/proc/%s/maps", pid_text);
    file_ptr maps(fopen(maps_path, "re"));
    if (!maps) return false;
    char line[MAPS_LINE_BUF];
    int lines = 0;
    while (fgets(line, sizeof line, maps.get())) {
        if (lines == PROC_MAPS_LINES_MAX) {
            g_scan_incomplete = true;
            return false;
        }
        lines++;
        size_t len = strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            // Did not fit the buffer (or holds a NUL): skip it with the rest of the line.
            int c;
            while ((c = getc(maps.get())) != EOF && c != '\n') {
            }
            continue;
        }
        line[len - 1] = '\0';
        const char* file = strchr(line, '/');  // anonymous mappings have none
        if (!file || !text_at_or_below(file, target, target_len)) continue;
        if (!same_device) return true;
        // "start-end perms offset major:minor inode path": the device is the fourth field.
        unsigned major_no = 0, minor_no = 0;
        if (sscanf(line, "%*s %*s %*s %x:%x", &major_no, &minor_no) == 2 &&
            makedev(major_no, minor_no) == *same_device)
            return true;
    }
    return false;
}

// The first line of /proc/<pid>/comm without its newline; empty when unreadable.
void read_comm(const char* pid_text, char* name, size_t name_size) {
    name[0] = '\0';
    char comm_path[sizeof "/proc//comm" + NAME_MAX];
    snprintf(comm_path, sizeof comm_path, "/proc/%s/comm", pid_text);
    file_ptr comm(fopen(comm_path, "re"));
    if (!comm) return;
    if (!fgets(name, static_cast<int>(name_size), comm.get())) {
        name[0] = '\0';
        return;
    }
    name[strcspn(name, "\n")] = '\0';
}

}  // namespace

int proc_link_matches(const char* link, const char* target, size_t target_len, const dev_t* same_device) {
    char buf[PATH_MAX];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return text_at_or_below(buf, target, target_len) && on_device(link, same_device);
}

int proc_uses_path(const char* pid_text, const char* target, size_t target_len, const dev_t* same_device) {
    for (const char* what : {"cwd", "root", "exe"}) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%s/%s", pid_text, what);
        if (proc_link_matches(link, target, target_len, same_device)) return 1;
    }
    if (fd_dir_uses_path(pid_text, target, target_len, same_device)) return 1;
    return maps_use_path(pid_text, target, target_len, same_device) ? 1 : 0;
}

void find_volume_users(const char* target, quil_proc_user* out, uint32_t capacity, uint32_t* count,
                       uint32_t* truncated) {
    *count = 0;
    *truncated = 0;
    g_scan_incomplete = false;
    if (capacity == 0) {
        *truncated = 1;
        return;
    }
    size_t target_len = target ? strlen(target) : 0;
    if (target_len == 0) return;

    dir_ptr proc(opendir("/proc"));
    if (!proc) return;
    const pid_t self = getpid();
    struct stat own_ns, target_st;
    const bool know_ns = stat("/proc/self/ns/mnt", &own_ns) == 0;
    const bool know_device = stat(target, &target_st) == 0;
    while (const dirent* e = readdir(proc.get())) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        long pid = strtol(e->d_name, nullptr, 10);
        if (pid <= 0 || pid > INT32_MAX || pid == self) continue;
        // A process whose mount namespace is not ours (or cannot be told) is a user only of what lies
        // on the target's own device.
        char ns_link[64];
        snprintf(ns_link, sizeof ns_link, "/proc/%ld/ns/mnt", pid);
        struct stat ns;
        const bool same_ns = know_ns && stat(ns_link, &ns) == 0 && ns.st_dev == own_ns.st_dev && ns.st_ino == own_ns.st_ino;
        const dev_t* same_device = !same_ns && know_device ? &target_st.st_dev : nullptr;
        if (!proc_uses_path(e->d_name, target, target_len, same_device)) continue;
        quil_proc_user& user = out[*count];
        user.pid = static_cast<int32_t>(pid);
        read_comm(e->d_name, user.name, sizeof user.name);
        if (++*count == capacity) {
            *truncated = 1;
            break;
        }
    }
    if (g_scan_incomplete) *truncated = 1;
}

size_t users_reply_fill(const char* target, quil_users_reply* reply) {
    memset(reply, 0, sizeof *reply);
    uint32_t count = 0, truncated = 0;
    find_volume_users(target, reply->processes, QUIL_MAX_PROC_USERS, &count, &truncated);
    reply->count = count;
    reply->truncated = truncated;
    return quil_users_reply_size(count);
}
