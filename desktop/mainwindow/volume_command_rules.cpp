/*
 * Builds the questions and error boxes of the volume commands as CommandMessage values: a title,
 * detail text, a style, and optional button labels. Each function only formats text. It reads
 * fixed-size config fields through Field, chooses the wording from the svc_status and which stored
 * paths are set, and leaves showing the box and calling the service to its caller. Shared pieces
 * such as GuardFolderText, MountPointInUseText, SummaryLine and UnmountConsequenceText keep the
 * wording the same in single-volume boxes and in multi-volume summaries.
 */
#include "desktop/mainwindow/volume_command_rules.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/texts.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/mainwindow/save_rules.h"

#include <wx/intl.h>
#include <wx/translation.h>

namespace {

// Takes the field by array reference, so only fields of exactly QUIL_PATH_FIELD bytes are
// accepted, and converts their UTF-8 bytes to text.
wxString Field(const char (&field)[QUIL_PATH_FIELD]) { return TextFromUtf8Field(field, QUIL_PATH_FIELD); }

}  // namespace

// The contents count as lost whenever SaveActionFor gives any action other than SaveNow.
bool UnmountLosesContents(const VolumeRow& row) { return SaveActionFor(row) != SaveAction::SaveNow; }

wxString MountPointInUseText(const char* mountPointUtf8) {
    // Uses the full mount point from the field, not its base name.
    return wxString::Format(_("%s is already in use."), TextFromUtf8Field(mountPointUtf8, QUIL_PATH_FIELD));
}

wxString GuardFolderText(const quil_volume_config& config) {
    // The guard folder is named by appending ".quilmem" to the source path, so a source of
    // /data/work names /data/work.quilmem.
    return wxString::Format(_("A folder named \"%s\" holds the contents of a source folder from a previous session "
                              "that ended without restoring it, usually after a crash or a forced shutdown. To "
                              "protect your data, Quillory does not touch it."),
                            Field(config.sourcePath) + ".quilmem") +
           "\n\n" +
           _("Check its contents first and keep anything you need, then remove that folder and try again. It may "
             "belong to a different source folder that was mounted here before, in which case mounting that folder "
             "again restores it.");
}

CommandMessage MountErrorMessage(const quil_volume_config& config, svc_status status, const wxString& lastError) {
    // SVC_ALREADY_EXISTS has two meanings. With a source path set, the guard folder is left over;
    // without one, the mount point is taken. The source check must therefore come first.
    if (status == SVC_ALREADY_EXISTS && StoredPathIsSet(config.sourcePath))
        return {_("Could not mount the source folder."), GuardFolderText(config), kStyleError};
    if (status == SVC_ALREADY_EXISTS)
        return {MountPointInUseText(config.mountPoint), _("Choose a different name and try again."), kStyleError};
    // Any other status gets a generic title, with the client's last error as the detail.
    return {_("Could not mount the volume."), lastError, kStyleError};
}

CommandMessage RemountErrorMessage(const quil_volume_config& config, svc_status status, const wxString& lastError) {
    // The client's error is the reason unless the status is SVC_ALREADY_EXISTS, which is split the
    // same way as in MountErrorMessage. Every case then adds that the changes were discarded and
    // the configuration was kept.
    wxString reason = lastError;
    if (status == SVC_ALREADY_EXISTS)
        reason =
            StoredPathIsSet(config.sourcePath) ? GuardFolderText(config) : MountPointInUseText(config.mountPoint);
    return {wxString::Format(_("Volume %s could not be remounted."), Field(config.mountPoint)),
            reason + "\n\n" +
                _("The volume's changes have been discarded and it is no longer mounted. Its configuration is "
                  "unchanged, so you can mount it again once the problem is resolved."),
            kStyleError};
}

wxString MountAllFailureReason(const quil_volume_config& config, svc_status status, const wxString& lastError) {
    // The summary line uses the shorter SourceFolderProblemText instead of the long guard
    // explanation; a taken mount point falls through to lastError.
    if (status == SVC_ALREADY_EXISTS && StoredPathIsSet(config.sourcePath))
        return SourceFolderProblemText(SVC_ALREADY_EXISTS);
    return lastError;
}

wxString SummaryLine(const wxString& name, const wxString& reason) {
    // Ends with a newline so that summary lines can be joined directly.
    return wxString::Format("%s: %s\n", name, reason);
}

wxString StillInUseLine(const wxString& name, const wxString& users) {
    // Indented four spaces like the other summary lines; an empty `users` gives the wording that
    // names no program.
    if (!users.empty()) return "    " + wxString::Format(_("Volume %s is in use by: %s."), name, users) + "\n";
    return "    " + wxString::Format(_("Volume %s is in use by another program."), name) + "\n";
}

wxString NotSavedLine(const wxString& name, bool folderBacked, const wxString& reason) {
    const wxString text =
        folderBacked ? wxString::Format(_("Volume %s could not be written back to its source folder (%s)."), name, reason)
                     : wxString::Format(_("Volume %s could not be saved to its image file (%s)."), name, reason);
    return "    " + text + "\n";
}

CommandMessage StillMountedQuestion(const wxString& lines, bool inUse, bool notSaved) {
    wxString advice;
    // The advice sentences are joined with a space when both apply; when neither applies, the
    // advice is empty but the blank lines are still added.
    if (inUse) advice = _("Close the programs or windows using them, then choose Retry.");
    if (notSaved) {
        if (!advice.empty()) advice += " ";
        advice += _("The volumes that could not be saved are still mounted and intact: free some space, or keep "
                    "their changes elsewhere with Save As, then choose Retry.");
    }
    // notSaved decides the title even when some volumes are also in use.
    return {notSaved ? _("Some volumes are still mounted:") : _("Some volumes are still in use:"),
            lines + "\n" + advice + "\n\n" +
                _("Force Unmount unmounts them anyway. Programs using them keep their open files, but nothing they "
                  "write after this point is saved, and changes that could not be saved are lost."),
            kStyleThreeWay, _("Retry"), _("Force Unmount")};
}

ReloadKind ReloadKindOf(const quil_volume_config& config) {
    // A source path wins when both a source path and an image path are set.
    if (StoredPathIsSet(config.sourcePath)) return ReloadKind::SourceFolder;
    if (StoredPathIsSet(config.imagePath)) return ReloadKind::Image;
    return ReloadKind::Clear;
}

CommandMessage ReloadQuestion(const quil_volume_config& config, uint64_t lastSaveTime, int64_t nowMs) {
    const wxString name = PathBaseName(Field(config.mountPoint));
    const ReloadKind kind = ReloadKindOf(config);
    // Clearing says nothing about the last save, because there is nothing to go back to.
    if (kind == ReloadKind::Clear)
        return {wxString::Format(_("Remove all files from volume %s?"), name),
                _("The volume will be unmounted and recreated in its initial state."), kStyleConfirmNoDefault,
                _("Clear"), _("Cancel")};
    // A lastSaveTime of 0 means never saved, which gives the wording about changes since the mount
    // instead of a time ago.
    wxString detail = lastSaveTime != 0
                          ? wxString::Format(_("Changes made since the last save (%s) will be discarded."),
                                             FormatTimeAgo(lastSaveTime, nowMs))
                          : _("All changes made since the volume was mounted will be discarded.");
    detail += "\n\n";
    if (kind == ReloadKind::SourceFolder)
        return {wxString::Format(_("Reload volume %s from its source folder?"), name),
                detail + wxString::Format(_("Source folder: %s"), Field(config.sourcePath)), kStyleConfirmNoDefault,
                _("Reload"), _("Cancel")};
    // The only kind left here is Image.
    return {wxString::Format(_("Reload volume %s from its image file?"), name),
            detail + wxString::Format(_("Image file: %s"), Field(config.imagePath)), kStyleConfirmNoDefault,
            _("Reload"), _("Cancel")};
}

wxString ReloadInUseHint() {
    return _("Nothing has been changed. Close the program or window using it, then choose Retry.");
}

CommandMessage UnmountQuestion(const VolumeRow& row) {
    // Always passes true to ConfirmStyle, so this question gets the style used for losing
    // contents.
    return {wxString::Format(_("Unmount volume %s?"), PathBaseName(row.mountPoint)), UnmountConsequenceText(row, false),
            ConfirmStyle(true), _("Unmount"), _("Cancel")};
}

CommandMessage UnmountAllQuestion(const std::vector<VolumeRow>& losing) {
    wxString lines;
    // Each volume becomes an indented "name: consequence" line; SummaryLine supplies the newline.
    for (const VolumeRow& row : losing)
        lines += "    " + SummaryLine(PathBaseName(row.mountPoint), UnmountConsequenceText(row, false));
    return {_("Unmounting these volumes loses data:"),
            lines + "\n" +
                _("Unmount All unmounts them too. Keep Them Mounted unmounts only the other volumes."),
            kStyleThreeWayNoDefault, _("Unmount All"), _("Keep Them Mounted")};
}

CommandMessage DeleteQuestion(const VolumeRow& row) {
    const wxString name = PathBaseName(row.mountPoint);
    // For a mounted volume, the default button depends on whether unmounting loses the contents.
    // An unmounted volume gets a plain confirmation with an empty detail.
    if (row.mounted)
        return {wxString::Format(_("Volume %s is mounted."), name),
                _("Unmount it and delete its configuration?") + "\n\n" + UnmountConsequenceText(row, false),
                ConfirmStyle(UnmountLosesContents(row))};
    return {wxString::Format(_("Delete the configuration for volume %s?"), name), wxString(), kStyleConfirm};
}

CommandMessage RemountQuestion(const VolumeRow& row, bool stored) {
    const wxString consequence = UnmountConsequenceText(row, false);
    const long style = ConfirmStyle(UnmountLosesContents(row));
    // The stored case gives no button labels, so the box uses the style's own buttons; the other
    // case names Remount and Cancel.
    if (stored)
        return {_("The volume configuration has been saved."),
                _("Remount the volume to apply the changes now?") + "\n\n" + consequence, style};
    return {_("This change requires the volume to be remounted."),
            _("Remount it now to apply the change?") + "\n\n" + consequence, style, _("Remount"), _("Cancel")};
}
