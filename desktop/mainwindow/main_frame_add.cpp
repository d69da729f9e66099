// MainFrame: the Add and Properties commands (Properties also from activating a row), with what an
// edit may need: a rename, a live resize, a remount or a configuration moved to another mount point.
#include "desktop/dialogs/add_volume_dialog.h"
#include "desktop/foundation/service_client.h"
#include "desktop/foundation/texts.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/foundation/volume_bounds.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/command_message.h"
#include "desktop/mainwindow/command_states.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/volume_command_rules.h"
#include "desktop/mainwindow/volume_edit_rules.h"

#include <wx/intl.h>
#include <wx/utils.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// Reads a fixed path field of the service's record into text. The parameter binds only arrays of
// exactly QUIL_PATH_FIELD bytes, so a field of another size does not compile against it.
wxString PathField(const char (&field)[QUIL_PATH_FIELD]) { return TextFromUtf8Field(field, QUIL_PATH_FIELD); }

}  // namespace

// Copies each row's mount point from the last applied poll, in list order. It is empty when that
// poll listed no volume.
std::vector<wxString> MainFrame::ConfiguredMountPoints() const {
    std::vector<wxString> out;
    out.reserve(volumes.size());
    for (const VolumeRow& row : volumes) out.push_back(row.mountPoint);
    return out;
}

// Pairs each listed mount point with its image path. The path is read within the field's own size.
std::vector<ImageInUse> MainFrame::ConfiguredImagePaths() const {
    std::vector<ImageInUse> out;
    out.reserve(volumes.size());
    for (const VolumeRow& row : volumes)
        out.push_back({row.mountPoint, TextFromUtf8Field(row.info.imagePath, sizeof row.info.imagePath)});
    return out;
}

// Starts from the last poll's counts and takes `except` out of them when it is mounted and held by
// the caller, so the edited volume is not counted against the user twice. A size of 0 takes one
// from `unlimited`; any other size is subtracted from `limitBytes`, so 3 GiB less a 1 GiB volume
// leaves 2 GiB. A size larger than `limitBytes` leaves the counts unchanged.
HeldVolumes MainFrame::HeldByUser(const VolumeRow* except) const {
    HeldVolumes held = heldVolumes;
    if (except == nullptr || !except->mounted || LiveHolder(*except) != Holder::Caller) return held;
    if (except->info.sizeBytes == 0 && held.unlimited > 0)
        --held.unlimited;
    else if (except->info.sizeBytes <= held.limitBytes)
        held.limitBytes -= except->info.sizeBytes;
    return held;
}

// The dialog lives in an inner scope, so it is gone before the mount and its message boxes start.
// The accept step stores the configuration while the dialog is still open, so a returned OK means
// the service already holds it.
void MainFrame::OnAdd(wxCommandEvent&) {
    quil_volume_config config;
    wxString folders;
    bool mountNow;
    {
        // The null existing volume makes the dialog an Add. HeldByUser(nullptr) gives the full
        // counts of the last poll.
        AddVolumeDlg dialog(this, ConfiguredMountPoints(), nullptr, ConfiguredImagePaths(), HeldByUser(nullptr));
        // Stored while the dialog is open: a refusal keeps it open with what the user typed.
        dialog.SetAcceptStep([this, &dialog](const quil_volume_config& accepted, const wxString& acceptedFolders) {
            if (client.SaveConfig(accepted, acceptedFolders)) return true;
            // Parented to the dialog, so the message shows over it. Returning false keeps the
            // dialog open with the user's entries.
            ShowMessage(&dialog, _("Could not add the volume."),
                        StoreBoundOrErrorText(client.lastStatus, client.lastErrno, isRoot, client.LastErrorText()),
                        kStyleError);
            return false;
        });
        // Any result other than OK returns here without mounting or polling.
        if (dialog.ShowModal() != wxID_OK) return;
        config = dialog.GetVolumeConfig();
        folders = dialog.GetFolders();
        mountNow = dialog.GetMountNow();
    }
    // Requested before mounting, because the new row appears only with a later poll.
    SelectWhenListed(TextFromUtf8Field(config.mountPoint, sizeof config.mountPoint));
    // MountAndReport wakes the poll itself, so WakePoller is called only when nothing is mounted.
    if (mountNow)
        MountAndReport(config, folders);
    else
        WakePoller();
}

void MainFrame::OnItemActivated(wxDataViewEvent&) {
    // The same rule as the Properties command: not while a job runs, not without the right to change.
    // A volume that another user or the administrator holds is refused with that reason.
    if (WorkUnderWay() || !mayModify || GetSelectedVolume() == nullptr) return;
    // OnProperties does not read its event, so a default-constructed one is passed.
    wxCommandEvent none;
    OnProperties(none);
}

void MainFrame::OnProperties(wxCommandEvent&) {
    // A copy is taken because the dialog and the service calls below give the poll time to refill
    // the model, which would invalidate a pointer into it.
    const std::optional<VolumeRow> selected = SelectedVolumeCopy();
    if (!selected || RefusedForHolder(ID_PROPERTIES, *selected)) return;
    ExistingVolume existing;
    existing.row = *selected;
    // SVC_NOT_FOUND means the service has no record for this mount point. Any other failure gets
    // the generic error box.
    if (!client.GetConfig(selected->mountPoint, existing.config)) {
        if (client.lastStatus == SVC_NOT_FOUND)
            ShowMessage(this, _("This volume has no stored configuration."),
                        _("It was mounted outside Quillory, so there is nothing to edit. It can still be unmounted."),
                        kStyleInfo);
        else
            ShowError(_("Could not read the volume configuration."));
        return;
    }
    existing.folders = FoldersFromConfig(existing.config);

    quil_volume_config edited;
    wxString editedFolders;
    bool mountNow;
    {
        // Passing the selected row keeps the volume being edited out of the held counts.
        AddVolumeDlg dialog(this, ConfiguredMountPoints(), &existing, ConfiguredImagePaths(), HeldByUser(&*selected));
        if (dialog.ShowModal() != wxID_OK) return;
        edited = dialog.GetVolumeConfig();
        editedFolders = dialog.GetFolders();
        mountNow = dialog.GetMountNow();
    }

    // A working copy that follows the service's state as a rename proceeds. It is also what
    // StoreChangedConfig and ResizeLive restore on failure.
    quil_volume_config stored = existing.config;
    const wxString& storedFolders = existing.folders;
    wxString current = selected->mountPoint;
    // A rename that the service already holds pending from an earlier edit.
    wxString pending = PathField(stored.pendingMountPoint);
    bool deferred = false;
    EditProgress done;

    // Only volumes with no source folder, before and after the edit, are renamed here. A
    // source-backed volume changes its mount point through PlanEdit's store or remount instead.
    if (stored.sourcePath[0] == '\0' && edited.sourcePath[0] == '\0') {
        const wxString wanted = PathField(edited.mountPoint);
        bool waits = false;
        switch (PlanRename(current, pending, wanted)) {
            case RenameAction::None: break;
            case RenameAction::CancelPending:
                // Renaming to its own current name drops the pending rename.
                if (!client.Rename(current, current, waits)) {
                    ShowError(_("Could not update the volume."));
                    return;
                }
                pending.clear();
                done.pendingDropped = true;
                break;
            case RenameAction::Rename:
                if (!client.Rename(current, wanted, waits)) {
                    if (client.lastStatus == SVC_ALREADY_EXISTS)
                        ShowMessage(this, MountPointInUseText(edited.mountPoint),
                                    _("Choose a different name and try again."), kStyleError);
                    else
                        ShowError(_("Could not update the volume."));
                    return;
                }
                // The service keeps the rename pending, so `current` stays unchanged. PlanEdit
                // learns this through `deferred`, and the messages through `done.pendingName`.
                if (waits) {
                    pending = wanted;
                    deferred = true;
                    done.pendingName = wanted;
                } else {
                    // The rename took effect, so `current` and the stored record's mount point
                    // follow it. Later stores, resizes and unmounts therefore address the new
                    // name.
                    current = wanted;
                    (void)TextToUtf8Field(wanted, stored.mountPoint, sizeof stored.mountPoint);  // it came from a field
                    pending.clear();
                    done.renamedTo = wanted;
                    SelectWhenListed(wanted);
                }
                break;
        }
        // From here on the configuration is stored under the mount point the service knows now.
        (void)TextToUtf8Field(current, edited.mountPoint, sizeof edited.mountPoint);
    }

    // Picks one of four actions from whether the volume is mounted, whether a rename waits, and
    // how the stored and edited configurations differ.
    switch (PlanEdit(selected->mounted, deferred, stored, storedFolders, edited, editedFolders)) {
        case EditAction::Nothing:
            // The poll is still woken, so that a rename made above shows in the list.
            WakePoller();
            return;
        case EditAction::Store:
            // StoreChangedConfig has already shown why it failed.
            if (!StoreChangedConfig(current, edited, editedFolders, stored, storedFolders, done)) {
                WakePoller();  // the list shows what the service holds now
                return;
            }
            // A source folder's volume that moved with its folder.
            if (PathField(edited.mountPoint) != current) SelectWhenListed(PathField(edited.mountPoint));
            if (mountNow)
                MountAndReport(edited, editedFolders);
            else
                WakePoller();
            return;
        case EditAction::ResizeLive:
            ResizeLive(current, edited, editedFolders, stored, storedFolders, done);
            return;
        case EditAction::Remount:
            ApplyByRemount(*selected, current, edited, editedFolders, stored, storedFolders, done);
            return;
    }
}

void MainFrame::ResizeLive(const wxString& current, const quil_volume_config& edited, const wxString& editedFolders,
                           const quil_volume_config& stored, const wxString& storedFolders, const EditProgress& done) {
    // Stored first, so the live volume never has a size its configuration does not know.
    if (!StoreChangedConfig(current, edited, editedFolders, stored, storedFolders, done)) {
        WakePoller();
        return;
    }
    if (client.Resize(current, edited.sizeBytes)) {
        WakePoller();
        return;
    }
    // Captured before SaveConfig below replaces the client's last status and error.
    const RequestResult resized = ResultOf(client, false);
    const wxString reason = BoundOrErrorText(resized.status, resized.errnoDetail, false,
                                             BoundFactsFor(edited.sizeBytes), resized.ErrorText());
    // The volume keeps its size; its configuration gets it back, or the message says it did not.
    const bool restored = client.SaveConfig(stored, storedFolders);
    ShowCommandMessage(this, EditResizeFailedMessage(reason, done, restored, edited.sizeBytes));
    WakePoller();
}

void MainFrame::ApplyByRemount(const VolumeRow& row, const wxString& current, const quil_volume_config& edited,
                               const wxString& editedFolders, const quil_volume_config& stored,
                               const wxString& storedFolders, const EditProgress& done) {
    // The mount point no longer matches `current`, which happens when a source-backed volume
    // points at another folder.
    const bool moved = PathField(edited.mountPoint) != current;  // a source-backed volume with another folder
    // The name the volume has once it is mounted again: a rename that waited for the mount (made now or
    // before), or the folder a source-backed volume moved to.
    wxString renamed = done.pendingName;
    // A rename left pending by an earlier edit still applies, unless this edit dropped it.
    if (renamed.empty() && !done.pendingDropped) renamed = PathField(stored.pendingMountPoint);
    if (renamed.empty() && moved) renamed = PathField(edited.mountPoint);
    // Captures copies, because it runs after the background unmount, when the caller's references
    // may no longer be valid.
    const auto mountEdited = [this, edited, editedFolders, renamed] { MountAndReport(edited, editedFolders, renamed); };
    if (moved) {
        // The configuration moves to another mount point, which needs the volume unmounted first.
        if (ShowCommandMessage(this, RemountQuestion(row, false)) != wxYES) {
            WakePoller();
            return;
        }
        // StoreChangedConfig refuses to move a mounted volume's record, so here the unmount comes
        // first and the store follows inside the callback.
        UnmountVolume(current, 0, wxString(), WorkKind::Unmount,
                      [this, current, edited, editedFolders, stored, storedFolders, done, mountEdited](bool unmounted) {
                          if (!unmounted) {
                              ShowMessage(this, _("The change was not saved."),
                                          _("The volume could not be unmounted, so the change could not be applied. "
                                            "Nothing has been altered."),
                                          kStyleWarningOk);
                              WakePoller();
                              return;
                          }
                          // The volume is unmounted now, so the move's mounted check passes. The
                          // mount follows only after a successful store.
                          if (StoreChangedConfig(current, edited, editedFolders, stored, storedFolders, done))
                              mountEdited();
                          else
                              WakePoller();
                      });
        return;
    }
    // Stored before anything is said or unmounted: a remount applies only a change that was kept. A
    // rename alone is kept by the service already.
    if (!SameVolumeConfig(stored, storedFolders, edited, editedFolders) &&
        !StoreChangedConfig(current, edited, editedFolders, stored, storedFolders, done)) {
        WakePoller();
        return;
    }
    if (ShowCommandMessage(this, RemountQuestion(row, true)) != wxYES) {
        WakePoller();
        return;
    }
    // On success the edited configuration is mounted under the name held in `renamed`. On failure
    // the list is refreshed with no other change.
    UnmountVolume(current, 0, wxString(), WorkKind::Unmount, [this, mountEdited](bool unmounted) {
        if (unmounted)
            mountEdited();
        else
            WakePoller();
    });
}

// With an unchanged (or empty) old mount point this is a plain save. A move refuses a mounted
// volume, a name another row uses, or a bad source folder, then deletes the old record and saves
// the new one. Every refusal or failure shows its message and returns false.
bool MainFrame::StoreChangedConfig(const wxString& oldMountPoint, const quil_volume_config& newConfig,
                                   const wxString& newFolders, const quil_volume_config& oldConfig,
                                   const wxString& oldFolders, const EditProgress& done) {
    const wxString newMountPoint = PathField(newConfig.mountPoint);
    if (oldMountPoint.empty() || oldMountPoint == newMountPoint) {
        if (client.SaveConfig(newConfig, newFolders)) return true;
        ShowCommandMessage(this, EditStoreFailedMessage(client.LastErrorText(), done));
        return false;
    }

    bool mounted = false;
    // A failed IsMounted query is treated as not mounted, and the move goes on.
    if (client.IsMounted(oldMountPoint, mounted) && mounted) {
        ShowMessage(this, _("Could not update the volume."),
                    _("The volume must be unmounted before this change can be applied."), kStyleError);
        return false;
    }
    if (MountPointTaken(newMountPoint, oldMountPoint)) {
        ShowMessage(this, MountPointInUseText(newConfig.mountPoint),
                    _("Choose a different name and try again."), kStyleError);
        return false;
    }
    if (newConfig.sourcePath[0] != '\0') {
        // Shows the busy cursor only while the folder is probed.
        std::optional<wxBusyCursor> busy(std::in_place);
        uint32_t error = 0;
        const svc_status status = ProbeSourceFolder(PathField(newConfig.sourcePath), wxString(), &error);
        if (status != SVC_OK) {
            ShowMessage(this, _("Could not update the volume."), SourceFolderProblemText(status, error), kStyleError);
            return false;
        }
    }
    // The old record goes before the new one is saved; if that save fails, the old record is saved
    // back below.
    if (!client.DeleteConfig(oldMountPoint)) {
        ShowCommandMessage(this, EditStoreFailedMessage(client.LastErrorText(), done));
        return false;
    }
    if (client.SaveConfig(newConfig, newFolders)) return true;
    // Kept before the restoring SaveConfig overwrites the client's last error, so the message
    // names the first failure.
    const wxString reason = client.LastErrorText();
    // The old configuration back in its place; a volume left without one is said so.
    if (client.SaveConfig(oldConfig, oldFolders))
        ShowCommandMessage(this, EditStoreFailedMessage(reason, done));
    else
        ShowCommandMessage(this, ConfigurationLostMessage(reason, client.LastErrorText(), done));
    return false;
}
