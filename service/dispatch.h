// One request, once its frame was read: the admin_only filter, then the command's handler, which
// sends the one reply. Codes without a handler are answered -ENOSYS.
#pragma once

#include "service/request.h"

#include <cstdint>

struct service_state;

// Whether the filter refuses `code` to `uid` under the state's admin_only setting.
bool admin_only_refuses(const service_state* state, int32_t code, uint32_t uid);

// Applies the filter (logging a refusal) and runs the handler of `code`. Returns the result of
// sending the reply.
int dispatch_request(const request_context& ctx, int32_t code);
