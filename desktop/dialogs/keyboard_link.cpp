/*
 * Replaces the generic link's painting and key handling. The label is drawn inset by a padding,
 * with a dotted frame while focused. The best size grows by that padding, and Enter sends the link
 * event.
 */
#include "desktop/dialogs/keyboard_link.h"

#include <wx/dcclient.h>
#include <wx/pen.h>

namespace {

constexpr int kFocusPadding = 2;  // pixels between the label and the focus mark

}  // namespace

KeyboardLink::KeyboardLink(wxWindow* parent, const wxString& label, const wxString& url, long style,
                           const wxString& name)
    : wxGenericHyperlinkCtrl(parent, wxID_ANY, label, url, wxDefaultPosition, wxDefaultSize, style, name) {
    // Bound handlers run before the toolkit's own painting, which they replace.
    Bind(wxEVT_PAINT, &KeyboardLink::OnPaintLink, this);
    Bind(wxEVT_KEY_DOWN, &KeyboardLink::OnKeyDown, this);
}

KeyboardLink::~KeyboardLink() = default;

wxSize KeyboardLink::DoGetBestClientSize() const {
    // Padding on both sides of each axis makes the link 4 pixels wider and taller.
    return wxGenericHyperlinkCtrl::DoGetBestClientSize() + wxSize(2 * kFocusPadding, 2 * kFocusPadding);
}

void KeyboardLink::OnPaintLink(wxPaintEvent&) {
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());  // normal, hover or visited, as the link set it
    dc.SetTextBackground(GetBackgroundColour());
    const wxSize text = dc.GetTextExtent(GetLabel());
    const wxSize client = GetClientSize();
    // The text starts after the padding and is centred vertically.
    dc.DrawText(GetLabel(), kFocusPadding, (client.y - text.y) / 2);
    if (HasFocus()) {
        dc.SetPen(wxPen(GetForegroundColour(), 1, wxPENSTYLE_DOT));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(0, 0, client.x, client.y);
    }
}

void KeyboardLink::OnKeyDown(wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_RETURN && event.GetKeyCode() != WXK_NUMPAD_ENTER) {
        event.Skip();
        return;
    }
    // Enter raises the link's own wxEVT_HYPERLINK with its URL; other keys are skipped on.
    wxHyperlinkEvent follow(this, GetId(), GetURL());
    GetEventHandler()->ProcessEvent(follow);
}
