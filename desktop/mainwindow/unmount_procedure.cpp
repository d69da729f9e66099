/*
 * Decides what a failed unmount leads to and drives the loop of requests and boxes. AttemptUnmount
 * sends one request and, for an unforced failure, asks the service for the volume's details and
 * users; ClassifyUnmountFailure turns the status, the backing and the save verdict into a box or
 * an error report. Attempt hands each request to the steps and, from the answer's callback, starts
 * the next one until success, cancel, an error or a forced try. The builders give the texts of the
 * three boxes.
 */
#include "desktop/mainwindow/unmount_procedure.h"

#include "desktop/foundation/paths.h"
#include "desktop/mainwindow/work_thread.h"

#include <wx/defs.h>
#include <wx/intl.h>
#include <wx/translation.h>

#include <errno.h>

#include <memory>
#include <utility>

int UnmountAnswerOf(int messageAnswer) {
    if (messageAnswer == wxYES) return kUnmountRetry;
    if (messageAnswer == wxNO) return kUnmountForce;
    return kUnmountCancel;
}

bool SaveMayHaveFailed(svc_status status, bool folderBacked) {
    // Besides success, the not-running and not-found answers are ruled out; a folder-backed volume
    // never counts here, as its failures are judged by write-back status in
    // ClassifyUnmountFailure.
    return !folderBacked && status != SVC_OK && status != SVC_DAEMON_NOT_RUNNING && status != SVC_NOT_FOUND;
}

UnmountFailure ClassifyUnmountFailure(svc_status status, bool folderBacked, bool saveFailed) {
    // A folder-backed volume gets the write-back box only for out-of-space and sync failures; any
    // other status, busy included, falls through to the in-use check and the error report.
    if (folderBacked) {
        if (status == SVC_OUT_OF_SPACE || status == SVC_SYNC_FAILED) return UnmountFailure::AskWriteback;
    } else if (saveFailed && SaveMayHaveFailed(status, folderBacked)) {
        // Looked at before the in-use answer: a save as the volume's owner that ran out of time
        // answers "busy" too.
        return UnmountFailure::AskSaveFailed;
    }
    if (status == SVC_BUSY) return UnmountFailure::AskInUse;
    return UnmountFailure::ReportError;
}

// The save is blamed only when the volume is still mounted, image-backed with a non-empty image
// path, and its last save result is the unmount's errno negated: errno 28 matches lastSaveResult
// -28. A zero errno never matches.
bool FinalSaveFailed(const quil_volume_details& details, uint32_t unmountErrno) {
    const quil_volume_info& info = details.info;
    return unmountErrno != 0 && info.mounted != 0 && info.folderBacked == 0 && info.imagePath[0] != '\0' &&
           details.lastSaveResult == -static_cast<int64_t>(unmountErrno);
}

wxString UnmountAttempt::ErrorText() const { return StatusErrorText(status, errnoDetail); }

UnmountAttempt AttemptUnmount(ServiceClient& client, const wxString& mountPoint, uint32_t flags, bool folderBacked) {
    UnmountAttempt attempt;
    const bool ok = client.Unmount(mountPoint, flags);
    attempt.status = client.lastStatus;
    attempt.errnoDetail = client.lastErrno;
    // A success or a forced request needs no judging: the procedure ends after it either way.
    if (ok || (flags & QUIL_DESTROY_FORCE) != 0) return attempt;
    // EBUSY is the answer for programs using the volume, given before any save is tried. The details
    // record no status: the unmount's failure stays the one reported.
    if (SaveMayHaveFailed(attempt.status, folderBacked) && attempt.errnoDetail != 0 && attempt.errnoDetail != EBUSY) {
        auto details = std::make_unique<quil_volume_details>();
        // When the details cannot be read, saveFailed stays false and the failure is classified as
        // if no save had failed.
        attempt.saveFailed = client.GetDetails(mountPoint, *details) && FinalSaveFailed(*details, attempt.errnoDetail);
    }
    // The users are fetched only when the in-use box will be shown, so a failed save or write-back
    // is not followed by that query.
    if (ClassifyUnmountFailure(attempt.status, folderBacked, attempt.saveFailed) == UnmountFailure::AskInUse)
        attempt.users = client.GetVolumeUsers(mountPoint);
    return attempt;
}

wxString JoinedUsers(const std::vector<wxString>& users) {
    wxString text;
    // The separator goes before every name but the first: {"a", "b"} gives "a, b".
    for (const wxString& name : users) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

CommandMessage VolumeInUseQuestion(const wxString& mountPoint, const wxString& users, const wxString& hint,
                                   const wxString& consequence) {
    const wxString name = PathBaseName(mountPoint);
    CommandMessage message;
    message.headline = users.empty() ? wxString::Format(_("Volume %s is in use by another program."), name)
                                     : wxString::Format(_("Volume %s is in use by: %s."), name, users);
    message.detail = hint.empty() ? _("Close the program or window using it, then choose Retry.") : hint;
    message.detail += "\n\n";
    message.detail += _("Force Unmount detaches the volume now. Programs using it keep their open files until they "
                        "close them, but nothing they write after this point is saved.");
    if (hint.empty() && !consequence.empty()) message.detail += "\n" + consequence;
    message.style = kStyleThreeWay;
    message.yesLabel = _("Retry");
    message.noLabel = _("Force Unmount");
    return message;
}

CommandMessage WritebackFailedQuestion(const wxString& mountPoint, bool noSpace) {
    const wxString name = PathBaseName(mountPoint);
    CommandMessage message;
    message.headline = noSpace
                           ? wxString::Format(_("There is not enough space to write volume %s back to its source folder."), name)
                           : wxString::Format(_("Volume %s could not be written back to its source folder."), name);
    message.detail = _("Nothing has been changed. The volume is still mounted and its contents are intact.") + "\n\n" +
                     _("Free some space on the source folder's disk and choose Retry, or unmount anyway and lose the "
                       "changes made since the volume was mounted.");
    message.style = kStyleThreeWay;
    message.yesLabel = _("Retry");
    message.noLabel = _("Force Unmount");
    return message;
}

CommandMessage SaveFailedQuestion(const wxString& mountPoint, bool noSpace, const wxString& reason) {
    const wxString name = PathBaseName(mountPoint);
    CommandMessage message;
    message.headline = noSpace
                           ? wxString::Format(_("There is not enough space to save volume %s to its image file."), name)
                           : wxString::Format(_("Volume %s could not be saved to its image file (%s)."), name, reason);
    message.detail = _("Nothing has been changed. The volume is still mounted and its contents are intact.") + "\n\n";
    message.detail += noSpace ? _("Free some space on the image file's disk and choose Retry.")
                              : _("Solve the problem and choose Retry.");
    message.detail += " ";
    message.detail += _("To keep the changes elsewhere, choose Cancel and save the volume to another image file with "
                        "Save As. Force Unmount unmounts it anyway and loses the changes made since the last save.");
    message.style = kStyleThreeWay;
    message.yesLabel = _("Retry");
    message.noLabel = _("Force Unmount");
    return message;
}

namespace {

// One request of the procedure; `forced` when it is the Force Unmount that follows a box.
void Attempt(uint32_t flags, bool forced, std::shared_ptr<const UnmountSteps> steps) {
    const uint32_t sent = forced ? (flags | QUIL_DESTROY_FORCE) : flags;
    // The callback holds `steps` by shared pointer, so the steps live on until the answer to this
    // request arrives, whichever thread sends it.
    steps->unmount(sent, [flags, forced, steps](const UnmountAttempt& attempt) {
        if (attempt.status == SVC_OK) return steps->finished(true);
        // A forced request that still fails is reported and ends the procedure; no box follows it.
        if (forced) {
            steps->reportError(attempt);
            return steps->finished(false);
        }
        int answer = kUnmountCancel;
        switch (ClassifyUnmountFailure(attempt.status, steps->folderBacked, attempt.saveFailed)) {
            case UnmountFailure::AskWriteback: answer = steps->askWriteback(attempt.status == SVC_OUT_OF_SPACE); break;
            case UnmountFailure::AskSaveFailed:
                answer = steps->askSaveFailed(attempt.status == SVC_OUT_OF_SPACE, attempt);
                break;
            case UnmountFailure::AskInUse: answer = steps->askInUse(attempt); break;
            case UnmountFailure::ReportError:
                steps->reportError(attempt);
                return steps->finished(false);
        }
        // Retry and Force re-enter Attempt from inside the callback with the original flags, so
        // each round is a new request and the loop lasts as long as the user keeps choosing Retry;
        // any other answer finishes with false.
        if (answer == kUnmountRetry) return Attempt(flags, false, steps);
        if (answer == kUnmountForce) return Attempt(flags, true, steps);
        steps->finished(false);
    });
}

}  // namespace

// Every path through Attempt either starts another request or calls finished once, provided the
// unmount step always calls its callback.
void RunUnmountProcedure(uint32_t flags, std::shared_ptr<const UnmountSteps> steps) {
    Attempt(flags, false, std::move(steps));
}
