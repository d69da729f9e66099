// AddVolumeDlg: construction in its two modes, the controls and their layout, the switch between an
// image file and a source folder, the mount point preview, the size controls and the buttons.
#include "desktop/dialogs/add_volume_dialog.h"

#include "desktop/dialogs/advanced_volume_dlg.h"
#include "desktop/dialogs/keyboard_link.h"
#include "desktop/foundation/paths.h"
#include "desktop/foundation/platform.h"
#include "desktop/foundation/texts.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>

namespace {

// Applied after Fit in the constructor, and only when the fitted width is narrower.
constexpr int kMinDialogWidth = 500;
// Delay of the one-shot debounceTimer, started after a source folder is chosen; OnTimer runs when
// it fires.
constexpr int kDebounceMs = 300;
// Width of the size entry in characters.
constexpr int kSizeFieldChars = 5;  // "1536", "0.25"

// Reads a fixed-size UTF-8 char field of a volume config into a wxString.
wxString FieldText(const char* field, size_t size) { return TextFromUtf8Field(field, size); }

}  // namespace

// Puts the label above the inner sizer. labelOut hands back the label so its text can change
// later, as the path label does on a mode switch.
wxSizer* MakeLabeledRow(wxWindow* parent, const wxString& label, wxSizer* inner, wxStaticText** labelOut) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(parent, wxID_ANY, label);
    column->Add(text, 0, wxBOTTOM, 2);
    column->Add(inner, 0, wxEXPAND);
    if (labelOut != nullptr) *labelOut = text;
    return column;
}

AddVolumeDlg::AddVolumeDlg(wxWindow* parent, const std::vector<wxString>& mountPoints, const ExistingVolume* existing,
                           const std::vector<ImageInUse>& images, const HeldVolumes& held)
    : wxDialog(parent, wxID_ANY, existing != nullptr ? _("Volume Properties") : _("Add Volume"), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "add_volume"),
      isProperties(existing != nullptr),
      wasMounted(existing != nullptr && existing->row.mounted),
      existingMountPoints(mountPoints),
      imagesInUse(images),
      baseFolder(DefaultMountFolder()) {
    // The timer posts to this dialog under a fresh id, which BindEvents binds to OnTimer.
    debounceTimer.SetOwner(this, wxWindow::NewControlId());
    BuildLayout();
    // Runs after BuildLayout because it fills the controls it built.
    if (existing != nullptr) LoadVolume(*existing);

    quil_mem_info memory{};
    // If the memory query fails, the free RAM label stays empty.
    if (GetMemoryInfo(memory))
        freeRamLabel->SetLabel(wxString::Format(_("Free RAM: %s"), FormatSize(FreeRamForUser(memory, IsRoot(), held))));

    UpdateControls();
    UpdateStatus();

    Fit();
    // Only the width is raised to the minimum; the fitted height is kept.
    const wxSize fitted = GetSize();
    if (fitted.x < kMinDialogWidth) SetSize(wxSize(kMinDialogWidth, fitted.y));
    Layout();
    ShowStatusText(statusText);  // wrapped again, now that the column has its width
    CentreOnParent(wxBOTH);
}

void AddVolumeDlg::BuildLayout() {
    auto* top = new wxBoxSizer(wxVERTICAL);

    // Volume Information: size and path, the free RAM and the status line with the mode link.
    auto* infoBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Volume Information"));
    wxWindow* info = infoBox->GetStaticBox();
    // A two-column grid with gaps of 6 and 16, where column 1 grows. Row one holds size and path;
    // row two holds free RAM and the status line.
    auto* grid = new wxFlexGridSizer(2, 6, 16);
    grid->AddGrowableCol(1);

    auto* sizeRow = new wxBoxSizer(wxHORIZONTAL);
    sizeField = std::make_unique<SizeField>(info, sizeRow, kSizeFieldChars);
    const wxString units[] = {"MB", "GB"};
    unitChoice = new wxChoice(info, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, units, 0, wxDefaultValidator, "unit");
    // Selection indexes follow the order of units[], MB first, then GB.
    unitChoice->SetSelection(kUnitGB);
    sizeRow->Add(unitChoice, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    grid->Add(MakeLabeledRow(info, _("Size"), sizeRow), 0, wxEXPAND);

    pathField = new wxTextCtrl(info, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "path");
    auto* browse = new wxButton(info, wxID_ANY, _("Browse..."), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "browse");
    browseButton = browse;
    // Browse is at least 90 pixels wide, whatever its label measures.
    browse->SetMinSize(wxSize(std::max(browse->GetBestSize().x, 90), -1));
    auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
    pathRow->Add(pathField, 1, wxALIGN_CENTER_VERTICAL);
    pathRow->Add(browse, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    // Empty at first; UpdateModeLabels writes the label through pathLabel.
    grid->Add(MakeLabeledRow(info, wxEmptyString, pathRow, &pathLabel), 0, wxEXPAND);

    wxFont bold = GetFont().Bold();
    freeRamLabel = new wxStaticText(info, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "free_ram");
    freeRamLabel->SetFont(bold);
    grid->Add(freeRamLabel);

    statusLabel = new wxStaticText(info, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "status");
    statusLabel->SetFont(bold);
    // The toolkit refuses a link without label and URL; the link's URL is never opened.
    const wxString linkText = _("Use a source folder instead");
    modeLink = new KeyboardLink(info, linkText, linkText, wxHL_ALIGN_LEFT | wxBORDER_NONE | wxHL_CONTEXTMENU, "mode_link");
    auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
    statusRow->Add(statusLabel, 0, wxALIGN_CENTER_VERTICAL);
    statusRow->Add(modeLink, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(statusRow, 0, wxEXPAND);

    infoBox->Add(grid, 1, wxALL | wxEXPAND, 8);
    top->Add(infoBox, 0, wxALL | wxEXPAND, 14);

    // Volume Configuration: name, compression, mount point, folders and the two check boxes.
    auto* configBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Volume Configuration"));
    wxWindow* conf = configBox->GetStaticBox();
    // The size entry's width, the unit choice and their 8-pixel gap, so the name, compression and
    // mount point controls line up with the size row.
    const int rowWidth = sizeField->Width() + unitChoice->GetBestSize().x + 8;

    nameField = new wxTextCtrl(conf, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "name");
    const wxString levels[] = {_("Off"), _("Fast"), _("Normal"), _("Maximum")};
    compressionChoice = new wxChoice(conf, wxID_ANY, wxDefaultPosition, wxDefaultSize, kCompressionChoices, levels, 0,
                                     wxDefaultValidator, "compression");
    compressionChoice->SetSelection(0);
    mountPointLabel = new wxStaticText(conf, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                       wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_START, "mount_point");
    for (wxWindow* control : {static_cast<wxWindow*>(nameField), static_cast<wxWindow*>(compressionChoice),
                              static_cast<wxWindow*>(mountPointLabel)})
        control->SetMinSize(wxSize(rowWidth, control->GetMinSize().y));

    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(new wxStaticText(conf, wxID_ANY, _("Volume Name")), 0, wxBOTTOM, 2);
    left->Add(nameField, 0, wxBOTTOM, 10);
    left->Add(new wxStaticText(conf, wxID_ANY, _("Compression")), 0, wxBOTTOM, 2);
    left->Add(compressionChoice, 0, wxBOTTOM, 10);
    left->Add(new wxStaticText(conf, wxID_ANY, _("Mount Point")), 0, wxBOTTOM, 2);
    left->Add(mountPointLabel, 0, wxEXPAND);

    foldersField = new wxTextCtrl(conf, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(200, 80),
                                  wxTE_MULTILINE | wxHSCROLL, wxDefaultValidator, "folders");
    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(new wxStaticText(conf, wxID_ANY, _("Create Folders")), 0, wxBOTTOM, 2);
    right->Add(foldersField, 1, wxEXPAND);

    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    columns->Add(left, 0);
    columns->Add(right, 1, wxEXPAND | wxLEFT, 16);

    startupCheck = new wxCheckBox(conf, wxID_ANY, _("Create automatically at startup"), wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, "startup");
    // Both check boxes start on for a new volume; LoadVolume replaces them for an existing one.
    startupCheck->SetValue(true);
    saveAtShutdownCheck = new wxCheckBox(conf, wxID_ANY, SaveAtShutdownLabel(), wxDefaultPosition, wxDefaultSize, 0,
                                         wxDefaultValidator, "save_at_shutdown");
    saveAtShutdownCheck->SetValue(true);

    auto* configColumn = new wxBoxSizer(wxVERTICAL);
    configColumn->Add(columns, 0, wxEXPAND | wxBOTTOM, 18);
    configColumn->Add(startupCheck, 0, wxBOTTOM, 14);
    configColumn->Add(saveAtShutdownCheck);
    configColumn->AddSpacer(5);
    configBox->Add(configColumn, 0, wxALL | wxEXPAND, 8);
    top->Add(configBox, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 14);

    // Buttons: Advanced... on the left, OK and Cancel on the right.
    auto* advanced = new wxButton(this, wxID_ANY, _("Advanced..."), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "advanced");
    auto* buttons = new wxStdDialogButtonSizer;
    auto* ok = new wxButton(this, wxID_OK);
    ok->SetDefault();  // Enter in a field presses it
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    UseTranslatedStockLabels(this, {wxID_OK, wxID_CANCEL});
    buttons->Realize();
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->AddSpacer(12);
    buttonRow->Add(advanced, 0, wxALIGN_CENTER_VERTICAL);
    buttonRow->AddStretchSpacer();
    buttonRow->Add(buttons, 0, wxALIGN_CENTER_VERTICAL);
    top->Add(buttonRow, 0, wxALL | wxEXPAND, 14);

    SetSizer(top, true);
    // Must follow the creation of pathLabel and modeLink, which it labels.
    UpdateModeLabels();
    BindEvents(browse, advanced);
}

void AddVolumeDlg::BindEvents(wxWindow* browse, wxWindow* advanced) {
    // Catches every check box in the dialog. Skip lets the default handling run too.
    Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& event) {
        UpdateControls();
        event.Skip();
    });
    pathField->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
        UpdateControls();
        UpdateStatus();
        event.Skip();
    });
    // The size only changes the status line in source mode.
    const auto sizeChanged = [this](wxCommandEvent& event) {
        if (sourceMode) UpdateStatus();
        event.Skip();
    };
    sizeField->Text()->Bind(wxEVT_TEXT, sizeChanged);
    unitChoice->Bind(wxEVT_CHOICE, sizeChanged);
    // The name sets the mount point below the base folder, so the preview follows each keystroke.
    nameField->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
        UpdateMountPointPreview();
        event.Skip();
    });
    browse->Bind(wxEVT_BUTTON, &AddVolumeDlg::OnBrowse, this);
    modeLink->Bind(wxEVT_HYPERLINK, &AddVolumeDlg::OnToggleSource, this);
    advanced->Bind(wxEVT_BUTTON, &AddVolumeDlg::OnAdvanced, this);
    Bind(wxEVT_BUTTON, &AddVolumeDlg::OnOK, this, wxID_OK);
    Bind(wxEVT_TIMER, &AddVolumeDlg::OnTimer, this, debounceTimer.GetId());
}

// Keeps the stored config and the original flags, mode, paths, mount point and folders beside the
// shown inputs, so later code can compare against what the volume had.
void AddVolumeDlg::LoadVolume(const ExistingVolume& existing) {
    const quil_volume_config& c = existing.config;
    hasStored = true;
    storedConfig = c;
    shownInputs = InputsFromConfig(c);
    origFlags = c.flags;
    origNoAutoSave = c.noAutoSave;
    origMode = c.mode;

    const wxString image = FieldText(c.imagePath, sizeof c.imagePath);
    const wxString folder = FieldText(c.sourcePath, sizeof c.sourcePath);
    hadBackingPath = !image.empty() || !folder.empty();
    // When the config has both a folder and an image, the folder is taken as the backing path.
    origBackingPath = CleanPathText(!folder.empty() ? folder : image);
    origMountPoint = FieldText(c.mountPoint, sizeof c.mountPoint);
    const wxString pending = FieldText(c.pendingMountPoint, sizeof c.pendingMountPoint);
    // A pending mount point wins over the current one.
    effectiveMountPoint = !pending.empty() ? pending : origMountPoint;
    // The base folder is taken from the mount point only in image mode. In source mode the chosen
    // folder is the mount point itself. For example, "/mnt/vols/Data" gives base "/mnt/vols" and
    // name "Data".
    if (folder.empty() && !PathParent(effectiveMountPoint).empty()) baseFolder = PathParent(effectiveMountPoint);

    // ChangeValue sends no text event, so the preview is not updated here. The SetValue calls
    // below do send one, which runs UpdateControls and UpdateStatus.
    nameField->ChangeValue(PathBaseName(effectiveMountPoint));
    SetSizeControls(c.sizeBytes);
    startupCheck->SetValue(shownInputs.startup);
    saveAtShutdownCheck->SetValue(shownInputs.saveAtShutdown);
    compressionChoice->SetSelection(shownInputs.compression);
    foldersField->SetValue(existing.folders);
    origFolders = existing.folders;
    shownFolders = foldersField->GetValue();

    // sourceMode is set before SetValue so that the text event's handlers already see the folder
    // mode.
    if (!folder.empty()) {
        sourceMode = true;
        UpdateModeLabels();
        pathField->SetValue(folder);
    } else {
        pathField->SetValue(image);
    }

    // The advanced settings live in members until OnAdvanced edits them.
    periodicSave = shownInputs.periodicSave;
    saveMinutes = shownInputs.saveMinutes;
    wipeMemory = shownInputs.wipeMemory;
    noTrash = shownInputs.noTrash;
}

void AddVolumeDlg::UpdateModeLabels() {
    pathLabel->SetLabel(sourceMode ? _("Source Folder (optional)") : _("Image File (optional)"));
    modeLink->SetLabel(sourceMode ? _("Use an image file instead") : _("Use a source folder instead"));
    // The best size is cleared and reapplied so the link fits its new, different-length text
    // before Layout.
    modeLink->InvalidateBestSize();
    modeLink->SetSize(modeLink->GetBestSize());
    Layout();
}

// Each mode keeps its own path: the field and otherModePath swap. For example, with "/a.qli"
// typed, switching shows the earlier folder (empty the first time); switching back restores
// "/a.qli". ChangeValue sends no event, so the updates are called explicitly at the end.
void AddVolumeDlg::OnToggleSource(wxHyperlinkEvent&) {
    // Not skipped: the link's URL is not to be opened.
    const wxString kept = pathField->GetValue();
    sourceMode = !sourceMode;
    UpdateModeLabels();
    pathField->ChangeValue(otherModePath);
    otherModePath = kept;
    if (sourceMode)
        source = SourceExamination();  // examined afresh, which restarts the debounce
    else
        CancelFolderWalk();
    UpdateControls();
    UpdateStatus();
}

void AddVolumeDlg::UpdateControls() {
    // Path state is refreshed first, since hasPath below reads source.path and image.path.
    RefreshPathState();
    ApplyImageDefaults();
    const bool hasPath = sourceMode ? !source.path.empty() : !image.path.empty();
    UpdateMountPointPreview();
    saveAtShutdownCheck->Enable(hasPath);
    // In image mode with a valid image, size, unit and compression are locked.
    const bool sizeFree = sourceMode || !image.valid;
    sizeField->Enable(sizeFree);
    unitChoice->Enable(sizeFree);
    compressionChoice->Enable(sizeFree);
    // Folders to create can only be entered when no backing path is given.
    foldersField->Enable(!hasPath);
}

// In source mode a non-empty folder becomes the mount point itself.
bool AddVolumeDlg::UsesCustomMountPoint() const {
    return sourceMode && !CleanPathText(pathField->GetValue()).empty();
}

wxString AddVolumeDlg::GetVolumeName() const {
    wxString name = nameField->GetValue();
    return name.Trim(true).Trim(false);
}

// For example, a name of "  Data " is trimmed to "Data", giving JoinPath(baseFolder, "Data"). An
// empty name gives an empty path.
wxString AddVolumeDlg::GetMountPath() const {
    if (UsesCustomMountPoint()) return CleanPathText(pathField->GetValue());
    const wxString name = GetVolumeName();
    return name.empty() ? wxString() : JoinPath(baseFolder, name);
}

void AddVolumeDlg::UpdateMountPointPreview() {
    wxString preview = GetMountPath();
    // With no name yet, the preview still shows the base folder joined with an empty name.
    if (preview.empty()) preview = JoinPath(baseFolder, wxString());
    // The layout is redone only when the text really changed.
    if (mountPointLabel->GetLabel() != preview) {
        mountPointLabel->SetLabel(preview);
        mountPointLabel->SetToolTip(preview);
        Layout();
    }
    // The typed name is saved once, guarded by nameOverridden, and restored when the folder is
    // cleared or the mode changes. Meanwhile the field shows the folder's base name and is
    // disabled. ChangeValue avoids a text event that would call this method again.
    if (UsesCustomMountPoint()) {
        if (!nameOverridden) {
            savedName = nameField->GetValue();
            nameOverridden = true;
        }
        const wxString folderName = PathBaseName(GetMountPath());
        if (nameField->GetValue() != folderName) nameField->ChangeValue(folderName);
        nameField->Disable();
    } else {
        if (nameOverridden) {
            nameField->ChangeValue(savedName);
            nameOverridden = false;
        }
        nameField->Enable();
    }
}

void AddVolumeDlg::SetSizeControls(uint64_t bytes) {
    const SizeControls controls = SizeToControls(bytes);
    sizeField->ShowValue(controls.value);
    unitChoice->SetSelection(controls.unit);
}

uint64_t AddVolumeDlg::GetRequestedSize() const {
    // The bytes come from the entry text and the selected unit, read with the locale's decimal
    // separator.
    return ReadSizeEntry(sizeField->Entry(unitChoice->GetSelection()), DecimalSeparator()).bytes;
}

void AddVolumeDlg::OnAdvanced(wxCommandEvent&) {
    wxString path = pathField->GetValue();
    // Trim works on a copy; only trailing spaces are dropped before the emptiness test.
    const bool hasPath = !path.Trim(true).empty();
    AdvancedVolumeDlg dialog(this, periodicSave, saveMinutes, saveAtShutdownCheck->GetValue(), hasPath, noTrash,
                             wipeMemory);
    if (dialog.ShowModal() != wxID_OK) return;  // cancelled: the former values stay
    periodicSave = dialog.GetPeriodicSave();
    saveMinutes = dialog.GetSaveMinutes();
    noTrash = dialog.GetNoTrash();
    wipeMemory = dialog.GetWipeMemory();
}

void AddVolumeDlg::OnBrowse(wxCommandEvent&) {
    wxString typed = pathField->GetValue();
    typed.Trim(true);
    const wxString start = ChooserStartFolder(typed, wxGetHomeDir());
    if (sourceMode) {
        wxDirDialog chooser(this, _("Choose Source Folder"), start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (chooser.ShowModal() != wxID_OK) return;
        probedPath.clear();  // the same folder chosen again is judged again
        pathField->SetValue(chooser.GetPath());
        debounceTimer.StartOnce(kDebounceMs);
    } else {
        // The file typed so far is proposed again, in its folder.
        const wxString clean = CleanPathText(typed);
        // The typed name is proposed only when it is absolute and the chooser opens in its parent.
        // For example, "/data/vol.qli" with start "/data" proposes "vol.qli".
        const wxString name = !clean.empty() && clean[0] == '/' && start == PathParent(clean) ? PathBaseName(clean) : wxString();
        // wxFD_SAVE lets the user name a file that does not exist yet.
        wxFileDialog chooser(this, _("Choose Image File"), start, name, _("Quillory images (*.qli)|*.qli"), wxFD_SAVE);
        if (chooser.ShowModal() != wxID_OK) return;
        pathField->SetValue(chooser.GetPath());
    }
}
