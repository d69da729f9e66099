// The Advanced Volume Properties dialog behind the Add Volume dialog's "Advanced..." button: the Trash
// and memory-wipe options and the periodic save of the volume. It edits the values passed in; the
// caller reads them back after wxID_OK.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;
class wxSpinCtrl;
class wxStaticText;

class AdvancedVolumeDlg : public wxDialog {
public:
    // saveMinutes below 1 shows 60; saveAtShutdown and hasBackingPath decide whether periodic saving
    // can be chosen at all.
    AdvancedVolumeDlg(wxWindow* parent, bool periodicSave, int saveMinutes, bool saveAtShutdown, bool hasBackingPath,
                      bool noTrash, bool wipeMemory);
    ~AdvancedVolumeDlg() override;

    bool GetPeriodicSave() const;
    int GetSaveMinutes() const;  // 1 to 1440
    bool GetNoTrash() const;
    bool GetWipeMemory() const;

    // Enables the save controls as the periodic check box and the two conditions allow.
    void UpdateSaveControls();

private:
    void BindEvents();
    void OnPeriodicClicked(wxCommandEvent& event);

    bool saveAtShutdown;
    bool hasBackingPath;
    wxCheckBox* periodicCheck = nullptr;
    wxSpinCtrl* minutesCtrl = nullptr;
    wxCheckBox* noTrashCheck = nullptr;
    wxCheckBox* wipeCheck = nullptr;
};
