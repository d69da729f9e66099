// The control device /dev/quilmem_ctl: a one-file FUSE mount whose ioctl requests reach the daemon.
// FUSE's restricted ioctl moves each record by the direction and size its request code carries.
#pragma once

#include <cstddef>

struct fuse_session;

// Creates the control file when missing (a dead mount left by a killed daemon is detached first, and
// the file that daemon created is taken over) and mounts the FUSE file system over it. `trace` logs every request. 0 or -errno.
int control_start(bool trace, fuse_session** out);

// Serves one request from the FUSE descriptor; false when the mount went away.
bool control_serve(fuse_session* se);

// The descriptor to wait on for requests.
int control_fd(fuse_session* se);

// Unmounts the control file and removes it when this daemon created it.
void control_stop(fuse_session* se);

// Handles one control request: 0 or -errno. `out` receives the record when the code reads one.
int control_request(int caller, unsigned int cmd, const void* in, size_t in_size, void* out, size_t out_size);

// Whether the control path holds what a daemon leaves there when it cannot remove it: an empty
// regular file. Asked once no live daemon serves the path.
bool control_file_left_behind();

// Detaches a control mount whose daemon died (the path answers ENOTCONN). True when one was found.
bool control_clear_dead();
