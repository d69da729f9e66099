#include "service/mirror/walk_moves.h"

#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>

namespace walk {

namespace {

// Rounds of reading the watch before the walk gives up on the volume settling: each round looks at
// what appeared during the one before.
constexpr int kRounds = 64;

alignas(fanotify_event_metadata) char g_events[65536];

// A handle of the largest size the kernel hands out, aligned as open_by_handle_at wants it.
struct handle_buffer {
    struct file_handle fh;
    unsigned char bytes[MAX_HANDLE_SZ];
};

bool born_since(const struct statx& sx, const struct timespec& since) {
    if (!(sx.stx_mask & STATX_BTIME)) return false;
    if (sx.stx_btime.tv_sec != since.tv_sec) return sx.stx_btime.tv_sec > since.tv_sec;
    return static_cast<long>(sx.stx_btime.tv_nsec) >= since.tv_nsec;
}

// Whether the entry `name` of the folder whose handle the event holds at `dir_handle` is covered.
bool covered(const move_watch& watch, int volume, const char* dir_handle, const char* name, const inode_map* met) {
    handle_buffer h;
    memcpy(&h.fh, dir_handle, sizeof h.fh);
    if (h.fh.handle_bytes > MAX_HANDLE_SZ) return false;
    memcpy(&h.fh, dir_handle, sizeof h.fh + h.fh.handle_bytes);
    unique_fd dir(open_by_handle_at(volume, &h.fh, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        // The folder is gone: whatever it held was moved out again (another event) or deleted.
        return errno == ESTALE || errno == ENOENT;
    }
    struct statx sx;
    if (statx(dir.get(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) < 0)
        return errno == ENOENT;  // moved on (another event) or deleted
    if (born_since(sx, watch.born)) return true;  // it did not exist when the walk began
    if (S_ISREG(sx.stx_mode)) return inode_map_find(met, {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino}) != nullptr;
    // A folder or link from before the walk, moved in: what it holds may not have been met.
    return !(S_ISDIR(sx.stx_mode) || S_ISLNK(sx.stx_mode));
}

// Looks at one event (`m` its header, `ev` where it begins; events are aligned to 4 bytes only): true
// when it is covered.
bool event_covered(const move_watch& watch, int volume, const fanotify_event_metadata& m, const char* ev,
                   const inode_map* met) {
    if (m.mask & FAN_Q_OVERFLOW) return false;  // events were lost
    const char* p = ev + m.metadata_len;
    const char* end = ev + m.event_len;
    while (end - p >= static_cast<ptrdiff_t>(sizeof(fanotify_event_info_header))) {
        fanotify_event_info_header hdr;
        memcpy(&hdr, p, sizeof hdr);
        if (hdr.len == 0 || hdr.len > end - p) return false;
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
            const size_t head = sizeof(fanotify_event_info_fid);
            struct file_handle fh;
            if (hdr.len < head + sizeof fh) return false;
            memcpy(&fh, p + head, sizeof fh);
            size_t name_at = head + sizeof fh + fh.handle_bytes;
            if (name_at >= hdr.len || !memchr(p + name_at, '\0', hdr.len - name_at)) return false;
            return covered(watch, volume, p + head, p + name_at, met);
        }
        p += hdr.len;
    }
    return false;  // an event that names no entry says nothing the walk can check
}

}  // namespace

void move_watch_start(move_watch* watch, int volume) {
    clock_gettime(CLOCK_REALTIME, &watch->born);
    watch->error = 0;
    watch->fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY);
    if (watch->fd < 0) {
        watch->error = -errno;
        return;
    }
    if (fanotify_mark(watch->fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, volume,
                      nullptr) < 0) {
        watch->error = -errno;
        move_watch_stop(watch);
    }
}

bool move_watch_settled(move_watch* watch, int volume, const inode_map* met) {
    if (watch->fd < 0) {
        struct statvfs sv;
        return fstatvfs(volume, &sv) == 0 && (sv.f_flag & ST_RDONLY);
    }
    for (int round = 0; round < kRounds; ++round) {
        bool any = false;
        for (;;) {
            ssize_t n = read(watch->fd, g_events, sizeof g_events);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN) return false;
                break;
            }
            any = true;
            for (size_t at = 0; static_cast<size_t>(n) - at >= FAN_EVENT_METADATA_LEN;) {
                fanotify_event_metadata m;
                memcpy(&m, g_events + at, sizeof m);
                if (m.event_len < FAN_EVENT_METADATA_LEN || m.event_len > static_cast<size_t>(n) - at ||
                    m.metadata_len < FAN_EVENT_METADATA_LEN || m.metadata_len > m.event_len)
                    return false;
                if (!event_covered(*watch, volume, m, g_events + at, met)) return false;
                at += m.event_len;
            }
        }
        // Nothing appeared since the last look: every entry looked at was where it was seen.
        if (!any) return true;
    }
    return false;
}

move_watch::~move_watch() { move_watch_stop(this); }

void move_watch_stop(move_watch* watch) {
    if (watch->fd >= 0) close(watch->fd);
    watch->fd = -1;
}

}  // namespace walk
