// Unmounting a volume with the user in the loop: a volume that programs use offers Retry and Force
// Unmount (with the programs' names), a folder-backed volume whose write-back failed and an
// image-backed volume whose final save failed (the service keeps both mounted) offer the same, and any
// other failure is reported. The procedure is a plain function over its steps, so its decision
// table is checked without a display or a service.
#pragma once

#include "client/client.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>

// Answers of the in-use and write-back boxes.
enum UnmountAnswer : int { kUnmountCancel = 0, kUnmountRetry = 1, kUnmountForce = 2 };

// The answer of a Retry / Force Unmount box from ShowMessage's answer: Yes retries, No forces, anything
// else (Cancel, the box closed) cancels.
int UnmountAnswerOf(int messageAnswer);

// What a failed unmount leads to. `saveFailed` is asked only for a volume that is not folder-backed:
// whether the service kept it mounted because its final save to the image file failed.
enum class UnmountFailure { ReportError, AskWriteback, AskSaveFailed, AskInUse };
UnmountFailure ClassifyUnmountFailure(svc_status status, bool folderBacked, const std::function<bool()>& saveFailed);

// Whether the details the service gives after an unmount failed with `unmountErrno` show an
// image-backed volume still mounted whose last save attempt failed with that same error: the final
// save of the unmount failed, and the volume and its image are as they were.
bool FinalSaveFailed(const quil_volume_details& details, uint32_t unmountErrno);

// The in-use box. `users` is the list of program names (may be empty); `hint` replaces the default
// advice when not empty; `consequence` (what unmounting does to the contents) is added only when the
// hint is empty and the text is not.
CommandMessage VolumeInUseQuestion(const wxString& mountPoint, const wxString& users, const wxString& hint,
                                   const wxString& consequence);

// The box after a folder-backed volume could not be written back (noSpace: for want of space).
CommandMessage WritebackFailedQuestion(const wxString& mountPoint, bool noSpace);

// The box after an image-backed volume's final save failed (noSpace: for want of space); `reason` is
// the client's error text.
CommandMessage SaveFailedQuestion(const wxString& mountPoint, bool noSpace, const wxString& reason);

// The steps the procedure calls.
struct UnmountSteps {
    std::function<svc_status(uint32_t flags)> unmount;  // one request; SVC_OK on success
    std::function<bool()> folderBacked;                  // the last poll knows the volume as folder-backed
    std::function<int(bool noSpace)> askWriteback;       // an UnmountAnswer
    std::function<bool()> saveFailed;                    // FinalSaveFailed, asked of the service
    std::function<int(bool noSpace)> askSaveFailed;      // an UnmountAnswer
    std::function<int()> askInUse;                       // an UnmountAnswer (fetches the users itself)
    std::function<void()> reportError;                   // "Could not unmount the volume."
};

// Unmounts with `flags`; Retry repeats the same request (as often as the user asks), Force sends it
// once more with QUIL_DESTROY_FORCE added. True when the volume was unmounted.
bool RunUnmountProcedure(uint32_t flags, const UnmountSteps& steps);
