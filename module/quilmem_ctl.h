// Records and request codes of the control device /dev/quilmem_ctl (type letter 'Q'): the module's public
// interface, which the service and the module's stand-in both include.
//
// The layouts are fixed by the kernel module's interface; every size and offset is checked below.
// A volume id is the statfs f_fsid of the volume's mount point: its first u32 is the low half of the
// u64 the records carry.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kCtlListPage = 8;  // entries per LIST page

// GET_STATS, out. Zeroed before the request.
struct quilmem_stats {
    uint32_t figure1;     // passed through
    uint32_t figure2;     // passed through
    uint64_t figure3;     // passed through
    uint64_t mem_held;    // bytes of memory held by all volumes
    char version[16];     // module version text
    uint8_t unused[32];
};
static_assert(sizeof(quilmem_stats) == 72);
static_assert(offsetof(quilmem_stats, figure2) == 4);
static_assert(offsetof(quilmem_stats, figure3) == 8);
static_assert(offsetof(quilmem_stats, mem_held) == 16);
static_assert(offsetof(quilmem_stats, version) == 24);
static_assert(offsetof(quilmem_stats, unused) == 40);

// Volume flags of a LIST entry.
inline constexpr uint32_t kVolumeWipe = 1u << 0;
inline constexpr uint32_t kVolumeNotrash = 1u << 1;

// One volume of a LIST page.
struct quilmem_volume_entry {
    uint32_t id[2];             // statfs f_fsid
    uint32_t figure_a;          // passed through into ctl_volume
    uint32_t figure_b;          // passed through into ctl_volume
    uint32_t flags;             // kVolumeWipe, kVolumeNotrash
    uint32_t algorithm;         // 1 lz4, 2 lz4hc, 3 zstd; anything else none
    uint64_t size_limit;        // bytes, 0 = none
    uint64_t mem_held;          // bytes of memory the volume holds
    uint8_t reserved40[24];
    uint64_t counter_first;     // the positive difference second - first also counts as used
    uint64_t counter_second;
    uint8_t reserved80[40];
    uint64_t image_generation;  // image generation written by the last save
    uint64_t generation;        // current data generation
    uint64_t saved_generation;  // data generation last saved
    uint64_t last_save_ns;      // time of the last save, ns since the epoch, 0 = none
};
static_assert(sizeof(quilmem_volume_entry) == 152);
static_assert(offsetof(quilmem_volume_entry, figure_a) == 8);
static_assert(offsetof(quilmem_volume_entry, figure_b) == 12);
static_assert(offsetof(quilmem_volume_entry, flags) == 16);
static_assert(offsetof(quilmem_volume_entry, algorithm) == 20);
static_assert(offsetof(quilmem_volume_entry, size_limit) == 24);
static_assert(offsetof(quilmem_volume_entry, mem_held) == 32);
static_assert(offsetof(quilmem_volume_entry, counter_first) == 64);
static_assert(offsetof(quilmem_volume_entry, counter_second) == 72);
static_assert(offsetof(quilmem_volume_entry, image_generation) == 120);
static_assert(offsetof(quilmem_volume_entry, generation) == 128);
static_assert(offsetof(quilmem_volume_entry, saved_generation) == 136);
static_assert(offsetof(quilmem_volume_entry, last_save_ns) == 144);

// LIST, in and out. Zeroed before each request.
struct quilmem_list {
    uint32_t start;     // in: index of the first volume wanted
    uint32_t returned;  // out: entries in this page (at most kCtlListPage)
    uint32_t total;     // out: number of volumes
    uint32_t reserved;
    quilmem_volume_entry entries[kCtlListPage];
};
static_assert(sizeof(quilmem_list) == 1232);
static_assert(offsetof(quilmem_list, returned) == 4);
static_assert(offsetof(quilmem_list, total) == 8);
static_assert(offsetof(quilmem_list, entries) == 16);

// RESIZE, in.
struct quilmem_resize_arg {
    uint64_t volume_id;
    uint64_t size;  // new size limit in bytes, 0 = none
};
static_assert(sizeof(quilmem_resize_arg) == 16);
static_assert(offsetof(quilmem_resize_arg, size) == 8);

// SET_COMPRESS (value = level 0..3) and SET_NOSAVE (value 1 = skip the final save at unmount), in.
struct quilmem_flag_arg {
    uint64_t volume_id;
    uint32_t value;
    uint32_t zero;
};
static_assert(sizeof(quilmem_flag_arg) == 16);
static_assert(offsetof(quilmem_flag_arg, value) == 8);
static_assert(offsetof(quilmem_flag_arg, zero) == 12);

// SAVE flags: the stand-in's own, which the kernel module never needs (its bindings outlive nothing).
// kSaveBoundFile: the descriptor must be the very file the volume was bound to (the same device and
// inode, and for a binding lost in a restart of the daemon the same generation and birth time), else
// -EEXIST; it is how a binding the stand-in lost when its daemon restarted is taken up again, by
// whoever may open that file.
// kSaveBindOnly, with kSaveBoundFile: nothing is saved; the volume's binding takes the descriptor and
// the path it reads, as the file the volume was saved into now has it (a new image, given a name after
// the save that filled it).
// kSaveFinal: this save is the last before the volume's contents leave memory (an unmount, the stop of
// the service): every block it keeps of the image's previous generation is checked against its
// checksum first, and what a damaged one held is written again from the volume, so that a save
// answered 0 leaves an image that restores. Also with -1 (the bound image). Other saves check only
// when the image looks written by someone else since the stand-in last saved into it or restored it.
inline constexpr uint32_t kSaveBoundFile = 1u << 0;
inline constexpr uint32_t kSaveBindOnly = 1u << 1;
inline constexpr uint32_t kSaveFinal = 1u << 2;

// SAVE, in and out. Zeroed before the request.
struct quilmem_save_arg {
    uint64_t volume_id;   // in
    int32_t image_fd;     // in: the caller's descriptor of the image to write, -1 = the bound image
    uint32_t flags;       // in: 0, or kSaveBoundFile (and kSaveBindOnly) with a descriptor; kSaveFinal
    uint64_t bytes;       // out: byte count of the saved image
    uint64_t generation;  // out: generation written
    uint64_t written;     // out: bytes written
    uint64_t reused;      // out: bytes reused from the previous generation
    uint8_t reserved[32];
};
static_assert(sizeof(quilmem_save_arg) == 80);
static_assert(offsetof(quilmem_save_arg, image_fd) == 8);
static_assert(offsetof(quilmem_save_arg, flags) == 12);
static_assert(offsetof(quilmem_save_arg, bytes) == 16);
static_assert(offsetof(quilmem_save_arg, generation) == 24);
static_assert(offsetof(quilmem_save_arg, written) == 32);
static_assert(offsetof(quilmem_save_arg, reused) == 40);
static_assert(offsetof(quilmem_save_arg, reserved) == 48);

// IMAGE_PATH, in and out: the stand-in's own request. The path of the image a volume is bound to, as
// read from its descriptor when it was bound; also for a binding lost in a restart of the daemon, whose
// file the service then opens again at that path, as the volume's holder, to bind it again. -ENOENT for
// an unknown volume, -ENODATA for one without an image, -ENAMETOOLONG for a path that does not fit.
struct quilmem_image_arg {
    uint64_t volume_id;  // in
    char path[1024];     // out: NUL-terminated
};
static_assert(sizeof(quilmem_image_arg) == 1032);
static_assert(offsetof(quilmem_image_arg, path) == 8);

// MOUNT, in: the stand-in's own request, in place of mount(2) with the file system type quilmem.
struct quilmem_mount_arg {
    char target[256];   // mount point, NUL-terminated
    uint64_t flags;     // MS_* mount flags
    char options[192];  // option text, NUL-terminated
};
static_assert(sizeof(quilmem_mount_arg) == 456);
static_assert(offsetof(quilmem_mount_arg, flags) == 256);
static_assert(offsetof(quilmem_mount_arg, options) == 264);

inline constexpr unsigned long QUILMEM_GET_STATS = _IOR('Q', 0x10, quilmem_stats);
inline constexpr unsigned long QUILMEM_LIST = _IOWR('Q', 0x11, quilmem_list);
inline constexpr unsigned long QUILMEM_RESIZE = _IOW('Q', 0x12, quilmem_resize_arg);
inline constexpr unsigned long QUILMEM_SET_COMPRESS = _IOW('Q', 0x13, quilmem_flag_arg);
inline constexpr unsigned long QUILMEM_SAVE = _IOWR('Q', 0x15, quilmem_save_arg);
inline constexpr unsigned long QUILMEM_SET_NOSAVE = _IOW('Q', 0x16, quilmem_flag_arg);
inline constexpr unsigned long QUILMEM_MOUNT = _IOW('Q', 0x20, quilmem_mount_arg);
inline constexpr unsigned long QUILMEM_IMAGE_PATH = _IOWR('Q', 0x21, quilmem_image_arg);

static_assert(QUILMEM_GET_STATS == 0x80485110);
static_assert(QUILMEM_LIST == 0xc4d05111);
static_assert(QUILMEM_RESIZE == 0x40105112);
static_assert(QUILMEM_SET_COMPRESS == 0x40105113);
static_assert(QUILMEM_SAVE == 0xc0505115);
static_assert(QUILMEM_SET_NOSAVE == 0x40105116);
static_assert(QUILMEM_MOUNT == 0x41c85120);
static_assert(QUILMEM_IMAGE_PATH == 0xc4085121);

inline constexpr const char kCtlDevicePath[] = "/dev/quilmem_ctl";
