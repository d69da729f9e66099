/*
 * Supplies the volume list to a wxDataView virtual list. Free functions derive each cell's text,
 * icon, usage percentage and greying from a VolumeRow, and also sort rows and compare their order.
 * FillRowTexts must run before rows are shown, because it fills the compressionText and pathText
 * fields that CellText reads. VolumeListModel holds the rows and three 16 px icons, answers value
 * and attribute requests by row index, and returns empty or default results for an index out of
 * range.
 */
#include "desktop/mainwindow/volume_list_model.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/resources.h"
#include "desktop/foundation/texts.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/mainwindow/text_order.h"

#include <wx/intl.h>
#include <wx/settings.h>

#include <algorithm>
#include <climits>

bool HasImagePath(const VolumeRow& row) {
    // A path counts as set when the first byte of the field is not a terminator.
    return row.info.imagePath[0] != '\0';
}

bool IsFolderBacked(const VolumeRow& row) {
    return row.info.folderBacked != 0;
}

int PendingCompressionLevel(const VolumeRow& row) {
    // Returns -1 when there is nothing pending: the volume is unmounted, has no stored config, or
    // its stored level is above the maximum. Otherwise it returns the stored level only when it
    // differs from the live one.
    if (!row.mounted || row.info.hasConfig == 0 || row.info.compression > QUIL_COMPRESS_MAX_LEVEL) return -1;
    const int stored = static_cast<int>(row.info.compression);
    return stored != row.GetCompressionLevel() ? stored : -1;
}

long UsagePercent(const VolumeRow& row) {
    if (!row.mounted || row.info.sizeBytes == 0) return -1;
    // The 128-bit product keeps usedBytes × 100 from overflowing 64 bits; for example 3 GiB used
    // of 4 GiB gives 75. The result goes above 100 when used exceeds size and is capped at
    // LONG_MAX.
    const unsigned __int128 pct = static_cast<unsigned __int128>(row.info.usedBytes) * 100 / row.info.sizeBytes;
    return pct > static_cast<unsigned __int128>(LONG_MAX) ? LONG_MAX : static_cast<long>(pct);
}

wxString FlagLetters(const VolumeRow& row) {
    wxString letters;
    // The P flag needs an image or source folder and autosave not turned off; it is doubled when a
    // periodic save period is set.
    if ((HasImagePath(row) || IsFolderBacked(row)) && row.info.noAutoSave == 0)
        letters += row.info.autoSavePeriodSec != 0 ? "PP" : "P";
    if (row.GetCompressionLevel() != 0) letters += "C";
    if (row.info.flags & QUIL_VOLUME_NOTRASH) letters += "N";
    if (row.info.flags & QUIL_VOLUME_WIPE) letters += "W";
    if (row.info.mountable == 0) letters += "M";
    return letters;
}

// COL_USAGE falls to the default and gives no text; its cell is drawn from the long value that
// GetValueByRow supplies.
wxString CellText(const VolumeRow& row, unsigned column) {
    switch (column) {
        case COL_VOLUME: return row.displayName;
        case COL_SIZE: return FormatSizeLimit(row.info.sizeBytes);
        case COL_COMPRESSION: return row.compressionText;
        case COL_FLAGS: return FlagLetters(row);
        case COL_PATH: return row.pathText;
        default: return wxString();
    }
}

VolumeIcon VolumeIconOf(const VolumeRow& row) {
    if (row.mounted) return VolumeIcon::Mounted;
    return row.warning ? VolumeIcon::Warning : VolumeIcon::Unmounted;
}

bool IsCellGreyed(const VolumeRow& row, unsigned column) {
    // The usage column is never greyed; for an unmounted row it holds -1 and draws nothing.
    return !row.mounted && column != COL_USAGE;
}

bool VolumeSortsBefore(const VolumeRow& a, const VolumeRow& b) {
    // Rows sort by base name ignoring case, and the full mount point breaks ties between equal
    // base names.
    const int byName = CompareNamesNoCase(PathBaseName(a.mountPoint), PathBaseName(b.mountPoint));
    if (byName != 0) return byName < 0;
    return a.mountPoint.compare(b.mountPoint) < 0;
}

void SortVolumes(std::vector<VolumeRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), VolumeSortsBefore);
}

bool SameVolumesInOrder(const std::vector<VolumeRow>& a, const std::vector<VolumeRow>& b) {
    // Only mount points are compared, position by position; changed details of the same volumes
    // still count as the same.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].mountPoint != b[i].mountPoint) return false;
    return true;
}

int FillRowTexts(std::vector<VolumeRow>& rows, const RowMarks& marks, int64_t nowMs) {
    bool anyFolder = false, anyImage = false;
    for (VolumeRow& row : rows) {
        // The text is rebuilt on each call: the live level's name, then a separator and the stored
        // level's name when a change waits for the next mount.
        row.compressionText = CompressionLevelName(row.GetCompressionLevel());
        if (const int next = PendingCompressionLevel(row); next >= 0)
            row.compressionText += wxString::FromUTF8(" \xE2\x86\x92 ") + CompressionLevelName(next);
        row.bytesSaved = 0;
        const uint64_t used = row.info.usedBytes, ram = row.info.ramUsed;
        // Bytes saved are shown only for a mounted, compressed volume whose nonzero RAM use is
        // below its used bytes; for example 100 MiB used in 40 MiB of RAM shows 60 MiB.
        if (row.mounted && row.GetCompressionLevel() != 0 && ram != 0 && ram < used) {
            row.bytesSaved = used - ram;
            row.compressionText += wxString::FromUTF8(" \xC2\xB7 \xE2\x96\xBC") + FormatSize(row.bytesSaved);
        }
        // A folder-backed row shows its mount point; other rows show their image path, which may
        // be empty.
        if (IsFolderBacked(row))
            row.pathText = row.mountPoint;
        else
            row.pathText = TextFromUtf8Field(row.info.imagePath, sizeof row.info.imagePath);
        // A mark applies only when its text is non-empty and the row's mount point is listed. It
        // replaces the save age and is not shown alongside it.
        const bool marked = !marks.mark.empty() && std::find(marks.mountPoints.begin(), marks.mountPoints.end(),
                                                             row.mountPoint) != marks.mountPoints.end();
        if (marked) {
            row.pathText += row.pathText.empty() ? marks.mark : " " + marks.mark;
        } else if (!row.pathText.empty()) {
            // The save age is added only when FormatTimeAgo gives some text.
            const wxString age = FormatTimeAgo(row.lastSaveTime, nowMs);
            if (!age.empty()) row.pathText += " " + wxString::Format(_("Saved: %s"), age);
        }
        anyFolder = anyFolder || IsFolderBacked(row);
        anyImage = anyImage || HasImagePath(row);
    }
    // The result is a bitmask, 2 for any folder-backed row and 1 for any image path, so both give
    // 3; PathColumnTitle reads it.
    return (anyFolder ? 2 : 0) + (anyImage ? 1 : 0);
}

wxString PathColumnTitle(int mode) {
    switch (mode) {
        case 3: return _("Image File or Source Folder");
        case 2: return _("Source Folder");
        // Both 0 and 1 fall here, so an empty list still gets the image file title.
        default: return _("Image File");
    }
}

VolumeListModel::VolumeListModel()
    : wxDataViewVirtualListModel(0),
      mountedIcon(LoadIcon(ICON_MOUNTED, 16)),
      unmountedIcon(LoadIcon(ICON_UNMOUNTED, 16)),
      warningIcon(LoadIcon(ICON_WARNING, 16)) {}

VolumeListModel::~VolumeListModel() = default;

unsigned VolumeListModel::GetColumnCount() const {
    return kVolumeColumnCount;
}

wxString VolumeListModel::GetColumnType(unsigned column) const {
    // These types must match what GetValueByRow puts into the variant for each column.
    if (column == COL_VOLUME) return "wxDataViewIconText";
    if (column == COL_USAGE) return "long";
    return "string";
}

const VolumeRow* VolumeListModel::RowAt(unsigned index) const {
    return index < rows.size() ? &rows[index] : nullptr;
}

void VolumeListModel::GetValueByRow(wxVariant& variant, unsigned row, unsigned column) const {
    const VolumeRow* r = RowAt(row);
    // A row or column out of range gets an empty string instead of a value.
    if (r == nullptr || column >= kVolumeColumnCount) {
        variant = wxString();
        return;
    }
    if (column == COL_VOLUME) {
        const VolumeIcon kind = VolumeIconOf(*r);
        const wxBitmapBundle& icon = kind == VolumeIcon::Mounted  ? mountedIcon
                                     : kind == VolumeIcon::Warning ? warningIcon
                                                                   : unmountedIcon;
        variant << wxDataViewIconText(r->displayName, icon);
    } else if (column == COL_USAGE) {
        // A long of -1 tells UsageBarRenderer to draw nothing.
        variant = UsagePercent(*r);
    } else {
        variant = CellText(*r, column);
    }
}

bool VolumeListModel::SetValueByRow(const wxVariant&, unsigned, unsigned) {
    // The list is read-only, so every edit is refused.
    return false;
}

bool VolumeListModel::GetAttrByRow(unsigned row, unsigned column, wxDataViewItemAttr& attr) const {
    const VolumeRow* r = RowAt(row);
    // Returning false leaves the cell with its default look; only greyed cells get the grey text
    // colour.
    if (r == nullptr || !IsCellGreyed(*r, column)) return false;
    attr.SetColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    return true;
}
