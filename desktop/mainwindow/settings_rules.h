// The rules of the Settings, Language and Help commands: who may change the service-wide setting, what is
// applied after the Settings dialog, and which language a Language menu item stands for.
#pragma once

#include "desktop/mainwindow/command_message.h"

#include <cstddef>

// The user may change the service setting: root, and the service answered the settings request.
bool SettingsAdmin(bool fetched, bool isRoot);

struct SettingsChanges {
    bool writeAutostart = false;  // write or remove the autostart entry
    bool sendAllow = false;       // send the standard-users permission to the service
};
SettingsChanges SettingsChangesOf(bool isAdmin, bool autostartBefore, bool autostartAfter, bool allowBefore,
                                  bool allowAfter);

// The index into the language codes of a Language menu item's command id; -1 when the id is not one
// of the `count` items.
int LanguageIndexOf(int commandId, size_t count);

// The notice after a language was chosen.
CommandMessage LanguageChangedMessage();

// The box when no program could open the online manual at `url`: it says where the manual is.
CommandMessage ManualNotOpenedMessage(const wxString& url);
