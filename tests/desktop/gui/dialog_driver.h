// Drives the program's own modal dialogs from a test: each toolkit dialog runs modally for real and
// the test's next action runs inside its loop (it reads and sets the controls, then presses a button);
// message boxes are recorded and answered from a queue, as the DialogRecorder does.
//
//     DialogDriver driver;
//     driver.Drive([](wxDialog* dialog) { SetText(dialog, "name", "photos"); Press(dialog, wxID_OK); });
//     driver.Answer(wxID_YES);  // for a message box the dialog or the command shows
#pragma once

#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <deque>
#include <functional>
#include <vector>

namespace quil::test {

struct SeenDialog {
    bool isMessageBox = false;
    wxString title;    // a toolkit dialog's title
    wxString message;  // a message box's text: headline, blank line, detail
    long style = 0;
    wxString yes, no;
};

class DialogDriver : public wxModalDialogHook {
public:
    using Action = std::function<void(wxDialog*)>;

    DialogDriver() { Register(); }
    ~DialogDriver() override {
        Unregister();
        EXPECT_TRUE(actions.empty()) << actions.size() << " dialog(s) expected but never shown";
        EXPECT_TRUE(answers.empty()) << answers.size() << " message box(es) expected but never shown";
    }

    void Drive(Action action) { actions.push_back(std::move(action)); }
    void Answer(int id) { answers.push_back(id); }
    const std::vector<SeenDialog>& Seen() const { return seen; }
    std::vector<SeenDialog> MessageBoxes() const {
        std::vector<SeenDialog> boxes;
        for (const SeenDialog& d : seen)
            if (d.isMessageBox) boxes.push_back(d);
        return boxes;
    }

protected:
    int Enter(wxDialog* dialog) override {
        SeenDialog rec;
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            rec.isMessageBox = true;
            rec.message = box->GetMessage();
            rec.style = box->GetMessageDialogStyle();
            rec.yes = box->GetYesLabel();
            rec.no = box->GetNoLabel();
            seen.push_back(rec);
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected message box: " << rec.message;
                return wxID_CANCEL;
            }
            const int id = answers.front();
            answers.pop_front();
            return id;
        }
        rec.title = dialog->GetTitle();
        seen.push_back(rec);
        if (actions.empty()) {
            ADD_FAILURE() << "unexpected dialog \"" << rec.title << "\"";
            return wxID_CANCEL;
        }
        Action action = std::move(actions.front());
        actions.pop_front();
        dialog->CallAfter([dialog, action] { action(dialog); });
        return wxID_NONE;  // shown for real; the action runs inside its loop
    }
    void Exit(wxDialog*) override {}

private:
    std::deque<Action> actions;
    std::deque<int> answers;
    std::vector<SeenDialog> seen;
};

template <typename T>
T* Control(wxWindow* dialog, const char* name) {
    T* control = dynamic_cast<T*>(wxWindow::FindWindowByName(name, dialog));
    EXPECT_NE(control, nullptr) << name;
    return control;
}

// Types into a text field: its text-changed handlers run.
inline void SetText(wxWindow* dialog, const char* name, const wxString& text) {
    if (auto* field = Control<wxTextCtrl>(dialog, name)) field->SetValue(text);
}

inline void SetSize(wxWindow* dialog, int value, int unit) {
    if (auto* spin = Control<wxSpinCtrl>(dialog, "size")) spin->SetValue(value);
    if (auto* choice = Control<wxChoice>(dialog, "unit")) {
        choice->SetSelection(unit);
        wxCommandEvent changed(wxEVT_CHOICE, choice->GetId());
        changed.SetEventObject(choice);
        changed.SetInt(unit);
        choice->GetEventHandler()->ProcessEvent(changed);
    }
}

inline void SetChecked(wxWindow* dialog, const char* name, bool on) {
    auto* box = Control<wxCheckBox>(dialog, name);
    if (box == nullptr) return;
    box->SetValue(on);
    wxCommandEvent clicked(wxEVT_CHECKBOX, box->GetId());
    clicked.SetEventObject(box);
    clicked.SetInt(on ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(clicked);
}

// Presses the dialog's button `id` as a click would.
inline void Press(wxWindow* dialog, int id) {
    wxWindow* button = dialog->FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

inline wxString LabelOf(wxWindow* dialog, const char* name) {
    auto* label = Control<wxStaticText>(dialog, name);
    return label != nullptr ? label->GetLabelText() : wxString();
}

}  // namespace quil::test
