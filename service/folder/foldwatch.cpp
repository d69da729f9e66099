/*
 * Tells, per mounted folder-backed volume, whether its guard tree changed since the last
 * write-back, using one inotify descriptor. g_slots holds one entry per mount point with its
 * dirty, rescan and fallback flags. g_map is indexed by watch descriptor and ties each watch to
 * its slot and directory path. foldwatch_watch claims a slot, and start walks the guard adding a
 * watch per folder. drain turns events into dirty marks, extends the set with new folders, and
 * flags a rebuild or fallback when watches may be stale. foldwatch_mark_clean rebuilds a flagged
 * set before clearing the mark, and a slot not fully watched always reads dirty.
 */
#include "service/folder/foldwatch.h"

#include "service/base/log_text.h"
#include "service/mirror/foldtree.h"
#include "service/folder/guard.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW keep watches on real directories, not links. The self events let
// drain notice the guard root itself going.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr size_t kFirstMapSize = 64;

// watching is set only once the whole tree is watched. rescan means the watch set may no longer
// match the tree. count is the number of map entries owned, capped by FOLDWATCH_MAX_WATCHES.
struct watch_slot {
    char path[256];  // the mount point; empty = free
    uint32_t watching;
    uint32_t fallback;
    uint32_t dirty;
    uint32_t rescan;
    int32_t root_wd;
    uint32_t count;
};

struct map_slot {
    int32_t owner;  // index in the watch table, -1 = free
    char* path;
};

watch_slot g_slots[FOLDWATCH_SLOTS];
map_slot* g_map = nullptr;
size_t g_map_size = 0;
int g_fd = -1;
bool g_init_tried = false;
// Aligned so events can be read in place, 64 KiB per read.
alignas(struct inotify_event) char g_events[65536];

watch_slot* find_slot(const char* path) {
    for (watch_slot& s : g_slots)
        if (s.path[0] && strcmp(s.path, path) == 0) return &s;
    return nullptr;
}

int index_of(const watch_slot* s) { return static_cast<int>(s - g_slots); }

// Out-of-range descriptors are ignored. A second call finds owner -1 and a null path, and changes
// nothing.
void free_wd(int wd) {
    if (wd < 0 || static_cast<size_t>(wd) >= g_map_size) return;
    map_slot& m = g_map[wd];
    if (m.owner >= 0 && g_slots[m.owner].count > 0) g_slots[m.owner].count--;
    free(m.path);
    m.path = nullptr;
    m.owner = -1;
}

// Makes index `need` valid by doubling from 64 until the size exceeds it; for example, need=64 on
// an empty map gives 128. On realloc failure the old map stays.
bool grow_map(size_t need) {
    if (need < g_map_size) return true;
    size_t size = g_map_size ? g_map_size : kFirstMapSize;
    while (size <= need) size *= 2;
    auto* fresh = static_cast<map_slot*>(realloc(g_map, size * sizeof(map_slot)));
    if (!fresh) return false;
    for (size_t i = g_map_size; i < size; ++i) fresh[i] = {-1, nullptr};
    g_map = fresh;
    g_map_size = size;
    return true;
}

// A watch of `dir` for the slot: its descriptor, 0 when the folder vanished, or -errno.
int add_watch(watch_slot* s, const char* dir) {
    if (g_fd < 0) return -ENODEV;
    if (s->count >= FOLDWATCH_MAX_WATCHES) return -ENOSPC;
    int wd = inotify_add_watch(g_fd, dir, kWatchMask);
    // A folder gone before it could be watched is not an error: 0 lets callers skip it or ask for
    // a rescan.
    if (wd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -errno;
    if (!grow_map(static_cast<size_t>(wd))) {
        (void)inotify_rm_watch(g_fd, wd);
        return -ENOMEM;
    }
    map_slot& m = g_map[wd];
    char* copy = strdup(dir);
    if (!copy) {
        (void)inotify_rm_watch(g_fd, wd);
        free_wd(wd);
        return -ENOMEM;
    }
    // The kernel returns the same descriptor for a directory already watched, so count rises only
    // for an empty entry.
    if (!m.path) s->count++;
    free(m.path);
    m.path = copy;
    m.owner = index_of(s);
    return wd;
}

void drain();

// Removes every watch the slot owns, then drains so the removals' IN_IGNORED events do not later
// free reused descriptors. The drain can also mark other slots dirty.
void drop(watch_slot* s) {
    int me = index_of(s);
    for (size_t wd = 0; wd < g_map_size; ++wd) {
        if (g_map[wd].owner != me) continue;
        if (g_fd >= 0) (void)inotify_rm_watch(g_fd, static_cast<int>(wd));
        free_wd(static_cast<int>(wd));
    }
    s->watching = 0;
    s->root_wd = -1;
    s->count = 0;
    drain();  // consumes the IN_IGNORED events of the removals
}

// The slot keeps no partial watch set and, in fallback, reads dirty every tick.
void cannot_watch(watch_slot* s, const char* guard, int err) {
    syslog(LOG_WARNING, "foldwatch: cannot watch %s: %s \xe2\x80\x94 falling back to per-tick walks",
           log_text(guard).text, strerror(err));
    drop(s);
    s->fallback = 1;
}

void start(watch_slot* s) {
    s->fallback = 0;
    // Changes made before the watch existed went unseen, so the first clean test must fail.
    s->dirty = 1;
    s->rescan = 0;
    s->root_wd = -1;
    char guard[FOLD_PATH_MAX];
    if (guard_name(s->path, guard, sizeof guard) < 0 || foldwatch_init() < 0) {
        s->fallback = 1;
        return;
    }
    int wd = add_watch(s, guard);
    if (wd <= 0) {
        cannot_watch(s, guard, wd == 0 ? ENOENT : -wd);
        return;
    }
    s->root_wd = wd;

    struct level {
        DIR* dir;
        char path[FOLD_PATH_MAX];
    };
    // Static, so the 64 open levels are not kept on the call stack.
    static level stack[FOLDWATCH_DEPTH];
    int depth = 0;
    int root = open_path_nofollow(guard, O_RDONLY | O_DIRECTORY);
    DIR* d = root >= 0 ? fdopendir(root) : nullptr;
    if (!d) {
        if (root >= 0) close(root);
        cannot_watch(s, guard, root < 0 ? -root : errno);
        return;
    }
    stack[0].dir = d;
    snprintf(stack[0].path, sizeof stack[0].path, "%s", guard);
    depth = 1;
    int err = 0;
    while (depth > 0 && err == 0) {
        level& top = stack[depth - 1];
        struct dirent* ent = readdir(top.dir);
        if (!ent) {
            closedir(top.dir);
            depth--;
            continue;
        }
        if (ent->d_type != DT_DIR || strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        // `depth` levels are open, so this folder lies `depth` levels below the guard. The mirror
        // enters folders down to 64 levels below it: those are watched, and the deepest of them is
        // not read (what lies below it is never mirrored).
        int fd = open_dir_beneath(dirfd(top.dir), ent->d_name);
        // An entry that cannot be opened beneath its parent (gone, or no longer a folder) is
        // skipped.
        if (fd < 0) continue;
        char path[FOLD_PATH_MAX];
        int n = snprintf(path, sizeof path, "%s/%s", top.path, ent->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            close(fd);
            err = ENAMETOOLONG;
            break;
        }
        int w = add_watch(s, path);
        if (w < 0) {
            close(fd);
            err = -w;
            break;
        }
        if (depth >= FOLDWATCH_DEPTH) {
            close(fd);
            continue;
        }
        level& next = stack[depth];
        memcpy(next.path, path, static_cast<size_t>(n) + 1);
        next.dir = fdopendir(fd);
        // The folder is watched but its contents are not walked.
        if (!next.dir) {
            close(fd);
            continue;
        }
        depth++;
    }
    while (depth > 0) closedir(stack[--depth].dir);
    if (err != 0) {
        cannot_watch(s, guard, err);
        return;
    }
    s->watching = 1;
    syslog(LOG_INFO, "foldwatch: watching %s", log_text(guard).text);
}

// Reads until the non-blocking descriptor is empty, retrying on EINTR. An overflow means events
// were lost, so every watching slot is marked dirty and rescanned. A folder moved out flags a
// rescan, because watches below it keep their old paths. A folder created or moved in is watched
// at once; one already gone asks for a rescan, and an add failure falls back.
void drain() {
    if (g_fd < 0) return;
    for (;;) {
        ssize_t n = read(g_fd, g_events, sizeof g_events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(g_events + at);
            ssize_t size = static_cast<ssize_t>(sizeof *ev + ev->len);
            if (at + size > n) break;  // a partial event ends this buffer
            at += size;
            if (ev->mask & IN_Q_OVERFLOW) {
                for (watch_slot& s : g_slots) {
                    if (s.path[0] && s.watching) {
                        s.dirty = 1;
                        s.rescan = 1;
                    }
                }
                continue;
            }
            bool known = ev->wd >= 0 && static_cast<size_t>(ev->wd) < g_map_size && g_map[ev->wd].owner >= 0;
            if (ev->mask & IN_IGNORED) {
                free_wd(ev->wd);
                continue;
            }
            if (!known) continue;
            watch_slot& s = g_slots[g_map[ev->wd].owner];
            if (!s.watching) continue;
            s.dirty = 1;
            if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && ev->wd == s.root_wd) s.fallback = 1;
            if (!(ev->mask & IN_ISDIR)) continue;
            if (ev->mask & IN_MOVED_FROM) s.rescan = 1;
            if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
                char path[FOLD_PATH_MAX];
                int len = snprintf(path, sizeof path, "%s/%s", g_map[ev->wd].path, ev->name);
                if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
                    s.fallback = 1;
                    continue;
                }
                int w = add_watch(&s, path);
                if (w < 0) s.fallback = 1;
                else if (w == 0) s.rescan = 1;
            }
        }
    }
}

}  // namespace

// Tried once: a failed init is remembered and later calls return -1 without retrying.
int foldwatch_init() {
    if (g_init_tried) return g_fd;
    g_init_tried = true;
    g_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_fd < 0) {
        syslog(LOG_WARNING, "foldwatch: inotify_init: %s \xe2\x80\x94 every folder volume runs on per-tick walks",
               strerror(errno));
        g_fd = -1;
    }
    return g_fd;
}

// Closing the descriptor removes all its watches, so map entries are freed without
// inotify_rm_watch. g_init_tried stays set, so foldwatch_init will not reopen it.
void foldwatch_disable() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    for (size_t wd = 0; wd < g_map_size; ++wd) free_wd(static_cast<int>(wd));
    for (watch_slot& s : g_slots) {
        if (!s.path[0]) continue;
        s.fallback = 1;
        s.watching = 0;
        s.root_wd = -1;
        s.count = 0;
    }
}

// A mount point of 256 characters or more gets no slot, so foldwatch_dirty reports it dirty. A
// fully watched slot is kept. Any other existing slot is reset and the first free slot is started,
// which may be the same one.
void foldwatch_watch(const char* mount_point) {
    if (strlen(mount_point) >= sizeof g_slots[0].path) return;
    watch_slot* s = find_slot(mount_point);
    if (s && s->watching && !s->fallback) return;
    if (s) {
        drop(s);
        *s = watch_slot{};
    }
    for (watch_slot& f : g_slots) {
        if (f.path[0]) continue;
        f = watch_slot{};
        snprintf(f.path, sizeof f.path, "%s", mount_point);
        start(&f);
        return;
    }
    syslog(LOG_WARNING, "foldwatch: table full \xe2\x80\x94 %s runs without a watch (per-tick walks)",
           log_text(mount_point).text);
}

void foldwatch_unwatch(const char* mount_point) {
    watch_slot* s = find_slot(mount_point);
    if (!s) return;
    drop(s);
    *s = watch_slot{};
}

// An unknown mount point, an incomplete watch or a fallback all read dirty.
int foldwatch_dirty(const char* mount_point) {
    const watch_slot* s = find_slot(mount_point);
    if (!s || !s->watching || s->fallback) return 1;
    return s->dirty ? 1 : 0;
}

void foldwatch_mark_clean(const char* mount_point) {
    watch_slot* s = find_slot(mount_point);
    if (!s) return;
    // The rebuild sets dirty, which the next line clears; a rebuild that fails still reads dirty
    // through fallback.
    if (s->rescan && s->watching && !s->fallback) {
        drop(s);
        start(s);
    }
    s->dirty = 0;
}

void foldwatch_on_events() {
    if (g_fd >= 0) drain();
}
