/*
 * These are the About box's text and flow rules, kept apart from any widget. RunStatisticsReset
 * drives a reset only through the ResetSteps callbacks, so its order can run without a dialog:
 * admin check, confirmation, request, then reload or a message.
 */
#include "desktop/dialogs/about_texts.h"

#include "desktop/foundation/platform.h"
#include "desktop/foundation/texts.h"

#include <wx/defs.h>
#include <wx/intl.h>
#include <wx/translation.h>

wxString AboutVersionLine(const wxString& version) {
    if (version.empty()) return wxString();
    // For example, version "1.2" gives "Version 1.2 [<platform>]".
    return wxString::Format(_("Version %s"), version) + wxString::Format(" [%s]", PlatformName());
}

StatisticsView StatisticsViewOf(const quil_lifetime_stats* stats) {
    StatisticsView view;
    if (stats != nullptr) view.text = LifetimeStatsText(*stats);
    // An empty text from LifetimeStatsText also gets the fallback, yet reset stays enabled because
    // a record exists.
    if (view.text.empty()) view.text = _("No I/O activity has been recorded yet.");
    view.resetEnabled = stats != nullptr;
    return view;
}

CommandMessage ResetNeedsAdminMessage() {
    return {_("Resetting the statistics requires administrator rights."), wxString(), kStyleInfo};
}

CommandMessage ResetConfirmQuestion() {
    return {_("Reset the lifetime statistics?"),
            _("The totals shown here will be cleared permanently. This cannot be undone."), kStyleConfirmNoDefault};
}

CommandMessage ResetFailedMessage(const wxString& lastError) {
    return {_("The statistics could not be reset."), lastError, kStyleError};
}

void RunStatisticsReset(bool canReset, const ResetSteps& steps) {
    if (!canReset) {
        steps.show(ResetNeedsAdminMessage());
        return;
    }
    // Any answer other than wxYES, such as No or closing the box, ends the reset with nothing
    // sent.
    if (steps.show(ResetConfirmQuestion()) != wxYES) return;
    const svc_status status = steps.reset();
    if (status == SVC_OK) {
        steps.reload();
        return;
    }
    // A refusal from the service shows the admin message instead of the generic failure and its
    // error text.
    if (status == SVC_ACCESS_DENIED) {
        steps.show(ResetNeedsAdminMessage());
        return;
    }
    steps.show(ResetFailedMessage(steps.lastError()));
}
