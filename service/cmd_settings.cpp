/*
 * Serves the statistics and settings requests, each answering with exactly one reply. cmd_stats
 * merges the module's figures, read from the control device, with the lifetime totals from
 * lifetime_poll into one record. set_settings writes admin_only to the configuration file before
 * changing the running state.
 */
#include "service/cmd_settings.h"

#include "service/config.h"
#include "service/config_edit.h"
#include "service/base/ctl.h"
#include "service/lifetime.h"
#include "service/request.h"
#include "service/base/state.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

int cmd_stats(int sock, service_state* state) {
    ctl_stats module{};
    int rc = ctl_get_stats(state->ctl_fd, &module);
    // If the module's figures cannot be read, the reply carries only that error, and no lifetime
    // totals are sent.
    if (rc < 0) return wire_send_reply(sock, rc, nullptr, 0);
    quil_stats_reply reply{};
    reply.stat_a = module.figure2;
    reply.stat_b = module.figure1;
    reply.stat_c = module.figure3;
    reply.ram_held = module.mem_held;
    static_assert(sizeof reply.module_version == sizeof module.version);
    memcpy(reply.module_version, module.version, sizeof reply.module_version);
    // The last byte is zeroed so the version always ends within its field, even when the module
    // filled all of it.
    reply.module_version[sizeof reply.module_version - 1] = '\0';
    lifetime_stats life{};
    lifetime_poll(&life);
    reply.disk_bytes_total = life.disk_bytes_total;
    reply.io_read_bytes = life.io_read_bytes;
    reply.io_write_bytes = life.io_write_bytes;
    reply.io_reads = life.io_reads;
    reply.io_writes = life.io_writes;
    reply.read_bytes_total = life.read_bytes_total;
    reply.write_bytes_total = life.write_bytes_total;
    reply.max_read_speed = life.max_read_speed;
    reply.max_write_speed = life.max_write_speed;
    return wire_send_reply(sock, 0, &reply, sizeof reply);
}

int cmd_get_settings(int sock, const service_state* state) {
    quil_settings reply{};
    reply.admin_only = state->admin_only ? 1 : 0;
    return wire_send_reply(sock, 0, &reply, sizeof reply);
}

int set_settings(const request_context& ctx) {
    if (ctx.uid != 0) return reply_status(ctx, -EACCES);
    quil_settings req;
    int rc = take_request(ctx, &req);
    if (rc < 0) return reply_status(ctx, rc);
    // Any nonzero request value is stored as 1, so the file and the state only ever hold 0 or 1.
    uint32_t value = req.admin_only != 0 ? 1 : 0;
    rc = config_set_admin_only(ctx.state->config_path, value);
    if (rc < 0) {
        syslog(LOG_ERR, "set_settings: cannot persist admin_only to %s: %s", ctx.state->config_path, strerror(-rc));
        return reply_status(ctx, rc);
    }
    // This is set only after the file write succeeded, so a failed write leaves the running value
    // and the file in agreement.
    ctx.state->admin_only = value;
    syslog(LOG_INFO, "set_settings: admin_only = %s", value ? "yes" : "no");
    return reply_status(ctx, 0);
}

int cmd_lifetime_reset(int sock) {
    lifetime_reset();
    syslog(LOG_NOTICE, "lifetime statistics reset");
    return wire_send_reply(sock, 0, nullptr, 0);
}
