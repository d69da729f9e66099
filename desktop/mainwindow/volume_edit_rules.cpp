#include "desktop/mainwindow/volume_edit_rules.h"

#include <cstring>

bool SameVolumeSettings(const quil_volume_config& a, const wxString& foldersA, const quil_volume_config& b,
                        const wxString& foldersB) {
    return a.sizeBytes == b.sizeBytes && a.compression == b.compression && a.mountable == b.mountable &&
           a.autoSavePeriodSec == b.autoSavePeriodSec && strcmp(a.imagePath, b.imagePath) == 0 &&
           strcmp(a.sourcePath, b.sourcePath) == 0 && foldersA == foldersB;
}

bool SameVolumeConfig(const quil_volume_config& a, const wxString& foldersA, const quil_volume_config& b,
                      const wxString& foldersB) {
    return strcmp(a.mountPoint, b.mountPoint) == 0 && a.flags == b.flags && a.noAutoSave == b.noAutoSave &&
           SameVolumeSettings(a, foldersA, b, foldersB);
}

RenameAction PlanRename(const wxString& current, const wxString& pending, const wxString& wanted) {
    if (wanted == current) return pending.empty() ? RenameAction::None : RenameAction::CancelPending;
    if (wanted == pending) return RenameAction::None;
    return RenameAction::Rename;
}

EditAction PlanEdit(bool mounted, bool renameDeferred, const quil_volume_config& stored, const wxString& storedFolders,
                    const quil_volume_config& edited, const wxString& editedFolders) {
    if (!renameDeferred && SameVolumeConfig(stored, storedFolders, edited, editedFolders)) return EditAction::Nothing;
    if (!mounted) return EditAction::Store;
    if (stored.sizeBytes != edited.sizeBytes) {
        quil_volume_config resized = stored;
        resized.sizeBytes = edited.sizeBytes;
        if (SameVolumeConfig(resized, storedFolders, edited, editedFolders)) return EditAction::ResizeLive;
    }
    return EditAction::Remount;
}
