// One request as its handler sees it. The handlers (cmd_*.h, foldvet.h) take it; dispatch.h runs them.
#pragma once

#include <cstdint>

struct group_list;
struct service_state;

// What a handler may use of the request.
struct request_context {
    service_state* state;
    int sock;                // where the reply goes
    const uint8_t* payload;  // the request record (at least `length` readable bytes)
    uint32_t length;
    uint32_t uid;  // the peer's; 0xFFFFFFFF when unknown
    uint32_t gid;
    const group_list* groups;  // the peer's supplementary groups; null: none known
};
