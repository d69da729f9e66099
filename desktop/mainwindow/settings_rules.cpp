/*
 * Turns the Settings dialog's before-and-after values into the actions to apply, maps a Language
 * menu command id to an index into the language list, and builds the notices for a language change
 * and for a manual that no program could open.
 */
#include "desktop/mainwindow/settings_rules.h"

#include "desktop/mainwindow/command_ids.h"

#include <wx/intl.h>
#include <wx/translation.h>

bool SettingsAdmin(bool fetched, bool isRoot) { return fetched && isRoot; }

SettingsChanges SettingsChangesOf(bool isAdmin, bool autostartBefore, bool autostartAfter, bool allowBefore,
                                  bool allowAfter) {
    SettingsChanges changes;
    // The autostart entry follows any change of its checkbox for every user; the permission is
    // sent only by an admin, so a change made by anyone else is dropped.
    changes.writeAutostart = autostartAfter != autostartBefore;
    changes.sendAllow = isAdmin && allowAfter != allowBefore;
    return changes;
}

int LanguageIndexOf(int commandId, size_t count) {
    // Ids below the first are rejected before subtracting, so the size_t cast never wraps; with
    // count 3, ID_LANGUAGE_FIRST + 2 gives 2 and ID_LANGUAGE_FIRST + 3 gives -1.
    if (commandId < ID_LANGUAGE_FIRST) return -1;
    const size_t index = static_cast<size_t>(commandId - ID_LANGUAGE_FIRST);
    return index < count ? static_cast<int>(index) : -1;
}

CommandMessage LanguageChangedMessage() {
    return {_("Language changed"), _("The change takes effect the next time the application is started."),
            kStyleInfo};
}

CommandMessage ManualNotOpenedMessage(const wxString& url) {
    return {_("No program could open the manual."),
            // The address on a line of its own: never broken where the box wraps its text.
            wxString::Format(_("The manual is on the web. Open this address in a web browser:\n%s"), url),
            kStyleWarningOk};
}
