// Unmounting a volume with the user in the loop: a volume that programs use offers Retry and Force
// Unmount (with the programs' names), a folder-backed volume whose write-back failed offers the same,
// and any other failure is reported. The procedure is a plain function over its steps, so its decision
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

// What a failed unmount leads to.
enum class UnmountFailure { ReportError, AskWriteback, AskInUse };
UnmountFailure ClassifyUnmountFailure(svc_status status, bool folderBacked);

// The in-use box. `users` is the list of program names (may be empty); `hint` replaces the default
// advice when not empty; `consequence` (what unmounting does to the contents) is added only when the
// hint is empty and the text is not.
CommandMessage VolumeInUseQuestion(const wxString& mountPoint, const wxString& users, const wxString& hint,
                                   const wxString& consequence);

// The box after a folder-backed volume could not be written back (noSpace: for want of space).
CommandMessage WritebackFailedQuestion(const wxString& mountPoint, bool noSpace);

// The steps the procedure calls.
struct UnmountSteps {
    std::function<svc_status(uint32_t flags)> unmount;  // one request; SVC_OK on success
    std::function<bool()> folderBacked;                  // the last poll knows the volume as folder-backed
    std::function<int(bool noSpace)> askWriteback;       // an UnmountAnswer
    std::function<int()> askInUse;                       // an UnmountAnswer (fetches the users itself)
    std::function<void()> reportError;                   // "Could not unmount the volume."
};

// Unmounts with `flags`; Retry repeats the same request (as often as the user asks), Force sends it
// once more with QUIL_DESTROY_FORCE added. True when the volume was unmounted.
bool RunUnmountProcedure(uint32_t flags, const UnmountSteps& steps);
