#include "service/mirror/walk_decide.h"

#include "service/mirror/walk_meta.h"
#include "service/mirror/walk_prune.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Buffers of the content comparison of a conflict.
alignas(64) char g_cmp_a[1 << 16];
alignas(64) char g_cmp_b[1 << 16];

void (*g_file_seam)(const char* rel) = nullptr;

}  // namespace

namespace walk {

namespace {

constexpr char kNotKnown[] = "not known from an earlier sync (kept)";
constexpr char kChanged[] = "changed in the guard since the last sync (kept)";

}  // namespace

const char* unproven(walker& w, const char* rel, const struct stat& st) {
    if (!w.writeback()) return nullptr;
    if (w.ctx->trust == track_trust::none) {
        w.note_none();
        return kNotKnown;
    }
    const mirrored_entry* rec = mirrored_find(w.ctx->mirrored, rel);
    if (!rec || rec->type != mirror_type(st)) return kNotKnown;
    if (rec->type == MIRROR_FILE && !content_matches(rec->id, st)) return kChanged;
    // Folders and links recorded with their identity must still be that entry, not another moved in.
    if (rec->type != MIRROR_FILE && rec->id.ino != 0 && rec->id.ino != st.st_ino) return kChanged;
    return nullptr;
}

bool made_here(int dir, const struct stat& st) {
    return st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0700 && folder_is_empty(dir);
}

const char* foreign_entry(walker& w, const char* rel, uint32_t type, const struct stat& st, const struct stat& src) {
    const mirrored_entry* rec = w.ctx->trust == track_trust::none ? nullptr : mirrored_find(w.ctx->mirrored, rel);
    if (rec && rec->type == type && rec->id.ino != 0) return rec->id.ino == st.st_ino ? nullptr : kChanged;
    return st.st_uid == src.st_uid ? nullptr : kNotKnown;
}

namespace {

// Whether the files open as `a` and `b` hold the same `size` bytes (false when either cannot be read).
bool same_bytes(int a, int b, off_t size) {
    for (off_t at = 0; at < size;) {
        size_t want = static_cast<size_t>(std::min<off_t>(size - at, sizeof g_cmp_a));
        ssize_t n = pread(a, g_cmp_a, want, at);
        ssize_t m = pread(b, g_cmp_b, want, at);
        if (n <= 0 || n != m || memcmp(g_cmp_a, g_cmp_b, static_cast<size_t>(n)) != 0) return false;
        at += n;
    }
    return true;
}

bool compare_by_content(const walker& w, inode_key key) {
    return w.writeback() && (w.ctx->compare_all || ino_set_contains(w.ctx->mapped, key.ino));
}

bool fast_path(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0) {
    // A volume without change bitmaps whose file and guard copy are both as the last walk left them:
    // nothing of the file (data, owner, mode, attributes, flags) changed, or its change time would
    // have moved.
    if (!w.writeback() || !w.ctx->notrack || w.ctx->trust != track_trust::full || st0.st_nlink != 1) return false;
    // Written through a shared map, or the last look before the volume goes: times prove nothing.
    if (compare_by_content(w, key)) return false;
    const tracked_file* old = inode_map_find(w.ctx->old_files, key);
    // An unchanged change time also rules out a rename: the file is still where the last walk found it.
    if (!old || (old->flags & TRACK_FLAGS) || !identity_matches(&old->vol, st0)) return false;
    // The guard still holds the very file at this name (a file replaced or removed behind the volume's
    // back takes the full path).
    uint64_t guard_ino = 0;
    if (!L.listed || !name_ino_get(&L.listing, name, &guard_ino) || guard_ino != old->guard.ino) return false;
    // Its record in the mirrored map stands as the last walk left it.
    if (inode_map_insert(&w.ctx->new_files, key, rel, old->guard, old->vol, 0) < 0) w.nomem();
    return true;
}

bool guard_file_may_change(walker& w, walk_level& L, const char* name, const char* rel, int src, off_t size) {
    // Whatever is known of the guard (all of it, or only what a walk stopped part-way, a killed one's
    // journal or no walk at all left), a file that is not provably the mirror's own copy is not
    // overwritten.
    if (!w.writeback()) return true;
    struct stat gst;
    int rc = stat_beneath(L.dst_fd, name, &gst);
    if (rc == -EXDEV) {
        w.too_far(L.path, name, "mount point in the destination (kept)", -EXDEV);
        return false;
    }
    const char* why = rc == 0 && S_ISREG(gst.st_mode) ? unproven(w, rel, gst) : nullptr;
    if (why) {
        // Both sides holding the same bytes settles it.
        unique_fd g(open_beneath_noatime(L.dst_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
        if (!g || gst.st_size != size || !same_bytes(src, g.get(), size)) {
            w.conflict(L.path, name, why);
            return false;
        }
        // Settled: the guard's copy is the mirror's own again.
        file_identity now = identity_of(gst);
        w.record(rel, MIRROR_FILE, &now);
    }
    return true;
}

// How an existing destination file `dst_st` is brought up to date from the source `sst` (`size`
// bytes; `old` its record from the last walk, `ch` what the change bitmaps said; `compare` when its
// content must be compared whatever its times say).
copy_plan plan_update(const struct stat& sst, off_t size, const struct stat& dst_st, const tracked_file* old,
                      const file_changes& ch, bool compare) {
    copy_facts facts{};
    facts.same_size = dst_st.st_size == size;
    facts.same_time = dst_st.st_mtim.tv_sec == sst.st_mtim.tv_sec && dst_st.st_mtim.tv_nsec == sst.st_mtim.tv_nsec;
    const bool answered = ch.state == query_state::answered;
    facts.query = answered ? 2 : ch.state == query_state::failed ? 1 : 0;
    facts.query_flags = answered ? ch.answer.flags : 0;
    facts.query_changed = answered ? ch.answer.changed : 0;
    facts.guard_known = old && identity_matches(&old->guard, dst_st);
    facts.recheck = compare || (old && ((old->flags & TRACK_CHECK_CONTENT) || !identity_matches(&old->vol, sst)));
    return choose_copy(facts);
}

// Whether a file was stamped too close to the walk's start for its times to show a later change.
bool recent(const walk_context* ctx, const struct stat& st) {
    auto ns = [](const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    __int128 edge = ns(ctx->start) - foldsync_granule_ns();
    return ns(st.st_mtim) >= edge || ns(st.st_ctim) >= edge;
}

// How the guard's copy `dst_st` (open as `dst`) of the volume file `src` is brought up to date. A file
// whose times prove nothing and that holds the same bytes needs no more than its metadata. The times
// of a volume file the mirror has not met before prove nothing about the guard's copy at its name:
// another file saved over the name within one tick of the clock, or copied in with its times kept,
// has the size and time of the copy it replaces.
copy_plan plan_copy(walker& w, inode_key key, const source_file& src, const file_changes& ch, const tracked_file* old,
                    int dst, const struct stat& dst_st) {
    const bool compare = compare_by_content(w, key) || (w.writeback() && !old);
    copy_plan how = plan_update(src.st, src.size, dst_st, old, ch, compare);
    if (w.writeback() && how == copy_plan::whole && dst_st.st_size == src.size && same_bytes(src.fd.get(), dst, src.size))
        how = copy_plan::metadata;
    return how;
}

// Whether the guard's copy of a file the volume renamed (or gave another name) still stands under its
// old name, as the last walk left it and unchanged since: it then gets the new name (move_copy)
// rather than a new copy (into `plan`). Only an unchanged file is followed, so that no name ever
// holds content it never had. While the volume still has the old name (a file renamed and another
// put in its place), the two names are one file until the walk gives the old one its new content: a
// start after a power cut parts them again by taking the new name away, which only a file of one
// name whose content and time are as the old name holds them allows.
bool moved_copy(walker& w, const char* rel, inode_key key, const source_file& src, const file_changes& ch,
                file_plan* plan) {
    const tracked_file* old = plan->old;
    if (!old || w.ctx->trust != track_trust::full || strcmp(old->path, rel) == 0) return false;
    plan->from_dir.reset(open_parent_beneath(w.ctx->dst_root, old->path, plan->from_leaf));
    struct stat& ost = plan->from_st;
    if (!plan->from_dir || stat_beneath(plan->from_dir.get(), plan->from_leaf, &ost) < 0 || !S_ISREG(ost.st_mode) ||
        !identity_matches(&old->guard, ost))
        return false;
    plan->old_name_stays = in_volume(w, old->path);
    if (plan->old_name_stays &&
        (src.st.st_nlink != 1 || ost.st_mtim.tv_sec != src.st.st_mtim.tv_sec ||
         ost.st_mtim.tv_nsec != src.st.st_mtim.tv_nsec))
        return false;
    unique_fd copy(open_beneath_noatime(plan->from_dir.get(), plan->from_leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    return copy && plan_copy(w, key, src, ch, old, copy.get(), ost) == copy_plan::metadata;
}

// The destination half of a file's decision: how the file at `name` is brought up to date, or what a
// new copy replaces there. `expected` is the identity the guard's copy is known by; with `follow` a
// copy the guard holds under the file's old name may be moved here.
file_step decide_dest(walker& w, walk_level& L, const char* name, const char* rel, inode_key key,
                      const source_file& src, const file_changes& ch, const file_identity* expected, bool follow,
                      file_plan* plan) {
    int dfd = -1;
    plan->cleared = 0;
    plan->way = in_the_way::nothing;
    if (L.fresh) {
        // A folder this copy-in made holds nothing but what it put there itself.
        plan->action = dest_action::create;
        return file_step::create;
    }
    // After a link the guard's copy has the volume file's names and the old ones the walk removes.
    struct stat names = src.st;
    if (plan->guard_names) names.st_nlink = plan->guard_names;
    int rc = open_dest_for_update(L.dst_fd, name, expected, names, &plan->dst_st, &plan->cleared, &plan->action, &dfd);
    if (rc < 0) {
        w.lost(L.path, name, "copy", rc);
        return file_step::done;
    }
    if (plan->action == dest_action::update) {
        plan->how = plan_copy(w, key, src, ch, plan->old, dfd, plan->dst_st);
        if (!w.writeback() || plan->how == copy_plan::metadata) {
            plan->dst.reset(dfd);
            return file_step::update;
        }
        // In the guard a file's content is never written over under its name: a power cut would leave
        // it part old, part new, with the time of the cut. A new copy (a clone of this one where the
        // file system shares blocks) takes the name in one rename once its content and times are on
        // disk.
        flags_restore(dfd, plan->cleared);
        plan->cleared = 0;
        plan->base.reset(dfd);
        plan->action = dest_action::replace_file;
    }
    if (plan->action == dest_action::create)
        return follow && moved_copy(w, rel, key, src, ch, plan) ? file_step::move : file_step::create;
    if (!w.writeback()) return file_step::create;
    // Write-back: what stands at the name now is replaced by the new copy in one rename when the batch
    // names it (a folder is removed with the removals, before its name is given); something other than
    // a file goes only when it is the mirror's own.
    rc = stat_beneath(L.dst_fd, name, &plan->seen);
    if (rc == 0 && S_ISDIR(plan->seen.st_mode)) {
        plan->way = in_the_way::folder;
    } else if (rc == 0) {
        const char* why = plan->action == dest_action::replace_entry ? unproven(w, rel, plan->seen) : nullptr;
        if (why) {
            if (w.ctx->trust != track_trust::none) w.kept(L.path, name, why);
            w.fail(L.path, name, "replace", -EEXIST);
            return file_step::done;
        }
        plan->way = in_the_way::entry;
    } else if (rc == -ENOENT) {
        plan->seen = {};
    } else {
        w.fail(L.path, name, "replace", rc);
        return file_step::done;
    }
    return file_step::create;
}

}  // namespace

bool open_source(walker& w, walk_level& L, const char* name, source_file* src) {
    src->fd.reset(open_beneath(L.src_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!src->fd) {
        int rc = src->fd.get();
        if (rc == -ENOENT || rc == -ELOOP) w.raced();
        else w.fail(L.path, name, "open", rc);
        return false;
    }
    if (fstat(src->fd.get(), &src->st) < 0) {
        w.fail(L.path, name, "stat", -errno);
        return false;
    }
    if (!S_ISREG(src->st.st_mode)) {
        w.raced();
        return false;
    }
    return true;
}

namespace {

file_step look_at_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key,
                       const struct stat& st0, source_file* src, file_changes* ch, file_plan* plan, struct stat* now) {
    if (fast_path(w, L, name, rel, key, st0)) return file_step::skip;
    w.ctx->changes++;
    if (!src->fd) {
        if (g_file_seam) g_file_seam(rel);
        if (!open_source(w, L, name, src)) return file_step::done;
        if (src->st.st_ino != st0.st_ino || src->st.st_dev != st0.st_dev) {
            *now = src->st;
            return file_step::replaced;
        }
    }
    src->size = src->st.st_size;
    if (w.writeback() && !w.ctx->notrack) {
        query_changes(w, src->fd.get(), ch);
        if (ch->state == query_state::answered) {
            if (fstat(src->fd.get(), &src->st) < 0) {
                w.fail(L.path, name, "stat", -errno);
                return file_step::done;
            }
            src->size = static_cast<off_t>(ch->answer.size);
        }
    }
    if (w.writeback()) {
        plan->old = inode_map_find(w.ctx->old_files, key);
        // Stamped too close to the walk for its times to show the next change, or mapped shared (and
        // so maybe written through the map after it is unmapped): compared by content next time too.
        if (recent(w.ctx, src->st) || ino_set_contains(w.ctx->mapped, key.ino)) plan->track_flags = TRACK_CHECK_CONTENT;
    }
    // A guard file that someone changed since the last sync is not overwritten.
    if (!guard_file_may_change(w, L, name, rel, src->fd.get(), src->size)) return file_step::done;
    return decide_dest(w, L, name, rel, key, *src, *ch, plan->old ? &plan->old->guard : nullptr, true, plan);
}

link_step look_at_link(walker& w, walk_level& L, const char* name, const char* rel, const struct stat& st0,
                       link_plan* plan) {
    ssize_t n = readlinkat(L.src_fd, name, plan->target, sizeof plan->target);
    if (n < 0) {
        if (errno == ENOENT) w.raced();
        else w.fail(L.path, name, "symlink", -errno);
        return link_step::done;
    }
    if (static_cast<size_t>(n) >= sizeof plan->target) {
        w.fail(L.path, name, "symlink", -ENAMETOOLONG);
        return link_step::done;
    }
    plan->target[n] = '\0';
    int rc = stat_beneath(L.dst_fd, name, &plan->dst);
    if (rc == -EXDEV) {
        w.too_far(L.path, name, "mount point in the destination (kept)", rc);
        return link_step::done;
    }
    if (rc < 0 && rc != -ENOENT) {
        w.fail(L.path, name, "symlink", rc);
        return link_step::done;
    }
    if (rc == 0 && S_ISLNK(plan->dst.st_mode)) {
        char cur[FOLD_PATH_MAX];
        ssize_t m = readlinkat(L.dst_fd, name, cur, sizeof cur);
        if (m == n && memcmp(cur, plan->target, static_cast<size_t>(n)) == 0) {
            // The owner and time of a link already there are changed only on the link the mirror knows.
            const char* why = w.writeback() && link_metadata_differs(st0, plan->dst)
                                  ? foreign_entry(w, rel, MIRROR_LINK, plan->dst, st0)
                                  : nullptr;
            if (why) {
                w.conflict(L.path, name, why);
                return link_step::done;
            }
            return link_step::keep;
        }
    }
    w.ctx->changes++;
    if (rc == -ENOENT) return link_step::create;
    if (S_ISDIR(plan->dst.st_mode)) return link_step::clear;
    // Replaced in one step, and only when the entry there is known to be the mirror's own.
    if (const char* why = unproven(w, rel, plan->dst)) {
        w.conflict(L.path, name, why);
        return link_step::done;
    }
    return link_step::replace;
}

}  // namespace

file_step decide_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key,
                      const struct stat& st0, source_file* src, file_changes* ch, file_plan* plan, struct stat* now) {
    plan->step = look_at_file(w, L, name, rel, key, st0, src, ch, plan, now);
    return plan->step;
}

file_step decide_moved(walker& w, walk_level& L, const char* name, const char* rel, inode_key key,
                       const source_file& src, const file_changes& ch, const file_identity& moved, file_plan* plan) {
    plan->step = decide_dest(w, L, name, rel, key, src, ch, &moved, false, plan);
    return plan->step;
}

link_step decide_link(walker& w, walk_level& L, const char* name, const char* rel, const struct stat& st0,
                      link_plan* plan) {
    plan->step = look_at_link(w, L, name, rel, st0, plan);
    return plan->step;
}

}  // namespace walk

void foldsync_set_file_seam(void (*before_open)(const char* rel)) { g_file_seam = before_open; }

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
