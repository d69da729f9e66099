// Request handlers that change the stored recipes. Each sends exactly one reply and returns the
// result of sending it.
#pragma once

struct request_context;

int cmd_config_add(const request_context& ctx);
int cmd_config_remove(const request_context& ctx);
int cmd_config_clear(const request_context& ctx);
