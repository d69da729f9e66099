// The rules of the volume commands Mount, Mount All, Unmount All, Delete and Reload: which question
// they ask and which message a failure gives. Plain functions over records and statuses, so they are
// checked without a display; MainFrame's handlers only wire them to the service and the message box.
//
// A volume is named in a message by the last component of its mount point unless a text is said to
// carry the full mount point.
#pragma once

#include "client/client.h"
#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// "%s is already in use." with the full mount point (given as the UTF-8 bytes of a record's field).
wxString MountPointInUseText(const char* mountPointUtf8);

// Why a source folder cannot be mounted while its guard folder (the source path with ".quilmem"
// appended) is left over from a session that ended without restoring it.
wxString GuardFolderText(const quil_volume_config& config);

// The box after a failed mount of `config` with the client's status and last error text.
CommandMessage MountErrorMessage(const quil_volume_config& config, svc_status status, const wxString& lastError);

// The box after a mount that follows a discarding unmount (Reload, Clear) failed.
CommandMessage RemountErrorMessage(const quil_volume_config& config, svc_status status, const wxString& lastError);

// The reason Mount All gives in its summary line for a volume whose mount failed.
wxString MountAllFailureReason(const quil_volume_config& config, svc_status status, const wxString& lastError);

// "%s: %s\n": one line of a Mount All or Unmount All summary.
wxString SummaryLine(const wxString& name, const wxString& reason);

// One line of Unmount All's retry box for a volume that stays busy; `users` may be empty.
wxString StillInUseLine(const wxString& name, const wxString& users);

// One line of Unmount All's box for a volume the service kept mounted because its final save
// (folderBacked: its write-back) failed; `reason` is the client's error text.
wxString NotSavedLine(const wxString& name, bool folderBacked, const wxString& reason);

// Unmount All's box around the lines of the volumes still mounted: Retry, Force Unmount or Cancel.
// `inUse`: some are used by programs; `notSaved`: some could not be saved or written back.
CommandMessage StillMountedQuestion(const wxString& lines, bool inUse, bool notSaved);

// What Reload does, by the stored configuration: a source path is looked at first, then an image path;
// a volume with neither is cleared.
enum class ReloadKind { SourceFolder, Image, Clear };
ReloadKind ReloadKindOf(const quil_volume_config& config);

// The question before Reload or Clear; `lastSaveTime` in seconds since the epoch (0: never saved),
// `nowMs` the wall clock in milliseconds. Its Yes discards what changed since the last save, so No is
// the default.
CommandMessage ReloadQuestion(const quil_volume_config& config, uint64_t lastSaveTime, int64_t nowMs);

// The in-use hint of Reload's unmount: nothing has been changed yet.
wxString ReloadInUseHint();

// Unmounting the volume drops contents that exist nowhere else: the Save command would not save it
// as it stands (it has neither an image file nor a source folder, or saving at shutdown is off).
bool UnmountLosesContents(const VolumeRow& row);

// The question before Unmount of a volume that UnmountLosesContents: what is lost; Unmount or
// Cancel, Cancel the default.
CommandMessage UnmountQuestion(const VolumeRow& row);

// The question before Unmount All when some of the mounted volumes (`losing`, all of them
// UnmountLosesContents) lose contents: what each loses; Unmount All, Keep Them Mounted (the others
// are unmounted) or Cancel, Keep Them Mounted the default.
CommandMessage UnmountAllQuestion(const std::vector<VolumeRow>& losing);

// The question before Delete; for a mounted volume it says what unmounting does to the contents, and
// No is the default when they are lost.
CommandMessage DeleteQuestion(const VolumeRow& row);

// The question before a remount that applies a changed configuration of a mounted volume: `stored`
// when the configuration was stored already (Yes and No), otherwise it moves to another mount point
// first (Remount and Cancel). It says what unmounting does to the contents, and No is the default when
// they are lost.
CommandMessage RemountQuestion(const VolumeRow& row, bool stored);
