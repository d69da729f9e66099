// The three points at which the kernel module and its user-space stand-in differ. No other code of
// the service knows which of the two runs (the build chooses with QUIL_STANDIN).
#pragma once

#include <string_view>

// Mounts a volume at `target` with MS_* `flags` and the module's option text: mount(2) with the file
// system type quilmem, or the stand-in's MOUNT request on `ctl_fd`. 0 or -errno. A target of the form
// /proc/self/fd/N names the folder the caller holds open as descriptor N: the mount lands on that very
// folder, whatever its path names by then.
int module_mount(int ctl_fd, const char* target, unsigned long flags, const char* options);

// module_mount through a control descriptor of its own (for callers without one).
int module_mount(const char* target, unsigned long flags, const char* options);

// Whether a /proc/self/mountinfo entry with this file system type and source field is a volume.
bool module_is_volume(std::string_view fstype, std::string_view source);

// The folder of the module's gauge files (persist_bytes, io_read_bytes, ...), without a trailing slash.
const char* module_gauges_dir();
