// Descriptor-relative file operations of the folder mirror. Every open inside a tree goes through
// openat2 relative to an open directory with the rules that forbid crossing a mount point, magic links
// and symbolic links, so nothing the mirror touches can lead it outside the tree it was given.
//
// Results are 0 (or a descriptor) or -errno.
#pragma once

#include "service/base/run_as_caller.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t FOLD_NAME_MAX = 256;   // a component and its NUL
inline constexpr size_t FOLD_PATH_MAX = 4096;  // a relative path and its NUL
inline constexpr int FOLD_REMOVE_DEPTH = 64;   // open directories of a tree removal

// The protective inode flags (FS_IMMUTABLE_FL | FS_APPEND_FL) and the four the mirror copies.
inline constexpr unsigned FOLD_PROTECT_FLAGS = 0x10u | 0x20u;
inline constexpr unsigned FOLD_MIRRORED_FLAGS = 0xf0u;

// openat2 (the C library of this system has no wrapper): a descriptor or -errno.
int fold_openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve);

// openat2 beneath `dirfd` with the tree rules (no mount crossing, no magic or symbolic links).
int open_beneath(int dirfd, const char* path, int flags, mode_t mode = 0);

// open_beneath for an entry the mirror reads only to compare or list it: with O_NOATIME, so that
// looking changes nothing of it (nor makes its file system write its inode), and without it where the
// kernel refuses that (EPERM: neither the entry's owner nor allowed to act for it).
int open_beneath_noatime(int dirfd, const char* path, int flags);

// A directory beneath `dirfd` (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC).
int open_dir_beneath(int dirfd, const char* path);

// Whether the folder open as `fd` holds nothing but "." and ".." (false when it cannot be listed).
bool folder_is_empty(int fd);

// An absolute path opened from "/" without following any symbolic or magic link; mount points may
// be crossed (the path leads to the tree, it does not lie in it).
int open_path_nofollow(const char* path, int flags);

// Splits an absolute path into its parent's path (`parent`, `parent_size` bytes) and its last
// component (`leaf`, FOLD_NAME_MAX bytes). 0, -22 (not absolute, or the root), -36 (too long).
int split_parent(const char* path, char* parent, size_t parent_size, char* leaf);

// Opens the parent folder of an absolute path once (O_PATH directory, no links followed) and hands
// out the last component. A descriptor or -errno (-22, -36 as split_parent).
int open_parent_of(const char* path, char* leaf);

// Reads the regular file open as `fd` (`st` its stat, at most `max` bytes long) whole into a malloc'ed
// buffer (*data, freed by the caller; *size the bytes read, fewer when it shrank). 0, -22 (not a
// regular file, or longer), -12, or -errno.
int read_whole(int fd, const struct stat& st, off_t max, uint8_t** data, size_t* size);

// stat of an entry without opening it (O_PATH | O_NOFOLLOW, then fstat): a symbolic link reads as one.
int stat_beneath(int dirfd, const char* name, struct stat* st);

// The descriptor of the last directory of a relative path (components of 255 characters at most),
// its last component in `leaf` (FOLD_NAME_MAX bytes). -36 for an overlong component.
int open_parent_beneath(int dirfd, const char* path, char* leaf);

// FS_IOC_GETFLAGS: 0 and the flags; 1 and flags 0 when the file system keeps no flags (ENOTTY,
// EOPNOTSUPP, ENOSYS, EINVAL); else -errno.
int inode_flags_get(int fd, unsigned* flags);

// Clears FS_IMMUTABLE_FL and FS_APPEND_FL when either is set: the flags before the change (hand them
// to flags_restore), or 0 when nothing was cleared.
unsigned flags_clear_protect(int fd);
void flags_restore(int fd, unsigned flags);

// Renames `temp` over `name`, both in `dirfd`; an immutable or append-only old file steps aside
// with its flags kept. 0 or -errno.
int rename_over(int dirfd, const char* temp, const char* name);
// The same with `temp` in the folder `from`.
int rename_over_at(int from, const char* temp, int dirfd, const char* name);

// unlinkat that clears the protective flags of the entry, then of its folder, when EPERM stands in
// the way; every flag it cleared and did not need to is put back.
int unlink_forced(int dirfd, const char* name, int flags);

// Removes a whole tree beneath `dirfd` (64 open levels at most; a mount point inside is left alone).
// 0 or the first error; the removal goes on past errors.
int remove_tree_beneath(int dirfd, const char* name);

// Removes one entry of any type; 0 also when it is already gone.
int remove_entry_beneath(int dirfd, const char* name);

// The rights a folder's owner has: file operations made inside `owner_scope` are checked by the
// kernel as if the owner made them (file system user and group ids and supplementary groups of this
// thread only; the service's own ids never change).
struct owner_ids {
    uint32_t uid;
    uint32_t gid;
    uint32_t groups[QUIL_MAX_GROUPS];
    size_t count;
};

// The ids of `uid` with `gid` as primary group (0xFFFFFFFF: the user's own) and the user's groups.
void owner_ids_of(uint32_t uid, uint32_t gid, owner_ids* out);

class owner_scope {
public:
    // Null ids leave the rights as they are.
    explicit owner_scope(const owner_ids* ids);
    ~owner_scope();
    owner_scope(const owner_scope&) = delete;
    owner_scope& operator=(const owner_scope&) = delete;
    // False when the ids could not be taken: nothing may be done then.
    bool active() const { return ok_; }

private:
    bool switched_ = false;
    bool ok_ = true;
    uint32_t saved_fsuid_ = 0;
    uint32_t saved_fsgid_ = 0;
    uint32_t saved_groups_[QUIL_MAX_GROUPS];
    int saved_count_ = 0;
};
