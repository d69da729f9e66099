// MainFrame: the Mount, Unmount, Mount All, Unmount All, Delete and Reload commands. Each works on a
// copy of the rows it needs (a message box or a service call lets the poll replace the list), and ends
// by waking the poll thread when it may have changed something.
#include "desktop/foundation/paths.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/save_rules.h"
#include "desktop/mainwindow/unmount_procedure.h"
#include "desktop/mainwindow/volume_command_rules.h"

#include <wx/intl.h>
#include <wx/time.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include <vector>

void MainFrame::OnMount(wxCommandEvent&) {
    if (const std::optional<VolumeRow> row = SelectedVolumeCopy()) {
        quil_volume_config config;
        if (!client.GetConfig(row->mountPoint, config))
            ShowError(_("Could not read the volume configuration."));
        else if (!client.Mount(config))
            ShowMountError(config);
    }
    WakePoller();
}

void MainFrame::OnUnmount(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted) return;
    (void)UnmountVolume(row->mountPoint, 0, wxString());
    WakePoller();
}

void MainFrame::OnMountAll(wxCommandEvent&) {
    const std::vector<VolumeRow> rows = volumes;
    wxString errors;
    for (const VolumeRow& row : rows) {
        if (row.mounted) continue;
        const wxString name = PathBaseName(row.mountPoint);
        quil_volume_config config;
        if (!client.GetConfig(row.mountPoint, config))
            errors += SummaryLine(name, client.LastErrorText());
        else if (!client.Mount(config))
            errors += SummaryLine(name, MountAllFailureReason(config, client.lastStatus, client.LastErrorText()));
    }
    if (!errors.empty()) ShowMessage(this, _("Some volumes could not be mounted"), errors, kStyleError);
    WakePoller();
}

void MainFrame::OnUnmountAll(wxCommandEvent&) {
    std::vector<wxString> pending;
    for (const VolumeRow& row : volumes)
        if (row.mounted) pending.push_back(row.mountPoint);
    wxString errors;
    uint32_t flags = 0;
    while (!pending.empty()) {
        // The volumes still mounted after this pass: in use, or kept because they could not be saved.
        std::vector<wxString> busy;
        wxString notSavedLines;
        std::vector<wxString> stuck;
        for (const wxString& mountPoint : pending) {
            if (client.Unmount(mountPoint, flags)) continue;
            const wxString name = PathBaseName(mountPoint);
            const VolumeRow* row = FindVolume(mountPoint);
            const bool folderBacked = row != nullptr && row->info.folderBacked != 0;
            const wxString reason =
                WritebackFailureText(folderBacked, client.lastStatus, client.lastErrno, client.LastErrorText());
            if (flags & QUIL_DESTROY_FORCE) {
                errors += SummaryLine(name, reason);
                continue;
            }
            switch (ClassifyUnmountFailure(client.lastStatus, folderBacked,
                                           [&] { return FinalSaveFailedNow(mountPoint); })) {
                case UnmountFailure::AskInUse: busy.push_back(mountPoint); break;
                case UnmountFailure::AskWriteback:
                case UnmountFailure::AskSaveFailed: notSavedLines += NotSavedLine(name, folderBacked, reason); break;
                case UnmountFailure::ReportError:
                    errors += SummaryLine(name, reason);
                    continue;
            }
            stuck.push_back(mountPoint);
        }
        if (stuck.empty()) break;
        wxString lines;
        {
            wxBusyCursor wait;
            for (const wxString& mountPoint : busy)
                lines += StillInUseLine(PathBaseName(mountPoint), VolumeUsersText(mountPoint));
        }
        lines += notSavedLines;
        const int answer = ShowCommandMessage(this, StillMountedQuestion(lines, !busy.empty(), !notSavedLines.empty()));
        if (answer != wxYES && answer != wxNO) break;
        flags = answer == wxNO ? QUIL_DESTROY_FORCE : 0;
        pending = std::move(stuck);
    }
    if (!errors.empty()) ShowMessage(this, _("Some volumes could not be unmounted"), errors, kStyleError);
    WakePoller();
}

void MainFrame::OnDelete(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row) return;
    if (ShowCommandMessage(this, DeleteQuestion(*row)) != wxYES) return;
    if (row->mounted && !UnmountVolume(row->mountPoint, 0, wxString())) {
        WakePoller();
        return;
    }
    if (!client.DeleteConfig(row->mountPoint)) ShowError(_("Could not delete the configuration."));
    WakePoller();
}

void MainFrame::OnReload(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted) return;
    quil_volume_config config;
    if (!client.GetConfig(row->mountPoint, config)) {
        ShowError(_("Could not read the volume configuration."));
        return;
    }
    const CommandMessage question = ReloadQuestion(config, row->lastSaveTime, wxGetUTCTimeMillis().GetValue());
    if (ShowCommandMessage(this, question) != wxYES) return;
    if (UnmountVolume(row->mountPoint, QUIL_DESTROY_DISCARD, ReloadInUseHint())) {
        if (!client.Mount(config)) ShowRemountError(config);
    }
    WakePoller();
}
