// MainFrame: the Save command. The save runs as the window's background job, so the window stays
// responsive; one job runs at a time, and closing the window cancels a running save's request and
// drops its outcome.
#include "desktop/foundation/utf8_text.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/save_rules.h"

#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include <cstring>

// SaveActionFor picks the path: ChooseImage hands over to Save As, Confirm asks first, SaveNow
// goes straight on. The last two save with an empty image path.
void MainFrame::OnSave(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted || RefusedForHolder(ID_SAVE, *row)) return;
    switch (SaveActionFor(*row)) {
        case SaveAction::ChooseImage: {
            // OnSaveAs ignores its event, so an empty one serves.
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
    // Folder-backed volumes have no Save As, so the handler returns for them.
    if (!row || !row->mounted || row->info.folderBacked != 0 || RefusedForHolder(ID_SAVE_AS, *row)) return;
    wxFileDialog dialog(this, _("Save Volume to Image"), wxGetHomeDir(), SaveAsDefaultName(row->mountPoint),
                        _("Quillory images (*.qli)|*.qli"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() == wxID_OK) StartSave(row->mountPoint, dialog.GetPath());
}

void MainFrame::StartSave(const wxString& mountPoint, const wxString& newImagePath) {
    // A save asked for while any job runs is dropped without a message.
    if (WorkUnderWay()) return;
    StartWork(WorkKind::Save, {mountPoint}, [this, mountPoint, newImagePath](ServiceClient& c, const auto&) -> WorkDone {
        // The request runs on the job's client; its result reaches the GUI only through the
        // returned closure.
        const RequestResult saved = ResultOf(c, c.Save(mountPoint, newImagePath));
        return [this, mountPoint, newImagePath, saved] { OnSaveFinished(mountPoint, newImagePath, saved); };
    });
}

void MainFrame::OnSaveFinished(const wxString& mountPoint, const wxString& newImagePath, const RequestResult& saved) {
    if (!saved.ok) {
        // The row is looked up again after the job, since the list may have changed; a vanished
        // row counts as not folder-backed.
        const VolumeRow* row = FindVolume(mountPoint);
        const bool folderBacked = row != nullptr && row->info.folderBacked != 0;
        ShowCommandMessage(this, SaveFailedMessage(mountPoint, WritebackFailureText(folderBacked, saved.status,
                                                                                    saved.errnoDetail, saved.ErrorText())));
        WakePoller();
        return;
    }
    // Only a save-as needs the new image path checked in the stored configuration.
    if (!newImagePath.empty()) {
        quil_volume_config config;
        const bool readOk = client.GetConfig(mountPoint, config);
        const svc_status readStatus = client.lastStatus;
        // The stored path is copied before `config.imagePath` is overwritten, so the two can be
        // compared.
        char storedImage[sizeof config.imagePath];
        memcpy(storedImage, config.imagePath, sizeof storedImage);
        // TextToUtf8Field fails when the path does not fit the fixed field; `fits` is also false
        // when the read failed.
        const bool fits = readOk && TextToUtf8Field(newImagePath, config.imagePath, sizeof config.imagePath);
        // The service records the new image of a save-as itself; the path is stored here only when
        // the configuration does not hold it yet.
        const bool alreadyStored = fits && strcmp(storedImage, config.imagePath) == 0;
        const bool storeOk = fits && (alreadyStored || client.SaveConfigKeepFolders(config));
        // ImagePathRecordOf decides from the read result, its status, the fit and the store result
        // whether the user is warned.
        if (ImagePathRecordOf(readOk, readStatus, fits, storeOk) == ImagePathRecord::NotStored)
            ShowCommandMessage(this, ImagePathNotStoredMessage());
    }
    WakePoller();
    // The flash follows the poll wake-up, and its hold keeps the saved message visible over
    // ordinary status updates.
    FlashStatusMessage(SavedStatusText(mountPoint));
}
