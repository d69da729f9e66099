#include "desktop/mainwindow/unmount_procedure.h"

#include "desktop/foundation/paths.h"

#include <wx/defs.h>
#include <wx/intl.h>
#include <wx/translation.h>

int UnmountAnswerOf(int messageAnswer) {
    if (messageAnswer == wxYES) return kUnmountRetry;
    if (messageAnswer == wxNO) return kUnmountForce;
    return kUnmountCancel;
}

UnmountFailure ClassifyUnmountFailure(svc_status status, bool folderBacked, const std::function<bool()>& saveFailed) {
    if (folderBacked) {
        if (status == SVC_OUT_OF_SPACE || status == SVC_SYNC_FAILED) return UnmountFailure::AskWriteback;
    } else if (status != SVC_DAEMON_NOT_RUNNING && status != SVC_NOT_FOUND && saveFailed && saveFailed()) {
        // Looked at before the in-use answer: a save as the volume's owner that ran out of time
        // answers "busy" too.
        return UnmountFailure::AskSaveFailed;
    }
    if (status == SVC_BUSY) return UnmountFailure::AskInUse;
    return UnmountFailure::ReportError;
}

bool FinalSaveFailed(const quil_volume_details& details, uint32_t unmountErrno) {
    const quil_volume_info& info = details.info;
    return unmountErrno != 0 && info.mounted != 0 && info.folderBacked == 0 && info.imagePath[0] != '\0' &&
           details.lastSaveResult == -static_cast<int64_t>(unmountErrno);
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

bool RunUnmountProcedure(uint32_t flags, const UnmountSteps& steps) {
    for (;;) {
        const svc_status status = steps.unmount(flags);
        if (status == SVC_OK) return true;
        int answer = kUnmountCancel;
        switch (ClassifyUnmountFailure(status, steps.folderBacked(), steps.saveFailed)) {
            case UnmountFailure::AskWriteback: answer = steps.askWriteback(status == SVC_OUT_OF_SPACE); break;
            case UnmountFailure::AskSaveFailed: answer = steps.askSaveFailed(status == SVC_OUT_OF_SPACE); break;
            case UnmountFailure::AskInUse: answer = steps.askInUse(); break;
            case UnmountFailure::ReportError:
                steps.reportError();
                return false;
        }
        if (answer == kUnmountRetry) continue;
        if (answer != kUnmountForce) return false;
        if (steps.unmount(flags | QUIL_DESTROY_FORCE) == SVC_OK) return true;
        steps.reportError();
        return false;
    }
}
