// The desktop program's object face of the client library: one object holds one handle, turns each
// method call into one request, keeps the status and errno detail of the last request, and drops the
// handle when the service turned out to be unreachable so that the next call tests the connection
// again. Not thread-safe: each thread uses its own instance.
#pragma once

#include "client/client.h"

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

// One configured volume as listed by the service.
struct VolumeRow {
    wxString mountPoint;
    bool mounted = false;
    bool warning = false;  // not mounted, and the service failed to mount it at start-up
    quil_volume_info info{};
    uint64_t lastSaveTime = 0;  // seconds since the epoch; 0 = never saved
    wxString displayName;       // last component, and " → " plus the pending one when a rename waits
    wxString compressionText;   // filled by the main window
    uint64_t bytesSaved = 0;    // filled by the main window
    wxString pathText;          // filled by the main window

    // 0..3: the live level of a mounted volume, else the configured one.
    int GetCompressionLevel() const;
};

// The live volumes the caller holds, which the service counts against the share of a user other than
// the administrator: their size limits, and how many have none (each of those counts as the share).
struct HeldVolumes {
    uint64_t limitBytes = 0;
    unsigned unlimited = 0;
};

class ServiceClient {
public:
    ServiceClient() = default;
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    bool Open();
    void Close();
    // Records a status obtained elsewhere, as a request method would; true for SVC_OK.
    bool SetResult(svc_status status);

    // `held` (optional) takes the live volumes the caller holds, stored configuration or not.
    bool ListVolumes(std::vector<VolumeRow>& rows, HeldVolumes* held = nullptr);
    bool GetStats(quil_module_status& status, quil_io_counters& counters);
    bool GetModuleStatus(quil_module_status& status);
    bool GetIoCounters(quil_io_counters& counters);
    bool GetLifetimeStats(quil_lifetime_stats& stats);
    bool ResetLifetimeStats();
    wxString GetModuleVersion();
    bool GetAllowStandardUsers(bool& allow);
    bool SetAllowStandardUsers(bool allow);

    // `config.folders` already in comma form.
    bool Mount(const quil_volume_config& config);
    bool MountWithFolders(const quil_volume_config& config, const wxString& folders);
    // With `clearEmptyPaths`, empty image and source paths are set to "-" in `config` before sending.
    bool StoreConfig(quil_volume_config& config, bool clearEmptyPaths);
    bool SaveConfig(const quil_volume_config& config, const wxString& folders);
    // Stores a changed record but keeps the folders the service has stored for it.
    bool SaveConfigKeepFolders(const quil_volume_config& config);
    bool DeleteConfig(const wxString& mountPoint);
    bool Resize(const wxString& mountPoint, uint64_t newSize);
    // flags: QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD.
    bool Unmount(const wxString& mountPoint, uint32_t flags);
    // A volume the service does not know counts as success with `mounted` false.
    bool IsMounted(const wxString& mountPoint, bool& mounted);
    // What the service knows of one volume, live or stored; `details` stays zero on failure. Records
    // no status.
    bool GetDetails(const wxString& mountPoint, quil_volume_details& details);
    // SVC_NOT_FOUND for a volume without stored configuration; `config` stays zero on failure.
    bool GetConfig(const wxString& mountPoint, quil_volume_config& config);
    bool GetFolders(const wxString& mountPoint, wxString& folders);
    // An empty image path saves to the bound image (or writes a folder-backed volume back).
    bool Save(const wxString& mountPoint, const wxString& newImagePath);
    bool Rename(const wxString& oldMountPoint, const wxString& newMountPoint, bool& deferred);
    // Unique names of the programs (other than this one) using the volume. Records no status of the
    // request itself; a service that cannot be reached is recorded as not running.
    std::vector<wxString> GetVolumeUsers(const wxString& mountPoint);
    // The status name, with "(error %u)" when there is an errno detail; an errno detail the name does
    // not stand for (one without a status of its own, a time-out, a path too long) is named by the
    // system's message for it instead.
    wxString LastErrorText() const;

    svc_status lastStatus = SVC_OK;
    uint32_t lastErrno = 0;

private:
    // Step 1 of every request: opens the handle when needed; on failure records why, if asked to.
    bool EnsureOpen(bool recordFailure = true);
    // Drops a handle whose connection is gone ("not running" or a transport error).
    void CloseWhenLost(svc_status status);
    // Refuses a text that has no UTF-8 form, before anything is sent.
    bool Convert(const wxString& text, std::string& out);
    // Writes a folders text into the record's comma list; refuses (nothing sent) when it cannot.
    bool PutFolders(const wxString& folders, quil_volume_config& config);

    svc_handle* handle = nullptr;
};

// Asks the service whether `folder` may back a volume; 0 when it is the volume's own source folder or
// the service cannot be reached (the service judges again when the volume is created). `errorOut`
// (optional) takes the errno detail of the answer.
svc_status ProbeSourceFolder(const wxString& folder, const wxString& ownSourcePath, uint32_t* errorOut = nullptr);

// The C library's message for an errno value, in the language of the locale's messages where the
// library has a translation.
wxString SystemErrorText(uint32_t error);
// The client library's name of `status`, or, for an errno detail that the name does not stand for (one
// without a status of its own, a time-out, a path too long), the system's message for it.
wxString StatusNameText(svc_status status, uint32_t error);
// Writes the one-folder-per-line text into a `folders` field as a comma list. False, with the field
// unchanged, for a text that holds a comma or a NUL, that has no UTF-8 form, or whose UTF-8 form does
// not fit.
bool FoldersToWire(const wxString& folders, char (&field)[QUIL_FOLDERS_FIELD]);
// A stored image or source path field names something: it is neither empty nor the "none" mark "-"
// that StoreConfig writes for an empty path.
bool StoredPathIsSet(const char (&field)[QUIL_PATH_FIELD]);
// A NUL-terminated UTF-8 comma list as one folder per line; undecodable: the empty text.
wxString FoldersFromWire(const char* list);
wxString FoldersFromConfig(const quil_volume_config& config);
