// The stand-in's volumes: tmpfs mounts with the source "quilmem", each reached through a detached
// clone of its mount so that a plain umount2 of the mount point succeeds while the daemon can still
// save the data. The daemon is single-threaded; none of these functions is thread-safe.
//
// Every function returns 0 or -errno.
#pragma once

#include "module/quilmem_ctl.h"

#include <sys/types.h>

#include <cstdint>

inline constexpr unsigned kMaxVolumes = 64;
inline constexpr const char kBindingsPath[] = "/run/quilmem-module/volumes";

// Sets up change tracking (one fanotify group, read without blocking by volumes_drain_events).
int volumes_init();

// The mount id of the control device: descriptors on it are refused (the daemon would wait on itself).
void volumes_set_control_mount(int mount_id);

// Raises the generation of every volume that changed since the last call.
void volumes_drain_events();

// The change-tracking descriptor (readable when events wait), for the daemon's poll set.
int volumes_events_fd();

// Releases every volume whose last mount is gone: the final save to the bound image (unless
// SET_NOSAVE 1), the wipe, then the clone is dropped, which frees the memory. A volume whose final
// save failed stays in memory (listed, counted) and is tried again later, after a growing delay, or
// at once with `retry_now`.
void volumes_check_mounts();
void volumes_check_mounts(bool retry_now);

// volumes_check_mounts when the mount table changed since the last check, or that check left a
// live volume it did not find mounted (cheap otherwise).
void volumes_check_mounts_if_changed();

// Runs the final saves whose retry time has come (cheap when none is pending).
void volumes_retry_final_saves();

// Adopts the live tmpfs mounts with the source "quilmem" that an earlier daemon left, with the
// bindings it recorded. A recorded image is not opened again: the volume keeps its path and identity
// without a descriptor, and takes saves to it once a SAVE with kSaveBoundFile brings a descriptor of
// that very file (until then a save to the bound image is refused with -ENOLINK, and the final save at
// unmount keeps the volume). Returns the number adopted.
int volumes_adopt();

unsigned volumes_live_count();

// Control requests. `caller` is the calling process (or thread) id, for descriptors named in records.
int volume_mount(pid_t caller, const quilmem_mount_arg& arg);
int volumes_list(quilmem_list* rec);
int volumes_stats(quilmem_stats* rec);
int volume_resize(const quilmem_resize_arg& arg);
int volume_set_compress(const quilmem_flag_arg& arg);
// SET_NOSAVE: 1 skips the final save at unmount; a volume unmounted already whose final save waits
// for a retry is then released at once.
int volume_set_nosave(const quilmem_flag_arg& arg);
// With -1, the volume is saved into its bound image, which must still be the file its path names:
// once that file was removed or moved away, or the binding was lost in a restart of the daemon, the
// save is refused (-ENOLINK) rather than made into a file no one could find again, and so is the
// final save at unmount (kept for a retry). With a descriptor of the caller's, the volume is saved
// into that file, which then becomes its bound image; with kSaveBoundFile only when it is the file the
// volume is (or was) bound to, else -EEXIST, and with kSaveBindOnly as well the binding takes that
// descriptor (and the path it reads now) without a save. A file bound to another live volume is refused (EBUSY),
// in MOUNT as well. With kSaveFinal (and either) the save checks every block it keeps of the image's
// previous generation, as the final save at unmount does.
int volume_save(pid_t caller, quilmem_save_arg* arg);

// The path of the volume's image as read from its descriptor when it was bound (kept for a binding
// lost in a restart): 0; -ENOENT, -ENODATA without an image, -ENAMETOOLONG.
int volume_image_path(quilmem_image_arg* arg);

// Daemon shutdown: releases the volumes already unmounted (final saves, failed ones tried once more),
// then drops the rest without saving: they stay mounted for the next daemon to adopt.
void volumes_forget();
