/*
 * Computes and paints the memory bar. RamBarSegments turns total, available and volume bytes into
 * labelled, coloured segments. LayoutRamSegments gives them x and width from the label widths and
 * the byte shares. The panel keeps the three figures, repaints when they or its size change, and
 * rebuilds and lays out the segments on every paint.
 */
#include "desktop/mainwindow/ram_bar_panel.h"

#include "desktop/foundation/texts.h"

#include <wx/dcclient.h>
#include <wx/graphics.h>
#include <wx/intl.h>

#include <memory>

namespace {

constexpr uint64_t kGiB = 1073741824;

double InGiB(uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kGiB);
}

}  // namespace

std::vector<RamSegment> RamBarSegments(uint64_t totalBytes, uint64_t availableBytes, uint64_t volumeBytes) {
    std::vector<RamSegment> segments;
    if (volumeBytes != 0) {
        RamSegment s;
        s.bytes = volumeBytes;
        s.colour = wxColour(50, 100, 160, 230);
        s.label = FormatSize(volumeBytes);  // 20 MB, not 0.0 GB
        segments.push_back(s);
    }
    RamSegment free;
    free.bytes = availableBytes;
    // The free segment turns red below 1 GiB: 0.9 GiB free is red, 1.0 GiB is green.
    free.colour = availableBytes < kGiB ? wxColour(160, 40, 40, 230) : wxColour(40, 130, 65, 230);
    free.label = wxString::Format(_("Free: %s GB"), FormatTenths(InGiB(availableBytes)));
    segments.push_back(free);
    RamSegment inUse;
    // Guards the unsigned subtraction. With total 16 GiB, available 10 GiB and volumes 2 GiB, in
    // use is 4 GiB; with volumes 7 GiB, 7 is not below 6, so in use becomes 0 instead of wrapping.
    const bool fits = availableBytes < totalBytes && volumeBytes < totalBytes - availableBytes;
    inUse.bytes = fits ? totalBytes - availableBytes - volumeBytes : 0;
    inUse.colour = wxColour(90, 90, 90, 230);
    inUse.label = wxString::Format(_("In Use: %s GB"), FormatTenths(InGiB(inUse.bytes)));
    segments.push_back(inUse);
    return segments;
}

void LayoutRamSegments(std::vector<RamSegment>& segments, uint64_t totalBytes, int clientWidth,
                       const std::function<int(const wxString&)>& textWidth) {
    if (segments.empty() || totalBytes == 0) return;
    // One gap between each pair of segments: three segments with a 4 px gap need 8 px.
    const int gaps = kRamSegmentGap * static_cast<int>(segments.size() - 1);
    long long needed = gaps;
    for (RamSegment& s : segments) {
        s.minWidth = textWidth(s.label) + 20;
        const double share = static_cast<double>(s.bytes) / static_cast<double>(totalBytes) * clientWidth;
        s.width = std::max(static_cast<int>(share), s.minWidth);
        needed += s.width;
    }
    // Shrinking stops at each minimum, so excess can remain when every segment is at its minimum;
    // the last segment's width is then set below, and the paint skips it when that width is 0 or
    // less.
    if (needed > clientWidth) {
        long long excess = needed - clientWidth;
        for (size_t i = segments.size(); i-- > 0 && excess > 0;) {
            const long long give = std::min<long long>(excess, segments[i].width - segments[i].minWidth);
            if (give <= 0) continue;
            segments[i].width -= static_cast<int>(give);
            excess -= give;
        }
    } else {
        int others = 0;
        for (size_t i = 1; i < segments.size(); ++i) others += segments[i].width;
        // Spare room goes to the first segment: at 400 px with 8 px of gaps and the others at 120
        // and 90, the first becomes 182.
        segments[0].width = clientWidth - gaps - others;
    }
    int x = 0;
    for (RamSegment& s : segments) {
        s.x = x;
        x += s.width + kRamSegmentGap;
    }
    // Absorbs the rounding of the proportional widths so the bar reaches the right edge exactly.
    segments.back().width = clientWidth - segments.back().x;
}

RamBarPanel::RamBarPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel") {
    SetMinSize(wxSize(-1, 21));
    BindEvents();
}

RamBarPanel::~RamBarPanel() = default;

void RamBarPanel::BindEvents() {
    Bind(wxEVT_PAINT, &RamBarPanel::OnPaint, this);
    Bind(wxEVT_SIZE, &RamBarPanel::OnSize, this);
}

void RamBarPanel::SetFigures(uint64_t total, uint64_t available, uint64_t volumes) {
    // Unchanged figures skip the repaint, so repeated polls with the same numbers cost nothing.
    if (total == totalBytes && available == availableBytes && volumes == volumeBytes) return;
    totalBytes = total;
    availableBytes = available;
    volumeBytes = volumes;
    Refresh();
}

void RamBarPanel::OnSize(wxSizeEvent& event) {
    // The layout depends on the width, so every resize repaints; Skip keeps the default size
    // handling.
    Refresh();
    event.Skip();
}

void RamBarPanel::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    const wxSize client = GetClientSize();
    // Nothing is drawn before the first figures arrive or while the panel is too narrow.
    if (totalBytes == 0 || client.x <= 2) return;
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (!gc) return;
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    gc->SetFont(GetFont(), *wxWHITE);
    std::vector<RamSegment> segments = RamBarSegments(totalBytes, availableBytes, volumeBytes);
    LayoutRamSegments(segments, totalBytes, client.x, [&](const wxString& text) {
        double w = 0, h = 0;
        gc->GetTextExtent(text, &w, &h);
        return static_cast<int>(w);
    });
    gc->SetPen(*wxTRANSPARENT_PEN);
    for (const RamSegment& s : segments) {
        if (s.width <= 0) continue;
        gc->SetBrush(wxBrush(s.colour));
        gc->DrawRoundedRectangle(s.x, 0, s.width, client.y, 4.0);
        double w = 0, h = 0;
        gc->GetTextExtent(s.label, &w, &h);
        // The clip cuts a label wider than its segment instead of letting it spill onto its
        // neighbour.
        gc->Clip(s.x, 0, s.width, client.y);
        gc->DrawText(s.label, s.x + (s.width - w) * 0.5, (client.y - h) * 0.5);
        gc->ResetClip();
    }
}
