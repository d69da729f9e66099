#include "service/volume_rights.h"

#include "service/base/log_text.h"
#include "service/base/state.h"
#include "service/request.h"
#include "service/volume_holders.h"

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
