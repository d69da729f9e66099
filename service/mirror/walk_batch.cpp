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
    int fd;             // the new file
    int src;            // the volume file
    char* rel;          // owned
    char* first;        // link: owned
    char temp[FOLD_NAME_MAX];  // the new file's temporary name, when it has one
    char step[FOLD_NAME_MAX];  // the temporary name noted for the step that replaces what stands at the name
    bool group;                // a file of several names, in the volume or in the guard
    file_identity seen;        // way entry: what stood at the name
    uint32_t seen_type;
    inode_key key;
    file_identity vol;
    uint32_t track_flags;
    uint64_t tokens[CHANGE_TOKENS];
    int ntokens;
};

struct batch_ack_item {
    int src;
    uint64_t tokens[CHANGE_TOKENS];
    int ntokens;
};

batch_item g_items[BATCH_ITEMS];
int g_nitems = 0;
// The batch notes the steps of a round together, then puts them on disk at once.
bool g_planning = false;
batch_ack_item g_acks[BATCH_ACKS];
int g_nacks = 0;

// The folder part of a relative path (empty for the root) into `out` (FOLD_PATH_MAX bytes).
void folder_of(const char* rel, char* out) {
    const char* slash = strrchr(rel, '/');
    snprintf(out, FOLD_PATH_MAX, "%.*s", slash ? static_cast<int>(slash - rel) : 0, rel);
}

void release(batch_item& it) {
    if (it.fd >= 0) close(it.fd);
    if (it.src >= 0) close(it.src);
    free(it.rel);
    free(it.first);
    it = batch_item{};
    it.fd = it.src = -1;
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

// Names one new file. Its content is on disk; the name gets it in one step.
void place_file(walker& w, batch_item& it) {
    char dir[FOLD_PATH_MAX];
    folder_of(it.rel, dir);
    char leaf[FOLD_NAME_MAX];
    unique_fd parent(open_parent_beneath(w.ctx->dst_root, it.rel, leaf));
    auto discard = [&] {
        if (it.temp[0] && parent) (void)fold_unlinkat(parent.get(), it.temp, 0);
    };
    if (!parent) {
        if (parent.get() == -ENOENT) w.raced();  // its folder went meanwhile
        else w.fail("", it.rel, "copy", parent.get());
        return;
    }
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
    if (rc == 0 && it.way == in_the_way::folder && S_ISDIR(cur.st_mode)) {
        rc = remove_dest(w, parent.get(), leaf, it.rel, cur, dir);
        if (rc != 0) {
            w.fail("", it.rel, "replace", rc < 0 ? rc : -EEXIST);
            discard();
            return;
        }
        rc = -ENOENT;
    }
    if (rc == -EXDEV) {
        w.too_far(dir, leaf, "mount point in the destination (kept)", rc);
        discard();
        return;
    }
    if (rc == 0) {
        // A name taken since the copy was decided, or changed since: someone else's work stays.
        if (it.way != in_the_way::entry || !still_seen(it, cur)) {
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
                intend(w, intent_kind::temporary, MIRROR_FILE, trel, &id);
            }
            rc = fold_linkat(it.fd, "", parent.get(), it.temp, AT_EMPTY_PATH);
            if (rc < 0) {
                it.temp[0] = '\0';
                w.fail("", it.rel, "copy", rc);
                return;
            }
        }
        intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
        rc = rename_over(parent.get(), it.temp, leaf);
    } else if (rc == -ENOENT) {
        intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
        rc = it.temp[0] ? fold_renameat2(parent.get(), it.temp, parent.get(), leaf, RENAME_NOREPLACE)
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
    rc = mirror_flags(it.src, it.fd, 0);
    if (rc < 0) w.fail("", it.rel, "copy", rc);
    struct stat after;
    if (fstat(it.fd, &after) == 0) {
        file_identity guard = identity_of(after);
        if (inode_map_insert(&w.ctx->new_files, it.key, it.rel, guard, it.vol, it.track_flags) < 0) w.nomem();
        w.record(it.rel, MIRROR_FILE, &guard);
    }
    if (have_parent) restore_mtime(parent.get(), pst);
    if (rc == 0 && it.ntokens > 0) {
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
        if (rc == 0 && S_ISDIR(cur.st_mode)) {
            rc = remove_dest(w, parent.get(), leaf, it.rel, cur, dir);
            if (rc != 0) {
                w.fail("", it.rel, "hardlink", rc < 0 ? rc : -EEXIST);
                return;
            }
            rc = -ENOENT;
        }
        unique_fd target(open_beneath(fpfd.get(), first_leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
        unsigned flags = target ? flags_clear_protect(target.get()) : 0;
        if (rc == 0) {
            if (const char* why = unproven(w, it.rel, cur)) {
                if (target) flags_restore(target.get(), flags);
                if (w.ctx->trust != track_trust::none) w.kept(dir, leaf, why);
                w.fail("", it.rel, "hardlink", -EEXIST);
                return;
            }
            char temp[FOLD_NAME_MAX], trel[FOLD_PATH_MAX];
            if (it.step[0]) {
                snprintf(temp, sizeof temp, "%s", it.step);
            } else {
                temporary_name(dir, temp, trel);
                intend(w, intent_kind::temporary, MIRROR_FILE, trel, &id);
            }
            rc = fold_linkat(fpfd.get(), first_leaf, parent.get(), temp, 0);
            if (rc == 0) {
                intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
                rc = rename_over(parent.get(), temp, leaf);
                if (rc < 0) (void)fold_unlinkat(parent.get(), temp, 0);
            }
        } else if (rc == -ENOENT) {
            intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
            rc = fold_linkat(fpfd.get(), first_leaf, parent.get(), leaf, 0);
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
    for (int i = 0; i < g_nitems; ++i) {
        const batch_item& f = g_items[i];
        if (!f.rel || f.link || f.key.dev != it.key.dev || f.key.ino != it.key.ino || strcmp(f.rel, it.first) != 0) continue;
        struct stat st;
        if (name_set_contains(&later, f.rel) || fstat(f.fd, &st) < 0) return false;
        *id = identity_of(st);
        return true;
    }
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

// Notes in the journal what naming `it` will do. A name that stands gets the temporary name of its
// replacing step now. A link is noted with what stands at its name, so that a start after a power cut
// can finish the group; only where the walk may replace that entry.
void plan_item(walker& w, batch_item& it, const name_set& later) {
    char dir[FOLD_PATH_MAX], trel[FOLD_PATH_MAX];
    folder_of(it.rel, dir);
    if (!it.link) {
        struct stat st;
        if (fstat(it.fd, &st) < 0) return;
        file_identity id = identity_of(st);
        if (it.way == in_the_way::entry && !it.temp[0]) {
            temporary_name(dir, it.step, trel);
            intend(w, intent_kind::temporary, MIRROR_FILE, trel, &id);
        }
        intend(w, intent_kind::named, MIRROR_FILE, it.rel, &id);
        return;
    }
    file_identity first{};
    if (!first_copy(w, it, later, &first)) return;
    char leaf[FOLD_NAME_MAX];
    unique_fd parent(open_parent_beneath(w.ctx->dst_root, it.rel, leaf));
    struct stat cur;
    int rc = parent ? stat_beneath(parent.get(), leaf, &cur) : parent.get();
    if (rc == -ENOENT || (rc == 0 && S_ISDIR(cur.st_mode))) {
        intend(w, intent_kind::link, MIRROR_FILE, it.rel, &first, nullptr, it.first);
    } else if (rc == 0 && cur.st_ino != first.ino && !unproven(w, it.rel, cur)) {
        temporary_name(dir, it.step, trel);
        intend(w, intent_kind::temporary, MIRROR_FILE, trel, &first);
        file_identity seen = identity_of(cur);
        intend(w, intent_kind::link, MIRROR_FILE, it.rel, &first, &seen, it.first);
    }
}

// Names what waits. Folders in the way are removed only in the last round (`last`): by then every
// copy of what they held that the walk made is on disk. The new copies of files of several names, and
// the links to them, are named together in one round (unless `groups` is false, when they wait): the
// journal then holds every link of a group before its first name takes the new copy. Every step of a
// round is noted in the journal, and on disk, before the first is taken; the links come after the
// files are on disk under their names. Returns whether a name was given.
bool name_items(walker& w, bool last, bool groups) {
    // The first copies whose names wait for a folder to go (or, with `groups` false, that belong to a
    // group), and the links to them, wait too.
    name_set later{};
    for (int i = 0; i < g_nitems; ++i) {
        const batch_item& it = g_items[i];
        if (!it.link && ((it.way == in_the_way::folder && !last) || (it.group && !groups))) (void)name_set_insert(&later, it.rel);
    }
    auto waits = [&](const batch_item& it) {
        return it.link ? name_set_contains(&later, it.first) : name_set_contains(&later, it.rel);
    };
    if (w.ctx->journal) {
        g_planning = true;
        for (int i = 0; i < g_nitems; ++i)
            if (g_items[i].rel && !g_items[i].link && !waits(g_items[i])) plan_item(w, g_items[i], later);
        for (int i = 0; i < g_nitems; ++i)
            if (g_items[i].rel && g_items[i].link && !waits(g_items[i])) plan_item(w, g_items[i], later);
        g_planning = false;
        (void)journal_sync(w.ctx->journal);
    }
    bool named = false;
    int kept = 0;
    bool files = false;
    for (int pass = 0; pass < 3; ++pass) {
        // Files, then files that wait for a folder to go (after a sync: the folder's removal must not
        // come before the copies of what it held), then links (after a sync: the first copies of their
        // groups are on disk under their names before any other name is linked to them).
        bool any = false;
        for (int i = 0; i < g_nitems; ++i) {
            batch_item& it = g_items[i];
            if (!it.rel || waits(it)) continue;
            bool folder = !it.link && it.way == in_the_way::folder;
            if ((pass == 0 && (it.link || folder)) || (pass == 1 && !folder) || (pass == 2 && !it.link)) continue;
            if (((pass == 1 && !any) || (pass == 2 && !any && files)) && sync_guard(w) < 0) {
                name_set_free(&later);
                return named;
            }
            any = true;
            files = files || !it.link;
            if (it.link) place_link(w, it);
            else place_file(w, it);
            named = true;
            release(it);
        }
    }
    for (int i = 0; i < g_nitems; ++i)
        if (g_items[i].rel) g_items[kept++] = g_items[i];
    for (int i = kept; i < g_nitems; ++i) g_items[i] = batch_item{};
    g_nitems = kept;
    name_set_free(&later);
    return named;
}

void drop_items(walker& w) {
    for (int i = 0; i < g_nitems; ++i) {
        batch_item& it = g_items[i];
        if (!it.link && it.temp[0]) {
            // Never named: its temporary name goes again.
            char leaf[FOLD_NAME_MAX];
            unique_fd parent(open_parent_beneath(w.ctx->dst_root, it.rel, leaf));
            if (parent) (void)fold_unlinkat(parent.get(), it.temp, 0);
        }
        release(it);
    }
    g_nitems = 0;
}

// A round in the middle of a walk, when a table is full: sync, name, sync, acknowledge. Files of
// several names wait for the last round, where their groups are complete, unless they fill the table.
void flush(walker& w) {
    if (sync_guard(w) < 0) return;
    bool named = name_items(w, false, false);
    if (g_nitems == BATCH_ITEMS) named = name_items(w, false, true) || named;
    if (named && sync_guard(w) < 0) return;
    send_acks();
}

batch_item* next_item(walker& w) {
    if (g_nitems == BATCH_ITEMS) flush(w);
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
    char temp[FOLD_NAME_MAX], trel[FOLD_PATH_MAX];
    temporary_name(dir_rel, temp, trel);
    file_identity id = identity_of(st);
    intend(w, intent_kind::set_aside, mirror_type(st), trel, &id, nullptr, rel);
    int rc = fold_renameat2(dirfd, name, dirfd, temp, RENAME_NOREPLACE);
    if (rc < 0) return rc;
    w.ctx->changes++;
    mirrored_erase(w.ctx->mirrored, rel);
    w.record(trel, mirror_type(st), mirror_type(st) == MIRROR_FILE ? &id : nullptr);
    if (name_set_insert(&w.ctx->pending, trel) < 0) w.nomem();
    return 0;
}

void batch_refresh_seen(const file_identity& before, const file_identity& after) {
    for (int i = 0; i < g_nitems; ++i) {
        batch_item& it = g_items[i];
        if (!it.link && it.way == in_the_way::entry && it.seen_type == MIRROR_FILE && same_content(it.seen, before))
            it.seen = after;
    }
}

void intend(walker& w, intent_kind kind, uint32_t type, const char* rel, const file_identity* id,
            const file_identity* seen, const char* other) {
    if (!w.ctx->journal) return;
    (void)journal_note(w.ctx->journal, kind, type, rel, id, seen, other);
    // A name made for a moment is on disk in the journal before it is made, so that a start after a
    // power cut finds and removes it; the batch puts a round's notes on disk together.
    if ((kind == intent_kind::temporary || kind == intent_kind::set_aside) && !g_planning)
        (void)journal_sync(w.ctx->journal);
}

void temporary_name(const char* dir_rel, char* leaf, char* rel) { journal_temp_name(dir_rel, leaf, rel); }

void batch_file(walker& w, int fd, int src, const char* rel, const char* temp, in_the_way way,
                const struct stat& seen, inode_key key, const struct stat& sst, uint32_t track_flags,
                const uint64_t* tokens, int count) {
    batch_item* it = next_item(w);
    char* copy = it ? strdup(rel) : nullptr;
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
    snprintf(it->temp, sizeof it->temp, "%s", temp ? temp : "");
    it->way = way;
    it->seen = identity_of(seen);
    it->seen_type = mirror_type(seen);
    it->group = sst.st_nlink > 1 || (way == in_the_way::entry && seen.st_nlink > 1);
    it->key = key;
    it->vol = identity_of(sst);
    it->track_flags = track_flags;
    it->ntokens = std::min(count, CHANGE_TOKENS);
    if (it->ntokens > 0) memcpy(it->tokens, tokens, sizeof(uint64_t) * static_cast<size_t>(it->ntokens));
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
    it->first = f;
    it->key = key;
}

void batch_ack(walker& w, int src, const uint64_t* tokens, int count) {
    if (g_nacks == BATCH_ACKS) flush(w);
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
    if (g_nitems > 0) {
        rc = sync_guard(w);
        if (rc == 0 && name_items(w, true, true)) {
            rc = sync_guard(w);
            synced = rc == 0;
        }
    }
    drop_items(w);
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
    if (rc == 0 && !synced) rc = sync_guard(w);
    if (rc == 0) send_acks();
    else drop_acks();
    return rc;
}

}  // namespace walk
