// User texts and number formats at their boundaries; ages against an injected clock; texts put into
// a record's UTF-8 fields.
#include "desktop/foundation/texts.h"

#include "desktop/foundation/service_client.h"
#include "desktop/foundation/utf8_text.h"

#include "tests/desktop/wx_asserts.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <errno.h>

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <limits>
#include <string>

namespace {

// Compares toolkit texts as UTF-8 std::string, so gtest prints readable values on failure.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

struct FormatCase {
    uint64_t value;
    const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.value; }

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30, kTiB = 1ull << 40;

// Each size is shown in TB, GB or MB, whichever is the largest unit not above it (MB also below 1
// MiB), and only then rounded to tenths. kMiB*1023 + 943718 bytes is 1023.8999996 MB, shown as
// 1023.9. The maximum is 2^64/2^40, just under 16777216, which rounds to 16777216 TB because there
// is no larger unit.
const FormatCase kSizes[] = {
    {0, "0 MB"},
    {kMiB / 2, "0.5 MB"},
    {kMiB, "1 MB"},
    {kMiB * 3 / 2, "1.5 MB"},
    {kMiB * 1023 + kMiB * 9 / 10, "1023.9 MB"},
    {kGiB - 1, "1024 MB"},  // the unit is chosen before rounding
    {kGiB, "1 GB"},
    {1536 * kMiB, "1.5 GB"},
    {kTiB - 1, "1024 GB"},
    {kTiB, "1 TB"},
    {1ull << 50, "1024 TB"},
    {std::numeric_limits<uint64_t>::max(), "16777216 TB"},
};

class SizeFormat : public testing::TestWithParam<FormatCase> {};
TEST_P(SizeFormat, Boundaries) { EXPECT_EQ(U(FormatSize(GetParam().value)), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Table, SizeFormat, testing::ValuesIn(kSizes));

// Speeds use the same units as sizes with "/s" added, so 2.5 TiB per second gives 2.5 TB/s.
const FormatCase kSpeeds[] = {
    {0, "0 MB/s"}, {3 * kMiB, "3 MB/s"}, {kGiB, "1 GB/s"}, {kTiB * 5 / 2, "2.5 TB/s"},
};

class SpeedFormat : public testing::TestWithParam<FormatCase> {};
TEST_P(SpeedFormat, Boundaries) { EXPECT_EQ(U(FormatSpeed(GetParam().value)), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Table, SpeedFormat, testing::ValuesIn(kSpeeds));

// Counts use decimal thousands and millions, with the unit chosen before rounding to tenths. 1049
// is 1.049K and rounds to 1.0, shown as 1K. 999999 stays in K and rounds to 1000K. There is
// nothing beyond M, so 5000000000 is 5000M.
const FormatCase kCounts[] = {
    {0, "0"},         {999, "999"},         {1000, "1K"},        {1049, "1K"},
    {1050, "1.1K"},   {1500, "1.5K"},       {999949, "999.9K"},  {999999, "1000K"},
    {1000000, "1M"},  {2345678, "2.3M"},    {5000000000, "5000M"},
};

class CountFormat : public testing::TestWithParam<FormatCase> {};
TEST_P(CountFormat, Boundaries) { EXPECT_EQ(U(FormatCount(GetParam().value)), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Table, CountFormat, testing::ValuesIn(kCounts));

// Rounding to tenths comes before the zero tenth is dropped. 2.04 rounds to 2.0 and 2.96 to 3.0,
// and both are shown whole, while the zeros of 10 and 100 themselves stay.
TEST(FormatScaled, DropsOnlyAZeroTenth) {
    EXPECT_EQ(FormatScaled("GB", 2.0), "2 GB");
    EXPECT_EQ(FormatScaled("GB", 2.04), "2 GB");
    EXPECT_EQ(FormatScaled("GB", 2.96), "3 GB");
    EXPECT_EQ(FormatScaled("GB", 2.5), "2.5 GB");
    EXPECT_EQ(FormatScaled("MB", 10.0), "10 MB");
    EXPECT_EQ(FormatScaled("MB", 100.0), "100 MB");
}

// The decimal separator is the program's language's (English here: no catalog), whatever separator
// the C library's numeric locale writes, and a zero tenth goes after either, so whole sizes read
// alike in every language ("1 GB", never "1,0 GB").
TEST(FormatScaled, TheSeparatorIsTheLanguagesNotTheNumericLocales) {
    const std::string dir = quil::test::sandbox_scratch() + "/locale";
    // localedef compiles a German locale into the scratch folder. When its sources are not
    // installed, the test is skipped rather than failed.
    const std::string build = "mkdir " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (system(build.c_str()) != 0) GTEST_SKIP() << "no de_DE locale source (Debian package locales)";
    // LOCPATH points the C library's locale lookup at the scratch folder, so the freshly built
    // de_DE.UTF-8 can be selected.
    setenv("LOCPATH", dir.c_str(), 1);
    // Only LC_NUMERIC changes, the category whose decimal separator the C library's own number
    // formatting uses, which is a comma for German.
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    EXPECT_EQ(U(DecimalSeparator()), ".");
    EXPECT_EQ(FormatSize(1ull << 30), "1 GB");
    EXPECT_EQ(FormatSize(3ull << 29), "1.5 GB");
    EXPECT_EQ(FormatScaled("MB", 10.0), "10 MB");
    // FormatTenths keeps a zero tenth, unlike FormatScaled, and still writes a point.
    EXPECT_EQ(FormatTenths(19.0), "19.0");
    EXPECT_EQ(FormatCount(1500), "1.5K");
    // Restores the numeric locale so later tests in the process format with a point; LOCPATH stays
    // set.
    setlocale(LC_NUMERIC, "C");
}

// Ages against a fixed clock: 2027-01-15 08:00:00 UTC.
constexpr int64_t kNowMs = 1800000000000;
constexpr uint64_t kNow = kNowMs / 1000;

struct AgeCase {
    const char* name;
    uint64_t savedAt;
    const char* text;
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

// savedAt 0 means never saved and gives an empty text. Less than 60 seconds ago, or any time in
// the future, reads just now. Minutes and hours are floored, so 119 minutes is 1 h. The last two
// cases lie far beyond the clock: max/1000 times 1000 still fits in uint64 but exceeds int64's
// maximum.
const AgeCase kAges[] = {
    {"never", 0, ""},
    {"s0", kNow, "just now"},
    {"s59", kNow - 59, "just now"},
    {"s60", kNow - 60, "1 min ago"},
    {"min59", kNow - 59 * 60, "59 min ago"},
    {"min60", kNow - 60 * 60, "1 h ago"},
    {"min119", kNow - 119 * 60, "1 h ago"},
    {"min1439", kNow - 1439 * 60, "23 h ago"},
    {"future", kNow + 3600, "just now"},
    {"beyond_clock", std::numeric_limits<uint64_t>::max(), "just now"},
    {"beyond_ms", std::numeric_limits<uint64_t>::max() / 1000, "just now"},
};

class TimeAgo : public testing::TestWithParam<AgeCase> {};
TEST_P(TimeAgo, Boundaries) { EXPECT_EQ(U(FormatTimeAgo(GetParam().savedAt, kNowMs)), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Table, TimeAgo, testing::ValuesIn(kAges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeAgoDates, ADayOrMoreShowsTheLocalDateAndTime) {
    // Local time is set to UTC for this process so the dates below do not depend on the host's
    // zone; TZ stays set for later tests.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2027-01-14 08:00:00 and 1970-01-01 00:00:01 in the C locale's short date and time forms.
    EXPECT_EQ(U(FormatTimeAgo(kNow - 24 * 3600, kNowMs)), "01/14/27 08:00:00");
    EXPECT_EQ(U(FormatTimeAgo(1, kNowMs)), "01/01/70 00:00:01");
    // A clock at int64's maximum is far more than a day ahead, so the date of savedAt itself is
    // shown.
    EXPECT_EQ(U(FormatTimeAgo(kNow, std::numeric_limits<int64_t>::max())),
              "01/15/27 08:00:00");  // no overflow at the clock's end
}

TEST(TimeAgoDates, SystemClock) {
    // Without a clock argument the system time is used. 180 seconds back still reads 3 min if a
    // second or two pass between the calls.
    EXPECT_EQ(U(FormatTimeAgo(static_cast<uint64_t>(time(nullptr)))), "just now");
    EXPECT_EQ(U(FormatTimeAgo(static_cast<uint64_t>(time(nullptr)) - 180)), "3 min ago");
}

// The formats above rely on this: a toolkit assertion (a format argument of the wrong type, for one)
// fails the test instead of being printed.
TEST(Utf8Field, TakesWhatFitsBeforeItsNulAndLeavesItAloneOtherwise) {
    // The field starts with old text, so each refusal below can be seen to leave it unchanged.
    char field[QUIL_PATH_FIELD] = "/old.qli";
    const std::string fits = "/" + std::string(250, 'a') + ".qli";  // 255 bytes
    ASSERT_EQ(fits.size(), 255u);
    // A 255-byte text is accepted and a 256-byte one refused, so these expectations hold for a
    // 256-byte field: 255 bytes and the NUL.
    EXPECT_TRUE(TextToUtf8Field(wxString::FromUTF8(fits), field, sizeof field));
    EXPECT_EQ(std::string(field), fits);
    EXPECT_FALSE(TextToUtf8Field(wxString::FromUTF8(fits + "x"), field, sizeof field));
    EXPECT_EQ(std::string(field), fits);
    // Counted in UTF-8 bytes: 127 two-byte letters and "/" are 255 bytes, one more is not.
    std::string wide = "/";
    // 127 two-byte sequences after "/" make 255 bytes; one more makes 257.
    for (int i = 0; i < 127; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(TextToUtf8Field(wxString::FromUTF8(wide), field, sizeof field));
    EXPECT_FALSE(TextToUtf8Field(wxString::FromUTF8(wide + "\xC3\xA9"), field, sizeof field));
    EXPECT_EQ(std::string(field), wide);
    // A text with a NUL or without a UTF-8 form is refused.
    EXPECT_FALSE(TextToUtf8Field(wxString("a\0b", 3), field, sizeof field));
    EXPECT_FALSE(TextToUtf8Field(wxString(wxUniChar(0xD800)), field, sizeof field));
    EXPECT_EQ(std::string(field), wide);
    EXPECT_TRUE(TextToUtf8Field("", field, sizeof field));
    EXPECT_EQ(field[0], '\0');
}

TEST(WxAssertions, FailTheTest) {
    // EXPECT_NONFATAL_FAILURE passes only if the statement raises exactly one non-fatal gtest
    // failure whose message contains the quoted words. Passing a double to %d is what raises the
    // toolkit assertion here.
    EXPECT_NONFATAL_FAILURE(wxString::Format("%d", 1.5), "wx assertion");
}

TEST(CompressionLevelName, NamesAndFallback) {
    // Levels 1 to 3 have names, while 0, a negative level and one past the known range all read
    // Off.
    const std::pair<int, const char*> cases[] = {{-1, "Off"}, {0, "Off"}, {1, "Fast"},
                                                 {2, "Normal"}, {3, "Max"},  {7, "Off"}};
    for (const auto& [level, name] : cases) EXPECT_EQ(CompressionLevelName(level), name) << level;
}

struct UnmountCase {
    const char* name;
    bool folderBacked;
    const char* image;
    uint32_t noAutoSave;
    bool force;
    std::string text;
};

void PrintTo(const UnmountCase& c, std::ostream* os) { *os << c.name; }

// The consequence sentences are: saved first for an image, written back first for a folder, and
// discarded when saving at shutdown is off. kOrLost is appended only when the unmount is forced.
const std::string kSavedFirst = "Its contents will be saved to the image file first.";
const std::string kWrittenBack = "Its contents will be written back to the source folder first.";
const std::string kDiscarded =
    "\"Save changes at shutdown\" is off, so any changes made since the volume was mounted will be discarded.";
const std::string kOrLost = " If that fails, the volume is unmounted anyway and those changes are lost.";

// A volume with neither an image nor a source folder loses everything, forced or not and whatever
// noAutoSave holds. With bit 0 of noAutoSave set, the discard sentence stands alone, without the
// forced addition.
const UnmountCase kUnmountCases[] = {
    {"transient", false, "", 0, false, "All its contents will be lost."},
    {"transient_forced", false, "", 1, true, "All its contents will be lost."},
    {"image", false, "/home/u/a.qli", 0, false, kSavedFirst},
    {"image_forced", false, "/home/u/a.qli", 0, true, kSavedFirst + kOrLost},
    {"folder", true, "", 0, false, kWrittenBack},
    {"folder_forced", true, "", 2, true, kWrittenBack + kOrLost},  // only bit 0 turns saving off
    {"image_no_save", false, "/home/u/a.qli", 1, true, kDiscarded},
    {"folder_no_save", true, "", 1, false, kDiscarded},
};

class UnmountConsequence : public testing::TestWithParam<UnmountCase> {};

TEST_P(UnmountConsequence, Text) {
    const UnmountCase& c = GetParam();
    VolumeRow row;
    row.info.folderBacked = c.folderBacked ? 1 : 0;
    strcpy(row.info.imagePath, c.image);
    row.info.noAutoSave = c.noAutoSave;
    EXPECT_EQ(U(UnmountConsequenceText(row, c.force)), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, UnmountConsequence, testing::ValuesIn(kUnmountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SourceFolderProblemText, EveryVerdict) {
    const std::pair<svc_status, const char*> cases[] = {
        {SVC_OK, ""},
        {SVC_ACCESS_DENIED, "Insufficient access rights."},
        {SVC_BUSY, "This folder is, or contains, a mount point."},
        {SVC_NOT_FOUND, "Source folder does not exist."},
        {SVC_ALREADY_EXISTS, "Already in use, or a previous session's guard folder (.quilmem) blocks it."},
        {SVC_NOT_SUPPORTED, "Local ext4, XFS, Btrfs, F2FS, bcachefs or tmpfs folder required."},
        {SVC_PROTECTED_PATH, "Protected location, or a network or FUSE file system."},
        {SVC_OUT_OF_MEMORY, "Folder cannot be used (out of memory)."},
        {SVC_DAEMON_NOT_RUNNING, "Folder cannot be used (daemon not running)."},
        {static_cast<svc_status>(99), "Folder cannot be used (unknown error)."},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(U(SourceFolderProblemText(status)), text) << status;
    // A verdict without a text of its own is named by its errno, never as a transport error.
    EXPECT_EQ(U(SourceFolderProblemText(SVC_TRANSPORT_ERROR, ENOTDIR)), "Folder cannot be used (Not a directory).");
    EXPECT_EQ(U(SourceFolderProblemText(SVC_TRANSPORT_ERROR, 0)), "Folder cannot be used (transport error).");
    // A status with a text of its own keeps it even when an errno is given.
    EXPECT_EQ(U(SourceFolderProblemText(SVC_OUT_OF_MEMORY, ENOMEM)), "Folder cannot be used (out of memory).");
}

TEST(LifetimeStatsText, LinesByWhatWasRecorded) {
    // Speed peaks alone produce no lines: the text stays empty until some byte counter is
    // recorded.
    quil_lifetime_stats stats{};
    stats.maxReadSpeed = 5;
    stats.maxWriteSpeed = 6;
    EXPECT_EQ(LifetimeStatsText(stats), "");

    // Processed is bytesRead plus bytesWritten (1 + 2 = 3 MB), and the wear saved is bytesWritten
    // alone.
    stats.bytesRead = kMiB;
    stats.bytesWritten = 2 * kMiB;
    EXPECT_EQ(U(LifetimeStatsText(stats)),
              "\xF0\x9F\x9A\x80  Processed 3 MB of data\n\n"
              "\xF0\x9F\x9B\xA1  Saved your storage from 2 MB of additional wear");

    // A disk-write figure adds a third line, and each line is separated from the next by a blank
    // line.
    stats.bytesWrittenToDisk = kMiB / 2;
    EXPECT_EQ(U(LifetimeStatsText(stats)),
              "\xF0\x9F\x9A\x80  Processed 3 MB of data\n\n"
              "\xF0\x9F\x9B\xA1  Saved your storage from 2 MB of additional wear\n\n"
              "\xF0\x9F\x92\xBE  Written just 0.5 MB back to disk");

    quil_lifetime_stats onlyDisk{};
    onlyDisk.bytesWrittenToDisk = kGiB;
    EXPECT_NE(U(LifetimeStatsText(onlyDisk)).find("Written just 1 GB back to disk"), std::string::npos);

    quil_lifetime_stats huge{};
    // With both counters at the maximum, the processed line must still read as the top of the
    // 64-bit range, 16777216 TB.
    huge.bytesRead = huge.bytesWritten = std::numeric_limits<uint64_t>::max();
    EXPECT_NE(U(LifetimeStatsText(huge)).find("Processed 16777216 TB of data"), std::string::npos);
}

}  // namespace
