// Request handlers of the service settings and the statistics. Each sends exactly one reply on
// `sock` and returns the result of sending it.
#pragma once

#include <cstdint>

struct request_context;
struct service_state;

// CMD_STATS: the module's figures and version, the current gauges and the lifetime totals.
int cmd_stats(int sock, service_state* state);
// CMD_GET_SETTINGS: admin_only as the filter applies it.
int cmd_get_settings(int sock, const service_state* state);
// CMD_SET_SETTINGS: root only; persists admin_only, then applies it from the next connection on.
int set_settings(const request_context& ctx);
// CMD_LIFETIME_RESET: zeroes the lifetime totals.
int cmd_lifetime_reset(int sock);
