/*
 * Builds the Advanced Volume Properties dialog and hands every rule to advanced_volume_rules. The
 * constructor lays out the Trash and memory-wipe check boxes and the periodic save row, then calls
 * UpdateSaveControls, which runs again on each click of the periodic check box. The getters pass
 * the control values through AdvancedVolumeResult, so callers get only values the rules allow.
 */
#include "desktop/dialogs/advanced_volume_dlg.h"

#include "desktop/dialogs/advanced_volume_rules.h"
#include "desktop/foundation/platform.h"

#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/translation.h>

AdvancedVolumeDlg::AdvancedVolumeDlg(wxWindow* parent, bool periodicSave, int saveMinutes, bool saveAtShutdown,
                                     bool hasBackingPath, bool noTrash, bool wipeMemory)
    : wxDialog(parent, wxID_ANY, _("Advanced Volume Properties")),
      saveAtShutdown(saveAtShutdown),
      hasBackingPath(hasBackingPath) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* options = new wxStaticBoxSizer(wxVERTICAL, this, _("Volume Options"));
    auto* optionsColumn = new wxBoxSizer(wxVERTICAL);
    noTrashCheck = new wxCheckBox(options->GetStaticBox(), wxID_ANY, _("Do not use the Trash on this volume"),
                                  wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "noTrash");
    noTrashCheck->SetValue(noTrash);
    wipeCheck = new wxCheckBox(options->GetStaticBox(), wxID_ANY, _("Wipe memory before releasing it to the system"),
                               wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "wipeMemory");
    wipeCheck->SetValue(wipeMemory);
    optionsColumn->Add(noTrashCheck, 0, 0, 0);
    optionsColumn->Add(wipeCheck, 0, wxTOP, 10);
    options->Add(optionsColumn, 0, wxEXPAND | wxALL, 8);
    top->Add(options, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 14);

    auto* saves = new wxStaticBoxSizer(wxVERTICAL, this, _("Save Options"));
    wxWindow* saveBox = saves->GetStaticBox();
    auto* savesColumn = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    periodicCheck = new wxCheckBox(saveBox, wxID_ANY, _("Save changes every (minutes)"), wxDefaultPosition,
                                   wxDefaultSize, 0, wxDefaultValidator, "periodicSave");
    periodicCheck->SetValue(periodicSave);
    // ShownSaveMinutes fits a stored period into the control's range: 0 shows 60, 2000 shows 1440.
    minutesCtrl = new wxSpinCtrl(saveBox, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                 kMinSaveMinutes, kMaxSaveMinutes, ShownSaveMinutes(saveMinutes), "saveMinutes");
    SetEntryWidthChars(minutesCtrl, 3);
    row->Add(periodicCheck, 0, wxALIGN_CENTER_VERTICAL, 0);
    row->Add(minutesCtrl, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    savesColumn->Add(row, 0, 0, 0);
    // The note is added only when saving at shutdown or the backing path is missing, and it is
    // never removed, since neither field changes while the dialog is open.
    if (SaveControlsFor(saveAtShutdown, hasBackingPath, periodicSave).noteShown) {
        auto* note = new wxStaticText(saveBox, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "saveNote");
        note->SetLabelText(_("Turn on saving changes to enable periodic saves."));
        savesColumn->Add(note, 0, wxTOP, 8);
    }
    saves->Add(savesColumn, 0, wxEXPAND | wxALL, 8);
    top->Add(saves, 0, wxEXPAND | wxALL, 14);

    top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 14);
    UseTranslatedStockLabels(this, {wxID_OK, wxID_CANCEL});

    SetSizer(top);
    // This call comes before Fit. It unchecks periodic saving where it is not allowed, so a stored
    // true is not shown as chosen. It also disables the minutes unless the box is checked.
    UpdateSaveControls();
    BindEvents();
    Fit();
    CentreOnParent(wxBOTH);
}

AdvancedVolumeDlg::~AdvancedVolumeDlg() = default;

// The check box value is filtered, not returned as is: it counts only when saving at shutdown and
// a backing path both allow it. The last two arguments do not affect this field.
bool AdvancedVolumeDlg::GetPeriodicSave() const {
    return AdvancedVolumeResult(saveAtShutdown, hasBackingPath, periodicCheck->GetValue(), minutesCtrl->GetValue(),
                                false, false)
        .periodicSave;
}

// Only the minutes matter here, so the flags are passed as false; a value below 1 would come back
// as 1.
int AdvancedVolumeDlg::GetSaveMinutes() const {
    return AdvancedVolumeResult(saveAtShutdown, hasBackingPath, false, minutesCtrl->GetValue(), false, false)
        .saveMinutes;
}

bool AdvancedVolumeDlg::GetNoTrash() const { return noTrashCheck->GetValue(); }

bool AdvancedVolumeDlg::GetWipeMemory() const { return wipeCheck->GetValue(); }

void AdvancedVolumeDlg::UpdateSaveControls() {
    const SaveControlsState state = SaveControlsFor(saveAtShutdown, hasBackingPath, periodicCheck->GetValue());
    periodicCheck->Enable(state.periodicEnabled);
    // Unchecking as well as disabling keeps the shown state equal to what GetPeriodicSave returns.
    if (!state.periodicEnabled) periodicCheck->SetValue(false);
    minutesCtrl->Enable(state.minutesEnabled);
}

void AdvancedVolumeDlg::BindEvents() {
    periodicCheck->Bind(wxEVT_CHECKBOX, &AdvancedVolumeDlg::OnPeriodicClicked, this);
}

void AdvancedVolumeDlg::OnPeriodicClicked(wxCommandEvent& event) {
    UpdateSaveControls();
    // Skip lets other handlers still see the click.
    event.Skip();
}
