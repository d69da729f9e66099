/*
 * Error boxes and checks used by the add, properties and resize commands. Each error box reads the
 * ServiceClient's lastStatus or last error text, so it must be shown right after the failed call,
 * before another request replaces them. MountPointTaken checks only the volume list passed in; it
 * asks the service nothing.
 */
#include "desktop/mainwindow/edit_command_helpers.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/mainwindow/message_box.h"

#include <wx/intl.h>

namespace edit_helpers {

namespace {

constexpr long kErrorBox = wxOK | wxICON_ERROR;

}  // namespace

void ShowError(wxWindow* parent, const ServiceClient& client, const wxString& headline) {
    ShowMessage(parent, headline, client.LastErrorText(), kErrorBox);
}

wxString MountPointInUseText(const char* mountPoint) {
    // The mount point is read as a UTF-8 field with QUIL_PATH_FIELD as its size.
    return wxString::Format(_("%s is already in use."), TextFromUtf8Field(mountPoint, QUIL_PATH_FIELD));
}

wxString GuardFolderText(const quil_volume_config& config) {
    // The guard folder's name is the source path with ".quilmem" appended, e.g. /data/src gives
    // /data/src.quilmem.
    const wxString guard = TextFromUtf8Field(config.sourcePath, sizeof config.sourcePath) + ".quilmem";
    return _("A folder named ") + "\"" + guard + "\"" +
           _(" holds the contents of a source folder from a previous session that ended without restoring it, "
             "usually after a crash or a forced shutdown. To protect your data, Quillory does not touch it.") +
           "\n\n" +
           _("Check its contents first and keep anything you need, then remove that folder and try again. It may "
             "belong to a different source folder that was mounted here before, in which case mounting that folder "
             "again restores it.");
}

void ShowMountError(wxWindow* parent, const ServiceClient& client, const quil_volume_config& config) {
    // SVC_ALREADY_EXISTS is read two ways. With a source folder set, it means the guard folder is
    // present; otherwise it means the mount point is taken. The folder case must be tested first,
    // or folder volumes would get the mount point text.
    if (client.lastStatus == SVC_ALREADY_EXISTS && config.sourcePath[0] != '\0') {
        ShowMessage(parent, _("Could not mount the source folder."), GuardFolderText(config), kErrorBox);
    } else if (client.lastStatus == SVC_ALREADY_EXISTS) {
        ShowMessage(parent, MountPointInUseText(config.mountPoint), _("Choose a different name and try again."),
                    kErrorBox);
    } else {
        ShowMessage(parent, _("Could not mount the volume."), client.LastErrorText(), kErrorBox);
    }
}

bool MountPointTaken(const std::vector<VolumeRow>& volumes, const wxString& newMountPoint,
                     const wxString& ownMountPoint) {
    // The row at exactly ownMountPoint is skipped, so keeping a volume's own name is no clash.
    // Other rows are compared with SamePath rather than ==.
    for (const VolumeRow& row : volumes)
        if (row.mountPoint != ownMountPoint && SamePath(row.mountPoint, newMountPoint)) return true;
    return false;
}

bool UnmountVolume(wxWindow* parent, ServiceClient& client, const wxString& mountPoint, uint32_t flags) {
    // On failure the box carries the client's last error; what follows a false return is up to the
    // caller.
    if (client.Unmount(mountPoint, flags)) return true;
    ShowError(parent, client, _("Could not unmount the volume."));
    return false;
}

}  // namespace edit_helpers
