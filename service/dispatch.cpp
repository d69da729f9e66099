#include "service/dispatch.h"

#include "service/cmd_config.h"
#include "service/cmd_settings.h"
#include "service/cmd_volumes.h"
#include "service/folder/foldvet.h"
#include "service/base/run_as_caller.h"
#include "service/base/state.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <errno.h>
#include <syslog.h>

namespace {

using handler_fn = int (*)(const request_context&);

struct handler_row {
    int32_t code;
    handler_fn run;
};

// Every command's handler with the arguments it takes. A command of the protocol that has no row
// here yet is answered like an unknown code.
constexpr handler_row kHandlers[] = {
    {CMD_CREATE, cmd_create},
    {CMD_DESTROY, cmd_destroy},
    {CMD_LIST, cmd_list},
    {CMD_RESIZE, cmd_resize},
    {CMD_SET_COMPRESS, cmd_set_compress},
    {CMD_CONFIG_ADD, cmd_config_add},
    {CMD_CONFIG_REMOVE, cmd_config_remove},
    {CMD_CONFIG_CLEAR, cmd_config_clear},
    {CMD_SAVE, cmd_save},
    {CMD_DETAILS, cmd_details},
    {CMD_USERS, cmd_users},
    {CMD_RENAME, cmd_rename},
    {CMD_STATS, [](const request_context& c) { return cmd_stats(c.sock, c.state); }},
    {CMD_GET_SETTINGS, [](const request_context& c) { return cmd_get_settings(c.sock, c.state); }},
    {CMD_SET_SETTINGS, set_settings},
    {CMD_LIFETIME_RESET, [](const request_context& c) { return cmd_lifetime_reset(c.sock); }},
    {CMD_VET_FOLDER, cmd_vet_folder},
};

constexpr const handler_row* find_handler(int32_t code) {
    for (const handler_row& row : kHandlers) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// A handler for a code the protocol does not know would never be reached by a client.
constexpr bool handlers_match_protocol() {
    for (const handler_row& row : kHandlers) {
        bool known = false;
        for (const quil_command& cmd : quil_commands) known = known || cmd.code == row.code;
        if (!known) return false;
    }
    return true;
}
static_assert(handlers_match_protocol());

}  // namespace

bool admin_only_refuses(const service_state* state, int32_t code, uint32_t uid) {
    if (!state->admin_only || uid == 0) return false;
    const quil_command* cmd = quil_command_find(code);
    return cmd != nullptr && cmd->withheld;
}

int dispatch_request(const request_context& ctx, int32_t code) {
    if (admin_only_refuses(ctx.state, code, ctx.uid)) {
        syslog(LOG_NOTICE, "denying cmd %u from uid %u (admin_only is set)", static_cast<unsigned>(code), ctx.uid);
        return wire_send_reply(ctx.sock, -EACCES, nullptr, 0);
    }
    const handler_row* row = find_handler(code);
    if (row == nullptr) return wire_send_reply(ctx.sock, -ENOSYS, nullptr, 0);
    // What the handler does as the caller, it does with the caller's own groups.
    caller_scope caller(ctx.uid, ctx.gid, ctx.groups);
    return row->run(ctx);
}
