#include "service/mirror/walk_copy.h"

#include "service/mirror/foldops.h"
#include "service/mirror/walk_batch.h"
#include "service/mirror/walk_decide.h"
#include "service/mirror/walk_meta.h"
#include "service/mirror/walk_prune.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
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
void (*g_file_seam)(const char* rel) = nullptr;

sync_query_record g_query;
uint64_t g_tokens[walk::BATCH_TOKENS];  // change-bitmap windows acknowledged per file

}  // namespace

namespace walk {

namespace {

// Copies the chunks the change bitmaps name, asking again for each further window. The number of
// tokens gathered, or -errno.
int copy_chunks(walker& w, int src, int dst, off_t size) {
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
                int rc = pass == 0 ? reserve_data(src, dst, at, len) : copy_diff(&w.ctx->bytes_written, src, dst, at, len);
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
            if (rc == 0) rc = copy_diff(&w.ctx->bytes_written, src, dst, at, size - at);
            return rc < 0 ? rc : tokens;
        }
        if (tokens < walk::BATCH_TOKENS) g_tokens[tokens++] = g_query.token;
    }
}

// Brings an existing file up to date as `plan` says (`wrote`: whether its data changed). The number of
// acknowledgement tokens gathered (0 without change bitmaps), or -errno. In the guard nothing is
// synced here: the write-back syncs once for all its files (walk_batch.h).
int update_in_place(walker& w, const char* rel, copy_plan plan, int src, const struct stat& sst, off_t size, int dst,
                    const struct stat& dst_st, int query, bool* wrote) {
    uint64_t before = w.ctx->bytes_written;
    int tokens = query == 2 ? 1 : 0;
    int rc = 0;
    if (w.writeback() && (plan != copy_plan::metadata || dst_st.st_size != size)) {
        file_identity id = identity_of(dst_st);
        intend(w, intent_kind::in_place, MIRROR_FILE, rel, &id);
    }
    if (plan == copy_plan::whole) {
        if (w.writeback()) rc = reserve_data(src, dst, 0, size);
        if (rc == 0) rc = copy_diff(&w.ctx->bytes_written, src, dst, 0, size);
    } else if (plan == copy_plan::chunks) {
        rc = copy_chunks(w, src, dst, size);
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
    if (w.ctx->bytes_written != before || truncated) fold_copied(dst);
    rc = mirror_metadata(&w.ctx->scratch, src, dst, sst, 0);
    if (rc < 0) return rc;
    fold_written(dst);
    *wrote = w.ctx->bytes_written != before || truncated;
    return tokens;
}

// A new file (or the new copy of one that may not be written through), written whole. In the guard it
// is made unnamed (or, where the file system cannot, under a temporary name, which goes into `temp`)
// and gets its name from the batch once its content and times are on disk, so that no half-written
// file ever stands under a name there. Where the guard's file system shares blocks between files, the
// new copy of a guard file `base` starts as a clone of it, and only what differs is written (with
// change bitmaps, `query` 2: only the chunks they name, whose tokens `tokens` counts). A copy-in that
// fails is thrown away whole: there the file is made under its name at once, or under a temporary one
// renamed over the file it replaces.
int write_new(walker& w, walk_level& L, const char* name, int src, const struct stat& sst, off_t size, bool replace,
              int base, int query, int* tokens, int* out_fd, char* temp) {
    temp[0] = '\0';
    char trel[FOLD_PATH_MAX];
    const bool unnamed = w.writeback();
    int fd = unnamed ? open_beneath(L.dst_fd, ".", O_TMPFILE | O_RDWR, 0600) : -EOPNOTSUPP;
    if (fd == -EOPNOTSUPP || fd == -EISDIR || fd == -EINVAL) {
        if (unnamed || replace) {
            temporary_name(L.path, temp, trel);
            if (unnamed) intend(w, intent_kind::temporary, MIRROR_FILE, trel, nullptr);
        }
        fd = open_beneath(L.dst_fd, temp[0] ? temp : name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return fd;
    unique_fd dst(fd);
    const char* named = temp[0] ? temp : name;
    const bool cloned = base >= 0 && ioctl(fd, FICLONE, base) == 0;
    int rc = 0;
    if (cloned && query == 2) {
        rc = copy_chunks(w, src, fd, size);
        if (rc > 0) {
            *tokens = rc;
            rc = 0;
        }
    } else {
        if (w.writeback() && !cloned) rc = reserve_data(src, fd, 0, size);
        if (rc == 0) rc = copy_diff(&w.ctx->bytes_written, src, fd, 0, size);
    }
    struct stat now;
    if (rc == 0 && fstat(fd, &now) < 0) rc = -errno;
    if (rc == 0 && now.st_size != size && ftruncate(fd, size) < 0) rc = -errno;
    if (rc == 0) fold_copied(fd);
    if (rc == 0) rc = mirror_metadata(&w.ctx->scratch, src, fd, sst, META_NO_FLAGS);
    if (rc == 0) fold_written(fd);
    if (rc == 0 && !unnamed && replace) {
        rc = rename_over(L.dst_fd, temp, name);
    }
    if (rc < 0) {
        if (!unnamed || temp[0]) (void)fold_unlinkat(L.dst_fd, named, 0);
        return rc;
    }
    if (!unnamed) {
        rc = mirror_flags(src, fd, 0);
        if (rc < 0) return rc;
    }
    *out_fd = dst.release();
    return 0;
}

void finish_file(walker& w, const char* rel, inode_key src_key, const struct stat& sst, int dst) {
    struct stat after;
    if (fstat(dst, &after) < 0) {
        w.fail("", rel, "stat", -errno);
        return;
    }
    if (w.writeback()) {
        file_identity guard = identity_of(after);
        // Stamped too close to the walk for its times to show the next change, or mapped shared (and so
        // maybe written through the map after it is unmapped): compared by content next time too.
        bool mapped = ino_set_contains(w.ctx->mapped, src_key.ino);
        uint32_t flags = recent(w.ctx, sst) || mapped ? TRACK_CHECK_CONTENT : 0;
        if (inode_map_insert(&w.ctx->new_files, src_key, rel, guard, identity_of(sst), flags) < 0) w.nomem();
        w.record(rel, MIRROR_FILE, &guard);
        return;
    }
    // Copy-in: the new volume file starts with nothing to report.
    if (!w.ctx->notrack) {
        memset(&g_query, 0, sizeof g_query);
        int rc = g_ops.query(dst, &g_query);
        if (rc == -ENOTTY) w.ctx->notrack = 1;
        else if (rc == 0) (void)g_ops.ack(dst, g_query.token);
        (void)fstat(dst, &after);
    }
    file_identity guard = identity_of(sst);
    if (inode_map_insert(&w.ctx->new_files, {after.st_dev, after.st_ino}, rel, guard, identity_of(after), 0) < 0) w.nomem();
    w.record(rel, MIRROR_FILE, &guard);
}

void link_to_first(walker& w, walk_level& L, const char* name, const char* rel, const char* first, inode_key key,
                   const struct stat& st0) {
    if (w.writeback()) {
        batch_link(w, rel, first, key);  // named once the first copy's content and name are on disk
        return;
    }
    char leaf[FOLD_NAME_MAX];
    unique_fd pfd(open_parent_beneath(w.ctx->dst_root, first, leaf));
    struct stat fst;
    int rc = pfd ? stat_beneath(pfd.get(), leaf, &fst) : pfd.get();
    if (rc < 0) {
        w.fail(L.path, name, "hardlink", rc);
        return;
    }
    struct stat cur;
    rc = stat_beneath(L.dst_fd, name, &cur);
    if (rc == -EXDEV) {
        w.too_far(L.path, name, "mount point in the destination (kept)", rc);
        return;
    }
    bool linked = rc == 0 && cur.st_ino == fst.st_ino && cur.st_dev == fst.st_dev;
    if (!linked) {
        w.ctx->changes++;
        if (rc == 0) {
            rc = remove_dest(w, L.dst_fd, name, rel, cur, L.path);
            if (rc != 0) {
                w.fail(L.path, name, "hardlink", rc < 0 ? rc : -EEXIST);
                return;
            }
        } else if (rc != -ENOENT) {
            w.fail(L.path, name, "hardlink", rc);
            return;
        }
        unique_fd target(open_beneath(pfd.get(), leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
        unsigned flags = target ? flags_clear_protect(target.get()) : 0;
        rc = fold_linkat(pfd.get(), leaf, L.dst_fd, name, 0);
        if (target) flags_restore(target.get(), flags);
        if (rc < 0) {
            w.fail(L.path, name, "hardlink", rc);
            return;
        }
    }
    if (w.writeback()) {
        struct stat now;
        if (stat_beneath(pfd.get(), leaf, &now) == 0) {
            file_identity id = identity_of(now);
            if (tracked_file* t = inode_map_find(&w.ctx->new_files, key)) t->guard = id;
            w.record(rel, MIRROR_FILE, &id);
        }
    } else {
        file_identity id = identity_of(st0);
        w.record(rel, MIRROR_FILE, &id);
    }
}

// Whether the volume file `src` (`sst`, `size` bytes) holds what its guard copy `leaf` of `dir` (`gst`)
// holds: by what the last walk and the change bitmaps tell, or, where its times prove nothing, by
// comparing the two.
bool unchanged(walker& w, inode_key key, int src, const struct stat& sst, off_t size, int dir, const char* leaf,
               const struct stat& gst, const tracked_file* old, int query) {
    copy_plan plan = plan_update(sst, size, gst, old, query, g_query, compare_by_content(w, key));
    if (plan == copy_plan::metadata) return true;
    if (plan != copy_plan::whole || gst.st_size != size) return false;
    unique_fd guard(open_beneath(dir, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    return guard && same_bytes(src, guard.get(), size);
}

// A group's first name that went from the volume before its copy was made: the group's next name
// takes its place (marks an entry of the walk's hard-link map).
constexpr uint32_t LINK_NOT_MADE = 1u << 31;

// Copies the file the walk looked at (`st0`). False when another file stood at the name by the time it
// was opened (a save that renamed a new file over it): nothing was done, and `now` is that file's.
bool copy_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0,
               struct stat* now);

// How often a name whose file keeps being replaced is looked at again before the walk counts as
// disturbed.
constexpr int kLooks = 4;

}  // namespace

void handle_file(walker& w, walk_level& L, const char* name, const struct stat& listed) {
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        w.too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    struct stat st0 = listed;
    for (int look = 1;; ++look) {
        inode_key key{st0.st_dev, st0.st_ino};
        bool first_of_group = false;
        if (st0.st_nlink > 1) {
            const tracked_file* first = inode_map_find(&w.links, key);
            if (first && !(first->flags & LINK_NOT_MADE)) {
                link_to_first(w, L, name, rel, first->path, key, st0);
                return;
            }
            if (inode_map_insert(&w.links, key, rel, {}, {}, 0) < 0) {
                w.nomem();
                return;
            }
            first_of_group = true;
        }
        const uint32_t raced = w.report->raced;
        struct stat now;
        const bool done = copy_file(w, L, name, rel, key, st0, &now);
        // No copy was made: linking the group's other names to this one would fail, or give them what
        // stands at this name in the guard.
        if (first_of_group && (!done || w.report->raced != raced))
            if (tracked_file* t = inode_map_find(&w.links, key)) t->flags |= LINK_NOT_MADE;
        if (done) return;
        // The name holds another file now. It stood there throughout the rest of the walk, and the
        // guard's copy under this name is older than either: the new file is the one to copy. One
        // replaced at every look leaves the walk to be made again.
        if (look == kLooks) {
            w.raced();
            w.ctx->disturbed = 1;
            return;
        }
        st0 = now;
    }
}

namespace {

bool copy_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0,
               struct stat* now) {
    if (fast_path(w, L, name, rel, key, st0)) return true;
    w.ctx->changes++;

    if (g_file_seam) g_file_seam(rel);
    unique_fd src(open_beneath(L.src_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!src) {
        if (src.get() == -ENOENT || src.get() == -ELOOP) w.raced();
        else w.fail(L.path, name, "open", src.get());
        return true;
    }
    struct stat sst;
    if (fstat(src.get(), &sst) < 0) {
        w.fail(L.path, name, "stat", -errno);
        return true;
    }
    if (S_ISREG(sst.st_mode) && (sst.st_ino != st0.st_ino || sst.st_dev != st0.st_dev)) {
        *now = sst;
        return false;
    }
    if (!S_ISREG(sst.st_mode)) {
        w.raced();
        return true;
    }

    // Change bitmaps of the volume (write-back only).
    int query = 0;
    int tokens = 0;
    off_t size = sst.st_size;
    if (w.writeback() && !w.ctx->notrack) {
        memset(&g_query, 0, sizeof g_query);
        int rc = g_ops.query(src.get(), &g_query);
        if (rc == -ENOTTY) {
            w.ctx->notrack = 1;
        } else if (rc < 0) {
            if (!w.ctx->query_reported) {
                syslog(LOG_ERR, "foldsync: SYNC_QUERY: %s (degrading to full compare)", strerror(-rc));
                w.ctx->query_reported = 1;
            }
            query = 1;
        } else {
            query = 2;
            g_tokens[tokens++] = g_query.token;
            if (fstat(src.get(), &sst) < 0) {
                w.fail(L.path, name, "stat", -errno);
                return true;
            }
            size = static_cast<off_t>(g_query.size);
        }
    }
    const tracked_file* old = w.writeback() ? inode_map_find(w.ctx->old_files, key) : nullptr;

    // A guard file that someone changed since the last sync is not overwritten.
    if (!guard_file_may_change(w, L, name, rel, src.get(), size)) return true;

    struct stat dst_st;
    unsigned cleared = 0;
    dest_action action = dest_action::create;
    const file_identity* expected = old ? &old->guard : nullptr;
    file_identity moved{};
    int dfd = -1;
    int orc = open_dest_for_update(L.dst_fd, name, expected, sst, &dst_st, &cleared, &action, &dfd);
    if (orc < 0) {
        if (orc == -ENOENT) w.raced();
        else if (orc == -EXDEV) w.too_far(L.path, name, "mount point in the destination (kept)", orc);
        else w.fail(L.path, name, "copy", orc);
        return true;
    }
    // A file renamed (or given another name) in the volume gets its new name in the guard as a link to
    // the copy it has there, not as a new copy. The old name is never taken away to be given back
    // later: it keeps the file until the end of the walk, which removes it when the volume no longer
    // has it. Only an unchanged file is followed, so that no name ever holds content it never had.
    if (action == dest_action::create && old && w.ctx->trust == track_trust::full && strcmp(old->path, rel) != 0) {
        char leaf[FOLD_NAME_MAX];
        unique_fd pfd(open_parent_beneath(w.ctx->dst_root, old->path, leaf));
        struct stat ost;
        if (pfd && stat_beneath(pfd.get(), leaf, &ost) == 0 && S_ISREG(ost.st_mode) && identity_matches(&old->guard, ost) &&
            unchanged(w, key, src.get(), sst, size, pfd.get(), leaf, ost, old, query)) {
            file_identity linking = identity_of(ost);
            intend(w, intent_kind::named, MIRROR_FILE, rel, &linking);
            struct stat now;
            if (fold_linkat(pfd.get(), leaf, L.dst_fd, name, 0) == 0 && stat_beneath(L.dst_fd, name, &now) == 0) {
                moved = identity_of(now);
                expected = &moved;
                // The guard file has the volume file's names and the old ones the walk removes at its end.
                struct stat names = sst;
                names.st_nlink = now.st_nlink;
                orc = open_dest_for_update(L.dst_fd, name, expected, names, &dst_st, &cleared, &action, &dfd);
                if (orc < 0) {
                    w.fail(L.path, name, "copy", orc);
                    return true;
                }
            }
        }
    }

    // The guard's copy of a file whose content changed is never written over under its name: a power
    // cut would leave it part old, part new, with the time of the cut. A new copy takes the name once
    // its content and times are on disk (below), cloned from the old one where the file system can.
    unique_fd base;
    copy_plan plan = copy_plan::metadata;
    if (action == dest_action::update) {
        plan = plan_update(sst, size, dst_st, old, query, g_query, compare_by_content(w, key));
        // Compared by content because its times prove nothing: the same bytes need no new copy.
        if (w.writeback() && plan == copy_plan::whole && dst_st.st_size == size && same_bytes(src.get(), dfd, size))
            plan = copy_plan::metadata;
        if (w.writeback() && plan != copy_plan::metadata) {
            flags_restore(dfd, cleared);
            base.reset(dfd);
            action = dest_action::replace_file;
        }
    }

    if (action == dest_action::update) {
        unique_fd dst(dfd);
        // Changes the volume reports, whether this walk writes them or finds them in the guard already
        // (written by a write-back whose sync then failed, and maybe never on disk).
        const bool reported = query == 2 && ((g_query.flags & 1u) || g_query.changed != 0);
        bool wrote = false;
        int rc = update_in_place(w, rel, plan, src.get(), sst, size, dst.get(), dst_st, query, &wrote);
        if (rc < 0) {
            flags_restore(dst.get(), cleared);
            if (rc == -ENOENT) w.raced();
            else if (rc == -EXDEV) w.too_far(L.path, name, "mount point in the destination (kept)", rc);
            else w.fail(L.path, name, "copy", rc);
            return true;
        }
        if (cleared && source_has_no_flags(src.get())) flags_restore(dst.get(), cleared);
        finish_file(w, rel, key, sst, dst.get());
        // The guard file's other names, which the volume may no longer have, hold what was written.
        struct stat now;
        if (w.writeback() && dst_st.st_nlink > 1 && fstat(dst.get(), &now) == 0) {
            mirrored_refresh_file(w.ctx->mirrored, identity_of(dst_st), identity_of(now));
            batch_refresh_seen(identity_of(dst_st), identity_of(now));
        }
        if (query == 2) {
            tokens = rc;  // update_in_place answers the windows it used
            // The volume may forget the changes it reported once the guard has them on disk.
            if (wrote || reported) batch_ack(w, src.release(), g_tokens, tokens);
            else ack_changes(src.get(), g_tokens, tokens);
        }
        return true;
    }
    if (!w.writeback()) {
        if (action == dest_action::replace_entry) {
            struct stat cur;
            int rc = stat_beneath(L.dst_fd, name, &cur);
            if (rc == 0) rc = remove_dest(w, L.dst_fd, name, rel, cur, L.path);
            else if (rc == -ENOENT || rc == -ENOTBLK) rc = rc == -ENOENT ? 0 : remove_entry_beneath(L.dst_fd, name);
            if (rc != 0) {
                w.fail(L.path, name, "replace", rc < 0 ? rc : -EEXIST);
                return true;
            }
        }
        int out = -1;
        char temp[FOLD_NAME_MAX];
        int rc = write_new(w, L, name, src.get(), sst, size, action == dest_action::replace_file, -1, query, &tokens,
                           &out, temp);
        if (rc < 0) {
            if (rc == -ENOENT) w.raced();
            else if (rc == -EXDEV) w.too_far(L.path, name, "mount point in the destination (kept)", rc);
            else w.fail(L.path, name, "copy", rc);
            return true;
        }
        unique_fd dst(out);
        finish_file(w, rel, key, sst, dst.get());
        return true;
    }

    // Write-back: a new copy, named by the batch once its content is on disk. What stands at the name
    // now is replaced then in one rename (a folder is removed with the removals, before its name is
    // given); something other than a file goes only when it is the mirror's own.
    in_the_way way = in_the_way::nothing;
    struct stat seen{};
    if (action != dest_action::create) {
        int rc = stat_beneath(L.dst_fd, name, &seen);
        if (rc == 0 && S_ISDIR(seen.st_mode)) {
            way = in_the_way::folder;
        } else if (rc == 0) {
            const char* why = action == dest_action::replace_entry ? unproven(w, rel, seen) : nullptr;
            if (why) {
                if (w.ctx->trust != track_trust::none) w.kept(L.path, name, why);
                w.fail(L.path, name, "replace", -EEXIST);
                return true;
            }
            way = in_the_way::entry;
        } else if (rc != -ENOENT) {
            w.fail(L.path, name, "replace", rc);
            return true;
        }
    }
    int out = -1;
    char temp[FOLD_NAME_MAX];
    int rc = write_new(w, L, name, src.get(), sst, size, false, base.get(), query, &tokens, &out, temp);
    if (rc < 0) {
        if (rc == -ENOENT) w.raced();
        else if (rc == -EXDEV) w.too_far(L.path, name, "mount point in the destination (kept)", rc);
        else w.fail(L.path, name, "copy", rc);
        return true;
    }
    // A new copy written whole takes the whole file: every window is acknowledged as one.
    batch_file(w, out, src.release(), rel, temp, way, seen, key, sst, g_tokens, query == 2 ? tokens : 0);
    return true;
}

}  // namespace

void handle_link(walker& w, walk_level& L, const char* name, const struct stat& st0) {
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        w.too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    char target[FOLD_PATH_MAX];
    ssize_t n = readlinkat(L.src_fd, name, target, sizeof target);
    if (n < 0) {
        if (errno == ENOENT) w.raced();
        else w.fail(L.path, name, "symlink", -errno);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof target) {
        w.fail(L.path, name, "symlink", -ENAMETOOLONG);
        return;
    }
    target[n] = '\0';
    struct stat dst;
    int rc = stat_beneath(L.dst_fd, name, &dst);
    if (rc == -EXDEV) {
        w.too_far(L.path, name, "mount point in the destination (kept)", rc);
        return;
    }
    if (rc < 0 && rc != -ENOENT) {
        w.fail(L.path, name, "symlink", rc);
        return;
    }
    bool same = false;
    if (rc == 0 && S_ISLNK(dst.st_mode)) {
        char cur[FOLD_PATH_MAX];
        ssize_t m = readlinkat(L.dst_fd, name, cur, sizeof cur);
        same = m == n && memcmp(cur, target, static_cast<size_t>(n)) == 0;
    }
    if (same && w.writeback() && link_metadata_differs(st0, dst)) {
        // The owner and time of a link already there are changed only on the link the mirror knows.
        if (const char* why = foreign_entry(w, rel, MIRROR_LINK, dst, st0)) {
            w.conflict(L.path, name, why);
            return;
        }
    }
    if (!same) {
        w.ctx->changes++;
        if (rc == 0 && S_ISDIR(dst.st_mode)) {
            int removed = remove_dest(w, L.dst_fd, name, rel, dst, L.path);
            if (removed != 0) {
                w.fail(L.path, name, "symlink", removed < 0 ? removed : -EEXIST);
                return;
            }
            rc = -ENOENT;
        }
        if (rc == 0) {
            // Replaced in one step: a new link under a temporary name renamed over the old entry, which
            // must be known to be the mirror's own.
            if (const char* why = unproven(w, rel, dst)) {
                w.conflict(L.path, name, why);
                return;
            }
            char temp[FOLD_NAME_MAX], trel[FOLD_PATH_MAX];
            temporary_name(L.path, temp, trel);
            intend(w, intent_kind::temporary, MIRROR_LINK, trel, nullptr);
            int made = fold_symlinkat(target, L.dst_fd, temp);
            if (made < 0) {
                w.fail(L.path, name, "symlink", made);
                return;
            }
            intend(w, intent_kind::named, MIRROR_LINK, rel, nullptr);
            made = fold_renameat2(L.dst_fd, temp, L.dst_fd, name, 0);
            if (made < 0) {
                (void)fold_unlinkat(L.dst_fd, temp, 0);
                w.fail(L.path, name, "symlink", made);
                return;
            }
        } else {
            intend(w, intent_kind::named, MIRROR_LINK, rel, nullptr);
            int made = fold_symlinkat(target, L.dst_fd, name);
            if (made < 0) {
                w.fail(L.path, name, "symlink", made);
                return;
            }
        }
        if (fstatat(L.dst_fd, name, &dst, AT_SYMLINK_NOFOLLOW) < 0) {
            w.fail(L.path, name, "symlink", -errno);
            return;
        }
    }
    if (!link_metadata(w, L, name, st0, dst)) return;
    file_identity id = identity_of(w.writeback() ? dst : st0);
    w.record(rel, MIRROR_LINK, &id);
}

void ack_changes(int src, const uint64_t* tokens, int count) {
    for (int i = 0; i < count; ++i) (void)g_ops.ack(src, tokens[i]);
}

}  // namespace walk

void foldsync_set_sync_ops(const sync_ops* ops) { g_ops = ops ? *ops : kIoctlOps; }

void foldsync_set_file_seam(void (*before_open)(const char* rel)) { g_file_seam = before_open; }
