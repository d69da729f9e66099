/*
 * Holds the save rules and wording: which save action a volume gets and the texts and boxes around
 * a save. It also words a write-back failure and classifies the storing of a new image path after
 * a save. All functions are pure and take the facts as arguments.
 */
#include "desktop/mainwindow/save_rules.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <errno.h>

#include <cstring>
#include <string>

SaveAction SaveActionFor(const VolumeRow& row) {
    const bool folderBacked = row.info.folderBacked != 0;
    // A volume that is neither folder-backed nor given an image path must pick a file first; this
    // comes before the no-auto-save setting is looked at.
    if (!folderBacked && row.info.imagePath[0] == '\0') return SaveAction::ChooseImage;
    // Only bit 0 of noAutoSave asks for a confirmation.
    if ((row.info.noAutoSave & 1u) != 0) return SaveAction::Confirm;
    return SaveAction::SaveNow;
}

// The default file name is the mount point's base name with ".qli" appended.
wxString SaveAsDefaultName(const wxString& mountPoint) { return PathBaseName(mountPoint) + ".qli"; }

CommandMessage SaveConfirmQuestion(bool folderBacked) {
    return {folderBacked ? _("Save the volume contents to its source folder?")
                         : _("Save the volume contents to its image file?"),
            wxString(), kStyleConfirmInfo};
}

wxString SavingStatusText(const wxString& mountPoint) {
    return wxString::Format(_("Saving %s..."), PathBaseName(mountPoint));
}

wxString SavedStatusText(const wxString& mountPoint) {
    return wxString::Format(_("Volume %s saved."), PathBaseName(mountPoint));
}

CommandMessage SaveFailedMessage(const wxString& mountPoint, const wxString& errorText) {
    return {wxString::Format(_("Saving volume %s failed."), PathBaseName(mountPoint)), errorText, kStyleError};
}

wxString WritebackFailureText(bool folderBacked, svc_status status, uint32_t errnoDetail, const wxString& errorText) {
    // The service's own -11: the transport retries EAGAIN itself and never gives it up.
    if (folderBacked && status == SVC_TRANSPORT_ERROR && errnoDetail == EAGAIN)
        return _("The volume kept changing during the write-back; it will be written back again.");
    return errorText;
}

CommandMessage ImagePathNotStoredMessage() {
    return {_("The volume was saved"),
            _("The new image path could not be stored in its configuration. It may revert to its previous image "
              "the next time it is mounted."),
            kStyleWarningOk};
}

ImagePathRecord ImagePathRecordOf(bool readOk, svc_status readStatus, bool fits, bool storeOk) {
    // Only a read that found no configuration is NoConfiguration; any other read failure, a path
    // that does not fit or a failed store is NotStored.
    if (!readOk) return readStatus == SVC_NOT_FOUND ? ImagePathRecord::NoConfiguration : ImagePathRecord::NotStored;
    return fits && storeOk ? ImagePathRecord::Stored : ImagePathRecord::NotStored;
}
