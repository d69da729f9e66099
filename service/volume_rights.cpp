/*
 * Applies one rule for who may change a volume or recipe, and reports the same judgement in list
 * and details replies. may_change asks volume_holder for the holder and refuses anyone but root or
 * that holder. holders_field says, separately for the recipe and the live volume, whether the
 * caller, root or another user holds each.
 */
#include "service/volume_rights.h"

#include "service/config.h"
#include "service/base/log_text.h"
#include "service/base/state.h"
#include "service/request.h"
#include "service/volume_holders.h"
#include "wire/protocol.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

namespace {

// Logs a refusal by the owner pin of a recipe in the words the pin's refusals have always had, for
// the requests that have them. False for the others, which take the holder's line.
bool log_pin_refusal(const char* verb, const char* m, uint32_t owner, uint32_t uid) {
    if (strcmp(verb, "config add") == 0)
        syslog(LOG_NOTICE, "config add [%s] refused: recipe is owned by uid %u, caller is uid %u", log_text(m).text,
               owner, uid);
    else if (strcmp(verb, "save-as") == 0)
        syslog(LOG_NOTICE, "save-as [%s] refused: uid %u is not the owner of this volume's recipe", log_text(m).text,
               uid);
    else if (strcmp(verb, "folder write-back") == 0)
        syslog(LOG_NOTICE, "folder write-back [%s] refused: uid %u is not the owner", log_text(m).text, uid);
    else
        return false;
    return true;
}

}  // namespace

int may_change(const request_context& ctx, const recipe* r, uint64_t volume_id, const char* m, const char* verb) {
    if (ctx.uid == 0) return 0;
    // admin_only is checked before the holder, so with it set even a volume's own holder is
    // refused.
    if (ctx.state->admin_only) {
        syslog(LOG_NOTICE, "%s [%s] refused: uid %u may change no volume (admin_only is set)", verb, log_text(m).text,
               ctx.uid);
        return -EACCES;
    }
    const uint32_t holder = volume_holder(r, volume_id, m);
    if (holder == ctx.uid) return 0;
    // The volume is its recipe's owner's by the recipe's pin.
    if (r && r->owner_set && holder == r->owner && log_pin_refusal(verb, m, holder, ctx.uid)) return -EACCES;
    if (holder == NO_HOLDER)
        syslog(LOG_NOTICE, "%s [%s] refused: the volume is held by no user (it is root's), caller is uid %u", verb,
               log_text(m).text, ctx.uid);
    else
        syslog(LOG_NOTICE, "%s [%s] refused: the volume is held by uid %u, caller is uid %u", verb, log_text(m).text,
               holder, ctx.uid);
    return -EACCES;
}

uint32_t holder_as_seen_by(uint32_t caller, uint32_t holder) {
    // Root sees every volume as its own, including those with NO_HOLDER.
    if (caller == 0 || holder == caller) return QUIL_HELD_BY_CALLER;
    return holder == NO_HOLDER ? QUIL_HELD_BY_ROOT : QUIL_HELD_BY_OTHER;
}

uint32_t holders_field(const request_context& ctx, const recipe* r, uint64_t volume_id, const char* m) {
    uint32_t field = 0;
    // The recipe is judged with volume id 0, so by its pin alone, and the live volume by its id.
    // For example, a pinless recipe whose volume was mounted for uid 1000 shows uid 1000 a
    // root-held recipe and a volume held by the caller.
    if (r) field |= holder_as_seen_by(ctx.uid, volume_holder(r, 0, m)) << QUIL_HOLDERS_RECIPE_SHIFT;
    if (volume_id != 0) field |= holder_as_seen_by(ctx.uid, volume_holder(r, volume_id, m)) << QUIL_HOLDERS_VOLUME_SHIFT;
    return field;
}
