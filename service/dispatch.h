// One request, once its frame was read: the admin_only filter, then the command's handler, which
// sends the one reply. Codes without a handler are answered -ENOSYS.
#pragma once

#include <cstdint>

struct service_state;

// What a handler may use of the request.
struct request_context {
    service_state* state;
    int sock;                // where the reply goes
    const uint8_t* payload;  // the request record (at least `length` readable bytes)
    uint32_t length;
    uint32_t uid;  // the peer's; 0xFFFFFFFF when unknown
    uint32_t gid;
};

// Whether the filter refuses `code` to `uid` under the state's admin_only setting.
bool admin_only_refuses(const service_state* state, int32_t code, uint32_t uid);

// Applies the filter (logging a refusal) and runs the handler of `code`. Returns the result of
// sending the reply.
int dispatch_request(const request_context& ctx, int32_t code);
