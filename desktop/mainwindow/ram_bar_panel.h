// The strip below the list that divides the computer's memory into the RAM held by volumes, the free
// memory and the memory otherwise in use. The segments and their layout are plain functions; the
// panel paints them.
#pragma once

#include <wx/colour.h>
#include <wx/panel.h>

#include <cstdint>
#include <functional>
#include <vector>

struct RamSegment {
    uint64_t bytes = 0;
    wxColour colour;  // alpha 230
    wxString label;   // translated: the volumes' bytes as FormatSize words them, the others in GiB with one decimal
    int minWidth = 0;
    int x = 0;
    int width = 0;
};

inline constexpr int kRamSegmentGap = 4;

// The segments, left to right: the volumes' RAM (only when not 0), the free memory (red below
// 1 GiB), the memory otherwise in use. Widths are not yet laid out.
std::vector<RamSegment> RamBarSegments(uint64_t totalBytes, uint64_t availableBytes, uint64_t volumeBytes);

// Lays the segments out over `clientWidth` px: each at least its label's width + 20 px, otherwise in
// proportion to its bytes; too wide a bar gives back from the last segment leftwards down to the
// minimums, spare room goes to the first; the last segment ends at the right edge.
void LayoutRamSegments(std::vector<RamSegment>& segments, uint64_t totalBytes, int clientWidth,
                       const std::function<int(const wxString&)>& textWidth);

class RamBarPanel : public wxPanel {
public:
    explicit RamBarPanel(wxWindow* parent);
    ~RamBarPanel() override;

    // Stores the three figures and repaints when one of them changed.
    void SetFigures(uint64_t total, uint64_t available, uint64_t volumes);
    uint64_t TotalBytes() const { return totalBytes; }
    uint64_t AvailableBytes() const { return availableBytes; }
    uint64_t VolumeBytes() const { return volumeBytes; }

private:
    void BindEvents();
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);

    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;
    uint64_t volumeBytes = 0;
};
