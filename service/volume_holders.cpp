#include "service/volume_holders.h"

#include "service/config.h"
#include "service/base/ctl.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/state.h"
#include "service/base/text_field.h"
#include "service/base/volume_place.h"
#include "service/holder_store.h"

#include <errno.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <syslog.h>

namespace {

// Who each live volume the service mounted was mounted for, as the holder store keeps it: an entry
// with an id is a live volume; one without an id but with a mount point is a mount under way.
holder_entry g_holders[HOLDER_STORE_MAX];

bool is_free(const holder_entry& e) { return e.volume_id == 0 && e.mount_point[0] == '\0'; }
bool is_intent(const holder_entry& e) { return e.volume_id == 0 && e.mount_point[0] != '\0'; }

// What the table stores for `uid`: root's own volumes are held by nobody.
uint32_t stored_uid(uint32_t uid) { return uid == 0 ? NO_HOLDER : uid; }

void persist() {
    static holder_entry out[HOLDER_STORE_MAX];
    unsigned n = 0;
    for (const holder_entry& e : g_holders)
        if (!is_free(e)) out[n++] = e;
    int rc = holder_store_write(out, n);
    if (rc < 0)
        syslog(
            LOG_ERR,
            "holders: cannot keep the holders of live volumes in %s: %s (after a restart, only root may change them)",
            HOLDER_STORE_DIR, strerror(-rc));
}

// The live volume mounts now, with their ids.
struct live_now {
    live_mount mounts[LIVE_MAX];
    unsigned count;
};

void read_live(live_now* live) { live->count = scan_live_mounts(live->mounts, LIVE_MAX); }

// Whether the volume of entry `e` is still live: a mount of its id whose root was born when its own was.
bool still_live(const holder_entry& e, const live_now& live) {
    for (unsigned i = 0; i < live.count; ++i) {
        const live_mount& m = live.mounts[i];
        if (!m.ok || ctl_volume_id(m.st) != e.volume_id) continue;
        holder_entry now{};
        holder_birth(m.path, &now);
        if (holder_same_birth(e, now)) return true;
    }
    return false;
}

// Frees the entries of volumes that are gone (unmounted behind the service's back, say), and the
// mount under way.
void drop_gone() {
    static live_now live;
    read_live(&live);
    for (holder_entry& e : g_holders)
        if (is_intent(e) || (e.volume_id != 0 && !still_live(e, live))) e = holder_entry{};
}

// The entry of the volume live at `mount_point` with `id`, or null: none, or the entry of an earlier
// volume that had the same id.
const holder_entry* entry_of(uint64_t id, const char* mount_point) {
    for (const holder_entry& e : g_holders) {
        if (e.volume_id != id) continue;
        holder_entry now{};
        holder_birth(mount_point, &now);
        return holder_same_birth(e, now) ? &e : nullptr;
    }
    return nullptr;
}

// entry_of for the volume at `place`: its root's birth time is read through the folder that was opened,
// so no rename or link on the path meanwhile makes another volume's entry match.
const holder_entry* entry_at(const volume_place& place) {
    for (const holder_entry& e : g_holders) {
        if (e.volume_id != place.id) continue;
        holder_entry now{};
        holder_birth_at(place.parent.get(), place.leaf, &now);
        return holder_same_birth(e, now) ? &e : nullptr;
    }
    return nullptr;
}

struct holding {
    unsigned count;
    uint64_t bytes;
};

// The live volumes held by `uid`, but `except_id`, and the sum of their limits (a volume without one
// counting as the share it would get now).
holding holding_of(const service_state* state, const daemon_config* cfg, uint32_t uid, uint64_t except_id) {
    static mount_point_text paths[LIVE_MAX];
    static ctl_volume live[LIVE_MAX];
    holding h{0, 0};
    const unsigned n = scan_quilmem_mounts(paths, LIVE_MAX);
    unsigned listed = LIVE_MAX;
    if (ctl_list(state->ctl_fd, live, &listed) < 0) listed = 0;
    uint64_t seen[LIVE_MAX];
    unsigned seen_count = 0;
    const uint64_t share = user_memory_share();
    for (unsigned i = 0; i < n; ++i) {
        struct statfs st;
        if (statfs(paths[i], &st) < 0) continue;
        const uint64_t id = ctl_volume_id(st);
        bool again = id == except_id;
        for (unsigned j = 0; j < seen_count && !again; ++j) again = seen[j] == id;
        if (again) continue;
        seen[seen_count++] = id;
        if (volume_holder(config_find(cfg, paths[i]), id, paths[i]) != uid) continue;
        uint64_t limit = share;
        for (unsigned j = 0; j < listed; ++j)
            if (ctl_volume_id(live[j]) == id && live[j].size_limit != 0) limit = live[j].size_limit;
        h.count++;
        h.bytes = h.bytes > UINT64_MAX - limit ? UINT64_MAX : h.bytes + limit;
    }
    return h;
}

}  // namespace

uint64_t user_memory_share() {
    struct sysinfo si;
    if (sysinfo(&si) < 0) return 0;
    return uint64_t(si.totalram) * si.mem_unit / 2;
}

void holders_restore() {
    // A folder others could write would let them change who holds what, and one the service refuses
    // would have every restart forget the holders: it is made root's alone first.
    holder_dir_check found;
    int rc = holder_store_prepare(&found);
    if (rc < 0)
        syslog(LOG_ERR, "holders: cannot make %s a folder of root's alone: %s (the holders of live volumes are not kept)",
               HOLDER_STORE_DIR, strerror(-rc));
    else if (found.what == holder_dir_check::replaced)
        syslog(LOG_WARNING, "holders: %s was a link or no folder; replaced by a folder of root's alone (mode 0700)",
               HOLDER_STORE_DIR);
    else if (found.what == holder_dir_check::made_roots)
        syslog(LOG_WARNING, "holders: %s was owned by uid %u, group %u, with mode %04o; made root's alone (mode 0700)",
               HOLDER_STORE_DIR, found.uid, found.gid, found.mode);
    static holder_entry stored[HOLDER_STORE_MAX];
    unsigned count = 0;
    rc = holder_store_read(stored, &count);
    if (rc < 0 && rc != -ENOENT)
        syslog(LOG_ERR, "holders: %s/%s not read: %s (the volumes of users live from before count as root's)",
               HOLDER_STORE_DIR, HOLDER_STORE_NAME, strerror(-rc));
    if (rc < 0) count = 0;
    for (holder_entry& e : g_holders) e = holder_entry{};
    static live_now live;
    read_live(&live);
    unsigned kept = 0;
    for (unsigned i = 0; i < count; ++i)
        if (stored[i].volume_id != 0 && still_live(stored[i], live)) g_holders[kept++] = stored[i];
    // A mount under way when the service stopped: its volume is the one live there now, unless that
    // one is known already.
    for (unsigned i = 0; i < count && kept < HOLDER_STORE_MAX; ++i) {
        const holder_entry& e = stored[i];
        if (!is_intent(e)) continue;
        volume_place place;
        if (volume_place_open(e.mount_point, &place) < 0 || place.id == 0) continue;
        const uint64_t id = place.id;
        bool known = false;
        for (unsigned j = 0; j < kept; ++j) known = known || g_holders[j].volume_id == id;
        if (known) continue;
        holder_entry& adopted = g_holders[kept++];
        adopted = e;
        adopted.volume_id = id;
        holder_birth_at(place.parent.get(), place.leaf, &adopted);
        syslog(LOG_NOTICE, "holders: the volume at %s was being mounted when the service stopped; its holder is kept",
               log_text(e.mount_point).text);
    }
    persist();
}

void holder_intend(const char* mount_point, uint32_t uid) {
    drop_gone();
    holder_entry* free_slot = nullptr;
    for (holder_entry& e : g_holders)
        if (is_free(e) && !free_slot) free_slot = &e;
    if (!free_slot) return;  // one slot more than the volumes the service mounts: never full here
    (void)copy_text(free_slot->mount_point, mount_point);
    free_slot->uid = stored_uid(uid);
    persist();
}

void holder_record(const volume_place& place, const char* mount_point, uint32_t uid) {
    const uint64_t volume_id = place.id;
    drop_gone();
    holder_entry* free_slot = nullptr;
    for (holder_entry& e : g_holders) {
        if (e.volume_id == volume_id) e = holder_entry{};
        if (is_free(e) && !free_slot) free_slot = &e;
    }
    if (free_slot) {
        free_slot->volume_id = volume_id;
        free_slot->uid = stored_uid(uid);
        (void)copy_text(free_slot->mount_point, mount_point);
        holder_birth_at(place.parent.get(), place.leaf, free_slot);
    } else {
        // More slots than the service mounts volumes: a table that is full holds only live volumes.
        syslog(LOG_ERR, "holders: no room to note the holder of %s (only root may change it)",
               log_text(mount_point).text);
    }
    persist();
}

void holder_forget(uint64_t volume_id) {
    for (holder_entry& e : g_holders)
        if (e.volume_id == volume_id) e = holder_entry{};
    persist();
}

bool holder_moved(const volume_place& place, const char* mount_point) {
    const holder_entry* e = place.id != 0 ? entry_at(place) : nullptr;
    return e && strcmp(e->mount_point, mount_point) != 0;
}

const recipe* volume_recipe(const daemon_config* cfg, const volume_place& place, const char* m) {
    const recipe* r = config_find(cfg, m);
    const holder_entry* e = place.id != 0 ? entry_at(place) : nullptr;
    if (e) return strcmp(e->mount_point, m) == 0 ? r : nullptr;
    // A volume the service did not mount for anyone it knows is root's: it may have come here from
    // anywhere, and is saved through no user's image recipe. A folder recipe stays its own: its guard
    // beside the volume is what the volume was copied from.
    if (r && r->owner_set && r->owner != 0 && !config_value_set(r->source)) return nullptr;
    return r;
}

uint32_t volume_holder(const recipe* r, uint64_t volume_id, const char* mount_point) {
    const holder_entry* e = volume_id != 0 ? entry_of(volume_id, mount_point) : nullptr;
    // The recipe stored at a place is the volume's only when the volume was mounted there: one that a
    // rename of a folder above it moved onto another recipe's place stays the user's it was mounted for.
    if (e && strcmp(e->mount_point, mount_point) != 0) return e->uid;
    if (r && r->owner_set) return r->owner;
    return e ? e->uid : NO_HOLDER;
}

int user_may_hold(const service_state* state, const daemon_config* cfg, uint32_t uid, uint64_t size,
                  uint64_t except_id, const char* m, const char* verb) {
    if (uid == 0) return 0;
    if (except_id == 0 && live_volume_count() >= LIVE_MAX - ROOT_RESERVED_VOLUMES) {
        syslog(LOG_NOTICE, "%s [%s] refused for uid %u: the last %u volumes are kept for root", verb, log_text(m).text,
               uid, ROOT_RESERVED_VOLUMES);
        return -ENOSPC;
    }
    const holding h = holding_of(state, cfg, uid, except_id);
    if (except_id == 0 && h.count >= USER_VOLUMES_MAX) {
        syslog(LOG_NOTICE, "%s [%s] refused: uid %u holds %u live volumes (at most %u)", verb, log_text(m).text, uid,
               h.count, USER_VOLUMES_MAX);
        return -EDQUOT;
    }
    const uint64_t share = user_memory_share();
    if (size > share || h.bytes > share - size) {
        syslog(LOG_NOTICE, "%s [%s] refused: uid %u would hold volumes of %llu bytes in all (at most %llu)", verb,
               log_text(m).text, uid,
               static_cast<unsigned long long>(h.bytes > UINT64_MAX - size ? UINT64_MAX : h.bytes + size),
               static_cast<unsigned long long>(share));
        return -EDQUOT;
    }
    return 0;
}
