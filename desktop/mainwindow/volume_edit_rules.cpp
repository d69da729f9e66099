/*
 * Decides what an accepted properties edit leads to and words the boxes shown when a later step of
 * it fails. SameVolumeSettings and SameVolumeConfig compare two configurations together with their
 * folders texts and feed PlanEdit. PlanRename works separately on mount point strings. Each
 * failure message appends DoneText from an EditProgress, so the user learns which rename steps had
 * already taken effect at the service before the failure.
 */
#include "desktop/mainwindow/volume_edit_rules.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/texts.h"

#include <wx/intl.h>
#include <wx/translation.h>

#include <cstring>

namespace {

// The steps of an edit that took effect, one sentence each, after a blank line; empty when none did.
wxString DoneText(const EditProgress& done) {
    wxString text;
    // The sentences always come in the order rename, pending name, dropped pending rename, each
    // after a blank line.
    if (!done.renamedTo.empty())
        text += "\n\n" + wxString::Format(_("The volume was renamed to %s."), PathBaseName(done.renamedTo));
    if (!done.pendingName.empty())
        text += "\n\n" + wxString::Format(_("Its new name %s was recorded and takes effect when it is next mounted."),
                                           PathBaseName(done.pendingName));
    if (done.pendingDropped) text += "\n\n" + _("The new name it was to get at its next mount was dropped.");
    return text;
}

// A size limit in words: the size, or that there is none.
wxString SizeLimitText(uint64_t bytes) { return bytes != 0 ? FormatSize(bytes) : _("no size limit"); }

}  // namespace

bool SameVolumeSettings(const quil_volume_config& a, const wxString& foldersA, const quil_volume_config& b,
                        const wxString& foldersB) {
    // strcmp compares the fixed-size path fields byte for byte up to their terminators.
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
    // Returning to the current name cancels a pending rename if there is one; for example current
    // /v/a, pending /v/b and wanted /v/a gives CancelPending.
    if (wanted == current) return pending.empty() ? RenameAction::None : RenameAction::CancelPending;
    // A rename to the name already pending needs nothing sent.
    if (wanted == pending) return RenameAction::None;
    return RenameAction::Rename;
}

EditAction PlanEdit(bool mounted, bool renameDeferred, const quil_volume_config& stored, const wxString& storedFolders,
                    const quil_volume_config& edited, const wxString& editedFolders) {
    // A deferred rename skips the Nothing result even when the configurations match. It then leads
    // to Store when the volume is unmounted and to Remount when it is mounted.
    if (!renameDeferred && SameVolumeConfig(stored, storedFolders, edited, editedFolders)) return EditAction::Nothing;
    if (!mounted) return EditAction::Store;
    // Copying the stored configuration with the edited size tells whether the size is the only
    // difference. If it is, the volume is resized live; any other difference leads to Remount.
    if (stored.sizeBytes != edited.sizeBytes) {
        quil_volume_config resized = stored;
        resized.sizeBytes = edited.sizeBytes;
        if (SameVolumeConfig(resized, storedFolders, edited, editedFolders)) return EditAction::ResizeLive;
    }
    return EditAction::Remount;
}

CommandMessage EditStoreFailedMessage(const wxString& reason, const EditProgress& done) {
    wxString detail = reason + DoneText(done);
    // The note about other changes is added only when some earlier step did take effect.
    if (done.any()) detail += " " + _("Its other changes were not stored.");
    return {_("Could not update the volume."), detail, kStyleError};
}

CommandMessage ConfigurationLostMessage(const wxString& reason, const wxString& restoreReason, const EditProgress& done) {
    return {_("Could not update the volume."),
            reason + DoneText(done) + "\n\n" +
                wxString::Format(_("Its previous configuration could not be put back either (%s), so it is no longer "
                                   "configured. Add it again with its settings."),
                                 restoreReason),
            kStyleError};
}

CommandMessage EditResizeFailedMessage(const wxString& reason, const EditProgress& done, bool restored, uint64_t newSize) {
    wxString detail = reason + DoneText(done);
    // If the stored size was not set back, the new size stays stored and applies at the next
    // mount. If it was set back and earlier steps took effect, the box says the size did not
    // change. Otherwise the reason stands alone.
    if (!restored)
        detail += "\n\n" + wxString::Format(_("The new size of %s was stored, but the volume keeps its present size "
                                               "until it is next mounted."),
                                             FormatSize(newSize));
    else if (done.any())
        detail += " " + _("Its size was not changed.");
    return {_("Could not resize the volume."), detail, kStyleError};
}

CommandMessage ResizeNotStoredMessage(const wxString& mountPoint, const wxString& reason, uint64_t oldSize,
                                      uint64_t newSize, uint64_t storedSize, bool undone) {
    // SizeLimitText turns a size of 0 into "no size limit", both for the undo wording and for the
    // mismatch wording.
    const wxString detail =
        undone ? wxString::Format(_("The volume was set back to its previous size (%s)."), SizeLimitText(oldSize))
               : wxString::Format(_("The volume has %s now, but its configuration keeps %s: it gets that again when it "
                                    "is next mounted."),
                                  SizeLimitText(newSize), SizeLimitText(storedSize));
    return {wxString::Format(_("The new size of volume %s could not be stored."), PathBaseName(mountPoint)),
            reason + "\n\n" + detail, kStyleWarningOk};
}
