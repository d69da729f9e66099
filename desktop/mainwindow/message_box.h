// The program's one modal message box: a headline, an optional detail, the product caption and the
// caller's Yes and No labels; answers one of wxYES, wxNO, wxOK or wxCANCEL.
#pragma once

#include <wx/string.h>

class wxWindow;

// The message shown: the headline alone, or headline, a blank line and the detail.
wxString ComposeMessage(const wxString& headline, const wxString& detail);

// The button labels the box gets for `style`; an empty text is a button the style does not have.
struct MessageLabels {
    wxString yes, no, ok, cancel;
};
MessageLabels MessageButtonLabels(long style, const wxString& yesLabel, const wxString& noLabel);

// The answer bit of the identifier a message dialog returned: wxID_OK, wxID_YES, wxID_NO map to
// wxOK, wxYES, wxNO, every other identifier to wxCANCEL.
int MessageAnswer(int id);

int ShowMessage(wxWindow* parent, const wxString& headline, const wxString& detail, long style,
                const wxString& yesLabel = wxString(), const wxString& noLabel = wxString());
