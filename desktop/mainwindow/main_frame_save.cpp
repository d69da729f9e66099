// MainFrame: the Save command. The save runs on a thread of its own with a client of its own, so the
// window stays responsive; its outcome comes back as a queued call. One save runs at a time; closing
// the window cancels a running save's request and drops its outcome.
#include "desktop/foundation/utf8_text.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/save_rules.h"

#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/translation.h>

void MainFrame::OnSave(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted) return;
    switch (SaveActionFor(*row)) {
        case SaveAction::ChooseImage: {
            wxCommandEvent none;
            OnSaveAs(none);
            return;
        }
        case SaveAction::Confirm:
            if (ShowCommandMessage(this, SaveConfirmQuestion(row->info.folderBacked != 0)) != wxYES) return;
            break;
        case SaveAction::SaveNow: break;
    }
    StartSave(row->mountPoint, wxString());
}

void MainFrame::OnSaveAs(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted || row->info.folderBacked != 0) return;
    wxFileDialog dialog(this, _("Save Volume to Image"), wxString(), SaveAsDefaultName(row->mountPoint),
                        _("Quillory images (*.qli)|*.qli"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() == wxID_OK) StartSave(row->mountPoint, dialog.GetPath());
}

void MainFrame::StartSave(const wxString& mountPoint, const wxString& newImagePath) {
    if (saving) return;
    if (saveThread.joinable()) saveThread.join();
    saving = true;
    savingName = mountPoint;
    statusText = SavingStatusText(mountPoint);
    SetStatusText(statusText, 0);
    RefreshList();

    saveShared = std::make_shared<SaveShared>();
    // Runs on the save thread with the shared lock held: only queue the call. StopSave clears it
    // before the window goes.
    saveShared->deliver = [this](SaveOutcome outcome) {
        CallAfter([this, outcome] {
            const VolumeRow* row = FindVolume(outcome.mountPoint);
            const bool folderBacked = row != nullptr && row->info.folderBacked != 0;
            OnSaveFinished(outcome.mountPoint, outcome.success,
                           outcome.success ? wxString()
                                           : WritebackFailureText(folderBacked, outcome.status, outcome.errnoDetail,
                                                                  SaveErrorText(outcome.status, outcome.errnoDetail)),
                           outcome.newImagePath);
        });
    };
    saveThread = std::thread(SaveThreadMain, saveShared, mountPoint, newImagePath);
}

void MainFrame::StopSave() {
    if (saveShared) StopSaveThread(*saveShared);
    if (saveThread.joinable()) saveThread.join();
    saveShared.reset();
    saving = false;
    savingName.clear();
}

void MainFrame::OnSaveFinished(const wxString& mountPoint, bool success, const wxString& errorText,
                               const wxString& newImagePath) {
    // An outcome queued just before the window stopped the save is dropped.
    if (!saving || mountPoint != savingName) return;
    saving = false;
    savingName.clear();
    if (saveThread.joinable()) saveThread.join();
    saveShared.reset();

    if (!success) {
        ShowCommandMessage(this, SaveFailedMessage(mountPoint, errorText));
        WakePoller();
        return;
    }
    if (!newImagePath.empty()) {
        quil_volume_config config;
        const bool readOk = client.GetConfig(mountPoint, config);
        const svc_status readStatus = client.lastStatus;
        const bool fits = readOk && TextToUtf8Field(newImagePath, config.imagePath, sizeof config.imagePath);
        const bool storeOk = fits && client.SaveConfigKeepFolders(config);
        if (ImagePathRecordOf(readOk, readStatus, fits, storeOk) == ImagePathRecord::NotStored)
            ShowCommandMessage(this, ImagePathNotStoredMessage());
    }
    WakePoller();
    FlashStatusMessage(SavedStatusText(mountPoint));
}
