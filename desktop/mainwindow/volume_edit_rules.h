// What an accepted Volume Properties dialog leads to, as plain rules: whether the volume is renamed,
// and whether the change is nothing at all, only stored, applied live (a new size) or needs a remount.
#pragma once

#include "client/client.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

#include <cstdint>

// True when size, compression, mount-at-start, save period, image path, source path (bytes) and the
// folders texts (exactly) are equal. Mount point, flags, no-autosave, mode and the pending mount
// point are not compared.
bool SameVolumeSettings(const quil_volume_config& a, const wxString& foldersA, const quil_volume_config& b,
                        const wxString& foldersB);

// SameVolumeSettings, and the same mount point, flags and no-autosave as well.
bool SameVolumeConfig(const quil_volume_config& a, const wxString& foldersA, const quil_volume_config& b,
                      const wxString& foldersB);

enum class RenameAction {
    None,           // nothing to send
    CancelPending,  // back to the present name: a rename to itself cancels the pending one
    Rename,         // a rename to the wanted mount point
};

// `current`: the mount point the service knows the volume by; `pending`: its stored pending mount
// point (empty: none); `wanted`: the mount point of the edited configuration.
RenameAction PlanRename(const wxString& current, const wxString& pending, const wxString& wanted);

enum class EditAction {
    Nothing,     // nothing changed
    Store,       // not mounted: store (and mount when asked)
    ResizeLive,  // mounted, only the size changed: resize the live volume
    Remount,     // mounted, anything else: store, and remount to apply
};

// `stored` as the service has it after any rename; `edited` with the mount point the service knows.
EditAction PlanEdit(bool mounted, bool renameDeferred, const quil_volume_config& stored, const wxString& storedFolders,
                    const quil_volume_config& edited, const wxString& editedFolders);

// What an edit has done at the service when a later step fails: the message says which steps took
// effect and which did not.
struct EditProgress {
    wxString renamedTo;    // the volume was renamed: the mount point it has now
    wxString pendingName;  // a rename waits for the volume's next mount: the mount point it will get
    bool pendingDropped = false;  // the rename that waited for the next mount was cancelled
    bool any() const { return !renamedTo.empty() || !pendingName.empty() || pendingDropped; }
};

// The box after the store of an edited configuration failed with `reason`: nothing else changed
// unless `done` says so; the other changes were not stored.
CommandMessage EditStoreFailedMessage(const wxString& reason, const EditProgress& done);

// The box after moving a configuration to another mount point failed with `reason`, and putting the
// old one back failed too (`restoreReason`): the volume has no configuration left.
CommandMessage ConfigurationLostMessage(const wxString& reason, const wxString& restoreReason, const EditProgress& done);

// The box after the live resize of an edit failed with `reason` (the new size was stored first):
// `restored` when the stored size was set back, so that nothing of the size changed; otherwise the
// new size `newSize` stays stored and applies at the next mount.
CommandMessage EditResizeFailedMessage(const wxString& reason, const EditProgress& done, bool restored, uint64_t newSize);

// The box after the Resize dialog resized volume `mountPoint` from `oldSize` to `newSize` but the new
// size could not be stored (`reason`). `undone`: the live volume was set back to its old size;
// otherwise it keeps the new one until its next mount, when it gets the stored `storedSize` again.
CommandMessage ResizeNotStoredMessage(const wxString& mountPoint, const wxString& reason, uint64_t oldSize,
                                      uint64_t newSize, uint64_t storedSize, bool undone);
