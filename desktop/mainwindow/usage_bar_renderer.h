// The Usage cell: a green-to-red bar over the whole cell, covered beyond the used share, with the
// percentage on it. The geometry is a plain function; the renderer draws it.
#pragma once

#include <wx/colour.h>
#include <wx/dataview.h>
#include <wx/gdicmn.h>

// Where the bar of a cell goes. `draw` is false for a negative value (no limit, or unmounted).
struct UsageBarLayout {
    bool draw = false;
    wxRect bar;      // the cell, shrunk to 16 or 17 px high and centred when taller than 16 px
    int filled = 0;  // px of the bar left uncovered: width x min(value, 100) / 100
    wxString text;   // "<value>%", the value itself (an overfull volume reads above 100)
};
UsageBarLayout LayoutUsageBar(const wxRect& cell, long value);

struct UsageBarColours {
    wxColour green, yellow, red;
};
UsageBarColours UsageBarColoursFor(bool dark);

class UsageBarRenderer : public wxDataViewCustomRenderer {
public:
    UsageBarRenderer();
    ~UsageBarRenderer() override;

    bool SetValue(const wxVariant& variant) override;
    bool GetValue(wxVariant& variant) const override;
    bool Render(wxRect rect, wxDC* dc, int state) override;
    wxSize GetSize() const override;

private:
    long value = -1;
};
