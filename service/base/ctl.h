// The service's side of the control device /dev/quilmem_ctl: loading the module, opening the device
// and one small function per control request. Every function returns 0 (or a descriptor) or -errno.
#pragma once

#include "module/quilmem_ctl.h"
#include "service/base/state.h"

#include <sys/statfs.h>

#include <cstddef>
#include <cstdint>

// Statistics of the module as GET_STATS reports them.
struct ctl_stats {
    uint32_t figure1;
    uint32_t figure2;
    uint64_t figure3;
    uint64_t mem_held;
    char version[16];  // always NUL-terminated
};

// One live volume as the module lists it, converted from a LIST entry.
struct ctl_volume {
    uint32_t id[2];             // statfs f_fsid of the mount point
    uint64_t size_limit;        // bytes, 0 = none
    uint64_t used;              // the used figure (ctl_volume_from_entry)
    uint32_t algorithm;         // 0 none, 2 lz4, 3 lz4hc, 4 zstd
    uint32_t flags;             // kVolumeWipe, kVolumeNotrash
    uint64_t generation;
    uint64_t saved_generation;
    uint64_t mem_held;
    uint64_t last_save_ns;      // 0 = never saved
    uint64_t image_generation;  // image generation written by the last save
    uint32_t figure_a;          // passed through
    uint32_t figure_b;          // passed through
};

// Result of SAVE.
struct ctl_save_result {
    uint64_t bytes, generation, written, reused;
};

// The volume id that the control records carry for the file system id of a statfs result.
inline uint64_t ctl_volume_id(const struct statfs& st) {
    uint32_t halves[2];
    static_assert(sizeof(halves) == sizeof(st.f_fsid));
    __builtin_memcpy(halves, &st.f_fsid, sizeof(halves));
    return uint64_t(halves[0]) | (uint64_t(halves[1]) << 32);
}
inline uint64_t ctl_volume_id(const ctl_volume& v) { return uint64_t(v.id[0]) | (uint64_t(v.id[1]) << 32); }

// Runs /sbin/modprobe quilmem with an empty signal mask: its exit status, or -1 when it could not be
// started or waited for, or was ended by a signal.
int run_modprobe();

// Opens /dev/quilmem_ctl (O_RDWR | O_CLOEXEC), loading the module when the device is missing and
// retrying for 20 s of sleep. A device that does not answer GET_STATS (a file left behind, a mount
// whose daemon died) counts as missing. A descriptor, -errno, or -2 after the retries.
int ctl_open();

// Issues one control request. When the device answers ENOTCONN (the module's daemon died), the module
// is loaded once more (which adopts the live volumes), a fresh descriptor of the device takes the
// number `ctl_fd`, and the request is tried once more. 0 or -errno.
int ctl_request(int ctl_fd, unsigned long request, void* record);

int ctl_get_stats(int ctl_fd, ctl_stats* out);

// Fills up to `*count` (capacity in) volumes, reading pages of kCtlListPage; `*count` is the number
// converted.
int ctl_list(int ctl_fd, ctl_volume* out, unsigned* count);

// 0 and the volume, -2 when no live volume has that id, or the listing's -errno.
int ctl_find_volume(int ctl_fd, uint64_t volume_id, ctl_volume* out);

int ctl_resize(int ctl_fd, uint64_t volume_id, uint64_t size);
int ctl_set_compress(int ctl_fd, uint64_t volume_id, uint32_t level);
int ctl_set_nosave(int ctl_fd, uint64_t volume_id, uint32_t flag);

// Saves to `image_fd` (the service's descriptor) or, with -1, to the image bound at mount; -22 means
// no image is bound. `out` may be null. `flags`: 0, or kSaveBoundFile with a descriptor (the module
// takes it only when it is the file the volume was bound to: -17 otherwise), with kSaveBindOnly as well
// to bind that file under the path it has now without saving; kSaveFinal with either for the last save
// before the volume's contents leave memory. A module that refuses kSaveFinal as a flag it does not
// know (-22, a stand-in older than the flag that kept running across an upgrade) gets the same save
// without it, as it took every save before, and that is logged once.
int ctl_save(int ctl_fd, uint64_t volume_id, int image_fd, ctl_save_result* out, uint32_t flags = 0);

// The path the module recorded for the image volume `volume_id` is bound to (also one it lost in a
// restart) into `out` of `size` bytes: 0; -ENOENT, -ENODATA for a volume without an image,
// -ENAMETOOLONG, or -errno of the request.
int ctl_image_path(int ctl_fd, uint64_t volume_id, char* out, size_t size);

// Re-enables the module's own final save on every live volume (up to 32); failures are ignored.
void clear_nosave_flags(const service_state& state);
void clear_nosave_flags(int ctl_fd);

// Converts one LIST entry, applying the used-figure rule.
ctl_volume ctl_volume_from_entry(const quilmem_volume_entry& e);
