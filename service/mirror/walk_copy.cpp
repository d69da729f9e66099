#include "service/mirror/walk_copy.h"

#include "service/mirror/foldops.h"
#include "service/mirror/walk_batch.h"
#include "service/mirror/walk_meta.h"
#include "service/mirror/walk_prune.h"
#include "service/mirror/walk_sync.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace walk {

namespace {

// Copies the chunks the change bitmaps name, asking again for each further window. 0 or -errno.
int copy_chunks(walker& w, int src, int dst, off_t size, file_changes& ch) {
    uint64_t next = 0;
    uint64_t chunks = (static_cast<uint64_t>(size) + FOLDSYNC_CHUNK - 1) / FOLDSYNC_CHUNK;
    for (;;) {
        const sync_query_record& q = ch.answer;
        if (q.first_chunk > next) return -EIO;  // the answer skipped chunks that were asked for
        uint64_t first = q.first_chunk;
        // Space for every changed chunk first, so that a full guard leaves the file as it was.
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < FOLDSYNC_WINDOW && first + i < chunks; ++i) {
                if (!(q.bitmap[i / 8] & (1u << (i % 8)))) continue;
                off_t at = static_cast<off_t>((first + i) * FOLDSYNC_CHUNK);
                off_t len = std::min<off_t>(static_cast<off_t>(FOLDSYNC_CHUNK), size - at);
                int rc = pass == 0 ? reserve_data(src, dst, at, len) : copy_diff(&w.ctx->bytes_written, src, dst, at, len);
                if (rc < 0) return rc;
            }
        }
        next = first + FOLDSYNC_WINDOW;
        if (next >= chunks) return 0;
        if (query_window(src, static_cast<uint32_t>(next), &ch) < 0) {
            off_t at = static_cast<off_t>(next * FOLDSYNC_CHUNK);
            int rc = reserve_data(src, dst, at, size - at);
            return rc == 0 ? copy_diff(&w.ctx->bytes_written, src, dst, at, size - at) : rc;
        }
    }
}

// Brings an existing file up to date as the plan says (`wrote`: whether its data changed). 0 or
// -errno. In the guard nothing is synced here: the write-back syncs once for all its files
// (walk_batch.h).
int update_in_place(walker& w, const char* rel, const source_file& src, file_changes& ch, const file_plan& plan,
                    bool* wrote) {
    const int dst = plan.dst.get();
    const off_t size = src.size;
    uint64_t before = w.ctx->bytes_written;
    int rc = 0;
    if (w.writeback()) {
        // What the guard file is about to become, noted first: a write-back killed after this step
        // takes the new time for its own work, on every name of the file, not for a change in the guard.
        file_identity was = identity_of(plan.dst_st), will = was;
        will.size = size;
        will.mtime_s = src.st.st_mtim.tv_sec;
        will.mtime_ns = static_cast<uint32_t>(src.st.st_mtim.tv_nsec);
        if (!same_content(was, will)) rc = intend(w, intent_kind::in_place, MIRROR_FILE, rel, &will, &was);
        if (rc < 0) return rc;
    }
    if (plan.how == copy_plan::whole) {
        if (w.writeback()) rc = reserve_data(src.fd.get(), dst, 0, size);
        if (rc == 0) rc = copy_diff(&w.ctx->bytes_written, src.fd.get(), dst, 0, size);
    } else if (plan.how == copy_plan::chunks) {
        rc = copy_chunks(w, src.fd.get(), dst, size, ch);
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
    rc = mirror_metadata(&w.ctx->scratch, src.fd.get(), dst, src.st, w.meta_options(0));
    if (rc < 0) return rc;
    fold_written(dst);
    *wrote = w.ctx->bytes_written != before || truncated;
    return 0;
}

// A new file (or the new copy of one that may not be written through), written whole. In the guard it
// is made unnamed (or, where the file system cannot, under a temporary name, which goes into `temp`)
// and gets its name from the batch once its content and times are on disk, so that no half-written
// file ever stands under a name there. Where the guard's file system shares blocks between files, the
// new copy of the guard file `base` starts as a clone of it, and only what differs is written (with
// change bitmaps, only the chunks they name). A copy-in that fails is thrown away whole: there the
// file is made under its name at once, or under a temporary one renamed over the file it replaces.
int write_new(walker& w, walk_level& L, const char* name, const source_file& src, file_changes& ch, int base,
              bool replace, int* out_fd, char* temp) {
    temp[0] = '\0';
    char trel[FOLD_PATH_MAX];
    const bool unnamed = w.writeback();
    int fd = unnamed ? open_beneath(L.dst_fd, ".", O_TMPFILE | O_RDWR, 0600) : -EOPNOTSUPP;
    if (fd == -EOPNOTSUPP || fd == -EISDIR || fd == -EINVAL) {
        if (unnamed || replace) {
            temporary_name(L.path, temp, trel);
            int noted = unnamed ? intend(w, intent_kind::temporary, MIRROR_FILE, trel, nullptr) : 0;
            if (noted < 0) {
                temp[0] = '\0';
                return noted;
            }
        }
        fd = open_beneath(L.dst_fd, temp[0] ? temp : name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return fd;
    unique_fd dst(fd);
    const char* named = temp[0] ? temp : name;
    int rc = 0;
    off_t end = 0;
    if (base >= 0 && ioctl(fd, FICLONE, base) == 0) {
        // A clone of the guard's old copy: only what differs is written into it.
        rc = ch.state == query_state::answered ? copy_chunks(w, src.fd.get(), fd, src.size, ch)
                                               : copy_diff(&w.ctx->bytes_written, src.fd.get(), fd, 0, src.size);
        struct stat now;
        if (rc == 0 && fstat(fd, &now) < 0) rc = -errno;
        if (rc == 0) end = now.st_size;
    } else {
        rc = w.writeback() ? reserve_data(src.fd.get(), fd, 0, src.size) : 0;
        // Made empty a moment ago: nothing of it needs reading. A source that holds as many blocks as
        // its size has no holes to look for.
        const bool sparse = src.st.st_blocks * 512 < src.st.st_size;
        if (rc == 0) rc = copy_new(&w.ctx->bytes_written, src.fd.get(), fd, src.size, sparse, &end);
    }
    if (rc == 0 && end != src.size && ftruncate(fd, src.size) < 0) rc = -errno;
    if (rc == 0) fold_copied(fd);
    // In a folder this copy-in made the file holds nothing of its own yet.
    unsigned options = w.meta_options(META_NO_FLAGS) | (L.fresh ? META_NEW : 0);
    if (rc == 0) rc = mirror_metadata(&w.ctx->scratch, src.fd.get(), fd, src.st, options);
    if (rc == 0) fold_written(fd);
    // In the guard the new copy's data starts for the disk at once, while the walk goes on: its blocks
    // are then allocated along with the file itself (one journal transaction of the guard's file
    // system, not two), and the sync ahead of the names finds them written.
    if (rc == 0 && unnamed) (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (rc == 0 && !unnamed && replace) {
        rc = rename_over(L.dst_fd, temp, name);
    }
    if (rc < 0) {
        if (!unnamed || temp[0]) (void)fold_unlinkat(L.dst_fd, named, 0);
        return rc;
    }
    if (!unnamed) {
        rc = mirror_flags(src.fd.get(), fd, L.fresh ? META_NEW : 0);
        if (rc < 0) return rc;
    }
    *out_fd = dst.release();
    return 0;
}

// Records a file whose copy `dst` is complete: in the guard (write-back) under the volume file's key,
// in the volume (copy-in) under the new volume file's, which starts with nothing to report.
void finish_file(walker& w, const char* rel, inode_key src_key, const struct stat& sst, int dst, uint32_t track_flags) {
    struct stat after;
    if (fstat(dst, &after) < 0) {
        w.fail("", rel, "stat", -errno);
        return;
    }
    if (w.writeback()) {
        file_identity guard = identity_of(after);
        if (inode_map_insert(&w.ctx->new_files, src_key, rel, guard, identity_of(sst), track_flags) < 0) w.nomem();
        w.record(rel, MIRROR_FILE, &guard);
        return;
    }
    if (!w.ctx->notrack) {
        start_clean(w, dst);
        (void)fstat(dst, &after);
    }
    file_identity guard = identity_of(sst);
    if (inode_map_insert(&w.ctx->new_files, {after.st_dev, after.st_ino}, rel, guard, identity_of(after), 0) < 0) w.nomem();
    w.record(rel, MIRROR_FILE, &guard);
}

void write_update(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, source_file& src,
                  file_changes& ch, file_plan& plan) {
    const int dst = plan.dst.get();
    // Changes the volume reports, whether this walk writes them or finds them in the guard already
    // (written by a write-back whose sync then failed, and maybe never on disk).
    const bool reported = ch.reported();
    bool wrote = false;
    int rc = update_in_place(w, rel, src, ch, plan, &wrote);
    if (rc < 0) {
        flags_restore(dst, plan.cleared);
        w.lost(L.path, name, "copy", rc);
        return;
    }
    if (plan.cleared && source_has_no_flags(src.fd.get())) flags_restore(dst, plan.cleared);
    // A file the guard holds without some of its attributes is looked at again at every write-back.
    const uint32_t left_out = w.left_out(L.path, name) ? TRACK_LEFT_OUT : 0;
    finish_file(w, rel, key, src.st, dst, plan.track_flags | left_out);
    // The guard file's other names, which the volume may no longer have, hold what was written.
    struct stat now;
    if (w.writeback() && plan.dst_st.st_nlink > 1 && fstat(dst, &now) == 0) {
        mirrored_refresh_file(w.ctx->mirrored, identity_of(plan.dst_st), identity_of(now));
        batch_refresh_seen(identity_of(plan.dst_st), identity_of(now));
    }
    if (ch.state == query_state::answered) {
        // The volume may forget the changes it reported once the guard has them on disk.
        if (wrote || reported) batch_ack(w, src.fd.release(), ch.tokens, ch.count);
        else ack_changes(src.fd.get(), ch.tokens, ch.count);
    }
}

}  // namespace

void write_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, source_file& src,
                file_changes& ch, file_plan& plan) {
    if (plan.step == file_step::update) {
        write_update(w, L, name, rel, key, src, ch, plan);
        return;
    }
    if (!w.writeback() && plan.action == dest_action::replace_entry) {
        struct stat cur;
        int rc = stat_beneath(L.dst_fd, name, &cur);
        if (rc == 0) rc = remove_dest(w, L.dst_fd, name, rel, cur, L.path);
        else if (rc == -ENOENT || rc == -ENOTBLK) rc = rc == -ENOENT ? 0 : remove_entry_beneath(L.dst_fd, name);
        if (rc != 0) {
            w.fail(L.path, name, "replace", rc < 0 ? rc : -EEXIST);
            return;
        }
    }
    int out = -1;
    char temp[FOLD_NAME_MAX];
    bool replace = !w.writeback() && plan.action == dest_action::replace_file;
    int rc = write_new(w, L, name, src, ch, plan.base.get(), replace, &out, temp);
    if (rc < 0) {
        w.lost(L.path, name, "copy", rc);
        return;
    }
    const uint32_t left_out = w.left_out(L.path, name) ? TRACK_LEFT_OUT : 0;
    if (!w.writeback()) {
        unique_fd dst(out);
        finish_file(w, rel, key, src.st, dst.get(), 0);
        return;
    }
    // A new copy written whole takes the whole file: every window is acknowledged as one.
    int tokens = ch.state == query_state::answered ? ch.count : 0;
    batch_file(w, out, src.fd.release(), rel, temp, plan.way, plan.seen, key, src.st, plan.track_flags | left_out,
               ch.tokens, tokens);
}

bool move_copy(walker& w, walk_level& L, const char* name, const char* rel, file_plan& plan, file_identity* moved) {
    // A name the volume still has is never taken away to be given back later: the new name is linked
    // to the guard's copy, and the old one keeps it until the walk's end removes what the volume no
    // longer has. A file the volume moved away from its old name is renamed there as well.
    const int from = plan.from_dir.get();
    const bool moved_away = !plan.old_name_stays;
    struct stat pst, now;
    bool have_parent = fstat(from, &pst) == 0;
    file_identity moving = identity_of(plan.from_st);
    // Until the old name takes its new content the two names are one file, which they are in neither
    // folder: the journal on disk says so before the link, and a start after a power cut takes the new
    // name away again.
    int rc = moved_away ? intend(w, intent_kind::named, MIRROR_FILE, rel, &moving)
                        : intend(w, intent_kind::second_name, MIRROR_FILE, rel, &moving, nullptr, plan.old->path);
    if (rc < 0) return false;
    rc = moved_away ? fold_renameat2(from, plan.from_leaf, L.dst_fd, name, RENAME_NOREPLACE)
                    : fold_linkat(from, plan.from_leaf, L.dst_fd, name, 0);
    if (rc != 0) return false;
    if (moved_away) {
        mirrored_erase(w.ctx->mirrored, plan.old->path);
        if (have_parent) restore_mtime(from, pst);
    }
    if (stat_beneath(L.dst_fd, name, &now) != 0) return false;
    plan.guard_names = now.st_nlink;
    *moved = identity_of(now);
    return true;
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
    file_identity id = identity_of(st0);
    w.record(rel, MIRROR_FILE, &id);
}

void write_link(walker& w, walk_level& L, const char* name, const char* rel, const struct stat& st0,
                const link_plan& plan) {
    struct stat dst = plan.dst;
    link_step step = plan.step;
    if (step == link_step::clear) {
        int removed = remove_dest(w, L.dst_fd, name, rel, plan.dst, L.path);
        if (removed != 0) {
            w.fail(L.path, name, "symlink", removed < 0 ? removed : -EEXIST);
            return;
        }
        step = link_step::create;
    }
    if (step == link_step::replace) {
        // A new link under a temporary name, renamed over the old entry.
        char temp[FOLD_NAME_MAX], trel[FOLD_PATH_MAX];
        temporary_name(L.path, temp, trel);
        int made = intend(w, intent_kind::temporary, MIRROR_LINK, trel, nullptr, nullptr, plan.target);
        if (made == 0) made = fold_symlinkat(plan.target, L.dst_fd, temp);
        if (made < 0) {
            w.fail(L.path, name, "symlink", made);
            return;
        }
        made = intend(w, intent_kind::named, MIRROR_LINK, rel, nullptr);
        if (made == 0) made = fold_renameat2(L.dst_fd, temp, L.dst_fd, name, 0);
        if (made < 0) {
            (void)fold_unlinkat(L.dst_fd, temp, 0);
            w.fail(L.path, name, "symlink", made);
            return;
        }
    } else if (step == link_step::create) {
        int made = intend(w, intent_kind::named, MIRROR_LINK, rel, nullptr);
        if (made == 0) made = fold_symlinkat(plan.target, L.dst_fd, name);
        if (made < 0) {
            w.fail(L.path, name, "symlink", made);
            return;
        }
    }
    if (step != link_step::keep && fstatat(L.dst_fd, name, &dst, AT_SYMLINK_NOFOLLOW) < 0) {
        w.fail(L.path, name, "symlink", -errno);
        return;
    }
    if (!link_metadata(w, L, name, st0, dst)) return;
    file_identity id = identity_of(w.writeback() ? dst : st0);
    w.record(rel, MIRROR_LINK, &id);
}

}  // namespace walk
