// MainFrame: the Resize command. The dialog resizes the live volume itself; the new size is then kept
// in the volume's stored configuration, when it has one. A size that cannot be stored is not left in
// effect unannounced: the live volume is set back, and the message says what it has now.
#include "desktop/dialogs/resize_volume_dialog.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/volume_edit_rules.h"

#include <wx/intl.h>

#include <optional>

void MainFrame::OnResize(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted || RefusedForHolder(ID_RESIZE, *row)) return;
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
    if (dialog.HasConfig() && !client.SaveConfigKeepFolders(dialog.GetConfig())) {
        const wxString reason = client.LastErrorText();
        const uint64_t oldSize = row->info.sizeBytes;
        const bool undone = client.Resize(row->mountPoint, oldSize);
        ShowCommandMessage(this, ResizeNotStoredMessage(row->mountPoint, reason, oldSize, dialog.GetConfig().sizeBytes,
                                                        config.sizeBytes, undone));
    }
    WakePoller();
}
