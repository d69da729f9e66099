#include "desktop/mainwindow/save_rules.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <cstring>
#include <string>

SaveAction SaveActionFor(const VolumeRow& row) {
    const bool folderBacked = row.info.folderBacked != 0;
    if (!folderBacked && row.info.imagePath[0] == '\0') return SaveAction::ChooseImage;
    if ((row.info.noAutoSave & 1u) != 0) return SaveAction::Confirm;
    return SaveAction::SaveNow;
}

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

CommandMessage ImagePathNotStoredMessage() {
    return {_("The volume was saved"),
            _("The new image path could not be stored in its configuration. It may revert to its previous image "
              "the next time it is mounted."),
            kStyleWarningOk};
}

ImagePathRecord ImagePathRecordOf(bool readOk, svc_status readStatus, bool fits, bool storeOk) {
    if (!readOk) return readStatus == SVC_NOT_FOUND ? ImagePathRecord::NoConfiguration : ImagePathRecord::NotStored;
    return fits && storeOk ? ImagePathRecord::Stored : ImagePathRecord::NotStored;
}
