#include "service/mirror/foldwalk.h"

#include "wire/unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

namespace {

int ioctl_query(int fd, sync_query_record* q) { return ioctl(fd, QUIL_SYNC_QUERY, q) < 0 ? -errno : 0; }

int ioctl_ack(int fd, uint64_t token) {
    sync_ack_record ack{token, 0};
    return ioctl(fd, QUIL_SYNC_ACK, &ack) < 0 ? -errno : 0;
}

constexpr sync_ops kIoctlOps = {ioctl_query, ioctl_ack};
sync_ops g_ops = kIoctlOps;

void realtime_clock(struct timespec* now) { clock_gettime(CLOCK_REALTIME, now); }
walk_clock g_clock = realtime_clock;

constexpr int kMaxTokens = 64;  // change-bitmap windows acknowledged per file

struct walk_level {
    DIR* dir;       // the source folder's stream; owns src_fd
    int src_fd;
    int dst_fd;
    name_set seen;  // source names met in this folder
    name_ino_map listing;  // write-back: the destination folder's names and inodes when entered
    bool listed;           // the listing is complete
    struct stat src_st;
    unsigned cleared;  // protective flags cleared on the destination folder
    size_t path_len;
    char path[FOLD_PATH_MAX];  // relative to the roots; empty for the root
};

walk_level g_levels[FOLDSYNC_LEVELS];
sync_query_record g_query;
uint64_t g_tokens[kMaxTokens];

// Folders of a proven removal (write-back pruning of a whole folder).
struct prune_level {
    DIR* dir;
    int fd;
    char path[FOLD_PATH_MAX];
};
prune_level g_prune[FOLD_REMOVE_DEPTH];

// Buffers of the content comparison of a conflict.
alignas(64) char g_cmp_a[1 << 16];
alignas(64) char g_cmp_b[1 << 16];

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

bool out_of_space(int rc) { return rc == -ENOSPC || rc == -EDQUOT; }

uint32_t mirror_type(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return MIRROR_FILE;
    if (S_ISDIR(st.st_mode)) return MIRROR_DIR;
    if (S_ISLNK(st.st_mode)) return MIRROR_LINK;
    return 0;
}

int join(const char* dir, const char* name, char* out) {
    int n = snprintf(out, FOLD_PATH_MAX, "%s%s%s", dir, dir[0] ? "/" : "", name);
    return n < 0 || static_cast<size_t>(n) >= FOLD_PATH_MAX ? -ENAMETOOLONG : 0;
}

void store_line(walk_report* r, const char* dir, const char* name, const char* what, const char* tail) {
    if (r->lines >= FOLDSYNC_REPORT_LINES) return;
    // A line longer than its 192 bytes is cut short.
    char* line = r->line[r->lines++];
    int n = tail ? snprintf(line, FOLDSYNC_LINE_BYTES, "%s%s%s: %s: %s", dir, dir[0] ? "/" : "", name, what, tail)
                 : snprintf(line, FOLDSYNC_LINE_BYTES, "%s%s%s: %s", dir, dir[0] ? "/" : "", name, what);
    if (n < 0) line[0] = '\0';
}

// The source keeps no inode flags: the destination's flags then stay what they were.
bool source_has_no_flags(int fd) {
    unsigned flags = 0;
    return inode_flags_get(fd, &flags) == 1;
}

bool recent(const walk_context* ctx, const struct stat& st) {
    auto ns = [](const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    __int128 edge = ns(ctx->start) - foldsync_granule_ns();
    return ns(st.st_mtim) >= edge || ns(st.st_ctim) >= edge;
}

// Puts a folder's modification time back after the walk changed its entries.
void restore_mtime(int dirfd, const struct stat& before) {
    struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    (void)futimens(dirfd, times);
}

struct walker {
    walk_context* ctx;
    walk_report* report;
    int depth = -1;
    int abandon = 0;
    inode_map links{};  // hard links of this walk: source inode -> relative path of the first copy

    bool writeback() const { return ctx->direction == walk_direction::writeback; }

    void fail(const char* dir, const char* name, const char* what, int rc) {
        if (writeback() && out_of_space(rc)) {
            if (ctx->stop == 0) ctx->stop = rc;
        }
        walk_error(report, dir, name, what, -rc);
    }
    void unmirrorable(const char* dir, const char* name, const char* what) {
        walk_unmirrorable(report, dir, name, what);
    }
    void kept(const char* dir, const char* name, const char* why) {
        report->unmirrorable++;
        store_line(report, dir, name, why, nullptr);
    }
    void conflict(const char* dir, const char* name) {
        report->failed++;
        if (report->first_errno == 0) report->first_errno = -FOLDSYNC_CONFLICT;
        store_line(report, dir, name, "changed in the guard since the last sync (kept)", nullptr);
    }
    void raced() { report->raced++; }
    // An entry beyond the walk's reach: on copy-in it stays in the guard, untouched (unmirrorable);
    // on write-back it exists only in the volume, so the write-back has failed.
    void too_far(const char* dir, const char* name, const char* what, int rc) {
        if (writeback()) fail(dir, name, what, rc);
        else unmirrorable(dir, name, what);
    }
    void nomem() {
        if (abandon == 0) abandon = -ENOMEM;
    }
    void note_none() {
        if (!ctx->none_reported) {
            syslog(LOG_WARNING, "foldsync: no record of an earlier sync of this guard: nothing is removed from it");
            ctx->none_reported = 1;
        }
    }

    // Whether a guard entry may be removed or replaced: the mirror made it (or proved it its own)
    // and, for a file, nobody wrote it since. Null when it may, else the reason to keep it.
    const char* unproven(const char* rel, const struct stat& st) {
        if (!writeback()) return nullptr;
        if (ctx->trust == track_trust::none) {
            note_none();
            return "not known from an earlier sync (kept)";
        }
        const mirrored_entry* rec = mirrored_find(ctx->mirrored, rel);
        if (!rec || rec->type != mirror_type(st)) return "not known from an earlier sync (kept)";
        if (rec->type == MIRROR_FILE && !content_matches(rec->id, st)) return "changed in the guard since the last sync (kept)";
        return nullptr;
    }

    int remove_proven(int dirfd, const char* name, const char* rel, const struct stat& st, const char* dir_for_report);
    int remove_proven_tree(int dirfd, const char* name, const char* rel, const char* dir_for_report);
    int remove_dest(int dirfd, const char* name, const char* rel, const struct stat& st, const char* dir_for_report);

    void record(const char* rel, uint32_t type, const file_identity* id) {
        if (mirrored_put(ctx->mirrored, rel, type, id) < 0) nomem();
    }

    int push(DIR* dir, int dst_fd, const struct stat& st, const char* path);
    bool list_folder(int dir, name_ino_map* out);
    void finish_level(bool listed_fully);
    void prune(walk_level& L);
    void enter_dir(walk_level& L, const char* name, int sub, const struct stat& st);
    void handle_file(walk_level& L, const char* name, const struct stat& st0);
    bool fast_path(walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0);
    void link_to_first(walk_level& L, const char* name, const char* rel, const char* first, inode_key key,
                       const struct stat& st0);
    void handle_link(walk_level& L, const char* name, const struct stat& st0);
    int update_in_place(walk_level& L, int src, const struct stat& sst, off_t size, int dst, const struct stat& dst_st,
                        const tracked_file* old, int query);
    int write_new(walk_level& L, const char* name, int src, const struct stat& sst, off_t size, bool replace,
                  int* out_fd);
    int copy_chunks(int src, int dst, off_t size);
    void finish_file(const char* rel, inode_key src_key, int src, const struct stat& sst, int dst, int query, int tokens);
    void remove_pending();
    void pop_level();
    void unwind();
};

int walker::remove_proven(int dirfd, const char* name, const char* rel, const struct stat& st,
                          const char* dir_for_report) {
    if (S_ISDIR(st.st_mode)) return remove_proven_tree(dirfd, name, rel, dir_for_report);
    if (const char* why = unproven(rel, st)) {
        if (ctx->trust != track_trust::none) kept(dir_for_report, name, why);
        return 1;
    }
    int rc;
    {
        owner_scope as(writeback() ? ctx->owner : nullptr);
        rc = as.active() ? unlink_forced(dirfd, name, 0) : -EPERM;
    }
    if (rc == 0 || rc == -ENOENT) {
        mirrored_erase(ctx->mirrored, rel);
        ctx->changes++;
        return 0;
    }
    return rc;
}

// Removes what of a guard folder the mirror may remove, with the owner's rights, and the folder
// itself when that left it empty. 0 when all of it went, 1 when something was kept, or -errno.
int walker::remove_proven_tree(int dirfd, const char* name, const char* rel, const char* dir_for_report) {
    if (!writeback()) return remove_tree_beneath(dirfd, name);
    struct stat st;
    int rc = stat_beneath(dirfd, name, &st);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    if (const char* why = unproven(rel, st)) {
        if (ctx->trust != track_trust::none) kept(dir_for_report, name, why);
        return 1;
    }
    int depth = 0;
    int first = 0;
    bool kept_any = false;
    auto open_level = [&](int parent, const char* child, const char* path) -> int {
        int fd = open_dir_beneath(parent, child);
        if (fd < 0) return fd;
        DIR* d = fdopendir(fd);
        if (!d) {
            int err = errno;
            close(fd);
            return -err;
        }
        prune_level& l = g_prune[depth++];
        l.dir = d;
        l.fd = fd;
        snprintf(l.path, sizeof l.path, "%s", path);
        return 0;
    };
    rc = open_level(dirfd, name, rel);
    if (rc < 0) return rc;
    while (depth > 0) {
        prune_level& top = g_prune[depth - 1];
        errno = 0;
        struct dirent* ent = readdir(top.dir);
        if (!ent) {
            bool listed = errno == 0;
            int parent = depth >= 2 ? g_prune[depth - 2].fd : dirfd;
            const char* leaf = strrchr(top.path, '/') ? strrchr(top.path, '/') + 1 : top.path;
            if (listed) {
                struct stat before;
                bool have = fstat(parent, &before) == 0;
                int removed;
                {
                    owner_scope as(ctx->owner);
                    removed = as.active() ? unlink_forced(parent, leaf, AT_REMOVEDIR) : -EPERM;
                }
                if (removed == 0) {
                    mirrored_erase(ctx->mirrored, top.path);
                    if (have && depth >= 2) restore_mtime(parent, before);
                } else if (removed == -ENOTEMPTY || removed == -EEXIST) {
                    kept_any = true;  // what stayed inside was reported
                } else if (first == 0) {
                    first = removed;
                }
            } else if (first == 0) {
                first = -errno;
            }
            closedir(top.dir);
            depth--;
            continue;
        }
        if (is_dot(ent->d_name)) continue;
        char path[FOLD_PATH_MAX];
        if (join(top.path, ent->d_name, path) < 0) {
            kept_any = true;
            continue;
        }
        struct stat cst;
        rc = stat_beneath(top.fd, ent->d_name, &cst);
        if (rc == -ENOENT) continue;
        if (rc == -EXDEV) {
            unmirrorable(top.path, ent->d_name, "mount point in the destination (kept)");
            kept_any = true;
            continue;
        }
        if (rc < 0) {
            if (first == 0) first = rc;
            continue;
        }
        if (S_ISDIR(cst.st_mode)) {
            if (const char* why = unproven(path, cst)) {
                kept(top.path, ent->d_name, why);
                kept_any = true;
                continue;
            }
            if (depth >= FOLD_REMOVE_DEPTH) {
                kept_any = true;
                continue;
            }
            rc = open_level(top.fd, ent->d_name, path);
            if (rc < 0 && first == 0) first = rc;
            continue;
        }
        if (mirror_type(cst) == 0) {
            unmirrorable(top.path, ent->d_name, "special file kept (not representable on the volume)");
            kept_any = true;
            continue;
        }
        rc = remove_proven(top.fd, ent->d_name, path, cst, top.path);
        if (rc == 1) kept_any = true;
        if (rc < 0 && first == 0) first = rc;
    }
    if (first < 0) return first;
    return kept_any ? 1 : 0;
}

// Makes room for a new entry: removes what stands at `name` (in the guard only when proven).
// 0 done, 1 kept (reported), -errno.
int walker::remove_dest(int dirfd, const char* name, const char* rel, const struct stat& st, const char* dir_for_report) {
    if (!writeback()) return remove_entry_beneath(dirfd, name);
    return remove_proven(dirfd, name, rel, st, dir_for_report);
}

int walker::push(DIR* dir, int dst_fd, const struct stat& st, const char* path) {
    walk_level& l = g_levels[depth + 1];
    l.dir = dir;
    l.src_fd = dirfd(dir);
    l.dst_fd = dst_fd;
    name_set_clear(&l.seen);
    name_ino_clear(&l.listing);
    l.listed = writeback() && list_folder(dst_fd, &l.listing);
    l.src_st = st;
    l.cleared = flags_clear_protect(dst_fd);
    l.path_len = strlen(path);
    memcpy(l.path, path, l.path_len + 1);
    depth++;
    return 0;
}

// The names and inode numbers of a destination folder. false when the listing is not complete.
bool walker::list_folder(int dir, name_ino_map* out) {
    int fd = open_beneath(dir, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool complete = true;
    for (;;) {
        errno = 0;
        struct dirent* ent = readdir(d);
        if (!ent) {
            complete = errno == 0;
            break;
        }
        if (is_dot(ent->d_name)) continue;
        if (name_ino_put(out, ent->d_name, ent->d_ino) < 0) {
            nomem();
            complete = false;
            break;
        }
    }
    closedir(d);
    return complete;
}

// Closes the innermost level and leaves it.
void walker::pop_level() {
    walk_level& L = g_levels[depth];
    closedir(L.dir);
    close(L.dst_fd);
    name_set_clear(&L.seen);
    name_ino_clear(&L.listing);
    depth--;
}

void walker::unwind() {
    while (depth >= 0) {
        flags_restore(g_levels[depth].dst_fd, g_levels[depth].cleared);
        pop_level();
    }
}

void walker::finish_level(bool listed_fully) {
    walk_level& L = g_levels[depth];
    if (writeback() && listed_fully && ctx->stop == 0 && abandon == 0) prune(L);
    // A copy-in that failed leaves the volume's root closed: nobody is to work on a partial copy.
    bool keep_closed = depth == 0 && !writeback() && report->failed > 0;
    if (ctx->stop == 0 && abandon == 0 && !keep_closed && !(depth == 0 && ctx->root_left)) {
        unsigned options = depth == 0 ? META_ROOT : 0;
        int rc = mirror_metadata(&ctx->scratch, L.src_fd, L.dst_fd, L.src_st, options);
        if (rc < 0) fail(L.path, ".", "dir metadata", rc);
        if (L.cleared && (rc < 0 || source_has_no_flags(L.src_fd))) flags_restore(L.dst_fd, L.cleared);
    } else {
        flags_restore(L.dst_fd, L.cleared);
    }
    pop_level();
}

void walker::prune(walk_level& L) {
    // The names the folder held when it was entered, or a fresh listing when that one was not complete.
    name_ino_map fresh{};
    const name_ino_map* listing = &L.listing;
    if (!L.listed) {
        if (!list_folder(L.dst_fd, &fresh)) {
            fail(L.path, ".", "prune", -EIO);
            name_ino_free(&fresh);
            return;
        }
        listing = &fresh;
    }
    name_set gone{};
    for (size_t i = 0; i < listing->cap && abandon == 0; ++i) {
        const char* name = listing->names[i];
        if (!name || name_set_contains(&L.seen, name)) continue;
        if (depth == 0 && strcmp(name, FOLDSYNC_REPORT_NAME) == 0) continue;
        if (name_set_insert(&gone, name) < 0) nomem();
    }
    name_ino_free(&fresh);
    for (size_t i = 0; i < gone.cap && abandon == 0; ++i) {
        const char* name = gone.slots[i];
        if (!name) continue;
        char rel[FOLD_PATH_MAX];
        if (join(L.path, name, rel) < 0) {
            fail(L.path, name, "remove", -ENAMETOOLONG);
            continue;
        }
        struct stat st;
        int rc = stat_beneath(L.dst_fd, name, &st);
        if (rc == -ENOENT) continue;
        if (rc == -EXDEV) {
            unmirrorable(L.path, name, "mount point in the destination (kept)");
        } else if (rc == 0 && S_ISDIR(st.st_mode)) {
            rc = remove_proven_tree(L.dst_fd, name, rel, L.path);
            if (rc < 0) fail(L.path, name, "remove", rc);
        } else if (rc < 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            if (name_set_insert(&ctx->pending, rel) < 0) nomem();
        } else {
            unmirrorable(L.path, name, "special file kept (not representable on the volume)");
        }
    }
    name_set_free(&gone);
}

void walker::enter_dir(walk_level& L, const char* name, int sub, const struct stat& st) {
    unique_fd src(sub);
    if (depth + 1 >= FOLDSYNC_LEVELS) {
        too_far(L.path, name, "subtree deeper than the volume limit", -ELOOP);
        return;
    }
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    struct stat dst;
    int rc = stat_beneath(L.dst_fd, name, &dst);
    if (rc == -EXDEV) {
        unmirrorable(L.path, name, "mount point in the destination (skipped)");
        return;
    }
    if (rc == 0 && !S_ISDIR(dst.st_mode)) {
        rc = remove_dest(L.dst_fd, name, rel, dst, L.path);
        if (rc != 0) {
            if (rc < 0) fail(L.path, name, "replace", rc);
            else fail(L.path, name, "replace", -EEXIST);
            return;
        }
    }
    if (mkdirat(L.dst_fd, name, 0700) == 0) {
        ctx->changes++;
    } else if (errno != EEXIST) {
        fail(L.path, name, "mkdir", -errno);
        return;
    }
    int dfd = open_dir_beneath(L.dst_fd, name);
    if (dfd < 0) {
        fail(L.path, name, "open dst dir", dfd);
        return;
    }
    DIR* dir = fdopendir(src.get());
    if (!dir) {
        fail(L.path, name, "opendir", -errno);
        close(dfd);
        return;
    }
    src.release();
    record(rel, MIRROR_DIR, nullptr);
    push(dir, dfd, st, rel);
}

bool walker::fast_path(walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0) {
    // A volume without change bitmaps whose file and guard copy are both as the last walk left them:
    // nothing of the file (data, owner, mode, attributes, flags) changed, or its change time would
    // have moved.
    if (!writeback() || !ctx->notrack || ctx->trust != track_trust::full || st0.st_nlink != 1) return false;
    const tracked_file* old = inode_map_find(ctx->old_files, key);
    // An unchanged change time also rules out a rename: the file is still where the last walk found it.
    if (!old || (old->flags & TRACK_CHECK_CONTENT) || !identity_matches(&old->vol, st0)) return false;
    // The guard still holds the very file at this name (a file replaced or removed behind the volume's
    // back takes the full path).
    uint64_t guard_ino = 0;
    if (!L.listed || !name_ino_get(&L.listing, name, &guard_ino) || guard_ino != old->guard.ino) return false;
    // Its record in the mirrored map stands as the last walk left it.
    if (inode_map_insert(&ctx->new_files, key, rel, old->guard, old->vol, 0) < 0) nomem();
    return true;
}

void walker::handle_file(walk_level& L, const char* name, const struct stat& st0) {
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    inode_key key{st0.st_dev, st0.st_ino};
    if (st0.st_nlink > 1) {
        if (const tracked_file* first = inode_map_find(&links, key)) {
            link_to_first(L, name, rel, first->path, key, st0);
            return;
        }
        if (inode_map_insert(&links, key, rel, {}, {}, 0) < 0) {
            nomem();
            return;
        }
    }
    if (fast_path(L, name, rel, key, st0)) return;
    ctx->changes++;

    unique_fd src(open_beneath(L.src_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!src) {
        if (src.get() == -ENOENT || src.get() == -ELOOP) raced();
        else fail(L.path, name, "open", src.get());
        return;
    }
    struct stat sst;
    if (fstat(src.get(), &sst) < 0) {
        fail(L.path, name, "stat", -errno);
        return;
    }
    if (!S_ISREG(sst.st_mode) || sst.st_ino != st0.st_ino || sst.st_dev != st0.st_dev) {
        raced();
        return;
    }

    // Change bitmaps of the volume (write-back only).
    int query = 0;
    int tokens = 0;
    off_t size = sst.st_size;
    if (writeback() && !ctx->notrack) {
        memset(&g_query, 0, sizeof g_query);
        int rc = g_ops.query(src.get(), &g_query);
        if (rc == -ENOTTY) {
            ctx->notrack = 1;
        } else if (rc < 0) {
            if (!ctx->query_reported) {
                syslog(LOG_ERR, "foldsync: SYNC_QUERY: %s (degrading to full compare)", strerror(-rc));
                ctx->query_reported = 1;
            }
            query = 1;
        } else {
            query = 2;
            g_tokens[tokens++] = g_query.token;
            if (fstat(src.get(), &sst) < 0) {
                fail(L.path, name, "stat", -errno);
                return;
            }
            size = static_cast<off_t>(g_query.size);
        }
    }
    const tracked_file* old = writeback() ? inode_map_find(ctx->old_files, key) : nullptr;

    // A guard file that someone changed since the last sync is not overwritten.
    if (writeback() && ctx->trust == track_trust::full) {
        struct stat gst;
        int rc = stat_beneath(L.dst_fd, name, &gst);
        if (rc == -EXDEV) {
            unmirrorable(L.path, name, "mount point in the destination (kept)");
            return;
        }
        if (rc == 0 && S_ISREG(gst.st_mode) && unproven(rel, gst) != nullptr) {
            // Both sides holding the same bytes settles it.
            bool same = false;
            unique_fd g(open_beneath(L.dst_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
            if (g && gst.st_size == size) {
                same = true;
                for (off_t at = 0; same && at < size;) {
                    size_t want = static_cast<size_t>(std::min<off_t>(size - at, sizeof g_cmp_a));
                    ssize_t a = pread(src.get(), g_cmp_a, want, at);
                    ssize_t b = pread(g.get(), g_cmp_b, want, at);
                    same = a > 0 && a == b && memcmp(g_cmp_a, g_cmp_b, static_cast<size_t>(a)) == 0;
                    at += a > 0 ? a : 0;
                }
            }
            if (!same) {
                conflict(L.path, name);
                return;
            }
            // Settled: the guard's copy is the mirror's own again.
            file_identity now = identity_of(gst);
            record(rel, MIRROR_FILE, &now);
        }
    }

    struct stat dst_st;
    unsigned cleared = 0;
    dest_action action = dest_action::create;
    const file_identity* expected = old ? &old->guard : nullptr;
    file_identity moved{};
    int dfd = -1;
    int orc = open_dest_for_update(L.dst_fd, name, expected, sst, &dst_st, &cleared, &action, &dfd);
    if (orc < 0) {
        if (orc == -ENOENT) raced();
        else if (orc == -EXDEV) unmirrorable(L.path, name, "mount point in the destination (kept)");
        else fail(L.path, name, "copy", orc);
        return;
    }
    // A file renamed in the volume is renamed in the guard, not copied again.
    if (action == dest_action::create && old && ctx->trust == track_trust::full && strcmp(old->path, rel) != 0) {
        char leaf[FOLD_NAME_MAX];
        unique_fd pfd(open_parent_beneath(ctx->dst_root, old->path, leaf));
        struct stat ost, pst;
        if (pfd && stat_beneath(pfd.get(), leaf, &ost) == 0 && S_ISREG(ost.st_mode) && ost.st_nlink == 1 &&
            identity_matches(&old->guard, ost)) {
            bool have_parent = fstat(pfd.get(), &pst) == 0;
            if (renameat2(pfd.get(), leaf, L.dst_fd, name, RENAME_NOREPLACE) == 0) {
                mirrored_erase(ctx->mirrored, old->path);
                if (have_parent) restore_mtime(pfd.get(), pst);
                struct stat now;
                if (stat_beneath(L.dst_fd, name, &now) == 0) {
                    moved = identity_of(now);
                    expected = &moved;
                }
                orc = open_dest_for_update(L.dst_fd, name, expected, sst, &dst_st, &cleared, &action, &dfd);
                if (orc < 0) {
                    fail(L.path, name, "copy", orc);
                    return;
                }
            }
        }
    }

    if (action == dest_action::update) {
        unique_fd dst(dfd);
        int rc = update_in_place(L, src.get(), sst, size, dst.get(), dst_st, old, query);
        if (rc < 0) {
            flags_restore(dst.get(), cleared);
            if (rc == -ENOENT) raced();
            else if (rc == -EXDEV) unmirrorable(L.path, name, "mount point in the destination (kept)");
            else fail(L.path, name, "copy", rc);
            return;
        }
        if (cleared && source_has_no_flags(src.get())) flags_restore(dst.get(), cleared);
        if (query == 2) tokens = rc;  // update_in_place answers the windows it used
        finish_file(rel, key, src.get(), sst, dst.get(), query, tokens);
        return;
    }
    if (action == dest_action::replace_entry) {
        struct stat cur;
        int rc = stat_beneath(L.dst_fd, name, &cur);
        if (rc == 0) rc = remove_dest(L.dst_fd, name, rel, cur, L.path);
        else if (rc == -ENOENT || rc == -ENOTBLK) rc = rc == -ENOENT ? 0 : remove_entry_beneath(L.dst_fd, name);
        if (rc != 0) {
            fail(L.path, name, "replace", rc < 0 ? rc : -EEXIST);
            return;
        }
        action = dest_action::create;
    }
    if (query == 2) {
        // A new copy takes the whole file: every window is acknowledged as one.
        tokens = 1;
    }
    int out = -1;
    int rc = write_new(L, name, src.get(), sst, size, action == dest_action::replace_file, &out);
    if (rc < 0) {
        if (rc == -ENOENT) raced();
        else if (rc == -EXDEV) unmirrorable(L.path, name, "mount point in the destination (kept)");
        else fail(L.path, name, "copy", rc);
        return;
    }
    unique_fd dst(out);
    finish_file(rel, key, src.get(), sst, dst.get(), query, tokens);
}

// Brings an existing file up to date. The number of acknowledgement tokens gathered (0 without
// change bitmaps), or -errno.
int walker::update_in_place(walk_level&, int src, const struct stat& sst, off_t size, int dst,
                            const struct stat& dst_st, const tracked_file* old, int query) {
    copy_facts facts{};
    facts.same_size = dst_st.st_size == size;
    facts.same_time = dst_st.st_mtim.tv_sec == sst.st_mtim.tv_sec && dst_st.st_mtim.tv_nsec == sst.st_mtim.tv_nsec;
    facts.query = query;
    facts.query_flags = g_query.flags;
    facts.query_changed = g_query.changed;
    facts.guard_known = old && identity_matches(&old->guard, dst_st);
    facts.recheck = old && ((old->flags & TRACK_CHECK_CONTENT) || !identity_matches(&old->vol, sst));
    copy_plan plan = choose_copy(facts);
    uint64_t before = ctx->bytes_written;
    int tokens = query == 2 ? 1 : 0;
    int rc = 0;
    if (plan == copy_plan::whole) {
        if (writeback()) rc = reserve_data(src, dst, 0, size);
        if (rc == 0) rc = copy_diff(&ctx->bytes_written, src, dst, 0, size);
    } else if (plan == copy_plan::chunks) {
        rc = copy_chunks(src, dst, size);
        if (rc > 0) {
            tokens = rc;
            rc = 0;
        }
    }
    if (rc < 0) return rc;
    bool truncated = false;
    struct stat now;
    if (fstat(dst, &now) < 0) return -errno;
    if (now.st_size != size) {
        if (ftruncate(dst, size) < 0) return -errno;
        truncated = true;
    }
    rc = mirror_metadata(&ctx->scratch, src, dst, sst, 0);
    if (rc < 0) return rc;
    if (writeback() && (ctx->bytes_written != before || truncated) && fdatasync(dst) < 0) return -errno;
    return tokens;
}

// Copies the chunks the change bitmaps name, asking again for each further window. The number of
// tokens gathered, or -errno.
int walker::copy_chunks(int src, int dst, off_t size) {
    int tokens = 1;
    uint64_t next = 0;
    uint64_t chunks = (static_cast<uint64_t>(size) + FOLDSYNC_CHUNK - 1) / FOLDSYNC_CHUNK;
    for (;;) {
        if (g_query.first_chunk > next) return -EIO;  // the answer skipped chunks that were asked for
        uint64_t first = g_query.first_chunk;
        // Space for every changed chunk first, so that a full guard leaves the file as it was.
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < FOLDSYNC_WINDOW && first + i < chunks; ++i) {
                if (!(g_query.bitmap[i / 8] & (1u << (i % 8)))) continue;
                off_t at = static_cast<off_t>((first + i) * FOLDSYNC_CHUNK);
                off_t len = std::min<off_t>(static_cast<off_t>(FOLDSYNC_CHUNK), size - at);
                int rc = pass == 0 ? reserve_data(src, dst, at, len) : copy_diff(&ctx->bytes_written, src, dst, at, len);
                if (rc < 0) return rc;
            }
        }
        next = first + FOLDSYNC_WINDOW;
        if (next >= chunks) return tokens;
        memset(&g_query, 0, sizeof g_query);
        g_query.first_chunk = static_cast<uint32_t>(next);
        if (g_ops.query(src, &g_query) < 0) {
            off_t at = static_cast<off_t>(next * FOLDSYNC_CHUNK);
            int rc = reserve_data(src, dst, at, size - at);
            if (rc == 0) rc = copy_diff(&ctx->bytes_written, src, dst, at, size - at);
            return rc < 0 ? rc : tokens;
        }
        if (tokens < kMaxTokens) g_tokens[tokens++] = g_query.token;
    }
}

// A new file (or the new copy of one that may not be written through): written whole, synced, and
// only then given its name, so that no half-written file ever stands in the guard.
int walker::write_new(walk_level& L, const char* name, int src, const struct stat& sst, off_t size, bool replace,
                      int* out_fd) {
    static unsigned counter = 0;
    char temp[FOLD_NAME_MAX];
    snprintf(temp, sizeof temp, ".quil-new-%d-%u", static_cast<int>(getpid()), ++counter);
    // In the guard a new file gets its name only once it is complete; a copy-in that fails is
    // thrown away whole, so there the file is made under its name at once.
    bool unnamed = writeback();
    int fd = unnamed ? open_beneath(L.dst_fd, ".", O_TMPFILE | O_RDWR, 0600) : -EOPNOTSUPP;
    if (fd == -EOPNOTSUPP || fd == -EISDIR || fd == -EINVAL) {
        unnamed = false;
        fd = open_beneath(L.dst_fd, replace ? temp : name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return fd;
    unique_fd dst(fd);
    const char* named = replace ? temp : name;
    auto discard = [&]() {
        if (!unnamed) (void)unlinkat(L.dst_fd, named, 0);
    };
    int rc = writeback() ? reserve_data(src, fd, 0, size) : 0;
    if (rc == 0) rc = copy_diff(&ctx->bytes_written, src, fd, 0, size);
    struct stat now;
    if (rc == 0 && fstat(fd, &now) < 0) rc = -errno;
    if (rc == 0 && now.st_size != size && ftruncate(fd, size) < 0) rc = -errno;
    if (rc == 0) rc = mirror_metadata(&ctx->scratch, src, fd, sst, META_NO_FLAGS);
    if (rc == 0 && writeback() && fdatasync(fd) < 0) rc = -errno;
    if (rc == 0 && unnamed) {
        if (linkat(fd, "", L.dst_fd, named, AT_EMPTY_PATH) < 0) rc = -errno;
        else unnamed = false;
    }
    if (rc == 0 && replace) {
        if (renameat(L.dst_fd, temp, L.dst_fd, name) < 0) {
            rc = -errno;
            if (rc == -EPERM) {
                // The old file is immutable or append-only: it steps aside with its flags kept.
                unique_fd old(open_beneath(L.dst_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
                unsigned flags = old ? flags_clear_protect(old.get()) : 0;
                rc = renameat(L.dst_fd, temp, L.dst_fd, name) < 0 ? -errno : 0;
                if (old) flags_restore(old.get(), flags);
            }
        }
    }
    if (rc < 0) {
        discard();
        return rc;
    }
    rc = mirror_flags(src, fd, 0);
    if (rc < 0) return rc;
    *out_fd = dst.release();
    return 0;
}

void walker::finish_file(const char* rel, inode_key src_key, int src, const struct stat& sst, int dst, int query,
                         int tokens) {
    struct stat after;
    if (fstat(dst, &after) < 0) {
        fail("", rel, "stat", -errno);
        return;
    }
    if (writeback()) {
        // The guard copy is synced: the volume may forget these changes.
        for (int i = 0; query == 2 && i < tokens; ++i) (void)g_ops.ack(src, g_tokens[i]);
        file_identity guard = identity_of(after);
        uint32_t flags = recent(ctx, sst) ? TRACK_CHECK_CONTENT : 0;
        if (inode_map_insert(&ctx->new_files, src_key, rel, guard, identity_of(sst), flags) < 0) nomem();
        record(rel, MIRROR_FILE, &guard);
        return;
    }
    // Copy-in: the new volume file starts with nothing to report.
    if (!ctx->notrack) {
        memset(&g_query, 0, sizeof g_query);
        int rc = g_ops.query(dst, &g_query);
        if (rc == -ENOTTY) ctx->notrack = 1;
        else if (rc == 0) (void)g_ops.ack(dst, g_query.token);
        (void)fstat(dst, &after);
    }
    file_identity guard = identity_of(sst);
    if (inode_map_insert(&ctx->new_files, {after.st_dev, after.st_ino}, rel, guard, identity_of(after), 0) < 0) nomem();
    record(rel, MIRROR_FILE, &guard);
}

void walker::link_to_first(walk_level& L, const char* name, const char* rel, const char* first, inode_key key,
                           const struct stat& st0) {
    char leaf[FOLD_NAME_MAX];
    unique_fd pfd(open_parent_beneath(ctx->dst_root, first, leaf));
    struct stat fst;
    int rc = pfd ? stat_beneath(pfd.get(), leaf, &fst) : pfd.get();
    if (rc < 0) {
        fail(L.path, name, "hardlink", rc);
        return;
    }
    struct stat cur;
    rc = stat_beneath(L.dst_fd, name, &cur);
    if (rc == -EXDEV) {
        unmirrorable(L.path, name, "mount point in the destination (kept)");
        return;
    }
    bool linked = rc == 0 && cur.st_ino == fst.st_ino && cur.st_dev == fst.st_dev;
    if (!linked) {
        ctx->changes++;
        if (rc == 0) {
            rc = remove_dest(L.dst_fd, name, rel, cur, L.path);
            if (rc != 0) {
                fail(L.path, name, "hardlink", rc < 0 ? rc : -EEXIST);
                return;
            }
        } else if (rc != -ENOENT) {
            fail(L.path, name, "hardlink", rc);
            return;
        }
        unique_fd target(open_beneath(pfd.get(), leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
        unsigned flags = target ? flags_clear_protect(target.get()) : 0;
        rc = linkat(pfd.get(), leaf, L.dst_fd, name, 0) < 0 ? -errno : 0;
        if (target) flags_restore(target.get(), flags);
        if (rc < 0) {
            fail(L.path, name, "hardlink", rc);
            return;
        }
    }
    if (writeback()) {
        struct stat now;
        if (stat_beneath(pfd.get(), leaf, &now) == 0) {
            file_identity id = identity_of(now);
            if (tracked_file* t = inode_map_find(&ctx->new_files, key)) t->guard = id;
            record(rel, MIRROR_FILE, &id);
        }
    } else {
        file_identity id = identity_of(st0);
        record(rel, MIRROR_FILE, &id);
    }
}

void walker::handle_link(walk_level& L, const char* name, const struct stat& st0) {
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    char target[FOLD_PATH_MAX];
    ssize_t n = readlinkat(L.src_fd, name, target, sizeof target);
    if (n < 0) {
        if (errno == ENOENT) raced();
        else fail(L.path, name, "symlink", -errno);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof target) {
        fail(L.path, name, "symlink", -ENAMETOOLONG);
        return;
    }
    target[n] = '\0';
    struct stat dst;
    int rc = stat_beneath(L.dst_fd, name, &dst);
    if (rc == -EXDEV) {
        unmirrorable(L.path, name, "mount point in the destination (kept)");
        return;
    }
    if (rc < 0 && rc != -ENOENT) {
        fail(L.path, name, "symlink", rc);
        return;
    }
    bool same = false;
    if (rc == 0 && S_ISLNK(dst.st_mode)) {
        char cur[FOLD_PATH_MAX];
        ssize_t m = readlinkat(L.dst_fd, name, cur, sizeof cur);
        same = m == n && memcmp(cur, target, static_cast<size_t>(n)) == 0;
    }
    if (!same) {
        ctx->changes++;
        if (rc == 0 && S_ISDIR(dst.st_mode)) {
            int removed = remove_dest(L.dst_fd, name, rel, dst, L.path);
            if (removed != 0) {
                fail(L.path, name, "symlink", removed < 0 ? removed : -EEXIST);
                return;
            }
            rc = -ENOENT;
        }
        if (rc == 0) {
            // Replaced in one step: a new link under a temporary name renamed over the old entry. A
            // guard file is replaced only when it is known to be the mirror's own; a link also when
            // no record can tell.
            const char* why = unproven(rel, dst);
            if (why && !(S_ISLNK(dst.st_mode) && ctx->trust != track_trust::full)) {
                conflict(L.path, name);
                return;
            }
            static unsigned counter = 0;
            char temp[FOLD_NAME_MAX];
            snprintf(temp, sizeof temp, ".quil-link-%d-%u", static_cast<int>(getpid()), ++counter);
            if (symlinkat(target, L.dst_fd, temp) < 0) {
                fail(L.path, name, "symlink", -errno);
                return;
            }
            if (renameat(L.dst_fd, temp, L.dst_fd, name) < 0) {
                int err = errno;
                (void)unlinkat(L.dst_fd, temp, 0);
                fail(L.path, name, "symlink", -err);
                return;
            }
        } else if (symlinkat(target, L.dst_fd, name) < 0) {
            fail(L.path, name, "symlink", -errno);
            return;
        }
        if (fstatat(L.dst_fd, name, &dst, AT_SYMLINK_NOFOLLOW) < 0) {
            fail(L.path, name, "symlink", -errno);
            return;
        }
    }
    if ((dst.st_uid != st0.st_uid || dst.st_gid != st0.st_gid) &&
        fchownat(L.dst_fd, name, st0.st_uid, st0.st_gid, AT_SYMLINK_NOFOLLOW) < 0) {
        fail(L.path, name, "symlink", -errno);
        return;
    }
    if (dst.st_mtim.tv_sec != st0.st_mtim.tv_sec || dst.st_mtim.tv_nsec != st0.st_mtim.tv_nsec) {
        struct timespec times[2] = {{0, UTIME_OMIT}, st0.st_mtim};
        if (utimensat(L.dst_fd, name, times, AT_SYMLINK_NOFOLLOW) < 0) {
            fail(L.path, name, "symlink", -errno);
            return;
        }
    }
    record(rel, MIRROR_LINK, nullptr);
}

void walker::remove_pending() {
    for (size_t i = 0; i < ctx->pending.cap; ++i) {
        const char* path = ctx->pending.slots[i];
        if (!path) continue;
        char leaf[FOLD_NAME_MAX];
        int pfd = open_parent_beneath(ctx->dst_root, path, leaf);
        if (pfd == -ENOENT || pfd == -ENOTDIR) continue;  // its folder went first
        if (pfd < 0) {
            fail("", path, "remove", pfd);
            continue;
        }
        unique_fd parent(pfd);
        struct stat st;
        int rc = stat_beneath(pfd, leaf, &st);
        if (rc == -ENOENT) {
            mirrored_erase(ctx->mirrored, path);
            continue;
        }
        if (rc == -EXDEV) {
            unmirrorable("", path, "mount point in the destination (kept)");
            continue;
        }
        if (rc < 0) {
            fail("", path, "remove", rc);
            continue;
        }
        struct stat before;
        bool have = fstat(pfd, &before) == 0;
        const char* slash = strrchr(path, '/');
        char dir[FOLD_PATH_MAX] = "";
        if (slash) snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
        rc = remove_proven(pfd, leaf, path, st, dir);
        if (rc == 0 && have) restore_mtime(pfd, before);
        if (rc < 0) fail("", path, "remove", rc);
    }
}

}  // namespace

int64_t foldsync_granule_ns() {
    static int64_t granule = [] {
        struct timespec res{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) < 0 || (res.tv_sec == 0 && res.tv_nsec == 0)) return int64_t(1000000000);
        return 2 * (int64_t(res.tv_sec) * 1000000000 + res.tv_nsec);
    }();
    return granule;
}

copy_plan choose_copy(const copy_facts& f) {
    if (f.query == 2) {
        if (f.query_flags & 1u) return copy_plan::whole;
        if (!f.guard_known) return copy_plan::whole;
        if (f.same_size && f.same_time && f.query_changed == 0) return copy_plan::metadata;
        return copy_plan::chunks;
    }
    if (f.query == 1) return copy_plan::whole;
    return f.same_size && f.same_time && !f.recheck ? copy_plan::metadata : copy_plan::whole;
}

void foldsync_set_sync_ops(const sync_ops* ops) { g_ops = ops ? *ops : kIoctlOps; }

void foldsync_set_clock(walk_clock clock) { g_clock = clock ? clock : realtime_clock; }

void walk_error(walk_report* r, const char* dir, const char* name, const char* what, int err) {
    r->failed++;
    if (r->first_errno == 0) r->first_errno = err;
    store_line(r, dir, name, what, strerror(err));
}

void walk_unmirrorable(walk_report* r, const char* dir, const char* name, const char* what) {
    r->unmirrorable++;
    store_line(r, dir, name, what, "not representable");
}

size_t foldsync_report_text(const walk_report* r, char* out, size_t size) {
    uint32_t entries = r->failed + r->unmirrorable;
    size_t len = 0;
    auto add = [&](int n) {
        if (n > 0) len = std::min(len + static_cast<size_t>(n), size - 1);
    };
    add(snprintf(out, size, "Orvelline Quillory \xe2\x80\x94 folder sync report\n%u entr%s could not be mirrored:\n\n",
                 entries, entries == 1 ? "y" : "ies"));
    for (uint32_t i = 0; i < r->lines && len < size - 1; ++i) add(snprintf(out + len, size - len, "  %s\n", r->line[i]));
    if (r->lines < entries && len < size - 1)
        add(snprintf(out + len, size - len, "  ... and %u more (see syslog)\n", entries - r->lines));
    return len;
}

void walk_context_free(walk_context* ctx) {
    inode_map_free(&ctx->new_files);
    name_set_free(&ctx->pending);
    copy_scratch_free(&ctx->scratch);
}

int foldsync_walk(walk_context* ctx, int src_root, int dst_root, walk_report* report) {
    walker w{ctx, report};
    g_clock(&ctx->start);
    int src = open_beneath(src_root, ".", O_RDONLY | O_DIRECTORY);
    if (src < 0) return src;
    int dst = open_beneath(dst_root, ".", O_RDONLY | O_DIRECTORY);
    if (dst < 0) {
        close(src);
        return dst;
    }
    struct stat st;
    DIR* dir = fstat(src, &st) == 0 ? fdopendir(src) : nullptr;
    if (!dir) {
        int err = errno;
        close(src);
        close(dst);
        return -err;
    }
    ctx->dst_root = dst_root;
    if (ctx->old_files && inode_map_reserve(&ctx->new_files, ctx->old_files->count) < 0) w.nomem();
    (void)flags_clear_protect(dst);
    w.push(dir, dst, st, "");
    g_levels[0].cleared = 0;  // the root's protective flags are dropped for good

    while (w.depth >= 0) {
        if (ctx->stop != 0 || w.abandon != 0) break;
        walk_level& L = g_levels[w.depth];
        errno = 0;
        struct dirent* ent = readdir(L.dir);
        if (!ent) {
            bool listed = errno == 0;
            if (!listed) w.fail(L.path, ".", "readdir", -errno);
            w.finish_level(listed);
            continue;
        }
        const char* name = ent->d_name;
        if (is_dot(name)) continue;
        if (w.depth == 0 && strcmp(name, FOLDSYNC_REPORT_NAME) == 0) continue;

        struct stat est;
        int sub = -1;
        bool examined = false;
        if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) {
            sub = open_dir_beneath(L.src_fd, name);
            if (sub == -EXDEV) {
                w.unmirrorable(L.path, name, "mount point inside the tree (skipped)");
                if (name_set_insert(&L.seen, name) < 0) w.nomem();
                continue;
            }
            if (sub == -ENOENT) {
                w.raced();
                continue;
            }
            if (sub >= 0) {
                if (fstat(sub, &est) < 0) {
                    w.fail(L.path, name, "stat", -errno);
                    close(sub);
                    if (name_set_insert(&L.seen, name) < 0) w.nomem();
                    continue;
                }
                examined = true;
            } else if (sub != -ENOTDIR && sub != -ELOOP) {
                w.fail(L.path, name, "open dir", sub);
                if (name_set_insert(&L.seen, name) < 0) w.nomem();
                continue;
            }
        }
        if (!examined && fstatat(L.src_fd, name, &est, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT) {
                w.raced();
            } else {
                w.fail(L.path, name, "stat", -errno);
                if (name_set_insert(&L.seen, name) < 0) w.nomem();
            }
            continue;
        }
        if (name_set_insert(&L.seen, name) < 0) {
            w.nomem();
            if (sub >= 0) close(sub);
            break;
        }
        if (S_ISDIR(est.st_mode)) {
            if (sub < 0) {
                w.raced();  // it turned into a folder after the listing
                continue;
            }
            w.enter_dir(L, name, sub, est);
        } else {
            if (sub >= 0) close(sub);
            if (S_ISREG(est.st_mode)) w.handle_file(L, name, est);
            else if (S_ISLNK(est.st_mode)) w.handle_link(L, name, est);
            else w.unmirrorable(L.path, name, "special file (socket/fifo/device)");
        }
    }

    int rc = 0;
    if (w.abandon != 0 || ctx->stop != 0) {
        rc = w.abandon != 0 ? w.abandon : ctx->stop;
        w.unwind();
    } else if (w.writeback()) {
        w.remove_pending();
    }
    inode_map_free(&w.links);
    return rc;
}
