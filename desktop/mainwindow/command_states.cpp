/*
 * Turns the holder bits in the service's list into Holder values and applies the command rules on
 * top of them. HolderKeepingFrom decides, per command id, whether the configuration's holder or
 * the live volume's holder matters. IsCommandEnabled disables a command whenever that answer is
 * not the caller. HolderRefusal builds the error box from the same answer, so the disabled state
 * and the refusal always agree. ReloadLabel words the Reload item from the selected row alone.
 * Nothing here calls the service; every input is a row or context already in memory.
 */
#include "desktop/mainwindow/command_states.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/save_rules.h"
#include "desktop/mainwindow/volume_command_rules.h"

#include <wx/intl.h>

// Root may always modify. A standard user may only when the settings were read and allow it, so a
// failed settings read leaves that user unable to change anything.
bool MayModify(bool isRoot, bool settingsOk, bool allowStandardUsers) {
    return isRoot || (settingsOk && allowStandardUsers);
}

namespace {

// Only the bits under QUIL_HOLDERS_MASK count, so callers shift the wanted field down first. Any
// other value, zero included, reads as the caller.
Holder HolderOf(uint32_t code) {
    switch (code & QUIL_HOLDERS_MASK) {
        case QUIL_HELD_BY_ROOT: return Holder::Administrator;
        case QUIL_HELD_BY_OTHER: return Holder::OtherUser;
        default: return Holder::Caller;
    }
}

// The first of the holders that is not the caller; the live volume's is named first.
Holder FirstOther(Holder live, Holder config) { return live != Holder::Caller ? live : config; }

}  // namespace

// The configuration's field sits QUIL_HOLDERS_RECIPE_SHIFT bits up in holders.
Holder ConfigHolder(const VolumeRow& row) { return HolderOf(row.info.holders >> QUIL_HOLDERS_RECIPE_SHIFT); }

// An unmounted row has no live volume, so its live field is ignored and reported as the caller.
Holder LiveHolder(const VolumeRow& row) {
    return row.mounted ? HolderOf(row.info.holders >> QUIL_HOLDERS_VOLUME_SHIFT) : Holder::Caller;
}

Holder HolderKeepingFrom(int id, const VolumeRow& row) {
    const Holder config = ConfigHolder(row), live = LiveHolder(row);
    // An unmount that saves first is anyone's; one that drops the contents is the holder's.
    const Holder unmount = row.mounted && UnmountLosesContents(row) ? live : Holder::Caller;
    // A configuration no user holds may be mounted by anyone.
    const Holder mount = config == Holder::OtherUser ? config : Holder::Caller;
    // Example: a mounted row that would lose its contents, whose live volume the administrator
    // holds and whose configuration another user holds. Delete then gives Administrator, because
    // FirstOther names the unmount's blocker before the configuration's.
    switch (id) {
        case ID_PROPERTIES: return config;
        case ID_DELETE: return FirstOther(unmount, config);
        case ID_MOUNT: return mount;
        case ID_UNMOUNT: return unmount;
        case ID_SAVE:
            // A plain save is open to everyone. Only a save that turns into choosing an image
            // rewrites the volume and its configuration, so only then do the holders apply.
            if (SaveActionFor(row) != SaveAction::ChooseImage) return Holder::Caller;
            return FirstOther(live, config);  // a save-as: the volume and its configuration change
        case ID_SAVE_AS:
        case ID_RESIZE: return FirstOther(live, config);
        case ID_RELOAD: return FirstOther(live, mount);  // dropped, then mounted again
        default: return Holder::Caller;
    }
}

// The Caller case breaks out to the empty string, which becomes an empty detail in the box.
wxString BelongsToText(Holder holder) {
    switch (holder) {
        case Holder::OtherUser: return _("This volume belongs to another user.");
        case Holder::Administrator: return _("This volume belongs to the administrator.");
        case Holder::Caller: break;
    }
    return wxString();
}

// Meant for a command that HolderKeepingFrom blocks. The detail names that blocker; the headline
// depends on the id alone, and Unmount and Reload share the default one.
CommandMessage HolderRefusal(int id, const VolumeRow& row) {
    CommandMessage box;
    box.style = kStyleError;
    box.detail = BelongsToText(HolderKeepingFrom(id, row));
    switch (id) {
        case ID_PROPERTIES: box.headline = _("Could not update the volume."); break;
        case ID_DELETE: box.headline = _("Could not delete the configuration."); break;
        case ID_MOUNT: box.headline = _("Could not mount the volume."); break;
        case ID_RESIZE: box.headline = _("Could not resize the volume."); break;
        case ID_SAVE:
        case ID_SAVE_AS: box.headline = wxString::Format(_("Saving volume %s failed."), PathBaseName(row.mountPoint)); break;
        default: box.headline = _("Could not unmount the volume."); break;  // Unmount, and Reload's first step
    }
    return box;
}

bool IsCommandEnabled(int id, const CommandContext& c) {
    // The holder check comes first, so a blocked command stays disabled even when nothing is busy.
    // Ids that act on no volume always get Caller here. With nothing selected the check is skipped
    // and each id falls to its own rule.
    if (c.selected != nullptr && HolderKeepingFrom(id, *c.selected) != Holder::Caller) return false;
    const bool selected = c.selected != nullptr;
    const bool mounted = selected && c.selected->mounted;
    const bool free = !c.busy;
    switch (id) {
        case ID_ADD:
        case ID_MOUNT_ALL:
        case ID_UNMOUNT_ALL: return free && c.mayModify;
        case ID_PROPERTIES:
        case ID_DELETE: return free && selected && c.mayModify;
        case ID_MOUNT: return free && selected && !mounted && c.mayModify;
        case ID_UNMOUNT:
        case ID_SAVE:
        case ID_RESIZE:
        case ID_RELOAD: return free && mounted && c.mayModify;
        // c.selected is non-null here because mounted implies selected. Save As is only offered
        // for volumes not backed by a source folder.
        case ID_SAVE_AS: return free && mounted && c.mayModify && c.selected->info.folderBacked == 0;
        case ID_BROWSE: return free && mounted;
        // Import ignores busy; only permission matters.
        case ID_IMPORT_LIST: return c.mayModify;
        default: return true;
    }
}

// The folder test runs first, so a folder-backed volume with an empty image path still gets the
// folder label rather than Clear.
wxString ReloadLabel(const VolumeRow* selected) {
    if (selected != nullptr && selected->info.folderBacked != 0) return _("Reload from Source &Folder");
    if (selected != nullptr && selected->info.imagePath[0] == '\0') return _("&Clear");
    return _("Reload from &Image");
}
