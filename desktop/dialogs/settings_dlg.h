// The Settings dialog: start at login, the notification-area icon's style, and (for an administrator)
// the service-wide permission for standard users. It only edits the values passed in; the main window
// reads them back after wxID_OK and applies them.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;
class wxChoice;

class SettingsDlg : public wxDialog {
public:
    // isAdmin: the user may change the service setting (root, and the service answered); otherwise the
    // permission's check box is disabled.
    SettingsDlg(wxWindow* parent, bool autostart, int trayIconStyle, bool isAdmin, bool allowStandardUsers);
    ~SettingsDlg() override;

    bool GetAutostart() const;
    int GetTrayIconStyle() const;  // 0 colour, 1 white, 2 black
    bool GetAllowStandardUsers() const;

private:
    wxCheckBox* autostartCheck = nullptr;
    wxChoice* trayIconChoice = nullptr;
    wxCheckBox* allowCheck = nullptr;
};
