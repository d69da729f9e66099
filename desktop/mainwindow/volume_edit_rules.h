// What an accepted Volume Properties dialog leads to, as plain rules: whether the volume is renamed,
// and whether the change is nothing at all, only stored, applied live (a new size) or needs a remount.
#pragma once

#include "client/client.h"

#include <wx/string.h>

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
