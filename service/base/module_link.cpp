#include "service/base/module_link.h"

#include "module/quilmem_ctl.h"
#include "service/base/ctl.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#if QUIL_STANDIN

int module_mount(int ctl_fd, const char* target, unsigned long flags, const char* options) {
    quilmem_mount_arg arg{};
    size_t target_len = strlen(target);
    size_t options_len = strlen(options);
    // Each text must leave a byte for its terminator, which the zeroed arg supplies because only
    // the characters are copied.
    if (target_len >= sizeof(arg.target) || options_len >= sizeof(arg.options)) return -ENAMETOOLONG;
    memcpy(arg.target, target, target_len);
    memcpy(arg.options, options, options_len);
    arg.flags = flags;
    return ctl_request(ctl_fd, QUILMEM_MOUNT, &arg);
}

bool module_is_volume(std::string_view fstype, std::string_view source) {
    return fstype == "tmpfs" && source == "quilmem";
}

const char* module_gauges_dir() { return "/run/quilmem-module/gauges"; }

#else

int module_mount(int, const char* target, unsigned long flags, const char* options) {
    if (mount("quilmem", target, "quilmem", flags, options) < 0) return -errno;
    return 0;
}

bool module_is_volume(std::string_view fstype, std::string_view) { return fstype == "quilmem"; }

const char* module_gauges_dir() { return "/sys/fs/quilmem"; }

#endif

int module_mount(const char* target, unsigned long flags, const char* options) {
    unique_fd ctl(open(kCtlDevicePath, O_RDWR | O_CLOEXEC));
    if (!ctl) return -errno;
    return module_mount(ctl.get(), target, flags, options);
}
