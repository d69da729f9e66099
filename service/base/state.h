// The service's one state record, handed to every request handler.
#pragma once

#include <cstdint>

inline constexpr char QUIL_DEFAULT_CONFIG_PATH[] = "/etc/quilmem.conf";
inline constexpr char QUIL_LOCK_PATH[] = "/run/quilmemd.lock";
inline constexpr char QUIL_DEFAULT_MOUNT_DIR[] = "/mnt/quil";

struct service_state {
    int ctl_fd;               // control device descriptor
    const char* config_path;  // the file in use (the command line's, or the default)
    uint32_t admin_only;      // what the request filter applies: 0 or 1
};
