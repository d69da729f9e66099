// The pieces of the main window's shared command helpers that the add, properties and resize
// commands use: the error box with the client's last error, the mount failure box, the mount point
// checks and a plain unmount. Kept to what these commands need, in a namespace of their own, until the
// main window's full versions (with the in-use and write-back dialogs of an unmount) take their place.
#pragma once

#include "client/client.h"
#include "desktop/foundation/service_client.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

class wxWindow;

namespace edit_helpers {

// The box with `headline` and the client's last error as detail (OK, error icon).
void ShowError(wxWindow* parent, const ServiceClient& client, const wxString& headline);

// "%s is already in use." with the full mount point (UTF-8 bytes).
wxString MountPointInUseText(const char* mountPoint);

// Why a source folder cannot be mounted while a previous session's guard folder is there.
wxString GuardFolderText(const quil_volume_config& config);

// The box after a failed mount of `config`, worded by the client's last status.
void ShowMountError(wxWindow* parent, const ServiceClient& client, const quil_volume_config& config);

// True when a volume of `volumes` other than the one at exactly `ownMountPoint` lives at
// `newMountPoint` (SamePath).
bool MountPointTaken(const std::vector<VolumeRow>& volumes, const wxString& newMountPoint,
                     const wxString& ownMountPoint);

// Unmounts with `flags`; a failure shows "Could not unmount the volume." and gives false.
bool UnmountVolume(wxWindow* parent, ServiceClient& client, const wxString& mountPoint, uint32_t flags);

}  // namespace edit_helpers
