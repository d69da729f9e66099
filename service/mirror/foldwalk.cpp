// The walk: both trees level by level, with an explicit stack of open folders. Each file or link is
// decided and then written (walk_file.h); a folder is entered, and when its listing ends it is pruned
// (walk_prune.h) and given its metadata (walk_meta.h) before the walk leaves it.
#include "service/mirror/walker.h"

#include "service/mirror/foldops.h"
#include "service/mirror/walk_ahead.h"
#include "service/mirror/walk_batch.h"
#include "service/mirror/walk_file.h"
#include "service/mirror/walk_decide.h"
#include "service/mirror/walk_meta.h"
#include "service/mirror/walk_moves.h"
#include "service/mirror/walk_prune.h"
#include "wire/unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

void realtime_clock(struct timespec* now) { clock_gettime(CLOCK_REALTIME, now); }
walk_clock g_clock = realtime_clock;
void (*g_folder_seam)(const char* rel) = nullptr;

}  // namespace

namespace walk {

namespace {

walk_level g_levels[FOLDSYNC_LEVELS];

// Opens the next level: the source folder `dir`, its counterpart `dst_fd` (`fresh`: made empty by this
// copy-in), both at `path`.
int push(walker& w, DIR* dir, int dst_fd, const struct stat& st, const char* path, bool fresh) {
    walk_level& l = g_levels[w.depth + 1];
    l.dir = dir;
    l.src_fd = dirfd(dir);
    l.dst_fd = dst_fd;
    name_set_clear(&l.seen);
    name_ino_clear(&l.listing);
    l.listed = w.writeback() && list_folder(w, dst_fd, &l.listing);
    l.fresh = fresh && !w.writeback();
    l.src_st = st;
    l.cleared = flags_clear_protect(dst_fd);
    l.path_len = strlen(path);
    memcpy(l.path, path, l.path_len + 1);
    w.depth++;
    return 0;
}

// Closes the innermost level and leaves it.
void pop_level(walker& w) {
    walk_level& L = g_levels[w.depth];
    closedir(L.dir);
    close(L.dst_fd);
    name_set_clear(&L.seen);
    name_ino_clear(&L.listing);
    w.depth--;
}

void unwind(walker& w) {
    while (w.depth >= 0) {
        flags_restore(g_levels[w.depth].dst_fd, g_levels[w.depth].cleared);
        pop_level(w);
    }
}

void finish_level(walker& w, bool listed_fully) {
    walk_level& L = g_levels[w.depth];
    // Both ways the destination ends with what the source holds: a copy-in that resumes one cut
    // short finds the entries that attempt made, whose guard copies may have gone since.
    const bool removals = listed_fully && w.ctx->stop == 0 && w.abandon == 0 && prune(w, L);
    folder_metadata(w, L, removals);
    if (g_folder_seam) g_folder_seam(L.path);
    pop_level(w);
}

// Goes down into the folder `name` of `L`, open in the source as `sub`: its counterpart is made (or
// kept), opened, and becomes the next level. In the guard a folder the walk makes takes its owner and
// mode at once, so that a walk stopped part-way never leaves the folder's owner locked out of it; one
// that was there already is entered only when it is the one the mirror knows.
void enter_dir(walker& w, walk_level& L, const char* name, int sub, const struct stat& st) {
    unique_fd src(sub);
    if (w.depth + 1 >= FOLDSYNC_LEVELS) {
        w.too_far(L.path, name, "subtree deeper than the volume limit", -ELOOP);
        return;
    }
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        w.too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    struct stat dst;
    int rc = stat_beneath(L.dst_fd, name, &dst);
    if (rc == -EXDEV) {
        w.too_far(L.path, name, "mount point in the destination (skipped)", -EXDEV);
        return;
    }
    // A folder that stands there already is entered as it is: only one the walk makes (or trades in for
    // another entry) is the walk's work, noted in the journal before it is made.
    const bool standing = rc == 0 && S_ISDIR(dst.st_mode);
    if (rc == 0 && !standing) {
        rc = w.writeback() ? set_aside(w, L.dst_fd, L.path, name, rel, dst) : remove_dest(w, L.dst_fd, name, rel, dst, L.path);
        if (rc != 0) {
            if (rc < 0) w.fail(L.path, name, "replace", rc);
            else w.fail(L.path, name, "replace", -EEXIST);
            return;
        }
    }
    int made = standing ? -EEXIST : intend(w, intent_kind::named, MIRROR_DIR, rel, nullptr);
    if (made == 0) made = fold_mkdirat(L.dst_fd, name, 0700);
    if (made == 0) {
        w.ctx->changes++;
    } else if (made != -EEXIST) {
        w.fail(L.path, name, "mkdir", made);
        return;
    }
    int dfd = open_dir_beneath(L.dst_fd, name);
    if (dfd < 0) {
        if (dfd == -EXDEV) w.too_far(L.path, name, "mount point in the destination (skipped)", dfd);
        else w.fail(L.path, name, "open dst dir", dfd);
        return;
    }
    unique_fd dir_dst(dfd);
    struct stat now;
    if (fstat(dfd, &now) < 0) {
        w.fail(L.path, name, "open dst dir", -errno);
        return;
    }
    if (w.writeback()) {
        if (made_here(dfd, now)) {
            // Made by this walk, or by one killed before it gave the folder its owner (only root makes
            // a folder root's own). Failures show again when the walk leaves the folder and gives it
            // all its metadata.
            if (fchown(dfd, st.st_uid, st.st_gid) == 0) (void)fchmod(dfd, st.st_mode & 07777);
        } else if (const char* why = foreign_entry(w, rel, MIRROR_DIR, now, st)) {
            w.conflict(L.path, name, why);
            return;
        }
    }
    DIR* dir = fdopendir(src.get());
    if (!dir) {
        w.fail(L.path, name, "opendir", -errno);
        return;
    }
    src.release();
    file_identity id = identity_of(w.writeback() ? now : st);
    w.record(rel, MIRROR_DIR, &id);
    push(w, dir, dir_dst.release(), st, rel, made == 0);
}

}  // namespace

}  // namespace walk

void foldsync_set_clock(walk_clock clock) { g_clock = clock ? clock : realtime_clock; }

void foldsync_set_folder_seam(void (*left)(const char* rel)) { g_folder_seam = left; }

void walk_context_free(walk_context* ctx) {
    inode_map_free(&ctx->new_files);
    name_set_free(&ctx->pending);
    copy_scratch_free(&ctx->scratch);
}

int foldsync_walk(walk_context* ctx, int src_root, int dst_root, walk_report* report) {
    using namespace walk;
    walker w{ctx, report};
    g_clock(&ctx->start);
    // Before anything of the volume is listed: what appears in it from here on is named to the walk.
    move_watch moves;
    if (w.writeback()) {
        move_watch_start(&moves, src_root);
        ctx->watch_error = moves.error;
    }
    unique_fd src(open_beneath(src_root, ".", O_RDONLY | O_DIRECTORY));
    if (!src) return src.get();
    unique_fd dst(open_beneath(dst_root, ".", O_RDONLY | O_DIRECTORY));
    if (!dst) return dst.get();
    struct stat st;
    if (fstat(src.get(), &st) < 0) return -errno;
    DIR* dir = fdopendir(src.get());
    if (!dir) return -errno;
    src.release();  // the stream owns it
    ctx->dst_root = dst_root;
    ctx->src_root = src_root;
    // Copy-in: the disk reads the next files while the walk writes the current ones.
    read_ahead ahead;
    if (!w.writeback()) read_ahead_start(&ahead, src_root);
    if (ctx->old_files && inode_map_reserve(&ctx->new_files, ctx->old_files->count) < 0) w.nomem();
    (void)flags_clear_protect(dst.get());
    push(w, dir, dst.release(), st, "", ctx->fresh_root != 0);
    g_levels[0].cleared = 0;  // the root's protective flags are dropped for good

    while (w.depth >= 0) {
        if (ctx->stop != 0 || w.abandon != 0) break;
        walk_level& L = g_levels[w.depth];
        errno = 0;
        struct dirent* ent = readdir(L.dir);
        if (!ent) {
            bool listed = errno == 0;
            if (!listed) w.fail(L.path, ".", "readdir", -errno);
            finish_level(w, listed);
            continue;
        }
        const char* name = ent->d_name;
        if (is_dot(name)) continue;
        if (w.depth == 0 && strcmp(name, FOLDSYNC_REPORT_NAME) == 0) continue;

        // A copy-in opens a file before it looks at it: one look serves both.
        if (ent->d_type == DT_REG && !w.writeback()) {
            if (name_set_insert(&L.seen, name) < 0) {
                w.nomem();
                break;
            }
            source_file src;
            (void)read_ahead_take(&ahead, L.src_st, name, &src);
            handle_file(w, L, name, nullptr, &src);
            continue;
        }
        struct stat est;
        unique_fd sub;
        if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) {
            sub.reset(open_dir_beneath(L.src_fd, name));
            if (sub.get() == -EXDEV) {
                w.unmirrorable(L.path, name, "mount point inside the tree (skipped)");
                if (name_set_insert(&L.seen, name) < 0) w.nomem();
                continue;
            }
            if (sub.get() == -ENOENT) {
                w.raced();
                continue;
            }
            if (sub && fstat(sub.get(), &est) < 0) {
                w.fail(L.path, name, "stat", -errno);
                if (name_set_insert(&L.seen, name) < 0) w.nomem();
                continue;
            }
            if (!sub && sub.get() != -ENOTDIR && sub.get() != -ELOOP) {
                w.fail(L.path, name, "open dir", sub.get());
                if (name_set_insert(&L.seen, name) < 0) w.nomem();
                continue;
            }
        }
        if (!sub && fstatat(L.src_fd, name, &est, AT_SYMLINK_NOFOLLOW) < 0) {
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
            break;
        }
        if (S_ISDIR(est.st_mode)) {
            if (!sub) {
                w.raced();  // it turned into a folder after the listing
                continue;
            }
            enter_dir(w, L, name, sub.release(), est);
        } else if (S_ISREG(est.st_mode)) {
            source_file src;
            if (!w.writeback()) (void)read_ahead_take(&ahead, L.src_st, name, &src);
            handle_file(w, L, name, &est, &src);
        } else if (S_ISLNK(est.st_mode)) {
            handle_link(w, L, name, est);
        } else {
            w.unmirrorable(L.path, name, "special file (socket/fifo/device)");
        }
    }

    int rc = 0;
    const bool complete = w.abandon == 0 && ctx->stop == 0;
    if (!complete) {
        rc = w.abandon != 0 ? w.abandon : ctx->stop;
        unwind(w);
    }
    // Write-back: the new names, the removals (after a complete walk only, and only when the walk is
    // sure it saw all the volume held) and the syncs between them. Copy-in: the removals, after a
    // complete walk.
    if (w.writeback()) {
        int ended = batch_end(w, complete, &moves);
        if (rc == 0) rc = ended;
    } else if (complete) {
        remove_pending(w);
    }
    inode_map_free(&w.links);
    return rc;
}
