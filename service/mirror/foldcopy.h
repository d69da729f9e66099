// Per-object work of the folder mirror: the block-comparing file copy that writes only what differs,
// the decision whether an existing destination file may be updated in place, and the mirroring of
// owner, mode, extended attributes (ACLs among them), modification time and inode flags.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t FOLD_COPY_CHUNK = 1u << 20;  // bytes read from each side at a time
inline constexpr size_t FOLD_COPY_BLOCK = 1u << 16;  // bytes compared, and written when they differ
// Of a block that differs, only the pages that differ are written: a page is what a write costs the
// disk (the file system's cache dirties whole pages), so a small edit costs what writing it in place does.
inline constexpr size_t FOLD_WRITE_UNIT = 4096;

// The attribute that marks a volume whose copy-in completed. It lives on the volume's root as long as
// the volume is mounted and is never mirrored in either direction.
inline constexpr char FOLD_POPULATED_XATTR[] = "trusted.quilmem.populated";

// What the mirror remembers of a file: its inode, size, modification and change times.
struct file_identity {
    uint64_t ino;
    int64_t size;
    int64_t mtime_s;
    int64_t ctime_s;
    uint32_t mtime_ns;
    uint32_t ctime_ns;
};
static_assert(sizeof(file_identity) == 40);

file_identity identity_of(const struct stat& st);
// 1 when all six values equal a fresh stat, else 0 (also for no identity).
int identity_matches(const file_identity* id, const struct stat& st);
// Inode, size and modification time: what changes when anyone writes the file. Link changes and the
// mirror's own metadata work only move the change time.
bool content_matches(const file_identity& id, const struct stat& st);
// The same for two identities.
bool same_content(const file_identity& a, const file_identity& b);

inline constexpr size_t XATTR_NAME_BYTES = 256;  // an attribute's name and its NUL
// A file system that refuses an attribute (ENOSPC) while it has this much room beyond the attribute's
// size refuses it for its own limits (an ext4 attribute must fit one block), not for want of space.
inline constexpr uint64_t XATTR_ROOM_MARGIN = 1u << 20;

// Buffers the metadata work reuses through a whole walk.
struct copy_scratch {
    char* src_names;
    size_t src_cap;
    char* dst_names;
    size_t dst_cap;
    char* value;
    size_t value_cap;
    char* dst_value;
    size_t dst_value_cap;
    uint32_t attrs_reported;  // an unsupported attribute was logged in this walk
    // What the last mirror_metadata left out: attributes the destination's file system cannot hold.
    uint32_t left_out;              // how many
    int left_error;                 // the first one's error (EOPNOTSUPP, E2BIG, ENOSPC)
    char left_name[XATTR_NAME_BYTES];  // the first one's name
};
void copy_scratch_free(copy_scratch* scratch);

// Copies `length` bytes from `offset`: reads both sides in 1 MiB chunks and writes each 64 KiB block
// that differs. A block past the destination's end that is all zeros is not written (it becomes a hole
// when the caller sets the size). Adds the bytes written to `*bytes`. 0 or -errno.
int copy_diff(uint64_t* bytes, int src, int dst, off_t offset, off_t length);

// Copies `length` bytes of `src` into `dst`, a file just made and still empty: nothing of the
// destination is read, and blocks of zeros are left as holes. `sparse` says that the source may have
// holes (it holds fewer blocks than its size), which are then skipped unread. Adds the bytes written to
// `*bytes` and gives the end of the last byte written in `*end`. 0 or -errno.
int copy_new(uint64_t* bytes, int src, int dst, off_t length, bool sparse, off_t* end);

// Gives the destination its space ahead of a copy: allocates (keeping the size) what the source holds
// as data in [offset, offset + length), so holes stay holes. 0 (also when the file system cannot
// allocate ahead) or -errno; -28 leaves the destination's contents as they were.
int reserve_data(int src, int dst, off_t offset, off_t length);

// What open_dest_for_update found.
enum class dest_action {
    update,         // the descriptor returned is written in place
    create,         // nothing there: create the file
    replace_file,   // a regular file that may not be written through: copy aside and rename over it
    replace_entry,  // something else stands there (or the file system asked for it): remove, then create
};

// Looks at the destination file `name` in `dir` for a source file of `src`. A regular file is updated
// in place only when it has one link and belongs to the source's owner, or when it matches the
// recorded identity and has as many links as the source; otherwise it is never written through.
// 0 and the action; for update `fd` receives the read-write descriptor, `out` its stat and `cleared`
// the protective flags cleared to open it (to restore when the update fails). Or -errno.
int open_dest_for_update(int dir, const char* name, const file_identity* identity, const struct stat& src,
                         struct stat* out, unsigned* cleared, dest_action* action, int* fd);

inline constexpr unsigned META_ROOT = 1u << 0;      // the destination is a tree's root: never immutable
inline constexpr unsigned META_NO_FLAGS = 1u << 1;  // leave the inode flags for later (mirror_flags)
// The destination is a file this walk has just made in a folder it made: owned by this process's user
// and group, with nothing of its own (no attributes, inode flags 0). It is not looked at first.
inline constexpr unsigned META_NEW = 1u << 3;
// Leave out an attribute that the destination's file system cannot hold (too large for it, E2BIG, or
// refused with ENOSPC while it has room), as well as one it does not support: the destination keeps
// no value of that name. Without it only unsupported ones are left out, and the others are errors.
inline constexpr unsigned META_FIT = 1u << 2;
// Leave the modification time to the caller, who sets it later.
inline constexpr unsigned META_NO_TIME = 1u << 4;

// Mirrors owner and group, permission bits, extended attributes, modification time and the four
// mirrored inode flags from `src` to `dst`. Owner first (a change of owner drops file capabilities and
// set-id bits), flags last (immutable blocks the rest). Every step runs; the first error is returned.
// The attributes left out are noted in the scratch (left_out, left_name, left_error).
int mirror_metadata(copy_scratch* scratch, int src, int dst, const struct stat& src_st, unsigned options);

// The inode flag step of mirror_metadata on its own. Flags are left alone when either side cannot
// report them.
int mirror_flags(int src, int dst, unsigned options);

// flistxattr into a growing buffer: the list's length, -errno, or -12.
ssize_t xattr_list(int fd, char** buffer, size_t* capacity);

// 1 for an access ACL that says no more than the permission bits (owner, group and other entries only).
int acl_is_minimal(const char* name, const char* value, size_t length);
