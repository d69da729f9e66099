/*
 * Sends a handler's single reply on the request's socket: a bare status, or status 0 with a
 * record.
 */
#include "service/request.h"

#include "wire/transport.h"

int reply_status(const request_context& ctx, int status) { return wire_send_reply(ctx.sock, status, nullptr, 0); }

int reply_bytes(const request_context& ctx, const void* record, size_t size) {
    return wire_send_reply(ctx.sock, 0, record, static_cast<uint32_t>(size));
}
