#include "desktop/dialogs/size_field.h"

#include "desktop/foundation/platform.h"

#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

SizeField::SizeField(wxWindow* parent, wxSizer* row, int widthChars) {
    text = new wxTextCtrl(parent, wxID_ANY, "1", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "size");
    SetEntryWidthChars(text, widthChars);
    arrows = new wxSpinButton(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_HORIZONTAL, "size_arrows");
    // The arrows only say which way; the number is the field's. Kept in the middle of a range, so
    // that both always answer.
    arrows->SetRange(0, 2);
    arrows->SetValue(1);
    const auto step = [this](wxSpinEvent& event, bool up) {
        event.Veto();  // the arrows stay in the middle
        Step(up);
    };
    arrows->Bind(wxEVT_SPIN_UP, [step](wxSpinEvent& event) { step(event, true); });
    arrows->Bind(wxEVT_SPIN_DOWN, [step](wxSpinEvent& event) { step(event, false); });
    text->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if ((key == WXK_UP || key == WXK_DOWN) && !event.HasAnyModifiers()) {
            Step(key == WXK_UP);
            return;
        }
        event.Skip();
    });
    row->Add(text, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(arrows, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 2);
}

SizeEntry SizeField::Entry(int unit) const { return SizeEntry(text->GetValue(), unit); }

void SizeField::ShowValue(int value) { text->ChangeValue(SizeEntry(value, kUnitGB).text); }

void SizeField::Enable(bool enable) {
    text->Enable(enable);
    arrows->Enable(enable);
}

int SizeField::Width() const { return text->GetSize().x + 2 + arrows->GetSize().x; }

void SizeField::Step(bool up) {
    // As typed into the field: its handlers run.
    text->SetValue(StepSizeText(text->GetValue(), up));
    text->SetInsertionPointEnd();
}
