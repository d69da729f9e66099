// One function per command: client-side checks, the request record, the reply's unpacking; and the
// per-command wrappers that fix code, request size and reply capacity.
#include "client/client.h"
#include "client/text.h"

#include <string.h>

#include <algorithm>

namespace {

// Reply buffers of the calling thread, reused by every call and never handed out.
thread_local quil_wire_volume_details t_details_reply;
// Each thread has its own copies, so concurrent callers never share a reply. Each call overwrites
// its thread's buffer, and no result points into it after the call returns.
thread_local quil_list_reply t_list_reply;
// Kept apart from t_details_reply because svc_get_compress_level unpacks into this one while
// svc_volume_details fills the wire buffer.
thread_local quil_volume_details t_level_details;
thread_local quil_users_reply t_users_reply;

// Used for failed client-side checks: no request was sent, so the errno detail is cleared. Callers
// test the handle for null before calling this.
svc_status refuse(svc_handle* handle) {
    handle->last_errno = 0;
    return SVC_INVALID_ARGUMENT;
}

// Maps a raw result other than 0 and stores its errno detail in the handle.
svc_status fail(svc_handle* handle, int rc) {
    // svc_status_from_rc writes the errno detail into err, which then replaces the handle's
    // previous detail.
    uint32_t err = 0;
    svc_status status = svc_status_from_rc(rc, &err);
    handle->last_errno = err;
    return status;
}

svc_status succeed(svc_handle* handle) {
    handle->last_errno = 0;
    return SVC_OK;
}

// Starts from a zeroed record, so the bytes after the copied text are 0.
quil_path_request path_request(const char* path) {
    quil_path_request req{};
    svc_text::copy(req.path, path);
    return req;
}

// The mount point must pass is_path, and the other fields must pass svc_check_volume_config; a
// null config fails before either check runs.
bool config_ok(const quil_volume_config* config) {
    return config != nullptr && svc_text::is_path(config->mountPoint) && svc_check_volume_config(config) == SVC_OK;
}

// Order matters: a null handle returns at once and leaves nothing to change, a failed check sets
// detail 0, and only a valid config is packed and sent through `req`.
svc_status send_config(svc_handle* handle, const quil_volume_config* config, int (*req)(const quil_wire_volume_config*)) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (!config_ok(config)) return refuse(handle);
    quil_wire_volume_config wire;
    svc_pack_volume_config(config, &wire);
    int rc = req(&wire);
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}

// Same pattern as send_config, for commands whose only payload is one path.
svc_status send_path(svc_handle* handle, const char* path, int (*req)(const quil_path_request*)) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (!svc_text::is_path(path)) return refuse(handle);
    quil_path_request wire = path_request(path);
    int rc = req(&wire);
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}

// For commands with no payload; only the handle can be refused.
svc_status send_none(svc_handle* handle, int (*req)()) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    int rc = req();
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}

// Zeroed first because moduleVersion is a text field. disk_bytes_total also feeds copy_lifetime,
// so both outputs carry the same figure.
void copy_module_status(const quil_stats_reply& r, quil_module_status* out) {
    memset(out, 0, sizeof *out);
    out->statA = r.stat_a;
    out->statB = r.stat_b;
    out->statC = r.stat_c;
    out->ramHeld = r.ram_held;
    svc_text::copy(out->moduleVersion, r.module_version);
    out->bytesWrittenToDisk = r.disk_bytes_total;
}

// All four fields are assigned, so no zeroing is needed.
void copy_io_counters(const quil_stats_reply& r, quil_io_counters* out) {
    out->readBytes = r.io_read_bytes;
    out->writeBytes = r.io_write_bytes;
    out->readOps = r.io_reads;
    out->writeOps = r.io_writes;
}

void copy_lifetime(const quil_stats_reply& r, quil_lifetime_stats* out) {
    out->bytesRead = r.read_bytes_total;
    out->bytesWritten = r.write_bytes_total;
    out->maxReadSpeed = r.max_read_speed;
    out->maxWriteSpeed = r.max_write_speed;
    out->bytesWrittenToDisk = r.disk_bytes_total;
}

// The request length comes from the type, so each wrapper sends its whole fixed-size record.
template <typename Request>
int transact_to(int32_t command, const Request* request, void* reply, size_t capacity) {
    return svc_transact(command, request, sizeof *request, reply, capacity);
}

}  // namespace

// ---- Wrappers

int svc_req_create(const quil_wire_volume_config* request) { return transact_to(CMD_CREATE, request, nullptr, 0); }
int svc_req_destroy(const quil_destroy_request* request) { return transact_to(CMD_DESTROY, request, nullptr, 0); }
// LIST and STATS take no payload; the reply capacity is the full reply record.
int svc_req_list(quil_list_reply* reply) { return svc_transact(CMD_LIST, nullptr, 0, reply, sizeof *reply); }
int svc_req_resize(const quil_resize_request* request) { return transact_to(CMD_RESIZE, request, nullptr, 0); }
int svc_req_rename(const quil_rename_request* request, quil_rename_reply* reply) {
    return transact_to(CMD_RENAME, request, reply, sizeof *reply);
}
int svc_req_set_compress(const quil_compress_request* request) {
    return transact_to(CMD_SET_COMPRESS, request, nullptr, 0);
}
int svc_req_save(const quil_save_request* request, quil_save_result* reply) {
    return transact_to(CMD_SAVE, request, reply, sizeof *reply);
}
int svc_req_stats(quil_stats_reply* reply) { return svc_transact(CMD_STATS, nullptr, 0, reply, sizeof *reply); }
// No payload and no reply, only the status.
int svc_req_lifetime_reset() { return svc_transact(CMD_LIFETIME_RESET, nullptr, 0, nullptr, 0); }
int svc_req_config_add(const quil_wire_volume_config* request) {
    return transact_to(CMD_CONFIG_ADD, request, nullptr, 0);
}
int svc_req_config_remove(const quil_path_request* request) {
    return transact_to(CMD_CONFIG_REMOVE, request, nullptr, 0);
}
int svc_req_config_clear() { return svc_transact(CMD_CONFIG_CLEAR, nullptr, 0, nullptr, 0); }
int svc_req_get_settings(quil_settings* reply) {
    return svc_transact(CMD_GET_SETTINGS, nullptr, 0, reply, sizeof *reply);
}
int svc_req_set_settings(const quil_settings* request) {
    return transact_to(CMD_SET_SETTINGS, request, nullptr, 0);
}
int svc_req_details(const quil_path_request* request, quil_wire_volume_details* reply) {
    return transact_to(CMD_DETAILS, request, reply, sizeof *reply);
}
int svc_req_users(const quil_path_request* request, quil_users_reply* reply) {
    return transact_to(CMD_USERS, request, reply, sizeof *reply);
}
int svc_req_vet_folder(const quil_path_request* request) {
    return transact_to(CMD_VET_FOLDER, request, nullptr, 0);
}

// ---- Request functions

svc_status svc_vet_folder(svc_handle* handle, const char* folder) {
    // The folder goes to the service as a path request; only is_path is checked on the client.
    return send_path(handle, folder, svc_req_vet_folder);
}

svc_status svc_create_volume(svc_handle* handle, const quil_volume_config* config) {
    return send_config(handle, config, svc_req_create);
}

svc_status svc_config_add(svc_handle* handle, const quil_volume_config* config) {
    return send_config(handle, config, svc_req_config_add);
}

svc_status svc_config_remove(svc_handle* handle, const char* mount_point) {
    return send_path(handle, mount_point, svc_req_config_remove);
}

svc_status svc_config_clear(svc_handle* handle) { return send_none(handle, svc_req_config_clear); }

svc_status svc_reset_lifetime(svc_handle* handle) { return send_none(handle, svc_req_lifetime_reset); }

// Flags above QUIL_DESTROY_FLAGS_ALL are refused before any request is sent.
svc_status svc_destroy_volume(svc_handle* handle, const char* mount_point, uint32_t flags) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (!svc_text::is_path(mount_point) || flags > QUIL_DESTROY_FLAGS_ALL) return refuse(handle);
    quil_destroy_request req{};
    svc_text::copy(req.mount_point, mount_point);
    req.flags = flags;
    int rc = svc_req_destroy(&req);
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}

svc_status svc_resize_volume(svc_handle* handle, const char* mount_point, uint64_t size) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // A size of 0 means no limit. A nonzero size below QUIL_MIN_VOLUME_SIZE is refused on the
    // client, the same rule as in svc_check_volume_config.
    if (!svc_text::is_path(mount_point) || (size != 0 && size < QUIL_MIN_VOLUME_SIZE)) return refuse(handle);
    quil_resize_request req{};
    svc_text::copy(req.mount_point, mount_point);
    req.size = size;
    int rc = svc_req_resize(&req);
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}

svc_status svc_set_compress(svc_handle* handle, const char* mount_point, uint32_t level) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // Levels above QUIL_COMPRESS_MAX_LEVEL are refused on the client.
    if (!svc_text::is_path(mount_point) || level > QUIL_COMPRESS_MAX_LEVEL) return refuse(handle);
    quil_compress_request req{};
    svc_text::copy(req.mount_point, mount_point);
    req.level = level;
    int rc = svc_req_set_compress(&req);
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}

svc_status svc_rename_volume(svc_handle* handle, const char* mount_point, const char* new_mount_point,
                             uint32_t* deferred) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // Cleared before the checks, so *deferred reads 0 after any failure past the null-handle test.
    if (deferred != nullptr) *deferred = 0;
    if (!svc_text::is_path(mount_point) || !svc_text::is_path(new_mount_point)) return refuse(handle);
    quil_rename_request req{};
    svc_text::copy(req.mount_point, mount_point);
    svc_text::copy(req.new_mount_point, new_mount_point);
    quil_rename_reply reply{};
    int rc = svc_req_rename(&req, &reply);
    if (rc != 0) return fail(handle, rc);
    // Written only on success, from the service's reply.
    if (deferred != nullptr) *deferred = reply.deferred;
    return succeed(handle);
}

svc_status svc_save_volume(svc_handle* handle, const char* mount_point, const char* image, quil_save_result* result) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (!svc_text::is_path(mount_point)) return refuse(handle);
    // A null or empty image means the bound image. Any other image must start with '/' and have
    // its terminator within QUIL_SAVE_AS_FIELD bytes, so a length of QUIL_SAVE_AS_FIELD or more is
    // refused.
    if (image != nullptr && image[0] != '\0' && (image[0] != '/' || strnlen(image, QUIL_SAVE_AS_FIELD) >= QUIL_SAVE_AS_FIELD))
        return refuse(handle);
    quil_save_request req{};
    svc_text::copy(req.mount_point, mount_point);
    // req is zeroed, so a null image leaves req.image empty, the same as "".
    if (image != nullptr) svc_text::copy(req.image, image);
    quil_save_result reply{};
    int rc = svc_req_save(&req, &reply);
    if (rc != 0) return fail(handle, rc);
    // The caller's result is left untouched on failure.
    if (result != nullptr) *result = reply;
    return succeed(handle);
}

svc_status svc_list_users(svc_handle* handle, const char* mount_point, quil_proc_user* users, uint32_t capacity,
                          uint32_t* count, uint32_t* truncated) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // Both outputs are zeroed before any check, so they read 0 after a refusal or a failed
    // request.
    if (count != nullptr) *count = 0;
    if (truncated != nullptr) *truncated = 0;
    // capacity 0 is refused, so a successful call has room for at least one record.
    if (!svc_text::is_path(mount_point) || users == nullptr || capacity == 0 || count == nullptr)
        return refuse(handle);
    quil_path_request req = path_request(mount_point);
    int rc = svc_req_users(&req, &t_users_reply);
    if (rc != 0) return fail(handle, rc);
    const quil_users_reply& reply = t_users_reply;
    // Clamped three ways: by the service's count, by the reply array's size and by the caller's
    // room. With count 40 and capacity 16, n is 16 and truncated becomes 1.
    uint32_t n = std::min({reply.count, QUIL_MAX_PROC_USERS, capacity});
    for (uint32_t i = 0; i < n; ++i) {
        users[i] = reply.processes[i];
        // Forces each copied name to end inside its field, whatever the service sent.
        users[i].name[QUIL_PROC_NAME_FIELD - 1] = '\0';
    }
    *count = n;
    if (truncated != nullptr) *truncated = (reply.truncated != 0 || n < reply.count) ? 1 : 0;
    return succeed(handle);
}

svc_status svc_list_volumes(svc_handle* handle, quil_volume_info* volumes, uint32_t* count) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (count != nullptr) *count = 0;
    // count is zeroed before this check whenever it is non-null.
    if (volumes == nullptr || count == nullptr) return refuse(handle);
    int rc = svc_req_list(&t_list_reply);
    if (rc != 0) return fail(handle, rc);
    // A reply count above QUIL_MAX_VOLUMES is cut to that many, which keeps reads within entries
    // and writes within the caller's array.
    uint32_t n = std::min(t_list_reply.count, QUIL_MAX_VOLUMES);
    for (uint32_t i = 0; i < n; ++i) svc_unpack_volume_info(&t_list_reply.entries[i], &volumes[i]);
    *count = n;
    return succeed(handle);
}

svc_status svc_volume_details(svc_handle* handle, const char* mount_point, quil_volume_details* details) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (!svc_text::is_path(mount_point) || details == nullptr) return refuse(handle);
    quil_path_request req = path_request(mount_point);
    int rc = svc_req_details(&req, &t_details_reply);
    if (rc != 0) return fail(handle, rc);
    const quil_wire_volume_details& r = t_details_reply;
    // Zeroed first so the reserved field and any text tails are 0. folders is copied raw, then its
    // last byte is forced to NUL.
    memset(details, 0, sizeof *details);
    svc_unpack_volume_info(&r.info, &details->info);
    memcpy(details->folders, r.folders, sizeof details->folders);
    details->folders[sizeof details->folders - 1] = '\0';
    details->generation = r.generation;
    details->savedGeneration = r.saved_generation;
    details->lastSaveGeneration = r.last_save_generation;
    details->lastSaveTime = r.last_save_time;
    details->lastSaveBytes = r.last_save_bytes;
    details->lastSaveResult = r.last_save_result;
    details->ramUsed = r.ram_used;
    details->configSize = r.config_size;
    details->configFlags = r.config_flags;
    details->configNoAutoSave = r.config_noautosave;
    svc_text::copy(details->sourcePath, r.source);
    return succeed(handle);
}

svc_status svc_get_compress_level(svc_handle* handle, const char* mount_point, uint32_t* level) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // *level is zeroed only after this check, so it reads 0 after any later failure.
    if (level == nullptr) return refuse(handle);
    *level = 0;
    // svc_volume_details does its own path check and stores the errno detail in the handle, so its
    // status is passed on unchanged.
    svc_status status = svc_volume_details(handle, mount_point, &t_level_details);
    if (status != SVC_OK) return status;
    const quil_volume_info& info = t_level_details.info;
    *level = info.mounted != 0 ? svc_compress_level(info.algorithm) : info.compression;
    return SVC_OK;
}

svc_status svc_get_stats(svc_handle* handle, quil_module_status* status, quil_io_counters* counters,
                         quil_lifetime_stats* stats) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // One CMD_STATS request serves every requested output; with none requested, nothing is sent.
    if (status == nullptr && counters == nullptr && stats == nullptr) return refuse(handle);
    quil_stats_reply reply{};
    int rc = svc_req_stats(&reply);
    if (rc != 0) return fail(handle, rc);
    if (status != nullptr) copy_module_status(reply, status);
    if (counters != nullptr) copy_io_counters(reply, counters);
    if (stats != nullptr) copy_lifetime(reply, stats);
    return succeed(handle);
}

svc_status svc_get_status(svc_handle* handle, quil_module_status* status) {
    // These three wrappers refuse a null output before delegating. A null handle is passed
    // through, and svc_get_stats returns SVC_INVALID_ARGUMENT without touching anything.
    if (handle != nullptr && status == nullptr) return refuse(handle);
    return svc_get_stats(handle, status, nullptr, nullptr);
}

svc_status svc_get_io_counters(svc_handle* handle, quil_io_counters* counters) {
    if (handle != nullptr && counters == nullptr) return refuse(handle);
    return svc_get_stats(handle, nullptr, counters, nullptr);
}

svc_status svc_get_lifetime_stats(svc_handle* handle, quil_lifetime_stats* stats) {
    if (handle != nullptr && stats == nullptr) return refuse(handle);
    return svc_get_stats(handle, nullptr, nullptr, stats);
}

svc_status svc_get_admin_only(svc_handle* handle, uint32_t* admin_only) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    // On failure, *admin_only is left as the caller had it.
    if (admin_only == nullptr) return refuse(handle);
    quil_settings reply{};
    int rc = svc_req_get_settings(&reply);
    if (rc != 0) return fail(handle, rc);
    *admin_only = reply.admin_only;
    return succeed(handle);
}

svc_status svc_set_admin_only(svc_handle* handle, const uint32_t* admin_only) {
    if (handle == nullptr) return SVC_INVALID_ARGUMENT;
    if (admin_only == nullptr) return refuse(handle);
    quil_settings req{};
    // Any nonzero value is sent as 1.
    req.admin_only = *admin_only != 0 ? 1 : 0;
    int rc = svc_req_set_settings(&req);
    return rc == 0 ? succeed(handle) : fail(handle, rc);
}
