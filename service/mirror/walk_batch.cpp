#include "service/mirror/walk_batch.h"

#include "service/mirror/foldops.h"
#include "service/mirror/walk_decide.h"
#include "service/mirror/walk_meta.h"
#include "service/mirror/walk_moves.h"
#include "service/mirror/walk_prune.h"
#include "service/mirror/walk_sync.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace walk {

namespace {

// A name waiting for the content it will hold to be on disk.
struct batch_item {
    bool link;          // a hard link of `first`, else the new file `fd`
    in_the_way way;
    int fd;             // the new file; -1 once parked (it then stands at `temp` as `made`)
    int src;            // the volume file; -1 once parked
    char* rel;          // owned
    char* first;        // link: owned
    char temp[FOLD_TEMP_NAME_MAX];  // the new file's temporary name, when it has one
    char step[FOLD_TEMP_NAME_MAX];  // the temporary name noted for the step that replaces what stands at the name
    bool noted;                // the journal holds what naming it does (the plan noted it)
    bool staged;               // `temp` is in the staging folder, not in the folder of `rel`
    file_identity seen;        // way entry: what stood at the name
    uint32_t seen_type;
    file_identity made;        // parked: the new copy at its temporary name
    inode_key key;
    file_identity vol;
    uint32_t track_flags;
    uint64_t* tokens;  // owned
    int ntokens;
};

struct batch_ack_item {
    int src;
    uint64_t tokens[CHANGE_TOKENS];
    int ntokens;
};

batch_item g_items[BATCH_ITEMS];
int g_nitems = 0;
// Items that wait for the end of the walk without holding a descriptor: new copies at temporary names,
// and links. They leave the table when it fills: no name changes before the walk is over.
batch_item* g_parked = nullptr;
size_t g_nparked = 0;
size_t g_parked_cap = 0;
// The batch notes the steps of a round together, then puts them on disk at once.
bool g_planning = false;
batch_ack_item g_acks[BATCH_ACKS];
int g_nacks = 0;
// How many waiting items each folder holds (relative path, empty for the root).
name_ino_map g_waiting{};
// The modification times of folders, set once the names that wait there are given (batch_folder_time).
struct folder_time {
    char* rel;  // owned; null once set
    uint64_t ino;
    struct timespec mtime;
    bool removals;  // entries are to be removed from it too
};
folder_time* g_times = nullptr;
size_t g_ntimes = 0;
size_t g_times_cap = 0;

// The folder at the guard's root where new copies wait for their names: a temporary name itself, made
// (noted in the journal first) at the first new copy, which takes a name there as soon as it is
// written, and removed once they all have their names. One folder takes them all, so that the sync
// ahead of the names writes it alone, not every folder that gets a new name, and each new copy's inode
// changes no more before its name.
struct staging {
    int fd = -1;
    int failed = 0;  // it could not be made: the error
    char leaf[FOLD_TEMP_NAME_MAX] = "";
};
staging g_stage;

// The folder that holds the temporary name of `it`: the staging folder, or `parent` (the folder of its
// name).
int temp_dir(const batch_item& it, int parent) { return it.staged ? g_stage.fd : parent; }

// The relative path of the temporary name of `it` (in the folder `dir` of its name) into `out`. 0 or
// -36.
int temp_rel(const batch_item& it, const char* dir, char* out) {
    return join(it.staged ? g_stage.leaf : dir, it.temp, out);
}

// Every waiting item, in the table and parked.
template <typename F>
void each_item(F f) {
    for (int i = 0; i < g_nitems; ++i) f(g_items[i]);
    for (size_t i = 0; i < g_nparked; ++i) f(g_parked[i]);
}

// The folder part of a relative path (empty for the root) into `out` (FOLD_PATH_MAX bytes).
void folder_of(const char* rel, char* out) {
    const char* slash = strrchr(rel, '/');
    snprintf(out, FOLD_PATH_MAX, "%.*s", slash ? static_cast<int>(slash - rel) : 0, rel);
}

// One more (`delta` 1) or one fewer (-1) item waits in the folder of `rel`. An item the count missed
// (no memory) only lets its folder take its time early, as without the batch.
void count_waiting(const char* rel, int delta) {
    char dir[FOLD_PATH_MAX];
    folder_of(rel, dir);
    uint64_t n = 0;
    (void)name_ino_get(&g_waiting, dir, &n);
    if (delta < 0 && n == 0) return;
    (void)name_ino_put(&g_waiting, dir, delta > 0 ? n + 1 : n - 1);
}

void release(batch_item& it) {
    if (it.rel) count_waiting(it.rel, -1);
    if (it.fd >= 0) close(it.fd);
    if (it.src >= 0) close(it.src);
    free(it.rel);
    free(it.first);
    free(it.tokens);
    it = batch_item{};
    it.fd = it.src = -1;
}

// The journal failed: the walk stops, and nothing more is noted or named. The error.
int journal_failed(walker& w, int rc) {
    if (w.ctx->journal_error == 0) w.ctx->journal_error = rc;
    if (w.ctx->stop == 0) w.ctx->stop = rc;
    return rc;
}

// Puts what the journal holds on disk. 0 or the error (the walk then stops).
int journal_synced(walker& w) {
    if (!w.ctx->journal) return 0;
    if (w.ctx->journal_error) return w.ctx->journal_error;
    int rc = journal_sync(w.ctx->journal);
    return rc < 0 ? journal_failed(w, rc) : 0;
}

int sync_guard(walker& w) {
    int rc = fold_syncfs(w.ctx->dst_root);
    if (rc < 0) w.fail("", ".", "sync", rc);
    return rc;
}

// A folder's protective flags, cleared while the batch names an entry in it: the walk has given the
// folder its own flags already when it left it.
struct unlocked_folder {
    int fd;
    unsigned flags;
    explicit unlocked_folder(int dir) : fd(dir), flags(dir >= 0 ? flags_clear_protect(dir) : 0) {}
    ~unlocked_folder() { flags_restore(fd, flags); }
    unlocked_folder(const unlocked_folder&) = delete;
    unlocked_folder& operator=(const unlocked_folder&) = delete;
};

// Whether the entry at the name is still what the write-back saw when it decided to replace it.
bool still_seen(const batch_item& it, const struct stat& cur) {
    if (mirror_type(cur) != it.seen_type) return false;
    return it.seen_type == MIRROR_FILE ? content_matches(it.seen, cur) : it.seen.ino == cur.st_ino;
}

// Opens again what a parked item holds: its new copy at the temporary name, as it was made, and the
// volume file at its name while that is still the same file (for its flags and the acknowledgement of
// its changes). False when the copy is not there as it was made (reported; it stays).
bool unpark(walker& w, batch_item& it, int parent, const char* dir) {
    unique_fd fd(open_beneath(temp_dir(it, parent), it.temp, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || !content_matches(it.made, st)) {
        w.conflict(dir, it.temp);
        it.temp[0] = '\0';
        return false;
    }
    it.fd = fd.release();
    char leaf[FOLD_NAME_MAX];
    unique_fd folder(open_parent_beneath(w.ctx->src_root, it.rel, leaf));
    unique_fd src(folder ? open_beneath(folder.get(), leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW) : -ENOENT);
    if (src && fstat(src.get(), &st) == 0 && st.st_dev == it.key.dev && st.st_ino == it.key.ino) it.src = src.release();
    return true;
}

// Gives the name `leaf` of the folder `parent` (`dir`; `rel` its path), where the folder `cur` stands,
// to the file `id` at the temporary name `temp` of the folder `from` (`trel` its path): what the
// folder holds goes, then the emptied folder and the file trade places in one step, so that the name
// never stands empty, and the folder goes. A file system that cannot trade removes the folder before
// the file takes its name. 0, 1 when something in the folder was kept (reported), or -errno.
int trade_folder(walker& w, const char* rel, int parent, const char* dir, const char* leaf, const struct stat& cur,
                 const file_identity& id, int from, const char* temp, const char* trel) {
    int rc = empty_proven(w, parent, leaf, rel, dir);
    if (rc != 0) return rc;
    file_identity folder = identity_of(cur);
    rc = intend(w, intent_kind::set_aside, MIRROR_DIR, trel, &folder, nullptr, rel);
    if (rc == 0) rc = intend(w, intent_kind::named, MIRROR_FILE, rel, &id);
    if (rc < 0) return rc;
    rc = fold_renameat2(from, temp, parent, leaf, RENAME_EXCHANGE);
    const bool traded = rc == 0;
    if (rc < 0 && rc != -EINVAL) return rc;
    int removed;
    {
        // The emptied folder, traded into the staging folder (root's alone), goes from there as root.
        owner_scope as(traded && from == g_stage.fd ? nullptr : w.ctx->owner);
        removed = !as.active() ? -EPERM : traded ? unlink_forced(from, temp, AT_REMOVEDIR) : unlink_forced(parent, leaf, AT_REMOVEDIR);
    }
    w.ctx->changes++;
    if (!traded) return removed < 0 ? removed : fold_renameat2(from, temp, parent, leaf, RENAME_NOREPLACE);
    // The folder stays under the temporary name: the journal lets the next start remove it.
    if (removed < 0) w.fail("", trel, "remove", removed);
    return 0;
}

// Names one new file. Its content is on disk; the name gets it in one step.
void place_file(walker& w, batch_item& it) {
    char dir[FOLD_PATH_MAX];
    folder_of(it.rel, dir);
    char leaf[FOLD_NAME_MAX];
    unique_fd parent(open_parent_beneath(w.ctx->dst_root, it.rel, leaf));
    auto discard = [&] {
        if (it.temp[0] && (parent || it.staged)) (void)fold_unlinkat(temp_dir(it, parent.get()), it.temp, 0);
    };
    if (!parent) {
        if (parent.get() == -ENOENT) w.raced();  // its folder went meanwhile
        else w.fail("", it.rel, "copy", parent.get());
        return;
    }
    if (it.fd < 0 && !unpark(w, it, parent.get(), dir)) return;
    unlocked_folder open_parent(parent.get());
    struct stat pst, cur, now;
    bool have_parent = fstat(parent.get(), &pst) == 0;
    if (fstat(it.fd, &now) < 0) {
        w.fail("", it.rel, "copy", -errno);
        discard();
        return;
    }
    file_identity id = identity_of(now);
    int rc = stat_beneath(parent.get(), leaf, &cur);
    const bool folder = rc == 0 && it.way == in_the_way::folder && S_ISDIR(cur.st_mode);
    if (rc == -EXDEV) {
        w.too_far(dir, leaf, "mount point in the destination (kept)", rc);
        discard();
        return;
    }
    if (rc == 0) {
        // A name taken since the copy was decided, or changed since: someone else's work stays.
        if (!folder && (it.way != in_the_way::entry || !still_seen(it, cur))) {
            w.conflict(dir, leaf);
            discard();
            return;
        }
        if (!it.temp[0]) {
            char trel[FOLD_PATH_MAX];
            if (it.step[0]) {
                snprintf(it.temp, sizeof it.temp, "%s", it.step);
            } else {
                temporary_name(dir, it.temp, trel);
                rc = intend(w, intent_kind::temporary, MIRROR_FILE, trel, &id);
            }
            if (rc == 0) rc = fold_linkat(it.fd, "", parent.get(), it.temp, AT_EMPTY_PATH);
            if (rc < 0) {
                it.temp[0] = '\0';
                w.fail("", it.rel, "copy", rc);
                return;
            }
        }
        if (folder) {
            char trel[FOLD_PATH_MAX];
            rc = temp_rel(it, dir, trel);
            if (rc == 0) rc = trade_folder(w, it.rel, parent.get(), dir, leaf, cur, id, temp_dir(it, parent.get()), it.temp, trel);
            if (rc != 0) {
                w.fail("", it.rel, "replace", rc < 0 ? rc : -EEXIST);
                discard();
                return;
            }
        } else {
            rc = it.noted ? 0 : intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
            if (rc == 0) rc = rename_over_at(temp_dir(it, parent.get()), it.temp, parent.get(), leaf);
        }
    } else if (rc == -ENOENT) {
        rc = it.noted ? 0 : intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
        if (rc == 0)
            rc = it.temp[0] ? fold_renameat2(temp_dir(it, parent.get()), it.temp, parent.get(), leaf, RENAME_NOREPLACE)
                            : fold_linkat(it.fd, "", parent.get(), leaf, AT_EMPTY_PATH);
        if (rc == -EEXIST) {
            w.conflict(dir, leaf);
            discard();
            return;
        }
    }
    if (rc < 0) {
        w.fail("", it.rel, "copy", rc);
        discard();
        return;
    }
    it.temp[0] = '\0';
    // A parked copy whose volume file moved on keeps its flags until the next write-back.
    rc = it.src >= 0 ? mirror_flags(it.src, it.fd, 0) : 0;
    if (rc < 0) w.fail("", it.rel, "copy", rc);
    struct stat after;
    if (fstat(it.fd, &after) == 0) {
        file_identity guard = identity_of(after);
        if (inode_map_insert(&w.ctx->new_files, it.key, it.rel, guard, it.vol, it.track_flags) < 0) w.nomem();
        w.record(it.rel, MIRROR_FILE, &guard);
    }
    if (have_parent) restore_mtime(parent.get(), pst);
    if (rc == 0 && it.ntokens > 0 && it.src >= 0) {
        batch_ack(w, it.src, it.tokens, it.ntokens);
        it.src = -1;
    }
}

// Makes one name a hard link of the first copy of its group. A name that stands already is replaced
// in one rename of a temporary link.
void place_link(walker& w, batch_item& it) {
    char dir[FOLD_PATH_MAX];
    folder_of(it.rel, dir);
    char first_leaf[FOLD_NAME_MAX], leaf[FOLD_NAME_MAX];
    unique_fd fpfd(open_parent_beneath(w.ctx->dst_root, it.first, first_leaf));
    struct stat fst;
    int rc = fpfd ? stat_beneath(fpfd.get(), first_leaf, &fst) : fpfd.get();
    // The first copy is the one this walk made at that name, or it was not made (the volume's name went,
    // the guard's was kept or taken meanwhile): then the group's names wait for the next write-back
    // rather than take what stands there.
    const tracked_file* made = rc == 0 ? inode_map_find(&w.ctx->new_files, it.key) : nullptr;
    if (rc == -ENOENT || (rc == 0 && (!made || strcmp(made->path, it.first) != 0 || made->guard.ino != fst.st_ino))) {
        w.raced();
        return;
    }
    unique_fd parent(rc == 0 ? open_parent_beneath(w.ctx->dst_root, it.rel, leaf) : -ENOENT);
    if (rc == 0 && !parent) rc = parent.get();
    if (rc < 0) {
        w.fail("", it.rel, "hardlink", rc);
        return;
    }
    unlocked_folder open_parent(parent.get());
    struct stat pst, cur;
    bool have_parent = fstat(parent.get(), &pst) == 0;
    file_identity id = identity_of(fst);
    rc = stat_beneath(parent.get(), leaf, &cur);
    if (rc == -EXDEV) {
        w.too_far(dir, leaf, "mount point in the destination (kept)", rc);
        return;
    }
    bool linked = rc == 0 && cur.st_ino == fst.st_ino && cur.st_dev == fst.st_dev;
    if (!linked) {
        w.ctx->changes++;
        const bool folder = rc == 0 && S_ISDIR(cur.st_mode);
        unique_fd target(open_beneath(fpfd.get(), first_leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
        unsigned flags = target ? flags_clear_protect(target.get()) : 0;
        if (folder) {
            // The link waits under a temporary name, then trades places with the folder.
            char temp[FOLD_TEMP_NAME_MAX], trel[FOLD_PATH_MAX];
            temporary_name(dir, temp, trel);
            rc = intend(w, intent_kind::temporary, MIRROR_FILE, trel, &id);
            if (rc == 0) rc = fold_linkat(fpfd.get(), first_leaf, parent.get(), temp, 0);
            if (rc == 0) {
                rc = trade_folder(w, it.rel, parent.get(), dir, leaf, cur, id, parent.get(), temp, trel);
                if (rc != 0) (void)fold_unlinkat(parent.get(), temp, 0);
                if (rc > 0) rc = -EEXIST;
            }
        } else if (rc == 0) {
            if (const char* why = unproven(w, it.rel, cur)) {
                if (target) flags_restore(target.get(), flags);
                if (w.ctx->trust != track_trust::none) w.kept(dir, leaf, why);
                w.fail("", it.rel, "hardlink", -EEXIST);
                return;
            }
            char temp[FOLD_NAME_MAX], trel[FOLD_PATH_MAX];
            rc = 0;
            if (it.step[0]) {
                snprintf(temp, sizeof temp, "%s", it.step);
            } else {
                temporary_name(dir, temp, trel);
                rc = intend(w, intent_kind::temporary, MIRROR_FILE, trel, &id);
            }
            if (rc == 0) rc = fold_linkat(fpfd.get(), first_leaf, parent.get(), temp, 0);
            if (rc == 0) {
                rc = intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
                if (rc == 0) rc = rename_over(parent.get(), temp, leaf);
                if (rc < 0) (void)fold_unlinkat(parent.get(), temp, 0);
            }
        } else if (rc == -ENOENT) {
            rc = intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
            if (rc == 0) rc = fold_linkat(fpfd.get(), first_leaf, parent.get(), leaf, 0);
        }
        if (target) flags_restore(target.get(), flags);
        if (rc < 0) {
            w.fail("", it.rel, "hardlink", rc);
            return;
        }
        if (have_parent) restore_mtime(parent.get(), pst);
    }
    struct stat now;
    if (stat_beneath(fpfd.get(), first_leaf, &now) == 0) {
        file_identity guard = identity_of(now);
        if (tracked_file* t = inode_map_find(&w.ctx->new_files, it.key)) t->guard = guard;
        w.record(it.rel, MIRROR_FILE, &guard);
    }
}

void send_acks() {
    for (int i = 0; i < g_nacks; ++i) {
        ack_changes(g_acks[i].src, g_acks[i].tokens, g_acks[i].ntokens);
        close(g_acks[i].src);
    }
    g_nacks = 0;
}

void drop_acks() {
    for (int i = 0; i < g_nacks; ++i) close(g_acks[i].src);
    g_nacks = 0;
}

// The identity the first copy of the link `it`'s group will have at its name when the link is made:
// the new copy this round names there, or the copy this walk made there before. False when there is
// none (the link then waits, see place_link).
bool first_copy(walker& w, const batch_item& it, const name_set& later, file_identity* id) {
    bool found = false, known = false;
    each_item([&](const batch_item& f) {
        if (found || !f.rel || f.link || f.key.dev != it.key.dev || f.key.ino != it.key.ino || strcmp(f.rel, it.first) != 0)
            return;
        found = true;
        struct stat st;
        if (name_set_contains(&later, f.rel)) return;
        if (f.fd < 0) {
            *id = f.made;
        } else if (fstat(f.fd, &st) == 0) {
            *id = identity_of(st);
        } else {
            return;
        }
        known = true;
    });
    if (found) return known;
    char leaf[FOLD_NAME_MAX];
    unique_fd dir(open_parent_beneath(w.ctx->dst_root, it.first, leaf));
    struct stat st;
    const tracked_file* made = inode_map_find(&w.ctx->new_files, it.key);
    if (!dir || stat_beneath(dir.get(), leaf, &st) < 0 || !made || strcmp(made->path, it.first) != 0 ||
        made->guard.ino != st.st_ino)
        return false;
    *id = identity_of(st);
    return true;
}

// The identity of the new copy of the file item `it`. False when it cannot be told.
bool copy_identity(const batch_item& it, file_identity* id) {
    if (it.fd < 0) {
        *id = it.made;
        return true;
    }
    struct stat st;
    if (fstat(it.fd, &st) < 0) return false;
    *id = identity_of(st);
    return true;
}

// Notes in the journal what naming `it` will do: a new copy, with what stands at its name, so that a
// start after a power cut can give the name its copy; a link, with what stands at its name, so that the
// start can finish the group (only where the walk may replace that entry; a name that stands gets the
// temporary name of its replacing step now). A note that fails stops the walk (the caller names
// nothing then).
void plan_item(walker& w, batch_item& it, const name_set& later) {
    char dir[FOLD_PATH_MAX], trel[FOLD_PATH_MAX];
    folder_of(it.rel, dir);
    if (!it.link) {
        // The new copy waits at its temporary name; the name is to take it from there, where it holds
        // what the walk saw (or nothing).
        file_identity id;
        if (!it.temp[0] || !copy_identity(it, &id)) return;
        const file_identity seen = it.way == in_the_way::nothing ? file_identity{} : it.seen;
        if (temp_rel(it, dir, trel) < 0) return;
        it.noted = intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id, &seen, trel) == 0;
        return;
    }
    file_identity first{};
    if (!first_copy(w, it, later, &first)) return;
    char leaf[FOLD_NAME_MAX];
    unique_fd parent(open_parent_beneath(w.ctx->dst_root, it.rel, leaf));
    struct stat cur;
    int rc = parent ? stat_beneath(parent.get(), leaf, &cur) : parent.get();
    if (rc == -ENOENT || (rc == 0 && S_ISDIR(cur.st_mode))) {
        (void)intend(w, intent_kind::link, MIRROR_FILE, it.rel, &first, nullptr, it.first);
    } else if (rc == 0 && cur.st_ino != first.ino && !unproven(w, it.rel, cur)) {
        temporary_name(dir, it.step, trel);
        (void)intend(w, intent_kind::temporary, MIRROR_FILE, trel, &first);
        file_identity seen = identity_of(cur);
        (void)intend(w, intent_kind::link, MIRROR_FILE, it.rel, &first, &seen, it.first);
    }
}

// Frees the named items of the table and of the parked ones, keeping the order of the others.
void compact() {
    int kept = 0;
    for (int i = 0; i < g_nitems; ++i)
        if (g_items[i].rel) g_items[kept++] = g_items[i];
    for (int i = kept; i < g_nitems; ++i) g_items[i] = batch_item{};
    g_nitems = kept;
    size_t parked = 0;
    for (size_t i = 0; i < g_nparked; ++i)
        if (g_parked[i].rel) g_parked[parked++] = g_parked[i];
    g_nparked = parked;
}

// Sets the times kept by batch_folder_time: of every folder when `all`, else of the folders in which no
// name waits any more and nothing is to be removed. Only on the folder the walk left there. Whether a
// time was set.
bool set_folder_times(walker& w, bool all) {
    bool set = false;
    for (size_t i = 0; i < g_ntimes; ++i) {
        folder_time& t = g_times[i];
        if (!t.rel || (!all && (t.removals || batch_waits_in(t.rel)))) continue;
        unique_fd dir(open_dir_beneath(w.ctx->dst_root, t.rel[0] ? t.rel : "."));
        struct stat st;
        if (dir && fstat(dir.get(), &st) == 0 && st.st_ino == t.ino &&
            (st.st_mtim.tv_sec != t.mtime.tv_sec || st.st_mtim.tv_nsec != t.mtime.tv_nsec)) {
            unlocked_folder open_dir(dir.get());
            struct timespec times[2] = {{0, UTIME_OMIT}, t.mtime};
            if (futimens(dir.get(), times) < 0) w.fail(t.rel, ".", "dir metadata", -errno);
            set = true;
        }
        free(t.rel);
        t.rel = nullptr;
    }
    if (all) g_ntimes = 0;
    return set;
}

// Names every new copy and link of the write-back, once the walk is over. Each new copy stands at a
// temporary name, on disk (stage and a sync): the journal notes what every name is to take, then that
// they are all on disk (committed), and only then does the first name change. A start after a power cut
// from here on gives every name its new copy (foldjournal.h), so that the folder holds the files of the
// write-back together or none of them. Files first, then files that wait for a folder to go (after a
// sync: the folder's removal must not come before the copies of what it held), then links (after a
// sync: the first copies of their groups are on disk under their names before any other name is
// linked to them). Returns whether a name was given.
bool name_items(walker& w) {
    const name_set none{};
    if (w.ctx->journal) {
        g_planning = true;
        each_item([&](batch_item& it) {
            if (it.rel && !it.link) plan_item(w, it, none);
        });
        each_item([&](batch_item& it) {
            if (it.rel && it.link) plan_item(w, it, none);
        });
        (void)intend(w, intent_kind::committed, MIRROR_DIR, ".", nullptr);
        g_planning = false;
        // Nothing is named whose steps are not on disk in the journal.
        if (w.ctx->journal_error == 0) (void)journal_synced(w);
        if (w.ctx->journal_error != 0) return false;
    }
    bool named = false;
    bool files = false;
    bool stopped = false;
    for (int pass = 0; pass < 3 && !stopped; ++pass) {
        bool any = false;
        each_item([&](batch_item& it) {
            if (stopped || !it.rel) return;
            bool folder = !it.link && it.way == in_the_way::folder;
            if ((pass == 0 && (it.link || folder)) || (pass == 1 && !folder) || (pass == 2 && !it.link)) return;
            if (((pass == 1 && !any) || (pass == 2 && !any && files)) && sync_guard(w) < 0) {
                stopped = true;
                return;
            }
            any = true;
            files = files || !it.link;
            if (it.link) place_link(w, it);
            else place_file(w, it);
            named = true;
            release(it);
        });
    }
    compact();
    (void)set_folder_times(w, false);
    return named;
}

// Makes the staging folder, root's alone (mode 0700): noted in the journal as a temporary name before
// it is made, then with its inode, both on disk before anything is put into it, so that whatever it
// holds is provably the write-back's (only root can put anything there). The root keeps its time.
// 0 or -errno.
int make_staging(walker& w) {
    if (g_stage.fd >= 0) return 0;
    if (g_stage.failed) return g_stage.failed;
    char trel[FOLD_PATH_MAX];
    journal_temp_name("", g_stage.leaf, trel);
    int rc = intend(w, intent_kind::temporary, MIRROR_DIR, trel, nullptr);
    const int root = w.ctx->dst_root;
    struct stat before, st;
    bool have = fstat(root, &before) == 0;
    bool made = false;
    if (rc == 0) {
        unlocked_folder open_root(root);
        rc = fold_mkdirat(root, g_stage.leaf, 0700);
        made = rc == 0;
        if (have) restore_mtime(root, before);
    }
    if (rc == 0) {
        rc = open_dir_beneath(root, g_stage.leaf);
        if (rc >= 0) g_stage.fd = rc;
        rc = rc < 0 ? rc : fstat(g_stage.fd, &st) < 0 ? -errno : 0;
    }
    if (rc == 0) {
        file_identity id = identity_of(st);
        rc = intend(w, intent_kind::named, MIRROR_DIR, trel, &id);
        if (rc == 0) rc = journal_synced(w);
    }
    if (rc < 0) {
        if (g_stage.fd >= 0) close(g_stage.fd);
        g_stage.fd = -1;
        if (made) {
            unlocked_folder open_root(root);
            (void)fold_unlinkat(root, g_stage.leaf, AT_REMOVEDIR);
            if (have) restore_mtime(root, before);
        }
        g_stage.failed = rc;
    }
    return rc;
}

// Gives the new copy of `it` its temporary name in the staging folder, as soon as it is written. False
// when it cannot (reported).
bool stage_item(walker& w, batch_item& it) {
    int rc = make_staging(w);
    char trel[FOLD_PATH_MAX];
    if (rc == 0) {
        journal_temp_name(g_stage.leaf, it.temp, trel);
        rc = fold_linkat(it.fd, "", g_stage.fd, it.temp, AT_EMPTY_PATH);
    }
    struct stat st;
    if (rc == 0 && fstat(it.fd, &st) < 0) rc = -errno;
    if (rc < 0) {
        if (it.temp[0] && g_stage.fd >= 0) (void)fold_unlinkat(g_stage.fd, it.temp, 0);
        it.temp[0] = '\0';
        w.fail("", it.rel, "copy", rc);
        return false;
    }
    it.staged = true;
    it.made = identity_of(st);
    return true;
}

// Removes the staging folder, and whatever is left in it; the root keeps its time. A folder that could
// not go is the mirror's own, for the next write-back to remove.
void unstage(walker& w) {
    if (g_stage.fd >= 0) {
        struct stat st;
        const bool have_st = fstat(g_stage.fd, &st) == 0;
        close(g_stage.fd);
        const int root = w.ctx->dst_root;
        struct stat before;
        bool have = fstat(root, &before) == 0;
        unlocked_folder open_root(root);
        int rc = remove_tree_beneath(root, g_stage.leaf);
        if (rc < 0) {
            w.fail("", g_stage.leaf, "remove", rc);
            if (have_st) {
                file_identity id = identity_of(st);
                w.record(g_stage.leaf, MIRROR_DIR, &id);
            }
        }
        if (have) restore_mtime(root, before);
    }
    g_stage = staging{};
}

// Takes the items in the table out of it, to wait for the end of the walk without descriptors: each new
// copy stands at its temporary name, closed. False when memory ran out.
bool park(walker& w) {
    if (g_nparked + size_t(g_nitems) > g_parked_cap) {
        size_t cap = g_parked_cap ? g_parked_cap : 256;
        while (cap < g_nparked + size_t(g_nitems)) cap *= 2;
        auto* grown = static_cast<batch_item*>(realloc(g_parked, cap * sizeof(batch_item)));
        if (!grown) {
            w.nomem();
            return false;
        }
        g_parked = grown;
        g_parked_cap = cap;
    }
    for (int i = 0; i < g_nitems; ++i) {
        batch_item& it = g_items[i];
        if (!it.link) {
            if (it.fd >= 0) close(it.fd);
            if (it.src >= 0) close(it.src);
            it.fd = it.src = -1;
        }
        g_parked[g_nparked++] = it;
        it = batch_item{};
        it.fd = it.src = -1;
    }
    g_nitems = 0;
    return true;
}

// Forgets what was never named: the temporary names of new copies go again.
void drop_items(walker& w) {
    each_item([&](batch_item& it) {
        if (it.rel && !it.link && it.temp[0]) {
            char leaf[FOLD_NAME_MAX];
            unique_fd parent(open_parent_beneath(w.ctx->dst_root, it.rel, leaf));
            struct stat st;
            // A parked copy only while it is still the one made.
            const int tdir = temp_dir(it, parent.get());
            bool ours = tdir >= 0 && (it.fd >= 0 || (stat_beneath(tdir, it.temp, &st) == 0 && content_matches(it.made, st)));
            if (ours && it.staged) {
                (void)fold_unlinkat(tdir, it.temp, 0);
            } else if (ours) {
                unlocked_folder open_parent(tdir);
                struct stat pst;
                bool have_parent = fstat(tdir, &pst) == 0;
                (void)fold_unlinkat(tdir, it.temp, 0);
                if (have_parent) restore_mtime(tdir, pst);
            }
        }
        release(it);
    });
    g_nitems = 0;
    g_nparked = 0;
}

batch_item* next_item(walker& w) {
    // The table is full: what it holds waits for the end of the walk at temporary names.
    if (g_nitems == BATCH_ITEMS) (void)park(w);
    if (g_nitems == BATCH_ITEMS) return nullptr;
    batch_item& it = g_items[g_nitems++];
    it = batch_item{};
    it.fd = it.src = -1;
    return &it;
}

}  // namespace

int set_aside(walker& w, int dirfd, const char* dir_rel, const char* name, const char* rel, const struct stat& st) {
    if (const char* why = unproven(w, rel, st)) {
        if (w.ctx->trust != track_trust::none) w.kept(dir_rel, name, why);
        return 1;
    }
    char temp[FOLD_TEMP_NAME_MAX], trel[FOLD_PATH_MAX];
    temporary_name(dir_rel, temp, trel);
    file_identity id = identity_of(st);
    // The new folder is made under the temporary name and trades places with the entry in one step,
    // so that the name never stands empty; a file system that cannot trade moves the entry away first.
    // Both steps are on disk in the journal, together, before the first is taken.
    g_planning = true;
    int rc = intend(w, intent_kind::temporary, MIRROR_DIR, trel, nullptr);
    if (rc == 0) rc = intend(w, intent_kind::set_aside, mirror_type(st), trel, &id, nullptr, rel);
    g_planning = false;
    if (rc == 0) rc = journal_synced(w);
    if (rc < 0) return rc;
    rc = fold_mkdirat(dirfd, temp, 0700);
    if (rc < 0) return rc;
    rc = fold_renameat2(dirfd, temp, dirfd, name, RENAME_EXCHANGE);
    if (rc == -EINVAL) {
        (void)fold_unlinkat(dirfd, temp, AT_REMOVEDIR);
        rc = fold_renameat2(dirfd, name, dirfd, temp, RENAME_NOREPLACE);
    }
    if (rc < 0) {
        (void)fold_unlinkat(dirfd, temp, AT_REMOVEDIR);
        return rc;
    }
    w.ctx->changes++;
    mirrored_erase(w.ctx->mirrored, rel);
    w.record(trel, mirror_type(st), mirror_type(st) == MIRROR_FILE ? &id : nullptr);
    if (name_set_insert(&w.ctx->pending, trel) < 0) w.nomem();
    return 0;
}

bool batch_waits_in(const char* dir_rel) {
    uint64_t n = 0;
    return name_ino_get(&g_waiting, dir_rel, &n) && n > 0;
}

bool batch_folder_time(const char* dir_rel, int dir, const struct timespec& mtime, bool removals) {
    struct stat st;
    if ((!removals && !batch_waits_in(dir_rel)) || fstat(dir, &st) < 0) return false;
    if (g_ntimes == g_times_cap) {
        size_t cap = g_times_cap ? g_times_cap * 2 : 64;
        auto* grown = static_cast<folder_time*>(realloc(g_times, cap * sizeof(folder_time)));
        if (!grown) return false;
        g_times = grown;
        g_times_cap = cap;
    }
    char* rel = strdup(dir_rel);
    if (!rel) return false;
    g_times[g_ntimes++] = {rel, st.st_ino, mtime, removals};
    return true;
}

void batch_refresh_seen(const file_identity& before, const file_identity& after) {
    each_item([&](batch_item& it) {
        if (it.rel && !it.link && it.way == in_the_way::entry && it.seen_type == MIRROR_FILE && same_content(it.seen, before))
            it.seen = after;
    });
}

int intend(walker& w, intent_kind kind, uint32_t type, const char* rel, const file_identity* id,
           const file_identity* seen, const char* other) {
    if (!w.ctx->journal) return 0;
    if (w.ctx->journal_error) return w.ctx->journal_error;
    int rc = journal_note(w.ctx->journal, kind, type, rel, id, seen, other);
    if (rc < 0) return journal_failed(w, rc);
    // A name made for a moment (or a second name given for a moment) is on disk in the journal before
    // it is made, so that a start after a power cut finds and removes it; the batch puts a round's
    // notes on disk together.
    const bool for_a_moment =
        kind == intent_kind::temporary || kind == intent_kind::set_aside || kind == intent_kind::second_name;
    return for_a_moment && !g_planning ? journal_synced(w) : 0;
}

void temporary_name(const char* dir_rel, char* leaf, char* rel) { journal_temp_name(dir_rel, leaf, rel); }

void batch_file(walker& w, int fd, int src, const char* rel, const char* temp, in_the_way way,
                const struct stat& seen, inode_key key, const struct stat& sst, uint32_t track_flags,
                const uint64_t* tokens, int count) {
    batch_item* it = next_item(w);
    char* copy = it ? strdup(rel) : nullptr;
    const int ntokens = std::min(count, CHANGE_TOKENS);
    uint64_t* kept = copy && ntokens > 0 ? static_cast<uint64_t*>(malloc(sizeof(uint64_t) * size_t(ntokens))) : nullptr;
    if (copy && ntokens > 0 && !kept) {
        free(copy);
        copy = nullptr;
    }
    if (!copy) {
        // No room (the table could not be emptied) or no memory: this file waits for the next
        // write-back.
        if (it) {
            g_nitems--;
            w.nomem();
        } else {
            w.fail("", rel, "copy", -EIO);
        }
        close(fd);
        close(src);
        return;
    }
    it->fd = fd;
    it->src = src;
    it->rel = copy;
    count_waiting(copy, 1);
    snprintf(it->temp, sizeof it->temp, "%s", temp ? temp : "");
    it->way = way;
    it->seen = identity_of(seen);
    it->seen_type = mirror_type(seen);
    it->key = key;
    it->vol = identity_of(sst);
    it->track_flags = track_flags;
    it->ntokens = ntokens;
    it->tokens = kept;
    if (ntokens > 0) memcpy(kept, tokens, sizeof(uint64_t) * static_cast<size_t>(ntokens));
    // A copy without a name waits at its temporary name in the staging folder from now on.
    if (!it->temp[0] && !stage_item(w, *it)) {
        release(*it);
        g_nitems--;
    }
}

void batch_link(walker& w, const char* rel, const char* first, inode_key key) {
    batch_item* it = next_item(w);
    char* r = it ? strdup(rel) : nullptr;
    char* f = r ? strdup(first) : nullptr;
    if (!f) {
        free(r);
        if (it) {
            g_nitems--;
            w.nomem();
        } else {
            w.fail("", rel, "hardlink", -EIO);
        }
        return;
    }
    it->link = true;
    it->rel = r;
    count_waiting(r, 1);
    it->first = f;
    it->key = key;
}

void batch_ack(walker& w, int src, const uint64_t* tokens, int count) {
    // What waits for its acknowledgement is written in place or named already: on disk after a sync.
    if (g_nacks == BATCH_ACKS && sync_guard(w) == 0) send_acks();
    if (g_nacks == BATCH_ACKS) {
        // The round could not sync: the volume keeps reporting these changes.
        close(src);
        return;
    }
    batch_ack_item& a = g_acks[g_nacks++];
    a.src = src;
    a.ntokens = std::min(count, CHANGE_TOKENS);
    memcpy(a.tokens, tokens, sizeof(uint64_t) * static_cast<size_t>(a.ntokens));
}

int batch_end(walker& w, bool complete, move_watch* moves) {
    const uint64_t changes = w.ctx->changes;
    bool synced = false;
    int rc = 0;
    if (g_nitems > 0 || g_nparked > 0) {
        // Every new copy on disk at its temporary name before the first name changes.
        rc = sync_guard(w);
        if (rc == 0 && name_items(w)) {
            // What is left of the staging folder goes with the names, in their sync.
            drop_items(w);
            unstage(w);
            rc = sync_guard(w);
            synced = rc == 0;
        }
    }
    drop_items(w);
    if (g_stage.fd >= 0) {
        // Nothing was named: the staging folder goes all the same, on disk at the last sync.
        unstage(w);
        synced = false;
    }
    // Folders whose names could not all be given take their times all the same.
    if (set_folder_times(w, false)) synced = false;
    name_ino_clear(&g_waiting);
    // A journal that failed stops the write-back: nothing more changes in the guard.
    if (w.ctx->journal_error != 0) complete = false;
    if (rc == 0 && complete && !move_watch_settled(moves, w.ctx->src_root, &w.ctx->new_files)) {
        w.ctx->disturbed = 1;
        complete = false;
    }
    if (rc == 0 && complete && w.ctx->pending.count > 0) {
        // Nothing goes before everything the walk made is on disk.
        if (!synced && changes > 0) rc = sync_guard(w);
        if (rc == 0) remove_pending(w);
        synced = false;
    }
    // The folders the removals changed (or would have) take their times last.
    if (set_folder_times(w, true)) synced = false;
    if (rc == 0 && !synced) rc = sync_guard(w);
    if (rc == 0) send_acks();
    else drop_acks();
    return rc == 0 ? w.ctx->journal_error : rc;
}

}  // namespace walk
