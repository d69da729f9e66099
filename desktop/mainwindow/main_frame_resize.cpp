// MainFrame: the Resize command. The dialog resizes the live volume itself; the new size is then kept
// in the volume's stored configuration, when it has one.
#include "desktop/dialogs/resize_volume_dialog.h"
#include "desktop/mainwindow/main_frame.h"

#include <wx/intl.h>

#include <optional>

void MainFrame::OnResize(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted) return;
    quil_volume_config config;
    bool haveConfig = true;
    if (!client.GetConfig(row->mountPoint, config)) {
        if (client.lastStatus != SVC_NOT_FOUND) {
            ShowError(_("Could not read the volume configuration."));
            return;
        }
        haveConfig = false;  // mounted outside the program: resized, but nothing is stored
    }
    ResizeVolumeDlg dialog(this, &client, *row, haveConfig ? &config : nullptr);
    if (dialog.ShowModal() != wxID_OK) return;
    if (dialog.HasConfig() && !client.SaveConfigKeepFolders(dialog.GetConfig()))
        ShowError(_("Could not update the volume configuration."));
    WakePoller();
}
