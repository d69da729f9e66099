// Acts on a dialog's named controls as the user would (the handlers of a change or a click run), and
// reads them back; with DialogRecorder::Drive for a dialog shown for real.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtk/gtk.h>

namespace quil::test {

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

// Types `value` into the size field (its handlers run) and chooses the unit (0 MB, 1 GB).
inline void SetSize(wxWindow* dialog, const wxString& value, int unit) {
    wxWindow* size = wxWindow::FindWindowByName("size", dialog);
    if (auto* field = dynamic_cast<wxTextCtrl*>(size))
        field->SetValue(value);
    else if (auto* spin = dynamic_cast<wxSpinCtrl*>(size))
        spin->SetValue(value);
    else
        ADD_FAILURE() << "no size field";
    if (auto* choice = Control<wxChoice>(dialog, "unit")) {
        choice->SetSelection(unit);
        wxCommandEvent changed(wxEVT_CHOICE, choice->GetId());
        changed.SetEventObject(choice);
        changed.SetInt(unit);
        choice->GetEventHandler()->ProcessEvent(changed);
    }
}

inline void SetSize(wxWindow* dialog, int value, int unit) { SetSize(dialog, wxString::Format("%d", value), unit); }

// The text the size field shows on the screen.
inline wxString SizeText(wxWindow* dialog) {
    wxWindow* field = wxWindow::FindWindowByName("size", dialog);
    GtkWidget* entry = field != nullptr ? field->GetHandle() : nullptr;
    if (entry == nullptr || !GTK_IS_ENTRY(entry)) return wxString();
    return wxString::FromUTF8(gtk_entry_get_text(GTK_ENTRY(entry)));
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
