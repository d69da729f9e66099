// The About box's rules: its version line, what its statistics label and reset button show, and the
// reset of the lifetime statistics with its questions and messages.
#pragma once

#include "client/client.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

#include <functional>

// "Version %s [<platform word>]"; empty when the version is.
wxString AboutVersionLine(const wxString& version);

struct StatisticsView {
    wxString text;
    bool resetEnabled = false;
};
// The statistics label and the reset button for a record (null: the service did not answer).
StatisticsView StatisticsViewOf(const quil_lifetime_stats* stats);

CommandMessage ResetNeedsAdminMessage();
CommandMessage ResetConfirmQuestion();
CommandMessage ResetFailedMessage(const wxString& lastError);

// The steps of a reset.
struct ResetSteps {
    std::function<int(const CommandMessage&)> show;  // a message box; its answer (wxYES, ...)
    std::function<svc_status()> reset;                // the request; SVC_OK on success
    std::function<wxString()> lastError;              // the client's last error text
    std::function<void()> reload;                     // read and show the statistics again
};
// Without the right to change the service, says so at once; otherwise asks, resets and reloads, or
// reports why it could not.
void RunStatisticsReset(bool canReset, const ResetSteps& steps);
