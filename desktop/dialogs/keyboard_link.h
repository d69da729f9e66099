// A link of the toolkit's generic kind made for the keyboard: it wears a focus mark that can be seen
// (a dotted frame in the link's own colour around its label; the toolkit's own mark is drawn through
// the program's renderer, which hides focus rectangles) and Enter follows it, as Space and a click do.
#pragma once

#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>

class KeyboardLink : public wxGenericHyperlinkCtrl {
public:
    // As the toolkit's generic link: `label` shown, `url` carried by its wxEVT_HYPERLINK event.
    KeyboardLink(wxWindow* parent, const wxString& label, const wxString& url, long style, const wxString& name);
    ~KeyboardLink() override;

protected:
    // The label with room around it for the focus mark.
    wxSize DoGetBestClientSize() const override;

private:
    void OnPaintLink(wxPaintEvent& event);
    void OnKeyDown(wxKeyEvent& event);
};
