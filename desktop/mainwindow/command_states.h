// When the main window's commands are enabled, and what the Reload item is called: plain rules over
// the window's state, evaluated for menu items and toolbar tools alike. A command is offered only when
// the service would let this user do all of it: who holds a volume is in the service's list.
#pragma once

#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

struct VolumeRow;

struct CommandContext {
    bool busy = false;                  // a background job runs (a save, mount, unmount...)
    bool mayModify = false;             // the user may change volumes
    const VolumeRow* selected = nullptr;  // the list's selected volume, if any
};

// The user may change volumes: root, or the service answered that standard users may.
bool MayModify(bool isRoot, bool settingsOk, bool allowStandardUsers);

// Whose a listed volume's stored configuration, or its live volume, is as this user sees it (the
// service's list says so): the user's own (or the user is the administrator, who may change every
// one), the administrator's (no user holds it), or another user's.
enum class Holder { Caller, Administrator, OtherUser };
Holder ConfigHolder(const VolumeRow& row);
// Holder::Caller for a volume that is not mounted.
Holder LiveHolder(const VolumeRow& row);

// Who keeps this user from command `id` on `row`, by the service's rules: only the holder (or the
// administrator) may change a volume or its configuration; a mount of a configuration no user holds,
// a save, and an unmount that saves first are open to everyone. Holder::Caller when nobody does, also
// for the ids that act on no single volume.
Holder HolderKeepingFrom(int id, const VolumeRow& row);

// Why a command on a volume is refused: "This volume belongs to another user." or "This volume
// belongs to the administrator." (translated); empty for Holder::Caller.
wxString BelongsToText(Holder holder);

// The box that refuses command `id` on `row` for HolderKeepingFrom: the command's failure headline
// and why. Nothing has been sent to the service.
CommandMessage HolderRefusal(int id, const VolumeRow& row);

// Whether command `id` is enabled. Ids without a rule (Refresh, Settings, Export, Help, About, Exit,
// the languages) are always enabled.
bool IsCommandEnabled(int id, const CommandContext& context);

// The Reload item's label for the selected volume (translated): the source folder for a
// folder-backed volume, the image for one with an image, "&Clear" for a transient one, and the image
// label when nothing is selected.
wxString ReloadLabel(const VolumeRow* selected);
