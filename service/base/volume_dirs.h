// Folders the service creates: mount points, and the folders listed for a new volume. Every
// component is reached through a descriptor of its parent, never through a symbolic link, so a link
// planted in a path (or inside a restored volume) cannot lead the service, which runs as root, to
// create or change a folder elsewhere.
#pragma once

#include "wire/unique_fd.h"

#include <sys/types.h>

// How components are looked up: below the starting folder only, within its mount (inside a volume).
inline constexpr bool DIRS_BENEATH = true;

// The folder `name` (one component) of the folder `dirfd`, opened O_RDONLY without following a
// symbolic link (-ELOOP) or taking a non-folder (-ENOTDIR); with `beneath` it may not leave `dirfd`
// or cross into another mount. A descriptor or -errno.
int open_component(int dirfd, const char* name, bool beneath);

// 1 when the folder is empty or missing, 0 when it holds an entry, -errno when it cannot be opened.
int dir_is_empty(const char* path);

// Sets the permission bits of the folder open as `fd` when they differ from `mode` (& 07777).
// 0 or -errno.
int fchmod_if_needed(int fd, mode_t mode);

// Creates the folders of the relative path `rel` below the folder `dirfd` (mkdir with 0755; the
// components this call created then get `mode` when it is non-zero; existing ones are left alone).
// A component that is a symbolic link or not a folder fails the call (-ELOOP, -ENOTDIR); with
// `beneath` no component may leave the folder or cross into another mount. The last folder is
// returned open (O_RDONLY) in `leaf` and its parent in `parent` (both optional). 0 or -errno; -22
// for an empty path.
int mkdirs_at(int dirfd, const char* rel, mode_t mode, bool beneath, unique_fd* leaf, unique_fd* parent);

// mkdirs_at from "/" for an absolute path (mount points). -36 when longer than 4,095 characters.
int mkdir_p(const char* path, mode_t mode, unique_fd* leaf = nullptr, unique_fd* parent = nullptr);
