// MainFrame: what every volume command shares: the error box, the mount-point check, the mount failure
// messages, and the background mount and unmount (with the in-use and write-back boxes of the
// unmount procedure).
#include "desktop/foundation/paths.h"
#include "desktop/foundation/platform.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/texts.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/foundation/volume_bounds.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/command_states.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/save_rules.h"
#include "desktop/mainwindow/unmount_procedure.h"
#include "desktop/mainwindow/volume_command_rules.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <memory>
#include <utility>

namespace {

// Why a mount failed: the service's bound in words, or the client's text of the status.
wxString MountReason(const RequestResult& result, const BoundFacts& facts) {
    return BoundOrErrorText(result.status, result.errnoDetail, true, facts, result.ErrorText());
}

}  // namespace

// The detail comes from the window's own `client`, so this suits requests made on it; a background
// job's request has its own client, whose text travels in a RequestResult instead.
void MainFrame::ShowError(const wxString& headline) {
    ShowMessage(this, headline, client.LastErrorText(), kStyleError);
}

// True means the command was refused and the box was shown, so the caller returns; false, when the
// caller itself holds the volume, lets the command go on.
bool MainFrame::RefusedForHolder(int id, const VolumeRow& row) {
    if (HolderKeepingFrom(id, row) == Holder::Caller) return false;
    ShowCommandMessage(this, HolderRefusal(id, row));
    return true;
}

// The volume's own current mount point is skipped by exact text, while the clash test uses
// SamePath. Moving a volume to "/mnt/a" while it already sits at "/mnt/a" is therefore no clash,
// but another row at "/mnt/a" is.
bool MainFrame::MountPointTaken(const wxString& newMountPoint, const wxString& ownMountPoint) const {
    for (const VolumeRow& row : volumes)
        if (row.mountPoint != ownMountPoint && SamePath(row.mountPoint, newMountPoint)) return true;
    return false;
}

BoundFacts MainFrame::BoundFactsFor(uint64_t requestedSize) const {
    BoundFacts facts;
    facts.isRoot = isRoot;
    // When GetMemoryInfo fails, memoryTotal is left as BoundFacts sets it and the message is
    // worded without the memory figure.
    quil_mem_info memory{};
    if (GetMemoryInfo(memory)) facts.memoryTotal = memory.totalBytes;
    facts.requestedSize = requestedSize;
    return facts;
}

// Both error boxes judge the failure against the configuration's own sizeBytes, so a size bound is
// worded for the size that was asked for.
void MainFrame::ShowMountError(const quil_volume_config& config, const RequestResult& result) {
    ShowCommandMessage(this,
                       MountErrorMessage(config, result.status, MountReason(result, BoundFactsFor(config.sizeBytes))));
}

void MainFrame::ShowRemountError(const quil_volume_config& config, const RequestResult& result) {
    ShowCommandMessage(
        this, RemountErrorMessage(config, result.status, MountReason(result, BoundFactsFor(config.sizeBytes))));
}

int MainFrame::AskVolumeInUse(const wxString& mountPoint, const wxString& users, const wxString& hint) {
    wxString consequence;
    // A caller's hint takes the place of the consequence text. A volume that has left the list by
    // now gets no consequence either.
    if (hint.empty()) {
        if (const VolumeRow* row = FindVolume(mountPoint)) consequence = UnmountConsequenceText(*row, true);
    }
    // UnmountAnswerOf turns the box's answer into the value the unmount procedure expects.
    return UnmountAnswerOf(ShowCommandMessage(this, VolumeInUseQuestion(mountPoint, users, hint, consequence)));
}

int MainFrame::AskWritebackFailed(const wxString& mountPoint, bool noSpace) {
    return UnmountAnswerOf(ShowCommandMessage(this, WritebackFailedQuestion(mountPoint, noSpace)));
}

int MainFrame::AskSaveFailed(const wxString& mountPoint, bool noSpace, const wxString& reason) {
    return UnmountAnswerOf(ShowCommandMessage(this, SaveFailedQuestion(mountPoint, noSpace, reason)));
}

void MainFrame::UnmountVolume(const wxString& mountPoint, uint32_t flags, const wxString& hint, WorkKind kind,
                              std::function<void(bool unmounted)> finished) {
    // The steps are shared because each closure may run after this method has returned, once per
    // round of the procedure; RunUnmountProcedure decides their order.
    auto steps = std::make_shared<UnmountSteps>();
    const VolumeRow* row = FindVolume(mountPoint);
    // Only the flag and the mount point are copied into the closures, not the row pointer, so they
    // don't depend on the row still being there later. A volume that is not listed is treated as
    // not folder-backed.
    const bool folderBacked = row != nullptr && row->info.folderBacked != 0;
    steps->folderBacked = folderBacked;
    // The steps run on the GUI thread, from the results of a job this window ran: `this` is alive.
    steps->unmount = [this, mountPoint, kind, folderBacked](uint32_t sent,
                                                            std::function<void(const UnmountAttempt&)> next) {
        // This lambda runs on the work thread with the job's own client `c`, so it touches nothing
        // of the window. Its returned closure is run by OnWorkFinished on the GUI thread and
        // passes the attempt to `next`. `sent` is the flag set the procedure chose for this
        // attempt.
        StartWork(kind, {mountPoint}, [mountPoint, sent, folderBacked, next](ServiceClient& c, const auto&) -> WorkDone {
            const UnmountAttempt attempt = AttemptUnmount(c, mountPoint, sent, folderBacked);
            return [next, attempt] { next(attempt); };
        });
    };
    steps->askWriteback = [this, mountPoint](bool noSpace) { return AskWritebackFailed(mountPoint, noSpace); };
    steps->askSaveFailed = [this, mountPoint](bool noSpace, const UnmountAttempt& attempt) {
        return AskSaveFailed(mountPoint, noSpace, attempt.ErrorText());
    };
    steps->askInUse = [this, mountPoint, hint](const UnmountAttempt& attempt) {
        return AskVolumeInUse(mountPoint, JoinedUsers(attempt.users), hint);
    };
    // WritebackFailureText replaces the error text with the "will be written back again" sentence
    // only for a folder-backed transport error carrying EAGAIN.
    steps->reportError = [this, folderBacked](const UnmountAttempt& attempt) {
        ShowMessage(this, _("Could not unmount the volume."),
                    WritebackFailureText(folderBacked, attempt.status, attempt.errnoDetail, attempt.ErrorText()),
                    kStyleError);
    };
    steps->finished = std::move(finished);
    RunUnmountProcedure(flags, std::move(steps));
}

void MainFrame::MountVolume(const quil_volume_config& config, std::optional<wxString> folders, WorkKind kind,
                            std::function<void(const RequestResult&)> finished) {
    // The field's size bounds the read, so a mount point that fills the whole field without a
    // terminator is still read within it. This name labels the job on the status line.
    const wxString mountPoint = TextFromUtf8Field(config.mountPoint, sizeof config.mountPoint);
    // The configuration, folders and callback are copied into the job because it outlives this
    // call. An engaged `folders` takes the MountWithFolders path even when its text is empty.
    StartWork(kind, {mountPoint}, [config, folders, finished](ServiceClient& c, const auto&) -> WorkDone {
        const bool ok = folders ? c.MountWithFolders(config, *folders) : c.Mount(config);
        // The status is captured here, on the work thread, while the job's client still holds it.
        const RequestResult result = ResultOf(c, ok);
        return [finished, result] { finished(result); };
    });
}

void MainFrame::MountAndReport(const quil_volume_config& config, const wxString& folders,
                               const wxString& selectAfter) {
    // The wxString converts to an engaged optional, so this path always mounts through
    // MountWithFolders.
    MountVolume(config, folders, WorkKind::Mount, [this, config, selectAfter](const RequestResult& mounted) {
        if (!mounted.ok)
            ShowMountError(config, mounted);
        else if (!selectAfter.empty())
            SelectWhenListed(selectAfter);
        // The poll is woken on failure as well as on success, so the list shows the service's
        // current state either way.
        WakePoller();
    });
}
