// AddVolumeDlg: the checks of each input, the status line under the path field, and OK, which checks
// everything in order, asks the confirmations and builds the result.
#include "desktop/dialogs/add_volume_dialog.h"

#include "desktop/foundation/platform.h"
#include "desktop/foundation/texts.h"
#include "desktop/mainwindow/message_box.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

namespace {

// Every refusal in OnOK uses kErrorBox. The two confirmations use kWarningQuestion, and any answer
// other than wxYES keeps the dialog open.
constexpr long kErrorBox = wxOK | wxICON_ERROR;           // 0x204
constexpr long kWarningQuestion = wxYES_NO | wxICON_WARNING;  // 0x10A
// This is the same delay the path field's debounce uses. OnOK restarts the timer after a
// successful synchronous probe, and OnTimer then sees the folder as probed and starts the folder
// walk.
constexpr int kDebounceMs = 300;

}  // namespace

// In Volume Properties the edited volume's own mount point is passed, so its own entry in
// imagesInUse is skipped and its image is not reported as used by itself.
wxString AddVolumeDlg::ValidateImagePath() const {
    return ::ValidateImagePath(image, imagesInUse, isProperties ? origMountPoint : wxString());
}

wxString AddVolumeDlg::ValidateSourceFolder() const {
    return ::ValidateSourceFolder(source, IsOriginalPath(source.path));
}

// The local checks win. The service's verdict counts only when it was given for the folder now
// named. Otherwise the result is empty, so a verdict for an earlier path never shows and the
// status line says it is still validating.
wxString AddVolumeDlg::GetSourceError() const {
    const wxString local = ValidateSourceFolder();
    if (!local.empty()) return local;
    if (!IsProbeCurrent()) return wxString();
    return SourceFolderProblemText(static_cast<svc_status>(probeStatus), probeErrno);
}

wxString AddVolumeDlg::GetPathError() const {
    return sourceMode ? GetSourceError() : ValidateImagePath();
}

// A mount point never goes to the service, even when it is the volume's original folder, which
// ValidateSourceFolder itself accepts.
bool AddVolumeDlg::CanProbeSource() const {
    return source.isDir && !source.isMountPoint && ValidateSourceFolder().empty();
}

// A folder the service has not judged yet counts as ready, because GetSourceError is empty until a
// current verdict exists. OnTimer starts a walk only after a probe, so this gap does not start one
// early.
bool AddVolumeDlg::IsSourceReady() const {
    return CanProbeSource() && GetSourceError().empty();
}

bool AddVolumeDlg::IsProbeCurrent() const {
    return probedPath == source.path;
}

// This is always false when adding. OnOK uses it to skip the path checks for an unchanged path in
// Volume Properties.
bool AddVolumeDlg::IsOriginalPath(const wxString& path) const {
    if (!isProperties) return false;
    return PathsCaseSensitive() ? path == origBackingPath : path.CmpNoCase(origBackingPath) == 0;
}

wxString AddVolumeDlg::ValidateName() const {
    NameCheck check;
    check.usesCustomMountPoint = UsesCustomMountPoint();
    check.name = GetVolumeName();
    check.mountPath = GetMountPath();
    check.existing = existingMountPoints;
    check.isProperties = isProperties;
    check.origMountPoint = origMountPoint;
    check.effectiveMountPoint = effectiveMountPoint;
    return ::ValidateName(check);
}

// On failure the message is shown here and `out` stays empty. On success `out` holds the
// normalised list, one folder per line.
bool AddVolumeDlg::ValidateFolderList(wxString& out) {
    out.clear();
    const FolderListCheck result = CheckFolderList(foldersField->GetValue());
    if (!result.headline.empty()) {
        ShowMessage(this, result.headline, result.detail, kErrorBox);
        return false;
    }
    out = result.list;
    return true;
}

// The path is re-examined first so the line judges the text as typed now. The label is rewrapped
// and recoloured only when its text changes, so unchanged verdicts cause no relayout.
void AddVolumeDlg::UpdateStatus() {
    RefreshPathState();
    StatusInputs in;
    in.pathError = GetPathError();
    in.sourceMode = sourceMode;
    in.source = source;
    in.probeCurrent = IsProbeCurrent();
    in.walkCurrent = walkedPath == source.path;
    in.walkComplete = walkComplete;
    in.walkBytes = walkBytes;
    in.walkFiles = walkFiles;
    in.requestedSize = GetRequestedSize();
    in.image = image;
    const StatusLine line = ComposeStatus(in);

    if (statusText != line.text) {
        wxColour colour = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
        if (line.isError)
            colour = wxSystemSettings::GetAppearance().IsDark() ? wxColour(255, 105, 97) : wxColour(176, 0, 0);
        statusLabel->SetForegroundColour(colour);
        ShowStatusText(line.text);
        statusLabel->Refresh();
    }
    // The mode switch link is shown only while the current mode's path is empty. Layout runs only
    // when its visibility changes.
    const bool showLink = (sourceMode ? source.path : image.path).empty();
    if (modeLink->IsShown() != showLink) {
        modeLink->Show(showLink);
        Layout();
    }
}

void AddVolumeDlg::ShowStatusText(const wxString& text) {
    statusText = text;
    statusLabel->SetLabelText(text);
    // The wrap width is the path column: the path field, the 8-pixel gap and the browse button.
    // For example 400 + 8 + 90 = 498 pixels.
    const int width = pathField->GetSize().x + 8 + browseButton->GetSize().x;
    if (width > 0) statusLabel->Wrap(width);  // a long verdict takes two lines rather than being cut
    Layout();
    // The client height is fitted to what the sizer needs while the width is kept, so the dialog
    // grows or shrinks with the number of wrapped lines.
    const int height = GetSizer()->ComputeFittingClientSize(this).y;
    if (height != GetClientSize().y) SetClientSize(GetClientSize().x, height);
}

VolumeInputs AddVolumeDlg::ReadInputs(const wxString& path) const {
    VolumeInputs in;
    in.sourceMode = sourceMode;
    in.path = path;
    in.mountPath = GetMountPath();
    in.size = sizeField->Entry(unitChoice->GetSelection());
    in.compression = compressionChoice->GetSelection();
    in.startup = startupCheck->GetValue();
    in.saveAtShutdown = saveAtShutdownCheck->GetValue();
    in.periodicSave = periodicSave;
    in.saveMinutes = saveMinutes;
    in.noTrash = noTrash;
    in.wipeMemory = wipeMemory;
    // When a valid existing image is named in image mode, its own size and compression outweigh
    // the controls; see ChooseResultSize and BuildVolumeConfig.
    in.imageDictates = !sourceMode && image.valid;
    in.image = image.info;
    return in;
}

void AddVolumeDlg::OnOK(wxCommandEvent& event) {
    // Every "return" below keeps the dialog open with the input as typed; Skip() lets it end with OK.
    RefreshPathState();

    // The service is asked synchronously under a busy cursor. Raising the generation makes a
    // background answer still on its way be dropped in OnProbeDone.
    if (sourceMode && CanProbeSource() && !IsProbeCurrent()) {
        // The service has not judged this folder yet: ask it now. A background answer still under way
        // is dropped by its generation.
        wxBusyCursor busy;
        probeGeneration.fetch_add(1);
        CancelSourceProbe();
        probeInFlightPath.clear();
        probeStatus = ProbeSourceFolder(source.path, origBackingPath, &probeErrno);
        probedPath = source.path;
        if (probeStatus == SVC_OK) debounceTimer.StartOnce(kDebounceMs);
        UpdateStatus();
    }

    const wxString path = CleanPathText(pathField->GetValue());
    if (!IsOriginalPath(path)) {
        const wxString error = GetPathError();
        if (!error.empty()) {
            ShowMessage(this, sourceMode ? _("Invalid source folder") : _("Invalid image file"), error, kErrorBox);
            return;
        }
    }

    const wxString nameError = ValidateName();
    if (!nameError.empty()) {
        ShowMessage(this, _("Invalid volume name"), nameError, kErrorBox);
        return;
    }

    // This asks only when a Volume Properties edit clears the path of a volume that had one.
    if (isProperties && path.empty() && hadBackingPath &&
        ShowMessage(this, _("The volume will no longer be saved."),
                    _("It is no longer linked to an image file or source folder, so its contents will be lost when it "
                      "is unmounted or the computer shuts down. Continue?"),
                    kWarningQuestion) != wxYES)
        return;

    const VolumeInputs inputs = ReadInputs(path);
    VolumeEdit edit;
    // The edit carries the stored configuration and what was shown, so fields the user left alone
    // keep their stored values. samePath also requires that the mode is unchanged.
    if (hasStored) {
        edit.stored = storedConfig;
        edit.shown = shownInputs;
        edit.samePath = IsOriginalPath(path) && sourceMode == shownInputs.sourceMode;
    }
    const VolumeEdit* editPtr = hasStored ? &edit : nullptr;

    const ResultSize size = ChooseResultSize(inputs, editPtr);
    if (!size.problem.empty()) {
        ShowMessage(this, _("Invalid size"), size.problem, kErrorBox);
        return;
    }
    // A size read from the entry is checked against the limits; a stored or image-given size is
    // not. Shift lifts the system maximum, and a user who is not root is also held to their share.
    // Without memory information a null pointer is passed.
    if (size.userSet) {
        quil_mem_info memory{};
        const bool haveMemory = GetMemoryInfo(memory);
        const Problem problem = SizeLimitProblem(size.bytes, unitChoice->GetSelection(), haveMemory ? &memory : nullptr,
                                                 wxGetKeyState(WXK_SHIFT), !IsRoot());
        if (!problem.empty()) {
            ShowMessage(this, problem.headline, problem.detail, kErrorBox);
            return;
        }
    }

    wxString folders;
    // A source-mode volume with a path gets no folders, so `folders` stays empty. The user is
    // asked only when the field holds more than whitespace.
    if (sourceMode && !path.empty()) {
        wxString typed = foldersField->GetValue();
        if (!typed.Trim(true).empty() &&
            ShowMessage(this, _("The Create Folders list will be removed."),
                        _("A volume that mirrors a source folder cannot also create folders of its own. Continue?"),
                        kWarningQuestion) != wxYES)
            return;
    } else if (hasStored && foldersField->GetValue() == shownFolders) {
        folders = origFolders;
    } else if (!ValidateFolderList(folders)) {
        return;
    }

    quil_volume_config built;
    if (!BuildVolumeConfig(inputs, size.bytes, editPtr, built)) {
        ShowMessage(this, _("Value too long"), _("The name or path is too long."), kErrorBox);
        return;
    }

    // The accept step runs after every check and after the configuration is built. When it fails,
    // the dialog stays open and nothing below is set.
    if (acceptStep && !acceptStep(built, folders)) return;

    CancelFolderWalk();
    config = built;
    foldersText = folders;
    // The volume is mounted at once only if it was not mounted already and Mount at startup is
    // checked.
    mountNow = !wasMounted && startupCheck->GetValue();
    event.Skip();
}
