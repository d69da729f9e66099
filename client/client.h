// The desktop program's client library of the service socket: one function per command. Each checks
// its arguments, packs the request record, performs one request on a fresh connection, maps the reply
// status to an svc_status with an errno detail kept in the handle, and unpacks the reply into the
// caller's records. Any number of threads may call it at once, each with its own handle.
#pragma once

#include "wire/protocol.h"

#include <cstddef>
#include <cstdint>
#include <thread>

enum svc_status : int32_t {
    SVC_OK = 0,
    SVC_DAEMON_NOT_RUNNING = 1,  // connect: ENOENT, ECONNREFUSED
    SVC_ACCESS_DENIED = 2,       // connect: EPERM, EACCES; status -1, -13
    SVC_BUSY = 3,                // -16, -110
    SVC_NOT_FOUND = 4,           // -2
    SVC_ALREADY_EXISTS = 5,      // -17
    SVC_INVALID_ARGUMENT = 6,    // -22, -36, every failed client-side check
    SVC_NO_IMAGE_BOUND = 7,
    SVC_OUT_OF_SPACE = 8,        // -28, -122
    SVC_OUT_OF_MEMORY = 9,       // -12, the library's own allocation failure
    SVC_MALFORMED_REPLY = 10,
    SVC_NOT_SUPPORTED = 11,      // -38, -95
    SVC_TRANSPORT_ERROR = 12,    // every other transport failure and status
    SVC_SYNC_FAILED = 13,        // ERR_SYNC_FAILED
    SVC_PROTECTED_PATH = 14,     // ERR_PROTECTED_PATH
};

// A handle holds the errno detail of the last call made with it; it carries no connection.
struct svc_handle {
    uint32_t last_errno;
};

// ---- Client records (in memory; texts NUL-terminated)

struct quil_volume_config {
    char mountPoint[QUIL_PATH_FIELD];
    uint64_t sizeBytes;         // 0 = none, else at least QUIL_MIN_VOLUME_SIZE
    uint32_t compression;       // 0..3
    uint32_t mode;              // root folder mode below 010000; 0 = default
    uint32_t flags;             // QUIL_VOLUME_WIPE (wipeMemory) | QUIL_VOLUME_NOTRASH (noTrash)
    uint32_t mountable;         // mount at service start
    uint32_t autoSavePeriodSec; // 0 = none, QUIL_AUTOSAVE_KEEP = keep the stored period
    uint32_t noAutoSave;        // 0 or 1
    char imagePath[QUIL_PATH_FIELD];   // "" or "-" = none
    char folders[QUIL_FOLDERS_FIELD];  // comma-separated folders to create
    char sourcePath[QUIL_PATH_FIELD];  // "" or "-" = none
    char pendingMountPoint[QUIL_PATH_FIELD];  // shown by the desktop only; never sent
};

struct quil_volume_info {
    char mountPoint[QUIL_PATH_FIELD];
    uint64_t sizeBytes;
    uint64_t usedBytes;
    uint32_t algorithm;  // QUIL_ALGO_*
    uint32_t compression;
    uint32_t mounted;
    uint32_t hasConfig;
    uint32_t mountable;
    uint32_t mode;
    uint32_t flags;
    uint32_t autoSavePeriodSec;
    uint32_t dirty;
    int32_t automountError;
    char imagePath[QUIL_PATH_FIELD];
    uint32_t folderBacked;
    uint32_t syncState;  // QUIL_SYNC_*
    uint64_t lastSaveTime;
    uint64_t ramUsed;
    uint32_t noAutoSave;
    uint32_t holders;  // QUIL_HELD_BY_* of the recipe and of the live volume, as this caller sees them
    char pendingMountPoint[QUIL_PATH_FIELD];
};

struct quil_volume_details {
    quil_volume_info info;
    char folders[QUIL_FOLDERS_FIELD];
    uint64_t generation;
    uint64_t savedGeneration;
    uint64_t lastSaveGeneration;
    uint64_t lastSaveTime;
    uint64_t lastSaveBytes;
    int32_t lastSaveResult;
    uint32_t reserved;
    uint64_t ramUsed;
    uint64_t configSize;
    uint32_t configFlags;
    uint32_t configNoAutoSave;
    char sourcePath[QUIL_PATH_FIELD];
};

struct quil_module_status {
    uint32_t statA;
    uint32_t statB;
    uint64_t statC;
    uint64_t ramHeld;
    char moduleVersion[QUIL_MODULE_VERSION_FIELD];
    uint64_t bytesWrittenToDisk;
};

struct quil_io_counters {
    uint64_t readBytes;
    uint64_t writeBytes;
    uint64_t readOps;
    uint64_t writeOps;
};

struct quil_lifetime_stats {
    uint64_t bytesRead;
    uint64_t bytesWritten;
    uint64_t maxReadSpeed;
    uint64_t maxWriteSpeed;
    uint64_t bytesWrittenToDisk;
};

// ---- Handle, transport and helpers

// Sets *out to null, then to a new handle when the service's socket accepts a connection. On failure
// the mapped status is returned and the errno detail is stored in *errno_out (optional).
svc_status svc_open(svc_handle** out, uint32_t* errno_out = nullptr);
void svc_close(svc_handle* handle);
// The errno detail of the handle's last call; 0 for a null handle.
uint32_t svc_last_errno(const svc_handle* handle);

// The one request path: connect, send, receive into `reply` (zeroed first, `capacity` bytes), close.
// Returns the reply's status (0 or negative), or -(1000 + errno) when the transport failed.
int svc_transact(int32_t command, const void* payload, size_t length, void* reply, size_t capacity);
// Aborts the given thread's request in flight, if it has one registered: its socket is shut down and
// that thread's call returns SVC_TRANSPORT_ERROR. At most 8 requests are registered at once.
void svc_cancel_thread(std::thread::id thread);
// The table side of svc_cancel_thread: shuts down (never closes) the first socket that thread has
// registered.
void svc_transact_cancel(std::thread::id thread);
// Connects and closes at once: 0, or -(1000 + errno).
int svc_ping();

svc_status svc_status_from_rc(int rc, uint32_t* errno_out = nullptr);
const char* svc_status_name(svc_status status);
// Compression level of a live algorithm code: 1 lz4, 2 lz4hc, 3 zstd, else 0.
uint32_t svc_compress_level(uint32_t algorithm);
// SVC_OK or SVC_INVALID_ARGUMENT (the mount point is checked by the request functions).
svc_status svc_check_volume_config(const quil_volume_config* config);
void svc_pack_volume_config(const quil_volume_config* config, quil_wire_volume_config* out);
void svc_unpack_volume_info(const quil_wire_volume_info* in, quil_volume_info* out);

// ---- Request functions. Each returns an svc_status and stores the errno detail in the handle; a null
// handle gives SVC_INVALID_ARGUMENT and changes nothing. "Path" arguments must be non-null, start
// with '/' and hold 2 to 255 characters.

svc_status svc_vet_folder(svc_handle* handle, const char* folder);
svc_status svc_create_volume(svc_handle* handle, const quil_volume_config* config);
svc_status svc_config_add(svc_handle* handle, const quil_volume_config* config);
svc_status svc_config_remove(svc_handle* handle, const char* mount_point);
svc_status svc_config_clear(svc_handle* handle);
// flags: QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD.
svc_status svc_destroy_volume(svc_handle* handle, const char* mount_point, uint32_t flags);
// size: 0 (no limit) or at least QUIL_MIN_VOLUME_SIZE.
svc_status svc_resize_volume(svc_handle* handle, const char* mount_point, uint64_t size);
svc_status svc_rename_volume(svc_handle* handle, const char* mount_point, const char* new_mount_point,
                             uint32_t* deferred = nullptr);
// image: null or "" saves to the bound image; otherwise an absolute path below 1,024 characters.
svc_status svc_save_volume(svc_handle* handle, const char* mount_point, const char* image = nullptr,
                           quil_save_result* result = nullptr);
// Fills at most `capacity` records; *truncated is 1 when the service's list was incomplete or did
// not fit.
svc_status svc_list_users(svc_handle* handle, const char* mount_point, quil_proc_user* users, uint32_t capacity,
                          uint32_t* count, uint32_t* truncated = nullptr);
svc_status svc_set_compress(svc_handle* handle, const char* mount_point, uint32_t level);
// `volumes` must have room for QUIL_MAX_VOLUMES entries.
svc_status svc_list_volumes(svc_handle* handle, quil_volume_info* volumes, uint32_t* count);
svc_status svc_volume_details(svc_handle* handle, const char* mount_point, quil_volume_details* details);
// The live level of a mounted volume, else its stored one.
svc_status svc_get_compress_level(svc_handle* handle, const char* mount_point, uint32_t* level);
svc_status svc_get_status(svc_handle* handle, quil_module_status* status);
svc_status svc_get_io_counters(svc_handle* handle, quil_io_counters* counters);
svc_status svc_get_lifetime_stats(svc_handle* handle, quil_lifetime_stats* stats);
// One CMD_STATS request filling each given output; at least one must be given.
svc_status svc_get_stats(svc_handle* handle, quil_module_status* status, quil_io_counters* counters,
                         quil_lifetime_stats* stats);
svc_status svc_reset_lifetime(svc_handle* handle);
svc_status svc_get_admin_only(svc_handle* handle, uint32_t* admin_only);
svc_status svc_set_admin_only(svc_handle* handle, const uint32_t* admin_only);

// ---- One wrapper per command between the request functions and svc_transact: each fixes the command
// code, the request size and the reply capacity, and returns the raw result of svc_transact.

int svc_req_create(const quil_wire_volume_config* request);
int svc_req_destroy(const quil_destroy_request* request);
int svc_req_list(quil_list_reply* reply);
int svc_req_resize(const quil_resize_request* request);
int svc_req_rename(const quil_rename_request* request, quil_rename_reply* reply);
int svc_req_set_compress(const quil_compress_request* request);
int svc_req_save(const quil_save_request* request, quil_save_result* reply);
int svc_req_stats(quil_stats_reply* reply);
int svc_req_lifetime_reset();
int svc_req_config_add(const quil_wire_volume_config* request);
int svc_req_config_remove(const quil_path_request* request);
int svc_req_config_clear();
int svc_req_get_settings(quil_settings* reply);
int svc_req_set_settings(const quil_settings* request);
int svc_req_details(const quil_path_request* request, quil_wire_volume_details* reply);
int svc_req_users(const quil_path_request* request, quil_users_reply* reply);
int svc_req_vet_folder(const quil_path_request* request);
