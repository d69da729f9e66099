// Request handlers of the commands that act on one volume or list the volumes. Each checks its
// payload (-EINVAL when it is shorter than its record, -ENAMETOOLONG for a path field without its
// end), sends exactly one reply on the request's socket and returns the result of sending it. What
// changes a volume (a resize, a change of compression, a rename, a save-as, an unmount that throws
// its data away or detaches it while in use) is its holder's or root's: -EACCES for anyone else
// (volume_rights.h).
#pragma once

struct request_context;

int cmd_create(const request_context& ctx);
int cmd_destroy(const request_context& ctx);
int cmd_list(const request_context& ctx);
int cmd_resize(const request_context& ctx);
int cmd_set_compress(const request_context& ctx);
int cmd_rename(const request_context& ctx);
int cmd_save(const request_context& ctx);
int cmd_details(const request_context& ctx);
int cmd_users(const request_context& ctx);
