// The volume list's cells, order and row texts, the usage bar's geometry, the RAM bar's segments and
// the hover tips: the rules the list draws from, without a display.
#include "desktop/mainwindow/list_tooltips.h"
#include "desktop/mainwindow/ram_bar_panel.h"
#include "desktop/mainwindow/usage_bar_renderer.h"
#include "desktop/mainwindow/volume_list_model.h"

#include "desktop/foundation/paths.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>
#include <wx/uilocale.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Converts to a UTF-8 std::string, so that expectations compare against plain byte literals,
// escaped multibyte ones included.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// Binary units: kMiB is 1048576 bytes and kGiB is 1073741824 bytes, so "512 * kMiB" is what the
// size cell prints as "512 MB".
constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

// Builds an unmounted but mountable row. The mount point goes into both the wx string and the
// fixed-size info buffer, and the display name is its last path component, so "/mnt/quil/Work"
// shows as "Work".
VolumeRow Row(const char* mountPoint) {
    VolumeRow row;
    row.mountPoint = wxString::FromUTF8(mountPoint);
    // The copy stops one byte short of the buffer, so an overlong path is cut rather than written
    // past the end.
    strncpy(row.info.mountPoint, mountPoint, sizeof row.info.mountPoint - 1);
    // Mountable is set so that a plain row carries no "M"; the flag cases show that an unmountable
    // row gets "M".
    row.info.mountable = 1;
    row.displayName = PathBaseName(row.mountPoint);
    return row;
}

// Marks the row mounted both on the row and in its info, with the limit and used bytes that
// UsagePercent and the size cell read.
VolumeRow Mounted(const char* mountPoint, uint64_t size, uint64_t used) {
    VolumeRow row = Row(mountPoint);
    row.mounted = true;
    row.info.mounted = 1;
    row.info.sizeBytes = size;
    row.info.usedBytes = used;
    return row;
}

// Takes the row by value and returns a copy with an image path, so it wraps the result of Row or
// Mounted directly.
VolumeRow WithImage(VolumeRow row, const char* image) {
    strncpy(row.info.imagePath, image, sizeof row.info.imagePath - 1);
    return row;
}

// ---- Cells

TEST(VolumeCells, UsageIsPercentOfTheLimitOnlyForMountedVolumesWithALimit) {
    // 25 MiB used of a 100 MiB limit gives 25.
    EXPECT_EQ(UsagePercent(Mounted("/mnt/quil/A", 100 * kMiB, 25 * kMiB)), 25);
    // (100 MiB - 1) * 100 / 100 MiB is 99.99..., which truncates to 99 rather than rounding up to
    // 100.
    EXPECT_EQ(UsagePercent(Mounted("/mnt/quil/A", 100 * kMiB, 100 * kMiB - 1)), 99);  // integer division
    EXPECT_EQ(UsagePercent(Mounted("/mnt/quil/A", 100 * kMiB, 150 * kMiB)), 150);     // over its limit
    // A sizeBytes of 0 means no limit, and the percent is -1; LayoutUsageBar draws nothing for
    // that value.
    EXPECT_EQ(UsagePercent(Mounted("/mnt/quil/A", 0, 5 * kMiB)), -1);                 // no limit
    // Figures on an unmounted row are ignored: only mounted volumes report usage.
    VolumeRow unmounted = Row("/mnt/quil/A");
    unmounted.info.sizeBytes = 100 * kMiB;
    unmounted.info.usedBytes = 50 * kMiB;
    EXPECT_EQ(UsagePercent(unmounted), -1);
    // Huge figures do not overflow.
    EXPECT_EQ(UsagePercent(Mounted("/mnt/quil/A", UINT64_MAX, UINT64_MAX)), 100);
}

// One entry of the flag-letter table: the fields set on the row and the letters expected back.
struct FlagsCase {
    const char* name;
    bool image, folder, noAutoSave;
    uint32_t period, flags, compression;
    bool mountable;
    const char* letters;
};

// From the all_of_them case the letters come in the order P (saved to its image or folder), a
// second P for a periodic save, C, N, W, then M for manual mount. noAutoSave drops both Ps even
// with a period set, and a transient row never gets P.
const FlagsCase kFlagsCases[] = {
    {"transient_plain", false, false, false, 0, 0, 0, true, ""},
    {"transient_manual", false, false, false, 0, 0, 0, false, "M"},
    {"image_shutdown", true, false, false, 0, 0, 0, true, "P"},
    {"image_periodic", true, false, false, 300, 0, 0, true, "PP"},
    {"image_no_autosave", true, false, true, 300, 0, 0, true, ""},
    {"folder_periodic", false, true, false, 60, 0, 0, true, "PP"},
    {"transient_period_ignored", false, false, false, 300, 0, 0, true, ""},
    {"all_of_them", true, false, false, 300, QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH, 2, false, "PPCNWM"},
    {"wipe_only", false, false, false, 0, QUIL_VOLUME_WIPE, 0, true, "W"},
    {"notrash_compressed", false, false, false, 0, QUIL_VOLUME_NOTRASH, 3, true, "CN"},
};

// Parameterised fixture; each table entry runs as its own test.
class FlagLettersTest : public testing::TestWithParam<FlagsCase> {};

// Checks that FlagLetters and the flags column's cell text agree for every case.
TEST_P(FlagLettersTest, LettersInOrder) {
    const FlagsCase& c = GetParam();
    // Only image cases get an image path; folder backing is a separate field set below.
    VolumeRow row = c.image ? WithImage(Row("/mnt/quil/V"), "/home/u/v.qli") : Row("/mnt/quil/V");
    row.info.folderBacked = c.folder;
    row.info.noAutoSave = c.noAutoSave;
    row.info.autoSavePeriodSec = c.period;
    row.info.flags = c.flags;
    row.info.compression = c.compression;
    row.info.mountable = c.mountable;
    EXPECT_EQ(U(FlagLetters(row)), c.letters);
    EXPECT_EQ(U(CellText(row, COL_FLAGS)), c.letters);
}

// The generator names each instance after the case's name field, which gtest requires to hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FlagLettersTest, testing::ValuesIn(kFlagsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For a mounted row the live algorithm decides C, not the stored level: ZSTD with level 0 gives
// "C", while NONE with a stored level 3 gives nothing.
TEST(VolumeCells, CompressionOfAMountedVolumeIsItsLiveLevel) {
    VolumeRow row = Mounted("/mnt/quil/A", 0, 0);
    row.info.compression = 0;
    row.info.algorithm = QUIL_ALGO_ZSTD;
    EXPECT_EQ(U(FlagLetters(row)), "C");
    row.info.algorithm = QUIL_ALGO_NONE;
    row.info.compression = 3;  // stored, not live
    EXPECT_EQ(U(FlagLetters(row)), "");
}

// The warning flag wins the icon over mounted state. Every column of an unmounted row is greyed
// except usage, and no column of a mounted row is.
TEST(VolumeCells, IconsGreyTextAndTextColumns) {
    VolumeRow mounted = Mounted("/mnt/quil/Work", 512 * kMiB, 0);
    VolumeRow plain = Row("/mnt/quil/Idle");
    VolumeRow failed = Row("/mnt/quil/Broken");
    failed.warning = true;
    EXPECT_EQ(VolumeIconOf(mounted), VolumeIcon::Mounted);
    EXPECT_EQ(VolumeIconOf(plain), VolumeIcon::Unmounted);
    EXPECT_EQ(VolumeIconOf(failed), VolumeIcon::Warning);
    for (unsigned column = 0; column < kVolumeColumnCount; ++column) {
        EXPECT_FALSE(IsCellGreyed(mounted, column)) << column;
        EXPECT_EQ(IsCellGreyed(plain, column), column != COL_USAGE) << column;
    }
    mounted.compressionText = "Fast";
    mounted.pathText = "/home/u/w.qli";
    EXPECT_EQ(U(CellText(mounted, COL_VOLUME)), "Work");
    EXPECT_EQ(U(CellText(mounted, COL_SIZE)), "512 MB");
    EXPECT_EQ(U(CellText(mounted, COL_COMPRESSION)), "Fast");
    EXPECT_EQ(U(CellText(mounted, COL_PATH)), "/home/u/w.qli");
    // The usage column has no text of its own.
    EXPECT_EQ(U(CellText(mounted, COL_USAGE)), "");
    EXPECT_EQ(U(CellText(mounted, 6)), "");
    // A row whose sizeBytes is 0 shows "No limit" in the size column.
    EXPECT_EQ(U(CellText(Row("/mnt/quil/X"), COL_SIZE)), "No limit");
}

// ---- Order

TEST(VolumeOrder, ByLastComponentCaseInsensitiveThenWholeMountPoint) {
    // Expected order: the last component is compared case-insensitively first, and ties fall back
    // to the whole mount point compared exactly. So "/mnt/quil/ALPHA" precedes "/mnt/quil/alpha"
    // ('A' is below 'a'), and both precede "/srv/Alpha".
    std::vector<VolumeRow> rows = {Row("/mnt/quil/beta"), Row("/srv/Alpha"), Row("/mnt/quil/alpha"),
                                   Row("/home/u/Gamma"), Row("/mnt/quil/ALPHA")};
    SortVolumes(rows);
    std::vector<std::string> order;
    for (const VolumeRow& r : rows) order.push_back(U(r.mountPoint));
    EXPECT_EQ(order, (std::vector<std::string>{"/mnt/quil/ALPHA", "/mnt/quil/alpha", "/srv/Alpha", "/mnt/quil/beta",
                                               "/home/u/Gamma"}));
}

// The same order in a real locale, whose comparison is told to ignore case.
TEST(VolumeOrder, CaseInsensitiveInTheUsersLocaleToo) {
    // Either locale is enough to test a collating comparison. The locale is set back to "C" at the
    // end so that later tests in the process do not run in it.
    ASSERT_TRUE(wxUILocale::UseLocaleName("en_US.UTF-8") || wxUILocale::UseLocaleName("C.UTF-8"));
    std::vector<VolumeRow> rows = {Row("/mnt/quil/beta"), Row("/mnt/quil/Alpha"), Row("/mnt/quil/gamma"),
                                   Row("/mnt/quil/Beta2")};
    SortVolumes(rows);
    std::vector<std::string> order;
    for (const VolumeRow& r : rows) order.push_back(U(PathBaseName(r.mountPoint)));
    // "beta" comes before "Beta2" because a prefix sorts first whatever its case, and "Alpha"
    // leads despite its capital.
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "Beta2", "gamma"}));
    wxUILocale::UseLocaleName("C");
}

// Comparison is element by element on the mount point, case- and order-sensitive. Lists of
// different lengths differ, and two empty lists are equal.
TEST(VolumeOrder, SameVolumesInOrderComparesMountPointsExactly) {
    const std::vector<VolumeRow> a = {Row("/mnt/quil/A"), Row("/mnt/quil/B")};
    EXPECT_TRUE(SameVolumesInOrder(a, {Row("/mnt/quil/A"), Row("/mnt/quil/B")}));
    EXPECT_FALSE(SameVolumesInOrder(a, {Row("/mnt/quil/B"), Row("/mnt/quil/A")}));
    EXPECT_FALSE(SameVolumesInOrder(a, {Row("/mnt/quil/A"), Row("/mnt/quil/b")}));
    EXPECT_FALSE(SameVolumesInOrder(a, {Row("/mnt/quil/A")}));
    EXPECT_TRUE(SameVolumesInOrder({}, {}));
}

// ---- Row texts and the last column's title

TEST(RowTexts, CompressionTextShowsTheRamSavedOnlyWhenCompressionSavesSome) {
    VolumeRow saving = Mounted("/mnt/quil/A", 0, 3 * kGiB);
    saving.info.algorithm = QUIL_ALGO_LZ4;
    // ramUsed is 1073741824 + 536870912 + 107374182 = 1717986918 bytes, so the saving is
    // 3221225472 - 1717986918 = 1503238554 bytes, about 1.4 GiB, which the text shows as "1.4 GB".
    saving.info.ramUsed = 1 * kGiB + kGiB / 2 + kGiB / 10;  // 1.6 GiB of RAM for 3 GiB of data
    VolumeRow notSaving = saving;
    // RAM above the 3 GiB of data means no saving: bytesSaved stays 0 and the text is the level
    // alone.
    notSaving.info.ramUsed = 4 * kGiB;
    VolumeRow noRamFigure = saving;
    // A ramUsed of 0 counts as no figure, not as everything saved.
    noRamFigure.info.ramUsed = 0;
    // No algorithm is set on this row, so it shows "Off".
    VolumeRow off = Mounted("/mnt/quil/B", 0, 3 * kGiB);
    off.info.ramUsed = kGiB;
    std::vector<VolumeRow> rows = {saving, notSaving, noRamFigure, off};
    // Empty RowMarks with a time of 0: no background job marks any row.
    FillRowTexts(rows, RowMarks{}, 0);
    EXPECT_EQ(U(rows[0].compressionText), "Fast \xC2\xB7 \xE2\x96\xBC" "1.4 GB");
    EXPECT_EQ(rows[0].bytesSaved, 3 * kGiB - saving.info.ramUsed);
    EXPECT_EQ(U(rows[1].compressionText), "Fast");
    EXPECT_EQ(rows[1].bytesSaved, 0u);
    EXPECT_EQ(U(rows[2].compressionText), "Fast");
    EXPECT_EQ(U(rows[3].compressionText), "Off");
}

// A level stored for the next mount (a change not applied by a remount) is shown after the one the
// volume runs with, as a rename that waits for the next mount is.
TEST(RowTexts, ACompressionLevelThatWaitsForTheNextMountIsMarked) {
    // A mounted row with a stored config running LZ4 ("Fast") but storing level 3 ("Max") shows
    // the live level followed by the stored one.
    VolumeRow waiting = Mounted("/mnt/quil/A", 0, 0);
    waiting.info.hasConfig = 1;
    waiting.info.algorithm = QUIL_ALGO_LZ4;  // runs with Fast
    waiting.info.compression = 3;            // stored: Max
    VolumeRow applied = waiting;
    // Stored level 1 matches the running Fast, so nothing waits and no second level appears.
    applied.info.compression = 1;
    // An unmounted row has no live level and shows its stored one alone.
    VolumeRow unmounted = Row("/mnt/quil/B");
    unmounted.info.hasConfig = 1;
    unmounted.info.compression = 3;
    std::vector<VolumeRow> rows = {waiting, applied, unmounted};
    FillRowTexts(rows, RowMarks{}, 0);
    EXPECT_EQ(U(rows[0].compressionText), "Fast \xE2\x86\x92 Max");
    EXPECT_EQ(U(rows[1].compressionText), "Fast");
    EXPECT_EQ(U(rows[2].compressionText), "Max");
    EXPECT_EQ(U(CompressionTooltip(rows[0])), "Compression: Fast\nChanges to Max when the volume is next mounted");
    EXPECT_EQ(U(CompressionTooltip(rows[1])), "Compression: Fast");
}

TEST(RowTexts, PathTextWithSaveAgeOrWorkMarkAndColumnMode) {
    // now is in milliseconds while lastSaveTime is in seconds: 1700000000 - 300 s lies exactly 5
    // minutes before now, giving "Saved: 5 min ago".
    const int64_t now = 1700000000000;  // ms since the epoch
    VolumeRow image = WithImage(Row("/mnt/quil/Img"), "/home/u/img.qli");
    image.lastSaveTime = 1700000000 - 5 * 60;
    VolumeRow folder = Row("/home/u/Projects");
    folder.info.folderBacked = 1;
    VolumeRow transient = Row("/mnt/quil/Tmp");
    transient.lastSaveTime = 1700000000;  // no path: no age either

    std::vector<VolumeRow> rows = {image, folder, transient};
    // The return value tells which kinds of path the rows hold: 1 for images only, 2 for source
    // folders only, 3 for both and 0 for neither. This is the same value PathColumnTitle takes.
    EXPECT_EQ(FillRowTexts(rows, RowMarks{}, now), 3);
    EXPECT_EQ(U(rows[0].pathText), "/home/u/img.qli Saved: 5 min ago");
    // The folder row has no save time, so no age follows its path.
    EXPECT_EQ(U(rows[1].pathText), "/home/u/Projects");  // never saved
    EXPECT_EQ(U(rows[2].pathText), "");

    // The rows a background job acts on show its mark in place of the age; one without a path, the
    // mark alone.
    rows = {image, folder, transient};
    // Marks match rows by mount point. The mark replaces the save age only on the listed rows; the
    // others keep their age.
    FillRowTexts(rows, RowMarks{{"/mnt/quil/Img"}, wxString::FromUTF8("Saving\xE2\x80\xA6")}, now);
    EXPECT_EQ(U(rows[0].pathText), "/home/u/img.qli Saving\xE2\x80\xA6");
    EXPECT_EQ(U(rows[1].pathText), "/home/u/Projects");
    EXPECT_EQ(U(rows[2].pathText), "");
    rows = {image, folder, transient};
    // The folder row is matched through its mount point "/home/u/Projects", and the pathless
    // transient row shows the mark alone.
    FillRowTexts(rows, RowMarks{{"/mnt/quil/Tmp", "/home/u/Projects"}, wxString::FromUTF8("Unmounting\xE2\x80\xA6")}, now);
    EXPECT_EQ(U(rows[0].pathText), "/home/u/img.qli Saved: 5 min ago");
    EXPECT_EQ(U(rows[1].pathText), "/home/u/Projects Unmounting\xE2\x80\xA6");
    EXPECT_EQ(U(rows[2].pathText), "Unmounting\xE2\x80\xA6");

    std::vector<VolumeRow> only = {image, transient};
    EXPECT_EQ(FillRowTexts(only, RowMarks{}, now), 1);
    only = {folder};
    EXPECT_EQ(FillRowTexts(only, RowMarks{}, now), 2);
    only.clear();
    EXPECT_EQ(FillRowTexts(only, RowMarks{}, now), 0);

    // A title value of 0, from a list without paths, still titles the column "Image File".
    EXPECT_EQ(U(PathColumnTitle(0)), "Image File");
    EXPECT_EQ(U(PathColumnTitle(1)), "Image File");
    EXPECT_EQ(U(PathColumnTitle(2)), "Source Folder");
    EXPECT_EQ(U(PathColumnTitle(3)), "Image File or Source Folder");
}

// ---- Usage bar

TEST(UsageBar, HeightCentringFillAndLabel) {
    // A percent of -1 (no usage) gives draw false, so nothing is drawn.
    EXPECT_FALSE(LayoutUsageBar(wxRect(0, 0, 120, 30), -1).draw);

    // The 30 px cell holds a 16 px bar centred at y = 100 + (30 - 16) / 2 = 107, and the fill is
    // 120 * 25 / 100 = 30 px.
    UsageBarLayout l = LayoutUsageBar(wxRect(10, 100, 120, 30), 25);
    ASSERT_TRUE(l.draw);
    EXPECT_EQ(l.bar, wxRect(10, 107, 120, 16));
    EXPECT_EQ(l.filled, 30);
    EXPECT_EQ(U(l.text), "25%");

    // A 31 px cell gives a 17 px bar at y 7. Cells of 16 px or less are filled entirely, so a 12
    // px cell gets a 12 px bar.
    EXPECT_EQ(LayoutUsageBar(wxRect(0, 0, 100, 31), 0).bar, wxRect(0, 7, 100, 17));
    EXPECT_EQ(LayoutUsageBar(wxRect(0, 0, 100, 16), 0).bar, wxRect(0, 0, 100, 16));
    EXPECT_EQ(LayoutUsageBar(wxRect(0, 0, 100, 12), 0).bar, wxRect(0, 0, 100, 12));
    // At 0 percent the fill is 0 even on a width that does not divide evenly.
    EXPECT_EQ(LayoutUsageBar(wxRect(0, 0, 101, 16), 0).filled, 0);

    // Usage over 100 fills the whole 110 px width, while the label keeps the true 150%.
    const UsageBarLayout over = LayoutUsageBar(wxRect(0, 0, 110, 18), 150);
    EXPECT_EQ(over.filled, 110);  // full bar
    EXPECT_EQ(U(over.text), "150%");
}

// In these figures each dark channel is the light one times 0.8, rounded: 113 becomes 90 and 72
// becomes 58.
TEST(UsageBar, ColoursByAppearance) {
    const UsageBarColours light = UsageBarColoursFor(false), dark = UsageBarColoursFor(true);
    EXPECT_EQ(light.green, wxColour(113, 206, 36));
    EXPECT_EQ(light.yellow, wxColour(255, 204, 0));
    EXPECT_EQ(light.red, wxColour(255, 72, 0));
    EXPECT_EQ(dark.green, wxColour(90, 165, 29));
    EXPECT_EQ(dark.yellow, wxColour(204, 163, 0));
    EXPECT_EQ(dark.red, wxColour(204, 58, 0));
}

// ---- RAM bar

int TenPxPerChar(const wxString& text) { return static_cast<int>(text.length()) * 10; }

TEST(RamBar, SegmentsLabelsAndFreeColourThreshold) {
    // Segments are, in order, the volumes' RAM (present only when non-zero), Free, and In Use =
    // total - free - volumes: 16 - 8 - 2 = 6 GiB.
    std::vector<RamSegment> s = RamBarSegments(16 * kGiB, 8 * kGiB, 2 * kGiB);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(U(s[0].label), "2 GB");
    EXPECT_EQ(s[0].colour, wxColour(50, 100, 160, 230));
    EXPECT_EQ(U(s[1].label), "Free: 8.0 GB");
    EXPECT_EQ(s[1].colour, wxColour(40, 130, 65, 230));
    EXPECT_EQ(U(s[2].label), "In Use: 6.0 GB");
    EXPECT_EQ(s[2].bytes, 6 * kGiB);

    // Free memory below 1 GiB turns the Free segment red. With no volumes, Free is the first of
    // only two segments.
    s = RamBarSegments(16 * kGiB, kGiB - 1, 0);
    ASSERT_EQ(s.size(), 2u);  // no volumes: Free and In Use
    EXPECT_EQ(s[0].colour, wxColour(160, 40, 40, 230));
    // Exactly 1 GiB free is already green, so the red threshold is strictly below 1 GiB.
    EXPECT_EQ(RamBarSegments(16 * kGiB, kGiB, 0)[0].colour, wxColour(40, 130, 65, 230));

    // The volumes' segment in the unit that shows its figure.
    EXPECT_EQ(U(RamBarSegments(16 * kGiB, 8 * kGiB, 20 * kMiB)[0].label), "20 MB");
    // 1536 MiB is shown in GB with one decimal, while 20 MiB stays in whole MB.
    EXPECT_EQ(U(RamBarSegments(16 * kGiB, 8 * kGiB, 1536 * kMiB)[0].label), "1.5 GB");

    // Volumes and free memory above the total: nothing left in use.
    EXPECT_EQ(RamBarSegments(4 * kGiB, 3 * kGiB, 2 * kGiB)[2].bytes, 0u);
    // Free memory above the total leaves In Use, here the second segment, at 0 rather than
    // wrapping around.
    EXPECT_EQ(RamBarSegments(4 * kGiB, 5 * kGiB, 0)[1].bytes, 0u);
}

TEST(RamBar, WideBarSharesByBytesAndEndsAtTheRightEdge) {
    std::vector<RamSegment> s = RamBarSegments(10 * kGiB, 5 * kGiB, 0);
    LayoutRamSegments(s, 10 * kGiB, 1000, TenPxPerChar);
    ASSERT_EQ(s.size(), 2u);
    // 500 px each by share; the gap makes the bar 4 px too wide, which the last segment gives back.
    EXPECT_EQ(s[0].x, 0);
    EXPECT_EQ(s[0].width, 500);
    // Segments sit 4 px apart, so the second starts at 500 + 4 and its width is 1000 - 504 = 496.
    EXPECT_EQ(s[1].x, 504);
    EXPECT_EQ(s[1].width, 496);
}

TEST(RamBar, NarrowBarShrinksFromTheRightDownToTheMinimums) {
    // Labels: "1 GB" (4 chars, minimum 60), "Free: 1.0 GB" (12, 140), "In Use: 8.0 GB" (14, 160).
    std::vector<RamSegment> s = RamBarSegments(10 * kGiB, kGiB, kGiB);
    // Each minimum is the label's width plus 20 px: 40 → 60, 120 → 140, 140 → 160. Only In Use, at
    // 400 px, has room above its minimum, so it is the segment that gives back the surplus.
    LayoutRamSegments(s, 10 * kGiB, 500, TenPxPerChar);
    ASSERT_EQ(s.size(), 3u);
    // By share 50, 50, 400 -> widths 60, 140, 400 + gaps 8 = 608: the last gives 108.
    EXPECT_EQ(s[0].width, 60);
    EXPECT_EQ(s[1].width, 140);
    // 60 + 4 + 140 + 4 = 208, and 500 - 208 leaves 292 px.
    EXPECT_EQ(s[2].x, 208);
    EXPECT_EQ(s[2].width, 292);

    // Narrower than the minimums: every segment at its minimum, the last cut at the edge.
    s = RamBarSegments(10 * kGiB, kGiB, kGiB);
    // 300 - 208 leaves only 92 px, below In Use's 160 px minimum; the earlier segments are not
    // shrunk further.
    LayoutRamSegments(s, 10 * kGiB, 300, TenPxPerChar);
    EXPECT_EQ(s[0].width, 60);
    EXPECT_EQ(s[1].width, 140);
    EXPECT_EQ(s[2].x, 208);
    EXPECT_EQ(s[2].width, 92);
}

// ---- Hover tips

TEST(HoverTips, FlagsTipSpellsOutTheLetters) {
    // An unmountable row with no other flags gets the single manual-mount line.
    EXPECT_EQ(U(FlagsTooltip([] {
                  VolumeRow r = Row("/mnt/quil/T");
                  r.info.mountable = 0;
                  return r;
              }())),
              "Mounted manually");

    VolumeRow image = WithImage(Row("/mnt/quil/I"), "/home/u/i.qli");
    image.info.autoSavePeriodSec = 600;
    image.info.compression = 1;
    image.info.flags = QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH;
    // One line per letter, in the same order as the letters: startup mount, saving, compression,
    // no Trash, wipe.
    EXPECT_EQ(U(FlagsTooltip(image)),
              "Mounted automatically at startup\nSaved to the image at shutdown and periodically\nCompression enabled\n"
              "No Trash on this volume\nMemory is wiped before being released to the system");

    VolumeRow folder = Row("/home/u/Src");
    folder.info.folderBacked = 1;
    // Folder-backed rows name the source folder where image rows name the image.
    EXPECT_EQ(U(FlagsTooltip(folder)), "Mounted automatically at startup\nSaved to the source folder at shutdown");
    // noAutoSave replaces the save line with a "never written back" line instead of dropping it.
    folder.info.noAutoSave = 1;
    EXPECT_EQ(U(FlagsTooltip(folder)),
              "Mounted automatically at startup\nNever written back to the source folder automatically");
    image.info.noAutoSave = 1;
    image.info.flags = 0;
    image.info.compression = 0;
    EXPECT_EQ(U(FlagsTooltip(image)), "Mounted automatically at startup\nNever saved to the image automatically");
}

TEST(HoverTips, CompressionTipHasASecondLineOnlyWhenRamIsSaved) {
    VolumeRow row = Mounted("/mnt/quil/C", 0, 2 * kGiB);
    row.info.algorithm = QUIL_ALGO_LZ4HC;
    // LZ4HC reads as "Normal"; with bytesSaved still 0 the tip has a single line.
    EXPECT_EQ(U(CompressionTooltip(row)), "Compression: Normal");
    // bytesSaved is set directly here, as FillRowTexts would set it, to bring in the second line.
    row.bytesSaved = kGiB;
    EXPECT_EQ(U(CellTooltip(row, COL_COMPRESSION)), "Compression: Normal\nSaving 1 GB RAM");
    // Columns without a tip of their own give an empty string.
    EXPECT_EQ(U(CellTooltip(row, COL_SIZE)), "");
}

}  // namespace
