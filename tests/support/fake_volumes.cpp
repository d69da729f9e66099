/*
 * Builds the fake service's reply payloads by filling the wire records and sending their bytes,
 * cut to the length the wire's size functions give. FakeVolume is a chained builder over one
 * volume record, kept apart from the details-only source and folders strings. FakeVolumes puts a
 * responder for four request codes on the FakeService. Each responder calls answer() on the
 * serving thread, under the object's own mutex, and reads the state the test thread sets. The
 * destructor clears those responders so that no request reaches a destroyed object.
 */
#include "tests/support/fake_volumes.h"

#include <string.h>

#include <algorithm>

namespace quil::test {
namespace {

// Zero-fills the whole field, then copies at most size - 1 bytes, so the text always ends in a NUL
// and long text is cut. An 8-byte field given "/mnt/quil/A" holds "/mnt/qu". `size` must be at
// least 1.
void CopyField(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The first `size` bytes of the record as they lie in memory. A smaller size sends only the filled
// prefix of a record that ends in an array. `size` must not exceed sizeof(T).
template <typename T>
std::string Bytes(const T& record, size_t size = sizeof(T)) {
    return std::string(reinterpret_cast<const char*>(&record), size);
}

// The live algorithm code of a compression level (the inverse of the client library's mapping).
uint32_t AlgorithmOf(uint32_t level) {
    // Only levels 1 to 3 name an algorithm; 0 and any other level give QUIL_ALGO_NONE.
    switch (level) {
        case 1: return QUIL_ALGO_LZ4;
        case 2: return QUIL_ALGO_LZ4HC;
        case 3: return QUIL_ALGO_ZSTD;
        default: return QUIL_ALGO_NONE;
    }
}

}  // namespace

// Every other field stays zero from `info{}`.
FakeVolume::FakeVolume(const std::string& mountPoint) {
    CopyField(info.mount_point, sizeof info.mount_point, mountPoint);
    info.has_config = 1;
    info.mountable = 1;
}
// mounted() and compression() each derive the live algorithm from the other's field, so the order
// of calls does not matter. compression(3).mounted() and mounted().compression(3) both report
// ZSTD, and an unmounted volume reports 0.
FakeVolume& FakeVolume::mounted(bool on) {
    info.mounted = on ? 1 : 0;
    info.algorithm = on ? AlgorithmOf(info.compress) : 0;
    return *this;
}
FakeVolume& FakeVolume::size(uint64_t bytes) { info.size = bytes; return *this; }
FakeVolume& FakeVolume::used(uint64_t bytes) { info.used = bytes; return *this; }
FakeVolume& FakeVolume::ram(uint64_t bytes) { info.ram_used = bytes; return *this; }
FakeVolume& FakeVolume::image(const std::string& path) {
    CopyField(info.image, sizeof info.image, path);
    return *this;
}
FakeVolume& FakeVolume::folderBacked(bool on) { info.folder_backed = on ? 1 : 0; return *this; }
FakeVolume& FakeVolume::compression(uint32_t level) {
    info.compress = level;
    info.algorithm = info.mounted ? AlgorithmOf(level) : 0;
    return *this;
}
FakeVolume& FakeVolume::flags(uint32_t bits) { info.flags = bits; return *this; }
FakeVolume& FakeVolume::mountable(bool on) { info.mountable = on ? 1 : 0; return *this; }
FakeVolume& FakeVolume::autosave(uint32_t seconds) { info.autosave = seconds; return *this; }
FakeVolume& FakeVolume::noAutoSave(bool on) { info.noautosave = on ? 1 : 0; return *this; }
FakeVolume& FakeVolume::automountError(int32_t error) { info.automount_error = error; return *this; }
FakeVolume& FakeVolume::lastSave(uint64_t seconds) { info.last_save_time = seconds; return *this; }
FakeVolume& FakeVolume::source(const std::string& path) { sourcePath = path; return *this; }
FakeVolume& FakeVolume::folders(const std::string& commaList) { folderList = commaList; return *this; }

// An empty list sends a count of 0 and no entries. Volumes past QUIL_MAX_VOLUMES are dropped, and
// the payload is cut to the header plus `count` entries.
std::string ListReply(const std::vector<FakeVolume>& volumes) {
    quil_list_reply reply{};
    reply.count = static_cast<uint32_t>(std::min<size_t>(volumes.size(), QUIL_MAX_VOLUMES));
    for (uint32_t i = 0; i < reply.count; ++i) reply.entries[i] = volumes[i].info;
    return Bytes(reply, quil_list_reply_size(reply.count));
}

std::string StatsReply(const quil_stats_reply& stats) { return Bytes(stats); }

std::string SettingsReply(bool adminOnly) {
    quil_settings settings{};
    settings.admin_only = adminOnly ? 1 : 0;
    return Bytes(settings);
}

// The stored-config fields are copied from the live record, so both agree. The payload ends after
// the folders text, whose length is measured after CopyField has cut it to the field.
std::string DetailsReply(const FakeVolume& volume) {
    quil_wire_volume_details reply{};
    reply.info = volume.info;
    reply.config_size = volume.info.size;
    reply.config_flags = volume.info.flags;
    reply.config_noautosave = volume.info.noautosave;
    reply.last_save_time = volume.info.last_save_time;
    CopyField(reply.source, sizeof reply.source, volume.sourcePath);
    CopyField(reply.folders, sizeof reply.folders, volume.folderList);
    return Bytes(reply, quil_details_reply_size(strlen(reply.folders)));
}

// Process ids are 1000 plus the index, so {"a", "b"} gives 1000 and 1001.
std::string UsersReply(const std::vector<std::string>& names) {
    quil_users_reply reply{};
    reply.count = static_cast<uint32_t>(std::min<size_t>(names.size(), QUIL_MAX_PROC_USERS));
    for (uint32_t i = 0; i < reply.count; ++i) {
        reply.processes[i].pid = static_cast<int32_t>(1000 + i);
        CopyField(reply.processes[i].name, sizeof reply.processes[i].name, names[i]);
    }
    return Bytes(reply, quil_users_reply_size(reply.count));
}

// Replaces any responder already set for these codes. The lambda keeps `this`, so the object must
// stay in place while the service serves.
FakeVolumes::FakeVolumes(FakeService& fake) : fake_(fake) {
    for (int32_t code : {CMD_LIST, CMD_STATS, CMD_GET_SETTINGS, CMD_DETAILS})
        fake_.set_responder(code, [this](const FakeRequest& request) { return answer(request); });
}

FakeVolumes::~FakeVolumes() {
    for (int32_t code : {CMD_LIST, CMD_STATS, CMD_GET_SETTINGS, CMD_DETAILS}) fake_.set_responder(code, nullptr);
}

void FakeVolumes::set_volumes(std::vector<FakeVolume> volumes) {
    std::lock_guard<std::mutex> lock(mutex_);
    volumes_ = std::move(volumes);
}

void FakeVolumes::set_stats(const quil_stats_reply& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = stats;
}

void FakeVolumes::set_admin_only(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    adminOnly_ = on;
}

// A code other than the four is ignored.
void FakeVolumes::fail(int32_t code, int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == CMD_LIST) listStatus_ = status;
    if (code == CMD_STATS) statsStatus_ = status;
    if (code == CMD_GET_SETTINGS) settingsStatus_ = status;
    if (code == CMD_DETAILS) detailsStatus_ = status;
}

// The lock keeps the set_* calls of the test thread from racing this call on the serving thread. A
// non-zero failure status is sent with no payload.
FakeAnswer FakeVolumes::answer(const FakeRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (request.code) {
        case CMD_LIST:
            return listStatus_ != 0 ? FakeAnswer{.status = listStatus_} : FakeAnswer{.payload = ListReply(volumes_)};
        case CMD_STATS:
            return statsStatus_ != 0 ? FakeAnswer{.status = statsStatus_} : FakeAnswer{.payload = StatsReply(stats_)};
        case CMD_GET_SETTINGS:
            return settingsStatus_ != 0 ? FakeAnswer{.status = settingsStatus_}
                                        : FakeAnswer{.payload = SettingsReply(adminOnly_)};
        case CMD_DETAILS: {
            if (detailsStatus_ != 0) return FakeAnswer{.status = detailsStatus_};
            quil_path_request path{};
            // A short payload leaves the rest of the path zero and a long one is cut. The forced
            // last NUL keeps strcmp inside the field.
            memcpy(&path, request.payload.data(), std::min(request.payload.size(), sizeof path));
            path.path[sizeof path.path - 1] = '\0';
            // With duplicate mount points, the first listed volume answers.
            for (const FakeVolume& volume : volumes_)
                if (strcmp(volume.info.mount_point, path.path) == 0) return FakeAnswer{.payload = DetailsReply(volume)};
            return FakeAnswer{.status = -2};
        }
        // Reached only by a code this responder was not installed for; sends status 0 with no
        // payload.
        default:
            return FakeAnswer{};
    }
}

}  // namespace quil::test
