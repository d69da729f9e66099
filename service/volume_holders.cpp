#include "service/volume_holders.h"

#include "service/config.h"
#include "service/base/ctl.h"
#include "service/base/live_volumes.h"
#include "service/base/state.h"
#include "service/base/text_field.h"

#include <errno.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <syslog.h>

namespace {

// The users live volumes were mounted for. A slot counts only while its volume is still live at its
// mount point: a volume unmounted behind the service's back leaves a slot that matches nothing.
struct holder_slot {
    uint64_t id;  // 0: free
    char mount_point[QUIL_PATH_FIELD];
    uint32_t uid;
};
holder_slot g_holders[LIVE_MAX];

bool slot_live(const holder_slot& s) {
    uint64_t id = 0;
    return s.id != 0 && volume_fsid(s.mount_point, &id) == 1 && id == s.id;
}

// The slot of a volume live at `mount_point` with `id`, or null.
const holder_slot* slot_of(uint64_t id, const char* mount_point) {
    for (const holder_slot& s : g_holders)
        if (s.id != 0 && s.id == id && strcmp(s.mount_point, mount_point) == 0) return &s;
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

void holder_record(uint64_t volume_id, const char* mount_point, uint32_t uid) {
    holder_slot* free_slot = nullptr;
    for (holder_slot& s : g_holders) {
        if (s.id == volume_id || (s.id != 0 && !slot_live(s))) s.id = 0;
        if (s.id == 0 && !free_slot) free_slot = &s;
    }
    // More slots than live volumes: a full table holds only live volumes, and there is no room for
    // one more.
    if (!free_slot) return;
    free_slot->id = volume_id;
    (void)copy_text(free_slot->mount_point, mount_point);
    free_slot->uid = uid;
}

void holder_forget(uint64_t volume_id) {
    for (holder_slot& s : g_holders)
        if (s.id == volume_id) s.id = 0;
}

uint32_t volume_holder(const recipe* r, uint64_t volume_id, const char* mount_point) {
    if (r && r->owner_set) return r->owner;
    if (volume_id == 0) return NO_HOLDER;
    const holder_slot* s = slot_of(volume_id, mount_point);
    return s ? s->uid : NO_HOLDER;
}

int user_may_hold(const service_state* state, const daemon_config* cfg, uint32_t uid, uint64_t size,
                  uint64_t except_id, const char* m, const char* verb) {
    if (uid == 0) return 0;
    if (except_id == 0 && live_volume_count() >= LIVE_MAX - ROOT_RESERVED_VOLUMES) {
        syslog(LOG_NOTICE, "%s [%s] refused for uid %u: the last %u volumes are kept for root", verb, m, uid,
               ROOT_RESERVED_VOLUMES);
        return -ENOSPC;
    }
    const holding h = holding_of(state, cfg, uid, except_id);
    if (except_id == 0 && h.count >= USER_VOLUMES_MAX) {
        syslog(LOG_NOTICE, "%s [%s] refused: uid %u holds %u live volumes (at most %u)", verb, m, uid, h.count,
               USER_VOLUMES_MAX);
        return -EDQUOT;
    }
    const uint64_t share = user_memory_share();
    if (size > share || h.bytes > share - size) {
        syslog(LOG_NOTICE, "%s [%s] refused: uid %u would hold volumes of %llu bytes in all (at most %llu)", verb, m,
               uid, static_cast<unsigned long long>(h.bytes > UINT64_MAX - size ? UINT64_MAX : h.bytes + size),
               static_cast<unsigned long long>(share));
        return -EDQUOT;
    }
    return 0;
}
