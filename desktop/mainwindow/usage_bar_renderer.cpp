/*
 * Draws the Usage cell as a green-to-yellow-to-red gradient across the cell, paints the part past
 * the used percentage in the window colour, and centres the percentage text on top. LayoutUsageBar
 * works out the bar rectangle, fill width and label from the cell and the value without drawing
 * anything. UsageBarColoursFor picks the three colour stops for a light or dark appearance. Render
 * combines both on the DC, using the value last passed to SetValue.
 */
#include "desktop/mainwindow/usage_bar_renderer.h"

#include <wx/dc.h>
#include <wx/settings.h>

UsageBarLayout LayoutUsageBar(const wxRect& cell, long value) {
    UsageBarLayout layout;
    // A negative value returns the default layout with draw false, so Render paints nothing for
    // it.
    if (value < 0) return layout;
    layout.draw = true;
    // Only the fill is clamped; the label keeps the raw value, so 250 fills the whole bar and
    // reads "250%".
    const long pct = value > 100 ? 100 : value;
    wxRect bar = cell;
    // A 21 px cell gives shrink 2, so the bar moves down 2 px and is 17 px high; an odd excess
    // leaves 17 rather than 16.
    if (bar.height > 16) {
        const int shrink = (bar.height - 16) / 2;
        bar.y += shrink;
        bar.height -= 2 * shrink;
    }
    layout.bar = bar;
    // The product is taken in 64 bits so a wide cell times 100 cannot overflow int; for example a
    // width of 110 at 37% gives 40 px after truncation.
    layout.filled = static_cast<int>(static_cast<long long>(bar.width) * pct / 100);
    layout.text = wxString::Format("%ld%%", value);
    return layout;
}

UsageBarColours UsageBarColoursFor(bool dark) {
    if (dark) return {wxColour(90, 165, 29), wxColour(204, 163, 0), wxColour(204, 58, 0)};
    return {wxColour(113, 206, 36), wxColour(255, 204, 0), wxColour(255, 72, 0)};
}

UsageBarRenderer::UsageBarRenderer()
    : wxDataViewCustomRenderer("long", wxDATAVIEW_CELL_INERT, wxALIGN_CENTER_VERTICAL) {}

UsageBarRenderer::~UsageBarRenderer() = default;

bool UsageBarRenderer::SetValue(const wxVariant& variant) {
    value = variant.GetLong();
    return true;
}

bool UsageBarRenderer::GetValue(wxVariant& variant) const {
    variant = value;
    return true;
}

bool UsageBarRenderer::Render(wxRect rect, wxDC* dc, int) {
    const UsageBarLayout layout = LayoutUsageBar(rect, value);
    if (!layout.draw) return true;
    const wxRect& r = layout.bar;
    const UsageBarColours colours = UsageBarColoursFor(wxSystemSettings::GetAppearance().IsDark());
    // The gradient always spans the full bar and the unused part is covered afterwards, so each
    // position keeps the same colour whatever the value. With an odd width, the right half gets
    // the extra pixel.
    const int half = r.width / 2;
    dc->GradientFillLinear(wxRect(r.x, r.y, half, r.height), colours.green, colours.yellow, wxRIGHT);
    dc->GradientFillLinear(wxRect(r.x + half, r.y, r.width - half, r.height), colours.yellow, colours.red, wxRIGHT);
    // At 100% or more the whole gradient stays visible and this step is skipped.
    if (layout.filled < r.width) {
        dc->SetPen(*wxTRANSPARENT_PEN);
        dc->SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)));
        dc->DrawRectangle(r.x + layout.filled, r.y, r.width - layout.filled, r.height);
    }
    dc->SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    const wxSize extent = dc->GetTextExtent(layout.text);
    // The label is centred on the shrunk bar rather than on the whole cell.
    dc->DrawText(layout.text, r.x + (r.width - extent.x) / 2, r.y + (r.height - extent.y) / 2);
    return true;
}

wxSize UsageBarRenderer::GetSize() const {
    return wxSize(110, 18);
}
