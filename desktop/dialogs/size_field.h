// The size field of the Add Volume and Resize Volume dialogs: a text field for the number (named
// "size"), so that a decimal separator typed into it stays as typed, with arrow buttons beside it
// (named "size_arrows"). The arrows, and the Up and Down keys in the field, step the number by one
// whole unit. The field's text is read with ReadSizeEntry (size_controls.h).
#pragma once

#include "desktop/dialogs/size_controls.h"

class wxSizer;
class wxSpinButton;
class wxTextCtrl;
class wxWindow;

class SizeField {
public:
    // Creates the two controls as children of `parent`, the field `widthChars` characters wide, and
    // adds them to `row`, centred vertically.
    SizeField(wxWindow* parent, wxSizer* row, int widthChars);

    wxTextCtrl* Text() const { return text; }
    // The field with the unit chosen beside it.
    SizeEntry Entry(int unit) const;
    // Shows a whole number without a text-changed event.
    void ShowValue(int value);
    void Enable(bool enable);
    // The width of the field and its arrows together.
    int Width() const;

private:
    void Step(bool up);

    wxTextCtrl* text = nullptr;
    wxSpinButton* arrows = nullptr;
};
