/*
 * Builds a single-box dialog from the values the caller passes and returns the controls' state
 * through three getters; nothing is saved here. The permission box always shows the value passed
 * in. It is disabled unless isAdmin, so for a non-admin its getter returns that same value.
 */
#include "desktop/dialogs/settings_dlg.h"

#include "desktop/dialogs/settings_values.h"
#include "desktop/foundation/platform.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/translation.h>

SettingsDlg::SettingsDlg(wxWindow* parent, bool autostart, int trayIconStyle, bool isAdmin, bool allowStandardUsers)
    : wxDialog(parent, wxID_ANY, _("Settings")) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* general = new wxStaticBoxSizer(wxVERTICAL, this, _("General"));
    wxWindow* box = general->GetStaticBox();
    auto* column = new wxBoxSizer(wxVERTICAL);

    autostartCheck = new wxCheckBox(box, wxID_ANY, _("Launch automatically at startup"), wxDefaultPosition,
                                    wxDefaultSize, 0, wxDefaultValidator, "autostart");
    autostartCheck->SetValue(autostart);
    column->Add(autostartCheck, 0, wxBOTTOM, 14);

    column->Add(new wxStaticText(box, wxID_ANY, _("Tray icon style")), 0, wxBOTTOM, 2);
    const wxString styles[] = {_("Colour"), _("White"), _("Black")};
    trayIconChoice = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, styles, 0, wxDefaultValidator,
                                  "trayIconStyle");
    // A stored style outside 0 to 2, such as 7, shows as Colour.
    trayIconChoice->SetSelection(TrayIconStyleSelection(trayIconStyle));
    // A minimum width of 240 keeps the choice from shrinking to its longest label.
    trayIconChoice->SetMinSize(wxSize(240, -1));
    column->Add(trayIconChoice, 0, wxBOTTOM, 14);

    allowCheck = new wxCheckBox(box, wxID_ANY, _("Allow standard users to modify settings"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "allowStandardUsers");
    allowCheck->SetValue(allowStandardUsers);
    allowCheck->Enable(isAdmin);
    column->Add(allowCheck, 0, wxTOP, 5);
    column->AddSpacer(20);

    general->Add(column, 0, wxEXPAND | wxALL, 8);
    top->Add(general, 0, wxEXPAND | wxALL, 14);
    // wxOK and wxCANCEL close the dialog with their IDs through wxDialog's own handlers.
    top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 14);
    UseTranslatedStockLabels(this, {wxID_OK, wxID_CANCEL});
    SetSizer(top);
    Fit();
    CentreOnParent(wxBOTH);
}

SettingsDlg::~SettingsDlg() = default;

bool SettingsDlg::GetAutostart() const { return autostartCheck->GetValue(); }

// The selection goes through the same mapping, so a choice with no selection (-1) reads back as
// colour.
int SettingsDlg::GetTrayIconStyle() const { return TrayIconStyleSelection(trayIconChoice->GetSelection()); }

bool SettingsDlg::GetAllowStandardUsers() const { return allowCheck->GetValue(); }
