// MainFrame: what every volume command shares: the error box, the mount-point check, the mount failure
// messages, the users of a volume and the unmount procedure with its in-use and write-back boxes.
#include "desktop/foundation/paths.h"
#include "desktop/foundation/texts.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/save_rules.h"
#include "desktop/mainwindow/unmount_procedure.h"
#include "desktop/mainwindow/volume_command_rules.h"

#include <wx/intl.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include <errno.h>

#include <memory>

void MainFrame::ShowError(const wxString& headline) {
    ShowMessage(this, headline, client.LastErrorText(), kStyleError);
}

bool MainFrame::MountPointTaken(const wxString& newMountPoint, const wxString& ownMountPoint) const {
    for (const VolumeRow& row : volumes)
        if (row.mountPoint != ownMountPoint && SamePath(row.mountPoint, newMountPoint)) return true;
    return false;
}

void MainFrame::ShowMountError(const quil_volume_config& config) {
    ShowCommandMessage(this, MountErrorMessage(config, client.lastStatus, client.LastErrorText()));
}

void MainFrame::ShowRemountError(const quil_volume_config& config) {
    ShowCommandMessage(this, RemountErrorMessage(config, client.lastStatus, client.LastErrorText()));
}

wxString MainFrame::VolumeUsersText(const wxString& mountPoint) {
    wxString text;
    for (const wxString& name : client.GetVolumeUsers(mountPoint)) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

int MainFrame::AskVolumeInUse(const wxString& mountPoint, const wxString& users, const wxString& hint) {
    wxString consequence;
    if (hint.empty()) {
        if (const VolumeRow* row = FindVolume(mountPoint)) consequence = UnmountConsequenceText(*row, true);
    }
    return UnmountAnswerOf(ShowCommandMessage(this, VolumeInUseQuestion(mountPoint, users, hint, consequence)));
}

int MainFrame::AskWritebackFailed(const wxString& mountPoint, bool noSpace) {
    return UnmountAnswerOf(ShowCommandMessage(this, WritebackFailedQuestion(mountPoint, noSpace)));
}

int MainFrame::AskSaveFailed(const wxString& mountPoint, bool noSpace, const wxString& reason) {
    return UnmountAnswerOf(ShowCommandMessage(this, SaveFailedQuestion(mountPoint, noSpace, reason)));
}

bool MainFrame::FinalSaveFailedNow(const wxString& mountPoint) {
    const uint32_t error = client.lastErrno;
    // EBUSY is the answer for programs using the volume, given before any save is tried.
    if (error == 0 || error == EBUSY) return false;
    // GetDetails records no status: the unmount's failure stays the one reported.
    auto details = std::make_unique<quil_volume_details>();
    return client.GetDetails(mountPoint, *details) && FinalSaveFailed(*details, error);
}

bool MainFrame::UnmountVolume(const wxString& mountPoint, uint32_t flags, const wxString& hint) {
    UnmountSteps steps;
    steps.unmount = [&](uint32_t f) {
        client.Unmount(mountPoint, f);
        return client.lastStatus;
    };
    steps.folderBacked = [&] {
        const VolumeRow* row = FindVolume(mountPoint);
        return row != nullptr && row->info.folderBacked != 0;
    };
    steps.askWriteback = [&](bool noSpace) { return AskWritebackFailed(mountPoint, noSpace); };
    steps.saveFailed = [&] { return FinalSaveFailedNow(mountPoint); };
    steps.askSaveFailed = [&](bool noSpace) { return AskSaveFailed(mountPoint, noSpace, client.LastErrorText()); };
    steps.askInUse = [&] {
        wxString users;
        {
            wxBusyCursor busy;
            users = VolumeUsersText(mountPoint);
        }
        return AskVolumeInUse(mountPoint, users, hint);
    };
    steps.reportError = [&] {
        ShowMessage(this, _("Could not unmount the volume."),
                    WritebackFailureText(steps.folderBacked(), client.lastStatus, client.lastErrno, client.LastErrorText()),
                    kStyleError);
    };
    return RunUnmountProcedure(flags, steps);
}
