#include "service/volume_rights.h"

#include "service/base/log_text.h"
#include "service/base/state.h"
#include "service/request.h"
#include "service/volume_holders.h"
#include "wire/protocol.h"

#include <errno.h>
#include <syslog.h>

int may_change(const request_context& ctx, const recipe* r, uint64_t volume_id, const char* m, const char* verb) {
    if (ctx.uid == 0) return 0;
    if (ctx.state->admin_only) {
        syslog(LOG_NOTICE, "%s [%s] refused: uid %u may change no volume (admin_only is set)", verb, log_text(m).text,
               ctx.uid);
        return -EACCES;
    }
    const uint32_t holder = volume_holder(r, volume_id, m);
    if (holder == ctx.uid) return 0;
    if (holder == NO_HOLDER)
        syslog(LOG_NOTICE, "%s [%s] refused: the volume is held by no user (it is root's), caller is uid %u", verb,
               log_text(m).text, ctx.uid);
    else
        syslog(LOG_NOTICE, "%s [%s] refused: the volume is held by uid %u, caller is uid %u", verb, log_text(m).text,
               holder, ctx.uid);
    return -EACCES;
}

uint32_t holder_as_seen_by(uint32_t caller, uint32_t holder) {
    if (caller == 0 || holder == caller) return QUIL_HELD_BY_CALLER;
    return holder == NO_HOLDER ? QUIL_HELD_BY_ROOT : QUIL_HELD_BY_OTHER;
}

uint32_t holders_field(const request_context& ctx, const recipe* r, uint64_t volume_id, const char* m) {
    uint32_t field = 0;
    if (r) field |= holder_as_seen_by(ctx.uid, volume_holder(r, 0, m)) << QUIL_HOLDERS_RECIPE_SHIFT;
    if (volume_id != 0) field |= holder_as_seen_by(ctx.uid, volume_holder(r, volume_id, m)) << QUIL_HOLDERS_VOLUME_SHIFT;
    return field;
}
