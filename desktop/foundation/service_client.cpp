/*
 * Implements ServiceClient over the C client library. Each request method first calls EnsureOpen,
 * which opens the handle lazily; converts wxString arguments to UTF-8 through Convert; makes one
 * library call; and passes the resulting status to SetResult. SetResult stores lastStatus and
 * lastErrno and closes the handle when the service is gone, so that the next call reconnects.
 * Failures found before anything is sent, such as text without a UTF-8 form or folders that do not
 * fit, are recorded the same way, so LastErrorText words whichever step failed. Free functions
 * convert folder lists between one-per-line text and the comma-separated wire field, check a
 * candidate source folder on a handle of their own, and word statuses and errno values.
 */
#include "desktop/foundation/service_client.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Copies at most size - 1 bytes of a NUL-terminated field of `source_size` bytes, NUL-terminated.
template <size_t N>
void CopyText(char (&dest)[N], const char* source, size_t source_size) {
    // The bound stops at the source's NUL, never reads past its field even when it is
    // unterminated, and leaves room for the terminator: with N = 4 and the source "abcdef", 3
    // bytes are copied and the result is "abc".
    size_t length = strnlen(source, std::min(source_size, N - 1));
    memcpy(dest, source, length);
    dest[length] = '\0';
}

// Whether the client library's name of `status` says what `error` means. The names stand for the
// service statuses and connection failures they are mapped from; any other errno detail (a status the
// library has no name of its own for, a time-out, a path too long) is worded by the system.
bool NameFitsErrno(svc_status status, uint32_t error) {
    // SVC_NOT_FOUND with ENOENT keeps the library's name; the same status with any other errno
    // gives false, and the system's message is used instead.
    switch (status) {
        case SVC_DAEMON_NOT_RUNNING: return error == ENOENT || error == ECONNREFUSED;
        case SVC_ACCESS_DENIED: return error == EPERM || error == EACCES;
        case SVC_BUSY: return error == EBUSY;
        case SVC_NOT_FOUND: return error == ENOENT;
        case SVC_ALREADY_EXISTS: return error == EEXIST;
        case SVC_INVALID_ARGUMENT: return error == EINVAL;
        case SVC_OUT_OF_SPACE: return error == ENOSPC || error == EDQUOT;
        case SVC_OUT_OF_MEMORY: return error == ENOMEM;
        case SVC_NOT_SUPPORTED: return error == ENOSYS || error == EOPNOTSUPP;
        default: return false;
    }
}

}  // namespace

wxString SystemErrorText(uint32_t error) {
    char buffer[256];
    // The result is assigned to a pointer, which is the GNU form of strerror_r: the text may point
    // into `buffer` or to a static string, so it is read through `text`, not `buffer`.
    const char* text = strerror_r(static_cast<int>(error), buffer, sizeof buffer);
    wxString out(text, wxConvLibc);
    // When the locale's conversion yields nothing, the bytes are tried as UTF-8 instead.
    if (out.empty()) out = wxString::FromUTF8(text);
    return out;
}

wxString StatusNameText(svc_status status, uint32_t error) {
    // Error 0 means there is no detail, so the status name is always used.
    if (error != 0 && !NameFitsErrno(status, error)) return SystemErrorText(error);
    return wxString::FromUTF8(svc_status_name(status));
}

int VolumeRow::GetCompressionLevel() const {
    // A mounted volume reports its live algorithm, which the library maps to a level; an unmounted
    // one reports its stored setting.
    return static_cast<int>(mounted ? svc_compress_level(info.algorithm) : info.compression);
}

ServiceClient::~ServiceClient() { Close(); }

bool ServiceClient::EnsureOpen(bool recordFailure) {
    if (handle != nullptr) return true;
    uint32_t detail = 0;
    svc_status status = svc_open(&handle, &detail);
    if (status == SVC_OK) return true;
    // GetDetails passes false, so that a failure being reported elsewhere is not overwritten.
    if (recordFailure) {
        lastStatus = status;
        lastErrno = detail;
    }
    return false;
}

bool ServiceClient::Open() { return EnsureOpen(); }

void ServiceClient::Close() {
    if (handle != nullptr) svc_close(handle);
    // Nulling the handle makes EnsureOpen reconnect, and makes the destructor's second Close do
    // nothing.
    handle = nullptr;
}

bool ServiceClient::SetResult(svc_status status) {
    lastStatus = status;
    // The errno is read before CloseWhenLost, because Close nulls the handle it comes from.
    lastErrno = svc_last_errno(handle);
    CloseWhenLost(status);
    return status == SVC_OK;
}

void ServiceClient::CloseWhenLost(svc_status status) {
    // Every other failure keeps the connection open for the next request.
    if (status == SVC_DAEMON_NOT_RUNNING || status == SVC_TRANSPORT_ERROR) Close();
}

bool ServiceClient::Convert(const wxString& text, std::string& out) {
    if (TextToUtf8(text, out)) return true;
    lastStatus = SVC_INVALID_ARGUMENT;
    // With no errno detail, LastErrorText shows the status name alone.
    lastErrno = 0;
    return false;
}

bool ServiceClient::ListVolumes(std::vector<VolumeRow>& rows, HeldVolumes* held) {
    rows.clear();
    // Reset first, so that any failure leaves both outputs empty.
    if (held != nullptr) *held = HeldVolumes();
    if (!EnsureOpen()) return false;
    std::vector<quil_volume_info> records(QUIL_MAX_VOLUMES);
    uint32_t count = 0;
    if (!SetResult(svc_list_volumes(handle, records.data(), &count))) return false;
    // The service's count is clamped to the buffer's size before any record is read.
    count = std::min(count, QUIL_MAX_VOLUMES);
    rows.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const quil_volume_info& info = records[i];
        // The caller's hold is read from a packed field. It is counted before the hasConfig check,
        // so live volumes without stored configuration still add to `held`.
        if (held != nullptr && info.mounted != 0 &&
            (info.holders >> QUIL_HOLDERS_VOLUME_SHIFT & QUIL_HOLDERS_MASK) == QUIL_HELD_BY_CALLER) {
            // A size of 0 means no limit, which the header counts as a whole share.
            if (info.sizeBytes == 0)
                ++held->unlimited;
            else
                held->limitBytes += info.sizeBytes;
        }
        // Live volumes without stored configuration produce no row.
        if (info.hasConfig == 0) continue;
        VolumeRow row;
        row.mountPoint = TextFromUtf8Field(info.mountPoint, sizeof info.mountPoint);
        row.info = info;
        row.mounted = info.mounted != 0;
        row.warning = !row.mounted && info.automountError != 0;
        row.lastSaveTime = info.lastSaveTime;
        row.displayName = PathBaseName(row.mountPoint);
        // A pending rename shows both names: /mnt/x/Work with pending /mnt/x/Docs gives "Work →
        // Docs".
        if (info.pendingMountPoint[0] != '\0')
            row.displayName += wxString::FromUTF8(" \xE2\x86\x92 ") +
                               PathBaseName(TextFromUtf8Field(info.pendingMountPoint, sizeof info.pendingMountPoint));
        rows.push_back(std::move(row));
    }
    return true;
}

bool ServiceClient::GetStats(quil_module_status& status, quil_io_counters& counters) {
    // The && order means SetResult runs only on an open handle; EnsureOpen has already recorded
    // any failure to open.
    return EnsureOpen() && SetResult(svc_get_stats(handle, &status, &counters, nullptr));
}

bool ServiceClient::GetModuleStatus(quil_module_status& status) {
    return EnsureOpen() && SetResult(svc_get_status(handle, &status));
}

bool ServiceClient::GetIoCounters(quil_io_counters& counters) {
    return EnsureOpen() && SetResult(svc_get_io_counters(handle, &counters));
}

bool ServiceClient::GetLifetimeStats(quil_lifetime_stats& stats) {
    return EnsureOpen() && SetResult(svc_get_lifetime_stats(handle, &stats));
}

bool ServiceClient::ResetLifetimeStats() { return EnsureOpen() && SetResult(svc_reset_lifetime(handle)); }

wxString ServiceClient::GetModuleVersion() {
    quil_module_status status{};
    if (!EnsureOpen() || !SetResult(svc_get_status(handle, &status))) return wxString();
    return TextFromUtf8Field(status.moduleVersion, sizeof status.moduleVersion);
}

bool ServiceClient::GetAllowStandardUsers(bool& allow) {
    allow = false;
    uint32_t adminOnly = 0;
    if (!EnsureOpen() || !SetResult(svc_get_admin_only(handle, &adminOnly))) return false;
    // The service stores the inverse flag: adminOnly 0 means standard users are allowed.
    allow = adminOnly == 0;
    return true;
}

bool ServiceClient::SetAllowStandardUsers(bool allow) {
    const uint32_t adminOnly = allow ? 0 : 1;
    return EnsureOpen() && SetResult(svc_set_admin_only(handle, &adminOnly));
}

bool ServiceClient::PutFolders(const wxString& folders, quil_volume_config& config) {
    if (FoldersToWire(folders, config.folders)) return true;
    lastStatus = SVC_INVALID_ARGUMENT;
    // Nothing has been sent, so the status is set here to say the folders were refused.
    lastErrno = svc_last_errno(handle);
    return false;
}

bool ServiceClient::Mount(const quil_volume_config& config) {
    return EnsureOpen() && SetResult(svc_create_volume(handle, &config));
}

bool ServiceClient::MountWithFolders(const quil_volume_config& config, const wxString& folders) {
    // A copy is changed, so the caller's record keeps its own folders field.
    quil_volume_config copy = config;
    if (!PutFolders(folders, copy)) return false;
    return Mount(copy);
}

bool ServiceClient::StoreConfig(quil_volume_config& config, bool clearEmptyPaths) {
    if (!EnsureOpen()) return false;
    if (clearEmptyPaths) {
        // An empty path becomes the "-" mark, which StoredPathIsSet treats as unset.
        if (config.imagePath[0] == '\0') strcpy(config.imagePath, "-");
        if (config.sourcePath[0] == '\0') strcpy(config.sourcePath, "-");
    }
    return SetResult(svc_config_add(handle, &config));
}

bool ServiceClient::SaveConfig(const quil_volume_config& config, const wxString& folders) {
    quil_volume_config copy = config;
    if (!PutFolders(folders, copy)) return false;
    return StoreConfig(copy, true);
}

bool ServiceClient::SaveConfigKeepFolders(const quil_volume_config& config) {
    quil_volume_config stored;
    // A volume without stored configuration fails here with SVC_NOT_FOUND, and nothing is sent.
    if (!GetConfig(TextFromUtf8Field(config.mountPoint, sizeof config.mountPoint), stored)) return false;
    quil_volume_config copy = config;
    memcpy(copy.folders, stored.folders, sizeof copy.folders);
    // Empty paths in the caller's record are sent as they are.
    return StoreConfig(copy, false);
}

bool ServiceClient::DeleteConfig(const wxString& mountPoint) {
    std::string mp;
    return EnsureOpen() && Convert(mountPoint, mp) && SetResult(svc_config_remove(handle, mp.c_str()));
}

bool ServiceClient::Resize(const wxString& mountPoint, uint64_t newSize) {
    std::string mp;
    return EnsureOpen() && Convert(mountPoint, mp) && SetResult(svc_resize_volume(handle, mp.c_str(), newSize));
}

bool ServiceClient::Unmount(const wxString& mountPoint, uint32_t flags) {
    std::string mp;
    return EnsureOpen() && Convert(mountPoint, mp) && SetResult(svc_destroy_volume(handle, mp.c_str(), flags));
}

bool ServiceClient::IsMounted(const wxString& mountPoint, bool& mounted) {
    mounted = false;
    std::string mp;
    if (!EnsureOpen() || !Convert(mountPoint, mp)) return false;
    auto details = std::make_unique<quil_volume_details>();
    svc_status status = svc_volume_details(handle, mp.c_str(), details.get());
    // An unknown volume is recorded as success, and `mounted` stays false.
    if (status == SVC_NOT_FOUND) return SetResult(SVC_OK);
    if (!SetResult(status)) return false;
    mounted = details->info.mounted != 0;
    return true;
}

bool ServiceClient::GetDetails(const wxString& mountPoint, quil_volume_details& details) {
    memset(&details, 0, sizeof details);
    std::string mp;
    // Asked while another request's failure is being judged: no status is recorded here, so that
    // failure stays the one reported.
    if (!EnsureOpen(false) || !TextToUtf8(mountPoint, mp)) return false;
    const svc_status status = svc_volume_details(handle, mp.c_str(), &details);
    // Even without recording a status, a lost connection is still dropped, so the next call
    // reconnects.
    CloseWhenLost(status);
    return status == SVC_OK;
}

bool ServiceClient::GetConfig(const wxString& mountPoint, quil_volume_config& config) {
    memset(&config, 0, sizeof config);
    std::string mp;
    if (!EnsureOpen() || !Convert(mountPoint, mp)) return false;
    auto details = std::make_unique<quil_volume_details>();
    if (!SetResult(svc_volume_details(handle, mp.c_str(), details.get()))) return false;
    const quil_volume_info& info = details->info;
    // A live volume without stored configuration is reported as not found, with the handle's errno
    // detail.
    if (info.hasConfig == 0) {
        lastStatus = SVC_NOT_FOUND;
        lastErrno = svc_last_errno(handle);
        return false;
    }
    CopyText(config.mountPoint, info.mountPoint, sizeof info.mountPoint);
    CopyText(config.imagePath, info.imagePath, sizeof info.imagePath);
    CopyText(config.folders, details->folders, sizeof details->folders);
    CopyText(config.sourcePath, details->sourcePath, sizeof details->sourcePath);
    CopyText(config.pendingMountPoint, info.pendingMountPoint, sizeof info.pendingMountPoint);
    // Size, flags and auto-save choice come from the stored record, not from the live volume.
    config.sizeBytes = details->configSize;
    config.flags = details->configFlags;
    config.noAutoSave = details->configNoAutoSave;
    config.compression = info.compression;
    config.mode = info.mode;
    config.mountable = info.mountable;
    config.autoSavePeriodSec = info.autoSavePeriodSec;
    return true;
}

bool ServiceClient::GetFolders(const wxString& mountPoint, wxString& folders) {
    folders.clear();
    quil_volume_config config;
    // A missing configuration counts as success with empty folders; any other failure returns
    // false.
    if (!GetConfig(mountPoint, config)) return lastStatus == SVC_NOT_FOUND;
    folders = FoldersFromConfig(config);
    return true;
}

bool ServiceClient::Save(const wxString& mountPoint, const wxString& newImagePath) {
    std::string mp, image;
    if (!EnsureOpen() || !Convert(mountPoint, mp) || !Convert(newImagePath, image)) return false;
    // An empty path becomes a null pointer, which the header describes as saving to the bound
    // image.
    return SetResult(svc_save_volume(handle, mp.c_str(), image.empty() ? nullptr : image.c_str(), nullptr));
}

bool ServiceClient::Rename(const wxString& oldMountPoint, const wxString& newMountPoint, bool& deferred) {
    deferred = false;
    std::string from, to;
    if (!EnsureOpen() || !Convert(oldMountPoint, from) || !Convert(newMountPoint, to)) return false;
    uint32_t waits = 0;
    if (!SetResult(svc_rename_volume(handle, from.c_str(), to.c_str(), &waits))) return false;
    // A nonzero wait count means the service will finish the rename later, which ListVolumes then
    // shows as a pending name.
    deferred = waits != 0;
    return true;
}

std::vector<wxString> ServiceClient::GetVolumeUsers(const wxString& mountPoint) {
    std::vector<wxString> names;
    std::string mp;
    if (!EnsureOpen()) return names;
    // An unconvertible mount point is refused like any invalid one: no status is recorded here.
    if (!TextToUtf8(mountPoint, mp)) return names;
    std::vector<quil_proc_user> users(QUIL_MAX_PROC_USERS);
    uint32_t count = 0;
    // The request's own status is not recorded; any failure simply yields an empty list.
    if (svc_list_users(handle, mp.c_str(), users.data(), QUIL_MAX_PROC_USERS, &count, nullptr) != SVC_OK) return names;
    const pid_t self = getpid();
    for (uint32_t i = 0; i < std::min(count, QUIL_MAX_PROC_USERS); ++i) {
        const quil_proc_user& user = users[i];
        // Entries with no valid pid and this process itself are skipped.
        if (user.pid <= 0 || user.pid == self) continue;
        wxString name = TextFromUtf8Field(user.name, sizeof user.name);
        // Empty names and repeats are dropped, and the rest keep the order of their first
        // appearance.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
    }
    return names;
}

wxString ServiceClient::LastErrorText() const {
    const wxString name = StatusNameText(lastStatus, lastErrno);
    if (lastErrno == 0) return name;
    // For example, the not-found name with ENOENT gives "<name> (error 2)".
    return wxString::Format(_("%s (error %u)"), name, static_cast<unsigned>(lastErrno));
}

svc_status ProbeSourceFolder(const wxString& folder, const wxString& ownSourcePath, uint32_t* errorOut) {
    if (errorOut != nullptr) *errorOut = 0;
    // An exact text match with the volume's own source folder passes without asking the service.
    if (!ownSourcePath.empty() && ownSourcePath == folder) return SVC_OK;
    svc_handle* handle = nullptr;
    // An unreachable service yields SVC_OK, and `errorOut` stays 0.
    if (svc_open(&handle) != SVC_OK) return SVC_OK;
    std::string path;
    // Text without a UTF-8 form is refused as an invalid argument, but the handle's errno is still
    // read and the handle closed.
    const svc_status status = TextToUtf8(folder, path) ? svc_vet_folder(handle, path.c_str()) : SVC_INVALID_ARGUMENT;
    if (errorOut != nullptr) *errorOut = svc_last_errno(handle);
    svc_close(handle);
    return status;
}

bool FoldersToWire(const wxString& folders, char (&field)[QUIL_FOLDERS_FIELD]) {
    // A comma is the wire separator and would split one folder into two, so it is refused; the
    // lines "a" and "b" become "a,b".
    if (folders.Find(',') != wxNOT_FOUND) return false;
    wxString list = folders;
    list.Replace("\n", ",");
    std::string utf8;
    if (!TextToUtf8(list, utf8)) return false;  // erasing the stored folders instead would lose them
    // A NUL inside would end the field early and silently drop the folders behind it.
    if (utf8.size() >= QUIL_FOLDERS_FIELD || utf8.find('\0') != std::string::npos) return false;
    // size + 1 copies the terminating NUL as well.
    memcpy(field, utf8.c_str(), utf8.size() + 1);
    return true;
}

bool StoredPathIsSet(const char (&field)[QUIL_PATH_FIELD]) {
    // The field is unset when it is empty or holds only "-".
    return field[0] != '\0' && !(field[0] == '-' && field[1] == '\0');
}

wxString FoldersFromWire(const char* list) {
    // Decoding is bounded by the field's size, so an unterminated list is not read past its end.
    wxString text = TextFromUtf8Field(list, QUIL_FOLDERS_FIELD);
    text.Replace(",", "\n");
    return text;
}

wxString FoldersFromConfig(const quil_volume_config& config) { return FoldersFromWire(config.folders); }
