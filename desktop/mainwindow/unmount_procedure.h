// Unmounting a volume with the user in the loop: a volume that programs use offers Retry and Force
// Unmount (with the programs' names), a folder-backed volume whose write-back failed and an
// image-backed volume whose final save failed (the service keeps both mounted) offer the same, and any
// other failure is reported. Each request is sent off the GUI thread, together with the questions to
// the service that judge its failure; the boxes are shown on the GUI thread in between. The procedure
// is a plain function over its steps, so its decision table is checked without a display or a service.
#pragma once

#include "client/client.h"
#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Answers of the in-use and write-back boxes.
enum UnmountAnswer : int { kUnmountCancel = 0, kUnmountRetry = 1, kUnmountForce = 2 };

// The answer of a Retry / Force Unmount box from ShowMessage's answer: Yes retries, No forces, anything
// else (Cancel, the box closed) cancels.
int UnmountAnswerOf(int messageAnswer);

// Whether an unmount that failed with `status` may have failed in its final save to the image file,
// so that the service is asked (a volume that is not folder-backed, and a service that answered).
bool SaveMayHaveFailed(svc_status status, bool folderBacked);

// What a failed unmount leads to. `saveFailed`: the service kept a volume that is not folder-backed
// mounted because its final save to the image file failed (counted only where SaveMayHaveFailed).
enum class UnmountFailure { ReportError, AskWriteback, AskSaveFailed, AskInUse };
UnmountFailure ClassifyUnmountFailure(svc_status status, bool folderBacked, bool saveFailed);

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

// One unmount request and what the service said to judge its failure.
struct UnmountAttempt {
    svc_status status = SVC_OK;
    uint32_t errnoDetail = 0;
    bool saveFailed = false;          // FinalSaveFailed, where SaveMayHaveFailed
    std::vector<wxString> users;      // the programs using the volume, after a busy answer
    wxString ErrorText() const;       // the client's text of the unmount's status
};

// Sends one unmount of `mountPoint` with `flags` on `client` (any thread). When an unforced unmount
// fails, asks the service whether the final save failed (where it may have) and, for a busy volume
// whose save did not fail, which programs use it.
UnmountAttempt AttemptUnmount(ServiceClient& client, const wxString& mountPoint, uint32_t flags, bool folderBacked);

// The programs' names joined with ", "; empty when none are known.
wxString JoinedUsers(const std::vector<wxString>& users);

// The steps the procedure calls. Every step but `unmount` runs on the GUI thread.
struct UnmountSteps {
    // Starts one request with `flags` (AttemptUnmount, off the GUI thread); `next` gets the attempt.
    std::function<void(uint32_t flags, std::function<void(const UnmountAttempt&)> next)> unmount;
    bool folderBacked = false;                                      // as the last poll knows the volume
    std::function<int(bool noSpace)> askWriteback;                  // an UnmountAnswer
    std::function<int(bool noSpace, const UnmountAttempt&)> askSaveFailed;  // an UnmountAnswer
    std::function<int(const UnmountAttempt&)> askInUse;             // an UnmountAnswer
    std::function<void(const UnmountAttempt&)> reportError;         // "Could not unmount the volume."
    std::function<void(bool unmounted)> finished;                   // called once, at the end
};

// Unmounts with `flags`; Retry repeats the same request (as often as the user asks), Force sends it
// once more with QUIL_DESTROY_FORCE added. `finished` learns whether the volume was unmounted.
void RunUnmountProcedure(uint32_t flags, std::shared_ptr<const UnmountSteps> steps);
