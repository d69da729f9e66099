/*
 * Finds the troubleshooter beside the running executable and starts it detached through the shell,
 * reporting only whether the start succeeded.
 */
#include "desktop/foundation/troubleshooter.h"

#include "desktop/foundation/resources.h"

#include <wx/filename.h>
#include <wx/utils.h>

#include <unistd.h>

wxString TroubleshooterPathFor(const wxString& exePath) {
    return wxFileName(exePath).GetPath() + "/orvelline-quil-troubleshoot";
}

bool LaunchTroubleshooterAt(const wxString& path) {
    if (access(path.fn_str(), X_OK) != 0) return false;
    // The path travels as the shell's $0, never as part of the script.
    const wxString script = "exec \"$0\" </dev/null";
    // Passing the path as the shell's $0 needs no quoting, so spaces or quotes in it cannot change
    // the command that runs.
    const wchar_t* argv[] = {L"/bin/sh", L"-c", script.wc_str(), path.wc_str(), nullptr};
    return wxExecute(argv, wxEXEC_ASYNC) != 0;
}

void LaunchTroubleshooter() {
    (void)LaunchTroubleshooterAt(TroubleshooterPathFor(ExecutablePath()));
}
