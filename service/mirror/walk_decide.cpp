#include "service/mirror/walk_decide.h"

#include "wire/unique_fd.h"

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

}  // namespace

namespace walk {

constexpr char kNotKnown[] = "not known from an earlier sync (kept)";
constexpr char kChanged[] = "changed in the guard since the last sync (kept)";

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
    if (!old || (old->flags & TRACK_CHECK_CONTENT) || !identity_matches(&old->vol, st0)) return false;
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
        unique_fd g(open_beneath(L.dst_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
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

copy_plan plan_update(const struct stat& sst, off_t size, const struct stat& dst_st, const tracked_file* old,
                      int query, const sync_query_record& answer, bool compare) {
    copy_facts facts{};
    facts.same_size = dst_st.st_size == size;
    facts.same_time = dst_st.st_mtim.tv_sec == sst.st_mtim.tv_sec && dst_st.st_mtim.tv_nsec == sst.st_mtim.tv_nsec;
    facts.query = query;
    facts.query_flags = answer.flags;
    facts.query_changed = answer.changed;
    facts.guard_known = old && identity_matches(&old->guard, dst_st);
    facts.recheck = compare || (old && ((old->flags & TRACK_CHECK_CONTENT) || !identity_matches(&old->vol, sst)));
    return choose_copy(facts);
}

bool recent(const walk_context* ctx, const struct stat& st) {
    auto ns = [](const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    __int128 edge = ns(ctx->start) - foldsync_granule_ns();
    return ns(st.st_mtim) >= edge || ns(st.st_ctim) >= edge;
}

}  // namespace walk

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
