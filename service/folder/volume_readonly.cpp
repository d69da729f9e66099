/*
 * Switches one mount between read-only and writable: the parent is opened, the leaf is opened
 * beneath it as an O_PATH descriptor without following any link, and mount_setattr changes
 * MOUNT_ATTR_RDONLY alone on the mount rooted there.
 */
#include "service/folder/volume_readonly.h"

#include "service/mirror/foldtree.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>

int volume_set_readonly(const char* mount_point, bool readonly) {
    char leaf[FOLD_NAME_MAX];
    int fd = open_parent_of(mount_point, leaf);
    if (fd < 0) return fd;
    unique_fd parent(fd);
    fd = fold_openat2(parent.get(), leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return fd;
    unique_fd root(fd);
    // Zeroed, so no other attribute or propagation setting is set or cleared.
    struct mount_attr attr{};
    if (readonly)
        attr.attr_set = MOUNT_ATTR_RDONLY;
    else
        attr.attr_clr = MOUNT_ATTR_RDONLY;
    // Only a mount's root is accepted here: a folder that is no mount point gives -22.
    if (mount_setattr(root.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) < 0) return -errno;
    return 0;
}
