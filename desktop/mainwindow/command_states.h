// When the main window's commands are enabled, and what the Reload item is called: plain rules over
// the window's state, evaluated for menu items and toolbar tools alike.
#pragma once

#include <wx/string.h>

struct VolumeRow;

struct CommandContext {
    bool busy = false;                  // a background job runs (a save, mount, unmount...)
    bool mayModify = false;             // the user may change volumes
    const VolumeRow* selected = nullptr;  // the list's selected volume, if any
};

// The user may change volumes: root, or the service answered that standard users may.
bool MayModify(bool isRoot, bool settingsOk, bool allowStandardUsers);

// Whether command `id` is enabled. Ids without a rule (Refresh, Settings, Export, Help, About, Exit,
// the languages) are always enabled.
bool IsCommandEnabled(int id, const CommandContext& context);

// The Reload item's label for the selected volume (translated): the source folder for a
// folder-backed volume, the image for one with an image, "&Clear" for a transient one, and the image
// label when nothing is selected.
wxString ReloadLabel(const VolumeRow* selected);
