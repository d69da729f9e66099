// One request as its handler sees it, and the small kit every handler decodes and answers it with:
// take the record, terminate its texts, reply. The handlers (cmd_*.h, foldvet.h) take the request;
// dispatch.h runs them.
#pragma once

#include <errno.h>
#include <string.h>

#include <cstddef>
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

// Copies the request's record into `out` and checks that each named text field of it (a member of
// T, e.g. &quil_destroy_request::mount_point) ends within the field. 0; -EINVAL when the payload is
// shorter than the record; -ENAMETOOLONG when a named field holds no NUL: a text that fills its
// whole field would be cut, and the cut text names another path.
template <typename T, typename... Texts>
int take_request(const request_context& ctx, T* out, Texts T::*... texts) {
    if (ctx.length < sizeof(T)) return -EINVAL;
    memcpy(out, ctx.payload, sizeof(T));
    const bool ended = ((memchr(out->*texts, '\0', sizeof(out->*texts)) != nullptr) && ...);
    return ended ? 0 : -ENAMETOOLONG;
}

// The one reply of a request: a status without payload.
int reply_status(const request_context& ctx, int status);

// The one reply of a request that succeeded: status 0 and `size` bytes of `record`.
int reply_bytes(const request_context& ctx, const void* record, size_t size);

template <typename T>
int reply_record(const request_context& ctx, const T& record) {
    return reply_bytes(ctx, &record, sizeof record);
}
