// Opening an image file as the calling user: a child with the caller's rights opens (or creates,
// mode 0600) the file and passes the descriptor back over a socket pair (SCM_RIGHTS), so the file is
// reached and owned exactly as that user would reach and own it.
#pragma once

#include <cstdint>

struct ctl_save_result;

// What savedrop_open makes of the file at a path.
enum class image_open {
    create,    // opened read-write, created (mode 0600) when nothing stands there
    existing,  // opened read-write only when a regular file stands there: -ENOENT when nothing does,
               // -ELOOP for a link, -EEXIST for anything else (which is not opened, so that opening it
               // has no effect of its own)
    unnamed,   // a new file without a name (mode 0600) in the folder of the path, named with
               // savedrop_link once it holds what it is for: until then nothing is at the path, and
               // whatever happens meanwhile leaves nothing behind
};

// Descriptor of `path` (a resolved path) opened as `how` says with the rights of uid/gid, in one step
// below its folder: a symbolic link anywhere on the path is refused with -ELOOP, or a negative errno
// value: -EACCES for uid 0xFFFFFFFF, -ETIMEDOUT when the child did not answer within 30 s, -EIO for a
// lost answer.
int savedrop_open(const char* path, uint32_t uid, uint32_t gid, image_open how = image_open::create);

// Gives the unnamed file open as `fd` (savedrop_open's image_open::unnamed) the name `path`, with the
// rights of uid/gid, in one step below its folder: -EEXIST when anything stands there by now, else 0
// or a negative errno value as savedrop_open's.
int savedrop_link(int fd, const char* path, uint32_t uid, uint32_t gid);

// The child's one answer: the 4-byte errno value, and `fd` as SCM_RIGHTS when it is not -1.
// 0 or -errno of sendmsg.
int savedrop_send(int sock, int fd, int32_t err);

// Saves volume `volume_id` through the control device: with no path (or an empty one) to the image
// bound at mount, otherwise to `path` opened with savedrop_open for uid/gid (whose failure is
// returned unchanged). The control device's save result.
int savedrop_save(int ctl_fd, uint64_t volume_id, const char* path, uint32_t uid, uint32_t gid,
                  ctl_save_result* out);
