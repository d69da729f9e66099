// The volume list's model: six cells for every VolumeRow, from the rows the poll stored. The cell
// rules are plain functions, so they can be checked without a display; the model only serves them
// to the list control.
#pragma once

#include "desktop/foundation/service_client.h"

#include <wx/bmpbndl.h>
#include <wx/dataview.h>

#include <cstdint>
#include <vector>

enum VolumeColumn : unsigned {
    COL_VOLUME = 0,
    COL_SIZE = 1,
    COL_USAGE = 2,
    COL_COMPRESSION = 3,
    COL_FLAGS = 4,
    COL_PATH = 5,
};
inline constexpr unsigned kVolumeColumnCount = 6;

bool HasImagePath(const VolumeRow& row);
bool IsFolderBacked(const VolumeRow& row);

// The compression level stored for a mounted volume's next mount when it differs from the level the
// volume runs with (a change the user chose not to apply by a remount); -1 when none waits.
int PendingCompressionLevel(const VolumeRow& row);

// The Usage cell: bytes used x 100 / size limit for a mounted volume with a limit, else -1 (empty).
long UsagePercent(const VolumeRow& row);

// The Flags cell: "PP" or "P" (saved periodically and at shutdown, or at shutdown only), "C"
// (compressed), "N" (no trash), "W" (wipe), "M" (mounted manually), in that order.
wxString FlagLetters(const VolumeRow& row);

// The text of a text column (Size, Compression, Flags, Path; Volume gives the display name); empty
// for the Usage column and any column past the last.
wxString CellText(const VolumeRow& row, unsigned column);

// Which icon the Volume cell shows.
enum class VolumeIcon { Mounted, Warning, Unmounted };
VolumeIcon VolumeIconOf(const VolumeRow& row);

// Whether a cell is drawn in the grey text colour: the cells of an unmounted volume, except Usage.
bool IsCellGreyed(const VolumeRow& row, unsigned column);

// The list's order: by the last component of the mount point, compared case-insensitively in the
// user's locale; equal names by the whole mount point, exactly.
bool VolumeSortsBefore(const VolumeRow& a, const VolumeRow& b);
void SortVolumes(std::vector<VolumeRow>& rows);

// Both lists name the same volumes in the same order (mount points compared exactly).
bool SameVolumesInOrder(const std::vector<VolumeRow>& a, const std::vector<VolumeRow>& b);

// The rows a background job acts on (mount points, exactly) and the mark they show ("Saving…").
struct RowMarks {
    std::vector<wxString> mountPoints;
    wxString mark;
};

// Fills every row's compressionText, bytesSaved and pathText: the level name, " → " and the level that
// waits for the next mount (as a rename that waits is shown), with the RAM saved by compression, and the image or source folder followed by the row's mark or the age of the last save
// (`nowMs`: wall-clock milliseconds since the epoch); a marked row without a path shows the mark
// alone. Returns the title choice of the last column: 2 when a row is folder-backed, plus 1 when a
// row has an image path.
int FillRowTexts(std::vector<VolumeRow>& rows, const RowMarks& marks, int64_t nowMs);

// The last column's title for a title choice (translated).
wxString PathColumnTitle(int mode);

class VolumeListModel : public wxDataViewVirtualListModel {
public:
    VolumeListModel();
    ~VolumeListModel() override;

    unsigned GetColumnCount() const override;
    wxString GetColumnType(unsigned column) const override;
    void GetValueByRow(wxVariant& variant, unsigned row, unsigned column) const override;
    bool SetValueByRow(const wxVariant& variant, unsigned row, unsigned column) override;
    bool GetAttrByRow(unsigned row, unsigned column, wxDataViewItemAttr& attr) const override;

    const std::vector<VolumeRow>& Rows() const { return rows; }
    // The row at `index`, or null past the last.
    const VolumeRow* RowAt(unsigned index) const;
    // Swaps `fresh` in as the rows; the caller tells the control (RowChanged or Reset).
    void SwapRows(std::vector<VolumeRow>& fresh) { rows.swap(fresh); }

private:
    std::vector<VolumeRow> rows;
    wxBitmapBundle mountedIcon, unmountedIcon, warningIcon;
};
