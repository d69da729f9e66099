// Request handlers that change the stored recipes. Each sends exactly one reply and returns the
// result of sending it. A stored recipe, and a live volume that gets one, is changed by its holder or
// root alone (-EACCES: volume_rights.h); a user other than root stores a new recipe only where it may
// mount it, at no place another recipe's deferred rename will take (-EEXIST), and holds at most 8
// recipes (-EDQUOT), the last 8 places of the table being root's (-ENOSPC).
#pragma once

struct request_context;

int cmd_config_add(const request_context& ctx);
int cmd_config_remove(const request_context& ctx);
int cmd_config_clear(const request_context& ctx);
