// What travels inside the frames on the service socket: command codes, the request and reply record
// of every command, and the service's own statuses. One connection carries one request and one reply.
//
// Records are little-endian, packed (alignment 1, so a record may be read straight out of any byte
// buffer) and fixed in size; every size and offset is checked below. Char fields are NUL-terminated
// texts: senders zero-fill a record before copying texts in; receivers force the last byte to NUL.
// A reply carries a record only when its status is 0.
#pragma once

#include "wire/frame.h"

#include <cstddef>
#include <cstdint>

// ---- Command codes (the request header's code). A code without a row in quil_commands is answered
// -ENOSYS; 4, 13 and 14 name no command.
inline constexpr int32_t CMD_CREATE = 1;
inline constexpr int32_t CMD_DESTROY = 2;
inline constexpr int32_t CMD_LIST = 3;
inline constexpr int32_t CMD_RESIZE = 5;
inline constexpr int32_t CMD_SET_COMPRESS = 6;
inline constexpr int32_t CMD_STATS = 7;
inline constexpr int32_t CMD_CONFIG_ADD = 8;
inline constexpr int32_t CMD_CONFIG_REMOVE = 9;
inline constexpr int32_t CMD_CONFIG_CLEAR = 10;
inline constexpr int32_t CMD_GET_SETTINGS = 11;
inline constexpr int32_t CMD_SET_SETTINGS = 12;
inline constexpr int32_t CMD_SAVE = 15;
inline constexpr int32_t CMD_DETAILS = 16;
inline constexpr int32_t CMD_USERS = 17;
inline constexpr int32_t CMD_VET_FOLDER = 18;
inline constexpr int32_t CMD_LIFETIME_RESET = 19;
inline constexpr int32_t CMD_RENAME = 20;

// ---- Statuses of the service's own (besides 0 and negative errno values).
inline constexpr int32_t ERR_PROTECTED_PATH = -996;  // the folder may not back a volume
inline constexpr int32_t ERR_SYNC_FAILED = -997;     // writing a folder-backed volume back failed

// ---- Sizes of texts and tables.
inline constexpr size_t QUIL_PATH_FIELD = 256;      // mount points, image paths, source folders
inline constexpr size_t QUIL_SAVE_AS_FIELD = 1024;  // the save-as image path
inline constexpr size_t QUIL_FOLDERS_FIELD = 4096;  // comma-separated folders list
inline constexpr size_t QUIL_PROC_NAME_FIELD = 64;
inline constexpr size_t QUIL_MODULE_VERSION_FIELD = 16;
inline constexpr uint32_t QUIL_MAX_VOLUMES = 32;     // entries of a list reply
inline constexpr uint32_t QUIL_MAX_PROC_USERS = 64;  // records of a users reply
inline constexpr uint64_t QUIL_MIN_VOLUME_SIZE = 2097152;  // smallest size limit other than 0

// quil_destroy_request.flags
inline constexpr uint32_t QUIL_DESTROY_FORCE = 1u << 0;    // lazy detach, even while busy
inline constexpr uint32_t QUIL_DESTROY_DISCARD = 1u << 1;  // no final save or write-back
inline constexpr uint32_t QUIL_DESTROY_FLAGS_ALL = QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD;

// Volume flags (quil_wire_volume_config.flags and the info records)
inline constexpr uint32_t QUIL_VOLUME_WIPE = 1u << 0;     // wipe the memory when it is freed
inline constexpr uint32_t QUIL_VOLUME_NOTRASH = 1u << 1;  // keep the desktop's trash off it
inline constexpr uint32_t QUIL_VOLUME_FLAGS_ALL = QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH;

// On CMD_CONFIG_ADD: keep the stored automatic save period.
inline constexpr uint32_t QUIL_AUTOSAVE_KEEP = 0xFFFFFFFFu;

// Compression levels and the live algorithm codes of the info record.
inline constexpr uint32_t QUIL_COMPRESS_MAX_LEVEL = 3;  // 0 none, 1 fast, 2 normal, 3 max
inline constexpr uint32_t QUIL_ALGO_NONE = 0;
inline constexpr uint32_t QUIL_ALGO_LZ4 = 2;
inline constexpr uint32_t QUIL_ALGO_LZ4HC = 3;
inline constexpr uint32_t QUIL_ALGO_ZSTD = 4;

// quil_wire_volume_info.sync_state
inline constexpr uint32_t QUIL_SYNC_NORMAL = 0;
inline constexpr uint32_t QUIL_SYNC_SWAPPED = 1;
inline constexpr uint32_t QUIL_SYNC_STRANDED = 2;

// quil_wire_volume_info.holders: whose a listed volume's recipe (bits 0-1) and its live volume (bits
// 2-3) are, as the caller who asked sees them, so that a client offers only what the caller may
// change. A volume that is not live, or has no recipe, gives QUIL_HELD_BY_CALLER in that part.
inline constexpr uint32_t QUIL_HELD_BY_CALLER = 0;  // the caller's own, or the caller is root
inline constexpr uint32_t QUIL_HELD_BY_ROOT = 1;    // no user holds it: root's
inline constexpr uint32_t QUIL_HELD_BY_OTHER = 2;   // another user's
inline constexpr uint32_t QUIL_HOLDERS_RECIPE_SHIFT = 0;
inline constexpr uint32_t QUIL_HOLDERS_VOLUME_SHIFT = 2;
inline constexpr uint32_t QUIL_HOLDERS_MASK = 3;

#define QUIL_WIRE_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// ---- Request records

// CMD_CONFIG_REMOVE, CMD_DETAILS, CMD_USERS (a mount point) and CMD_VET_FOLDER (a source folder).
struct __attribute__((packed)) quil_path_request {
    char path[QUIL_PATH_FIELD];
};
static_assert(sizeof(quil_path_request) == 256);

// CMD_DESTROY. Any flag beyond QUIL_DESTROY_FLAGS_ALL is refused with -EINVAL.
struct __attribute__((packed)) quil_destroy_request {
    char mount_point[QUIL_PATH_FIELD];
    uint32_t flags;
};
static_assert(sizeof(quil_destroy_request) == 260);
QUIL_WIRE_AT(quil_destroy_request, flags, 256);

// CMD_RESIZE. size 0 removes the limit; clients send only 0 or at least QUIL_MIN_VOLUME_SIZE.
struct __attribute__((packed)) quil_resize_request {
    char mount_point[QUIL_PATH_FIELD];
    uint64_t size;
};
static_assert(sizeof(quil_resize_request) == 264);
QUIL_WIRE_AT(quil_resize_request, size, 256);

// CMD_SET_COMPRESS.
struct __attribute__((packed)) quil_compress_request {
    char mount_point[QUIL_PATH_FIELD];
    uint32_t level;
};
static_assert(sizeof(quil_compress_request) == 260);
QUIL_WIRE_AT(quil_compress_request, level, 256);

// CMD_SAVE. An empty image saves to the bound image (or writes a folder-backed volume back);
// otherwise it is the absolute path of a new image file that becomes the volume's image.
struct __attribute__((packed)) quil_save_request {
    char mount_point[QUIL_PATH_FIELD];
    char image[QUIL_SAVE_AS_FIELD];
};
static_assert(sizeof(quil_save_request) == 1280);
QUIL_WIRE_AT(quil_save_request, image, 256);

// CMD_RENAME.
struct __attribute__((packed)) quil_rename_request {
    char mount_point[QUIL_PATH_FIELD];
    char new_mount_point[QUIL_PATH_FIELD];
};
static_assert(sizeof(quil_rename_request) == 512);
QUIL_WIRE_AT(quil_rename_request, new_mount_point, 256);

// CMD_GET_SETTINGS reply and CMD_SET_SETTINGS request. admin_only: any non-zero value reads as 1.
struct __attribute__((packed)) quil_settings {
    uint32_t admin_only;
    uint8_t reserved[12];
};
static_assert(sizeof(quil_settings) == 16);
QUIL_WIRE_AT(quil_settings, reserved, 4);

// CMD_CREATE (mount now) and CMD_CONFIG_ADD (store as the volume's recipe).
struct __attribute__((packed)) quil_wire_volume_config {
    char mount_point[QUIL_PATH_FIELD];
    uint64_t size;        // 0 = no limit, else at least QUIL_MIN_VOLUME_SIZE
    uint32_t compress;    // 0..3
    uint32_t mode;        // root folder permission bits below 010000; 0 = default
    char folders[QUIL_FOLDERS_FIELD];  // comma-separated relative folders to create
    uint32_t mountable;   // non-zero: mount when the service starts
    uint32_t autosave;    // seconds; 0 = none; QUIL_AUTOSAVE_KEEP on CMD_CONFIG_ADD keeps the stored one
    uint32_t flags;       // QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH
    uint32_t noautosave;  // 1: no automatic saving at all
    char image[QUIL_PATH_FIELD];   // "" or "-" = none (on CMD_CONFIG_ADD "-" clears, "" keeps)
    char source[QUIL_PATH_FIELD];  // "" or "-" = none (as image); else names the mount point itself
};
static_assert(sizeof(quil_wire_volume_config) == 4896);
QUIL_WIRE_AT(quil_wire_volume_config, mount_point, 0);
QUIL_WIRE_AT(quil_wire_volume_config, size, 256);
QUIL_WIRE_AT(quil_wire_volume_config, compress, 264);
QUIL_WIRE_AT(quil_wire_volume_config, mode, 268);
QUIL_WIRE_AT(quil_wire_volume_config, folders, 272);
QUIL_WIRE_AT(quil_wire_volume_config, mountable, 4368);
QUIL_WIRE_AT(quil_wire_volume_config, autosave, 4372);
QUIL_WIRE_AT(quil_wire_volume_config, flags, 4376);
QUIL_WIRE_AT(quil_wire_volume_config, noautosave, 4380);
QUIL_WIRE_AT(quil_wire_volume_config, image, 4384);
QUIL_WIRE_AT(quil_wire_volume_config, source, 4640);

// ---- Reply records

// CMD_RENAME: 1 when the new mount point takes effect at the volume's next mount.
struct __attribute__((packed)) quil_rename_reply {
    uint32_t deferred;
};
static_assert(sizeof(quil_rename_reply) == 4);

// CMD_SAVE.
struct __attribute__((packed)) quil_save_result {
    uint64_t generation;  // image generation produced (0 for a folder write-back)
    uint64_t bytes;       // image byte count; for a write-back the bytes written back
    uint64_t written;     // bytes written to the image file
    uint64_t reused;      // bytes kept from the previous generation
};
static_assert(sizeof(quil_save_result) == 32);
QUIL_WIRE_AT(quil_save_result, bytes, 8);
QUIL_WIRE_AT(quil_save_result, written, 16);
QUIL_WIRE_AT(quil_save_result, reused, 24);

// One volume as the service sees it: list entries and the head of the details reply.
struct __attribute__((packed)) quil_wire_volume_info {
    char mount_point[QUIL_PATH_FIELD];
    uint64_t size;
    uint64_t used;
    uint32_t algorithm;  // QUIL_ALGO_*
    uint32_t compress;   // stored level 0..3
    uint32_t mounted;
    uint32_t has_config;
    uint32_t mountable;
    uint32_t mode;
    uint32_t flags;
    uint32_t sync_state;  // QUIL_SYNC_*
    uint32_t autosave;
    uint32_t dirty;
    int32_t automount_error;
    uint32_t folder_backed;
    char image[QUIL_PATH_FIELD];
    uint64_t last_save_time;
    uint64_t ram_used;
    uint32_t noautosave;
    uint32_t holders;  // QUIL_HELD_BY_* of the recipe and of the live volume, for the caller
    char pending_mount[QUIL_PATH_FIELD];
};
static_assert(sizeof(quil_wire_volume_info) == 856);
QUIL_WIRE_AT(quil_wire_volume_info, size, 256);
QUIL_WIRE_AT(quil_wire_volume_info, used, 264);
QUIL_WIRE_AT(quil_wire_volume_info, algorithm, 272);
QUIL_WIRE_AT(quil_wire_volume_info, compress, 276);
QUIL_WIRE_AT(quil_wire_volume_info, mounted, 280);
QUIL_WIRE_AT(quil_wire_volume_info, has_config, 284);
QUIL_WIRE_AT(quil_wire_volume_info, mountable, 288);
QUIL_WIRE_AT(quil_wire_volume_info, mode, 292);
QUIL_WIRE_AT(quil_wire_volume_info, flags, 296);
QUIL_WIRE_AT(quil_wire_volume_info, sync_state, 300);
QUIL_WIRE_AT(quil_wire_volume_info, autosave, 304);
QUIL_WIRE_AT(quil_wire_volume_info, dirty, 308);
QUIL_WIRE_AT(quil_wire_volume_info, automount_error, 312);
QUIL_WIRE_AT(quil_wire_volume_info, folder_backed, 316);
QUIL_WIRE_AT(quil_wire_volume_info, image, 320);
QUIL_WIRE_AT(quil_wire_volume_info, last_save_time, 576);
QUIL_WIRE_AT(quil_wire_volume_info, ram_used, 584);
QUIL_WIRE_AT(quil_wire_volume_info, noautosave, 592);
QUIL_WIRE_AT(quil_wire_volume_info, holders, 596);
QUIL_WIRE_AT(quil_wire_volume_info, pending_mount, 600);

// CMD_LIST: 8 + 856 x count bytes are sent (quil_list_reply_size).
struct __attribute__((packed)) quil_list_reply {
    uint32_t count;  // at most QUIL_MAX_VOLUMES
    uint32_t reserved;
    quil_wire_volume_info entries[QUIL_MAX_VOLUMES];
};
static_assert(sizeof(quil_list_reply) == 27400);
QUIL_WIRE_AT(quil_list_reply, reserved, 4);
QUIL_WIRE_AT(quil_list_reply, entries, 8);
constexpr size_t quil_list_reply_size(uint32_t count) {
    return offsetof(quil_list_reply, entries) + sizeof(quil_wire_volume_info) * count;
}

// CMD_DETAILS: the fixed head (QUIL_DETAILS_HEAD bytes) followed by the folders list with its NUL,
// so the reply is 1,201 bytes long for an empty list and at most 5,296 (quil_details_reply_size).
struct __attribute__((packed)) quil_wire_volume_details {
    quil_wire_volume_info info;
    uint64_t generation;
    uint64_t saved_generation;
    uint64_t last_save_generation;
    uint64_t last_save_time;
    uint64_t last_save_bytes;
    int32_t last_save_result;
    uint32_t reserved;
    uint64_t ram_used;
    uint64_t config_size;
    uint32_t config_flags;
    uint32_t config_noautosave;
    uint8_t reserved2[16];
    char source[QUIL_PATH_FIELD];
    char folders[QUIL_FOLDERS_FIELD];
};
static_assert(sizeof(quil_wire_volume_details) == 5296);
QUIL_WIRE_AT(quil_wire_volume_details, generation, 856);
QUIL_WIRE_AT(quil_wire_volume_details, saved_generation, 864);
QUIL_WIRE_AT(quil_wire_volume_details, last_save_generation, 872);
QUIL_WIRE_AT(quil_wire_volume_details, last_save_time, 880);
QUIL_WIRE_AT(quil_wire_volume_details, last_save_bytes, 888);
QUIL_WIRE_AT(quil_wire_volume_details, last_save_result, 896);
QUIL_WIRE_AT(quil_wire_volume_details, reserved, 900);
QUIL_WIRE_AT(quil_wire_volume_details, ram_used, 904);
QUIL_WIRE_AT(quil_wire_volume_details, config_size, 912);
QUIL_WIRE_AT(quil_wire_volume_details, config_flags, 920);
QUIL_WIRE_AT(quil_wire_volume_details, config_noautosave, 924);
QUIL_WIRE_AT(quil_wire_volume_details, reserved2, 928);
QUIL_WIRE_AT(quil_wire_volume_details, source, 944);
QUIL_WIRE_AT(quil_wire_volume_details, folders, 1200);
inline constexpr size_t QUIL_DETAILS_HEAD = offsetof(quil_wire_volume_details, folders);
// `folders_length`: characters of the folders list, without its NUL (at most 4,095).
constexpr size_t quil_details_reply_size(size_t folders_length) { return QUIL_DETAILS_HEAD + folders_length + 1; }

// One process that uses a volume.
struct __attribute__((packed)) quil_proc_user {
    int32_t pid;
    char name[QUIL_PROC_NAME_FIELD];  // from /proc/<pid>/comm without the newline; "" when unreadable
};
static_assert(sizeof(quil_proc_user) == 68);
QUIL_WIRE_AT(quil_proc_user, name, 4);

// CMD_USERS: 8 + 68 x count bytes are sent (quil_users_reply_size).
struct __attribute__((packed)) quil_users_reply {
    uint32_t count;      // at most QUIL_MAX_PROC_USERS
    uint32_t truncated;  // 1 when the list is incomplete
    quil_proc_user processes[QUIL_MAX_PROC_USERS];
};
static_assert(sizeof(quil_users_reply) == 4360);
QUIL_WIRE_AT(quil_users_reply, truncated, 4);
QUIL_WIRE_AT(quil_users_reply, processes, 8);
constexpr size_t quil_users_reply_size(uint32_t count) {
    return offsetof(quil_users_reply, processes) + sizeof(quil_proc_user) * count;
}

// CMD_STATS.
struct __attribute__((packed)) quil_stats_reply {
    uint32_t stat_a;  // second 32-bit figure of the kernel module's statistics record
    uint32_t stat_b;  // first 32-bit figure of the same record
    uint64_t stat_c;  // third figure of the same record
    uint64_t ram_held;
    char module_version[QUIL_MODULE_VERSION_FIELD];
    uint64_t disk_bytes_total;
    uint64_t io_read_bytes;
    uint64_t io_write_bytes;
    uint64_t io_reads;
    uint64_t io_writes;
    uint64_t read_bytes_total;
    uint64_t write_bytes_total;
    uint64_t max_read_speed;
    uint64_t max_write_speed;
};
static_assert(sizeof(quil_stats_reply) == 112);
QUIL_WIRE_AT(quil_stats_reply, stat_b, 4);
QUIL_WIRE_AT(quil_stats_reply, stat_c, 8);
QUIL_WIRE_AT(quil_stats_reply, ram_held, 16);
QUIL_WIRE_AT(quil_stats_reply, module_version, 24);
QUIL_WIRE_AT(quil_stats_reply, disk_bytes_total, 40);
QUIL_WIRE_AT(quil_stats_reply, io_read_bytes, 48);
QUIL_WIRE_AT(quil_stats_reply, io_write_bytes, 56);
QUIL_WIRE_AT(quil_stats_reply, io_reads, 64);
QUIL_WIRE_AT(quil_stats_reply, io_writes, 72);
QUIL_WIRE_AT(quil_stats_reply, read_bytes_total, 80);
QUIL_WIRE_AT(quil_stats_reply, write_bytes_total, 88);
QUIL_WIRE_AT(quil_stats_reply, max_read_speed, 96);
QUIL_WIRE_AT(quil_stats_reply, max_write_speed, 104);

#undef QUIL_WIRE_AT

// ---- The command table: what each command carries and who may send it.
struct quil_command {
    int32_t code;
    const char* name;
    uint32_t request_size;    // size of the request record; 0 = none (any payload is ignored)
    uint32_t reply_capacity;  // largest reply record on status 0; 0 = none
    bool withheld;            // refused (-EACCES) to non-root peers while admin_only is on
};

inline constexpr quil_command quil_commands[] = {
    {CMD_CREATE, "CMD_CREATE", sizeof(quil_wire_volume_config), 0, true},
    {CMD_DESTROY, "CMD_DESTROY", sizeof(quil_destroy_request), 0, true},
    {CMD_LIST, "CMD_LIST", 0, sizeof(quil_list_reply), false},
    {CMD_RESIZE, "CMD_RESIZE", sizeof(quil_resize_request), 0, true},
    {CMD_SET_COMPRESS, "CMD_SET_COMPRESS", sizeof(quil_compress_request), 0, true},
    {CMD_STATS, "CMD_STATS", 0, sizeof(quil_stats_reply), false},
    {CMD_CONFIG_ADD, "CMD_CONFIG_ADD", sizeof(quil_wire_volume_config), 0, true},
    {CMD_CONFIG_REMOVE, "CMD_CONFIG_REMOVE", sizeof(quil_path_request), 0, true},
    {CMD_CONFIG_CLEAR, "CMD_CONFIG_CLEAR", 0, 0, true},
    {CMD_GET_SETTINGS, "CMD_GET_SETTINGS", 0, sizeof(quil_settings), false},
    {CMD_SET_SETTINGS, "CMD_SET_SETTINGS", sizeof(quil_settings), 0, true},  // root only in any case
    {CMD_SAVE, "CMD_SAVE", sizeof(quil_save_request), sizeof(quil_save_result), true},
    {CMD_DETAILS, "CMD_DETAILS", sizeof(quil_path_request), sizeof(quil_wire_volume_details), false},
    {CMD_USERS, "CMD_USERS", sizeof(quil_path_request), sizeof(quil_users_reply), false},
    {CMD_VET_FOLDER, "CMD_VET_FOLDER", sizeof(quil_path_request), 0, false},
    {CMD_LIFETIME_RESET, "CMD_LIFETIME_RESET", 0, 0, true},
    {CMD_RENAME, "CMD_RENAME", sizeof(quil_rename_request), sizeof(quil_rename_reply), true},
};

// The table row of a command code, or nullptr when the code names no command (answer -ENOSYS).
constexpr const quil_command* quil_command_find(int32_t code) {
    for (const quil_command& c : quil_commands) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

static_assert(sizeof(quil_list_reply) <= QUIL_MAX_REQUEST_PAYLOAD);
static_assert(quil_list_reply_size(0) == 8 && quil_list_reply_size(1) == 864 && quil_list_reply_size(32) == 27400);
static_assert(quil_details_reply_size(0) == 1201 && quil_details_reply_size(4095) == 5296);
static_assert(quil_users_reply_size(64) == 4360);
static_assert(quil_command_find(4) == nullptr && quil_command_find(13) == nullptr &&
              quil_command_find(14) == nullptr && quil_command_find(0) == nullptr &&
              quil_command_find(21) == nullptr);
static_assert(quil_command_find(CMD_DETAILS)->reply_capacity == 5296);
static_assert(quil_command_find(CMD_SAVE)->withheld && !quil_command_find(CMD_LIST)->withheld);
