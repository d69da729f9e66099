// Mirroring a folder-backed volume: the copy-in of the guard into the freshly mounted volume, and the
// write-back of the volume into the guard (on request, periodically, at shutdown and before unmount).
//
// Both roots are opened through the mount point's parent folder, once, without following links. A
// copy-in ends by marking the volume populated: an attribute on the volume's root that records which
// guard (device and inode) and which volume (file system id) belong together, and that lives exactly
// as long as the mount. A write-back runs only on a volume with that mark, over the guard it names;
// anything else (an unmounted or replaced volume, a moved guard, a copy-in that never finished) is
// refused before a single guard entry is touched.
#pragma once

#include <errno.h>

#include <cstdint>

// Results besides the walk's own (FOLDSYNC_CONFLICT and the entries' errors, foldwalk.h).
inline constexpr int FOLDSYNC_NOT_POPULATED = -ENODATA;  // no complete copy-in on this volume
inline constexpr int FOLDSYNC_ROOT_CHANGED = -ESTALE;    // the volume or the guard is not the one recorded

// The value of the populated mark (trusted.quilmem.populated on the volume's root).
struct populated_mark {
    uint32_t magic;  // kMarkMagic
    uint32_t version;
    uint64_t guard_dev;
    uint64_t guard_ino;
    uint64_t volume_id;  // statfs f_fsid of the volume
    uint32_t owner_uid;  // the guard's owner: removals in the guard run with this user's rights
    uint32_t owner_gid;
    uint8_t token[16];   // names the saved mirror state of this mount
};
static_assert(sizeof(populated_mark) == 56);

// A guard folder as the swap left it.
struct fold_guard_id {
    uint64_t dev;
    uint64_t ino;
};

// Copies the guard (mount point + ".quilmem") into the volume mounted at the mount point. The volume's
// root stays root's, mode 0700, until the copy is complete; then the volume is marked populated, and
// only after that does its root take the guard root's owner, mode and times. A volume whose root is
// already closed holds what a copy-in cut short left: the copy goes on from there, and what the guard
// no longer holds leaves the volume. With `expected`, the guard must still be that folder. 0 (the volume is then marked populated), -36,
// FOLDSYNC_ROOT_CHANGED, -17 (already populated), -39 (the volume is not empty), the walk's error, or
// the first failed entry's error (-5 when it had none).
int foldsync_populate(const char* mount_point, const fold_guard_id* expected = nullptr);

// Completes a copy-in cut short between its mark and the opening of the volume's root: a volume
// marked populated whose root is still root's with mode 0700, while its guard's root is not, takes the
// guard root's owner, mode, attributes and times. 1 when the root was given them, 0 when there was
// nothing to complete, FOLDSYNC_ROOT_CHANGED (the guard is not the one recorded), or -errno (the root
// is then closed again).
int foldsync_finish_root(const char* mount_point);

// Finishes in the guard a write-back whose volume went before it completed (a power cut, a reboot, a
// stand-in that died), from its journal: once the journal says all its new copies were on disk, the
// names it noted take them; its other temporary names go, entries it set aside come back, and the
// names of a hard-link group it was relinking become links of the group's new copy;
// only what the journal proves the write-back's own is touched, and nothing outside the guard. Then
// the journal goes. A copy-in does this first; so does the start-up for a folder at rest, and the
// move of a guard back. 0 (also with no journal, or one that the mounted volume's next write-back
// takes up) or -errno (the journal is kept).
int foldsync_recover(const char* mount_point);

// Called by a copy-in once the mark is on and before the volume's root opens: a seam for tests that
// stop a copy-in there. Null (the default) calls nothing.
void foldsync_set_mark_seam(void (*after_mark)(const char* mount_point));

// What a write-back is for.
inline constexpr unsigned FOLDSYNC_FINAL = 1u << 0;  // the last before the volume goes or the service stops

// Writes the volume back into its guard. A root still closed by a copy-in cut short (see
// foldsync_finish_root) leaves the guard root's owner, mode, attributes and times as they are.
// `bytes` (optional) receives the bytes written. 0, -36,
// FOLDSYNC_NOT_POPULATED, FOLDSYNC_ROOT_CHANGED, -28 (the guard, or the disk of the write-back's
// journal, is full: the walk stopped and left the file it was on as it was), the walk's error (the
// journal's among them), or the first failed entry's error (FOLDSYNC_CONFLICT
// for a guard entry that is not provably the mirror's own while the volume changed it; -18 for a
// volume entry whose guard counterpart is a mount point; -11 when entries kept appearing in the volume
// where the walk had already looked, through every walk of the write-back). The guard is synced to
// disk before 0 is returned. 0 means: every file that was in the volume from the write-back's start to
// its end, however it moved meanwhile, is in the guard as the walk read it.
//
// Without change bitmaps a file is passed over when its size and times are as the last walk left them,
// unless some process maps it shared (or did at the last write-back), or `flags` holds FOLDSYNC_FINAL:
// then every file is compared by content.
int foldsync_writeback(const char* mount_point, uint64_t* bytes, unsigned flags = 0);

// 1 when the mirror knows that the volume at the mount point keeps change bitmaps (so that a clean
// generation proves its files unchanged), else 0.
int foldsync_keeps_bitmaps(const char* mount_point);

// 1 when the last write-back left a file of the volume at the mount point to be compared by content
// whatever its times say (it was mapped shared, or stamped as the walk began), else 0.
int foldsync_rechecks(const char* mount_point);

// 1 when some process maps a file of the volume at the mount point shared, 0 when none does, -errno
// when it cannot be told.
int foldsync_maps_shared(const char* mount_point);

// 1 when a populated volume is mounted at the mount point, 0 when not, -errno when it cannot be told.
int foldsync_populated(const char* mount_point);

// Whether openat2 with the resolution rules of the mirror works in this process. 0 or -errno (logged).
int openat2_probe();
