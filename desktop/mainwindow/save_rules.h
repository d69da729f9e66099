// The rules of the Save command: whether a volume is saved in place, after a question, or to an image
// file the user picks first; the texts of a running and a finished save; and how a save-as records
// the new image path in the volume's stored configuration.
#pragma once

#include "client/client.h"
#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

enum class SaveAction {
    ChooseImage,  // neither an image nor a source folder: save-as to a file the user picks
    Confirm,      // not saved automatically: ask first
    SaveNow,
};
SaveAction SaveActionFor(const VolumeRow& row);

// The file name the save-as dialog proposes: the volume's name with ".qli".
wxString SaveAsDefaultName(const wxString& mountPoint);

// The question before saving a volume that is not saved automatically.
CommandMessage SaveConfirmQuestion(bool folderBacked);

// "Saving %s..." and "Volume %s saved." with the volume's name.
wxString SavingStatusText(const wxString& mountPoint);
wxString SavedStatusText(const wxString& mountPoint);

// The box after a failed save, with the service's reason.
CommandMessage SaveFailedMessage(const wxString& mountPoint, const wxString& errorText);

// The reason of a failed save or unmount in words: for a folder-backed volume whose write-back the
// service gave up because the volume kept changing under it (-11, EAGAIN), that, and that it will be
// written back again; otherwise `errorText`, the client's text of `status` and `errnoDetail`.
wxString WritebackFailureText(bool folderBacked, svc_status status, uint32_t errnoDetail, const wxString& errorText);

// The warning after a save-as whose new image path could not be recorded.
CommandMessage ImagePathNotStoredMessage();

// How recording the new image path of a successful save-as ended.
enum class ImagePathRecord {
    Stored,
    NoConfiguration,  // the volume has no stored configuration: nothing to record, nothing said
    NotStored,        // the configuration could not be read, the path does not fit, or the store failed
};
// readOk / readStatus: the reading of the stored configuration; fits: the path fitted its field;
// storeOk: the configuration holds the new path now (it did already, or the store succeeded).
ImagePathRecord ImagePathRecordOf(bool readOk, svc_status readStatus, bool fits, bool storeOk);
