// The rules of the Advanced Volume Properties, Settings and About dialogs and of the Settings and
// Language commands, without a display.
#include "desktop/dialogs/about_texts.h"
#include "desktop/dialogs/advanced_volume_rules.h"
#include "desktop/dialogs/settings_values.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/settings_rules.h"
#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Compares and prints texts as UTF-8 bytes so that gtest output shows the non-ASCII characters.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// ---- Advanced Volume Properties

TEST(AdvancedVolume, ShownMinutes) {
    // Zero or negative stored minutes show as 60, values above 1440 show as 1440, and values from
    // 1 to 1440 pass through.
    EXPECT_EQ(ShownSaveMinutes(0), 60);
    EXPECT_EQ(ShownSaveMinutes(-5), 60);
    EXPECT_EQ(ShownSaveMinutes(1), 1);
    EXPECT_EQ(ShownSaveMinutes(1440), 1440);
    EXPECT_EQ(ShownSaveMinutes(1441), 1440);
    // A value that a 32-bit cut would wrap into range (2^32 + 5 would read as 5) stays at the limit.
    EXPECT_EQ(ShownSaveMinutes((int64_t{1} << 32) + 5), 1440);
    // The most negative 64-bit value is treated like any other non-positive value and shows as 60.
    EXPECT_EQ(ShownSaveMinutes(std::numeric_limits<int64_t>::min()), 60);
}

TEST(AdvancedVolume, MinutesAndSecondsIn64Bits) {
    // Minutes times 60 in unsigned 64 bits, with a non-positive value giving 0. 0x40000000 minutes
    // is 64424509440 seconds, which needs more than 32 bits.
    EXPECT_EQ(SaveMinutesToSeconds(1440), 86400u);
    EXPECT_EQ(SaveMinutesToSeconds(0), 0u);
    EXPECT_EQ(SaveMinutesToSeconds(-1), 0u);
    EXPECT_EQ(SaveMinutesToSeconds(int64_t{0x4000'0000}), uint64_t{0x4000'0000} * 60);  // past 32 bits
    // Seconds are divided by 60 and truncated: 359 gives 5, and 4294967295 gives 71582788 with 15
    // seconds dropped.
    EXPECT_EQ(SaveSecondsToMinutes(300), 5);
    EXPECT_EQ(SaveSecondsToMinutes(359), 5);
    EXPECT_EQ(SaveSecondsToMinutes(0xFFFF'FFFFu), 71582788);
}

struct ControlsCase {
    const char* name;
    bool atShutdown, backing, checked;
    SaveControlsState state;
};

void PrintTo(const ControlsCase& c, std::ostream* os) { *os << c.name; }

// Periodic saving is offered only in the row where the volume both saves at shutdown and has a
// backing path. There the checkbox and minutes follow the checked flag and no note is shown. Every
// other row expects all three controls off and the note shown, whatever was checked.
const ControlsCase kControlsCases[] = {
    {"BothChecked", true, true, true, {true, true, true, false}},
    {"BothUnchecked", true, true, false, {true, false, false, false}},
    {"NoShutdownSave", false, true, true, {false, false, false, true}},
    {"NoBackingPath", true, false, true, {false, false, false, true}},
    {"Neither", false, false, false, {false, false, false, true}},
};

class AdvancedSaveControls : public testing::TestWithParam<ControlsCase> {};

TEST_P(AdvancedSaveControls, States) {
    const ControlsCase& c = GetParam();
    const SaveControlsState s = SaveControlsFor(c.atShutdown, c.backing, c.checked);
    EXPECT_EQ(s.periodicEnabled, c.state.periodicEnabled);
    EXPECT_EQ(s.periodicChecked, c.state.periodicChecked);
    EXPECT_EQ(s.minutesEnabled, c.state.minutesEnabled);
    EXPECT_EQ(s.noteShown, c.state.noteShown);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdvancedSaveControls, testing::ValuesIn(kControlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdvancedVolume, Result) {
    // With both conditions met and the box checked, periodic saving is on and the 15 minutes pass.
    // The last two arguments come back as noTrash and wipeMemory unchanged.
    AdvancedVolumeValues v = AdvancedVolumeResult(true, true, true, 15, true, false);
    EXPECT_TRUE(v.periodicSave);
    EXPECT_EQ(v.saveMinutes, 15);
    EXPECT_TRUE(v.noTrash);
    EXPECT_FALSE(v.wipeMemory);
    // Periodic saving needs both conditions, whatever was checked.
    v = AdvancedVolumeResult(false, true, true, 15, false, true);
    EXPECT_FALSE(v.periodicSave);
    EXPECT_TRUE(v.wipeMemory);
    EXPECT_FALSE(AdvancedVolumeResult(true, false, true, 15, false, false).periodicSave);
    // The minutes stay within the control's range.
    EXPECT_EQ(AdvancedVolumeResult(true, true, true, 0, false, false).saveMinutes, 1);
    EXPECT_EQ(AdvancedVolumeResult(true, true, true, 5000, false, false).saveMinutes, 1440);
}

// ---- Settings

TEST(Settings, TrayIconStyleSelection) {
    // Only 0, 1 and 2 select themselves; any other stored style, negative ones included, selects
    // 0.
    EXPECT_EQ(TrayIconStyleSelection(0), 0);
    EXPECT_EQ(TrayIconStyleSelection(1), 1);
    EXPECT_EQ(TrayIconStyleSelection(2), 2);
    EXPECT_EQ(TrayIconStyleSelection(3), 0);
    EXPECT_EQ(TrayIconStyleSelection(-1), 0);
}

TEST(Settings, OnlyRootWithAnAnsweringServiceSendsThePermission) {
    // True only when both arguments are true.
    EXPECT_TRUE(SettingsAdmin(true, true));
    EXPECT_FALSE(SettingsAdmin(false, true));
    EXPECT_FALSE(SettingsAdmin(true, false));

    // The autostart file is written and the permission sent only when something changed. The three
    // calls cover a change to both, no change at all, and a standard user's call, which never
    // sends the permission.
    SettingsChanges c = SettingsChangesOf(true, false, true, false, true);
    EXPECT_TRUE(c.writeAutostart);
    EXPECT_TRUE(c.sendAllow);
    c = SettingsChangesOf(true, true, true, true, true);  // nothing changed
    EXPECT_FALSE(c.writeAutostart);
    EXPECT_FALSE(c.sendAllow);
    c = SettingsChangesOf(false, false, false, false, true);  // a standard user never sends it
    EXPECT_FALSE(c.sendAllow);
}

TEST(Settings, LanguageIndexOfTheMenuItem) {
    // The index is the id minus ID_LANGUAGE_FIRST when that lies in 0 up to the count, and -1
    // otherwise. With 2 languages, ID_LANGUAGE_FIRST+1 gives 1 and ID_LANGUAGE_FIRST+2 gives -1;
    // with 0 languages every id gives -1.
    EXPECT_EQ(LanguageIndexOf(ID_LANGUAGE_FIRST, 2), 0);
    EXPECT_EQ(LanguageIndexOf(ID_LANGUAGE_FIRST + 1, 2), 1);
    EXPECT_EQ(LanguageIndexOf(ID_LANGUAGE_FIRST + 2, 2), -1);
    EXPECT_EQ(LanguageIndexOf(ID_LANGUAGE_FIRST - 1, 2), -1);
    EXPECT_EQ(LanguageIndexOf(ID_LANGUAGE_FIRST, 0), -1);
    const CommandMessage m = LanguageChangedMessage();
    EXPECT_EQ(U(m.headline), "Language changed");
    EXPECT_EQ(U(m.detail), "The change takes effect the next time the application is started.");
    EXPECT_EQ(m.style, 0x804);
}

// ---- About

TEST(About, VersionLineNamesThePlatform) {
    // The line is "Version " plus the given version plus " [linux]", and an empty version gives an
    // empty line instead.
    EXPECT_EQ(U(AboutVersionLine("standin-1.2")), "Version standin-1.2 [linux]");
    EXPECT_EQ(U(AboutVersionLine("")), "");
}

TEST(About, LifetimeTexts) {
    // Without a statistics record there is nothing to reset, so the reset button is disabled.
    StatisticsView view = StatisticsViewOf(nullptr);
    EXPECT_EQ(U(view.text), "No I/O activity has been recorded yet.");
    EXPECT_FALSE(view.resetEnabled);

    // The record exists, so reset is enabled, but zero byte counters still read as nothing
    // recorded.
    quil_lifetime_stats zero{};
    zero.maxReadSpeed = 99;  // maxima alone count as nothing recorded
    view = StatisticsViewOf(&zero);
    EXPECT_EQ(U(view.text), "No I/O activity has been recorded yet.");
    EXPECT_TRUE(view.resetEnabled);

    quil_lifetime_stats stats{};
    // The expected text puts 3 GiB read plus 1 GiB written as 4 GB processed, and shows 1 GB and
    // 512 MB in the lines matching the written and written-to-disk counters.
    stats.bytesRead = 3ull << 30;
    stats.bytesWritten = 1ull << 30;
    stats.bytesWrittenToDisk = 512ull << 20;
    view = StatisticsViewOf(&stats);
    EXPECT_EQ(U(view.text),
              "\xF0\x9F\x9A\x80  Processed 4 GB of data\n\n"
              "\xF0\x9F\x9B\xA1  Saved your storage from 1 GB of additional wear\n\n"
              "\xF0\x9F\x92\xBE  Written just 512 MB back to disk");
    EXPECT_TRUE(view.resetEnabled);
}

struct ResetCase {
    const char* name;
    bool canReset;
    int confirm;          // the answer to the confirmation
    svc_status status;    // what the reset request gives
    // expected
    std::vector<std::string> boxes;  // headlines shown, in order
    int resets;
    int reloads;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

const char kAdmin[] = "Resetting the statistics requires administrator rights.";
const char kConfirm[] = "Reset the lifetime statistics?";

// Without rights the administrator box comes at once and no request is sent. No or Cancel to the
// confirmation sends nothing. A successful reset reloads once. Access denied adds the
// administrator box, and any other failure adds a generic box; neither failure reloads.
const ResetCase kResetCases[] = {
    {"NoRightsSaysSoAtOnce", false, wxYES, SVC_OK, {kAdmin}, 0, 0},
    {"NoSendsNothing", true, wxNO, SVC_OK, {kConfirm}, 0, 0},
    {"ClosedSendsNothing", true, wxCANCEL, SVC_OK, {kConfirm}, 0, 0},
    {"ResetAndReload", true, wxYES, SVC_OK, {kConfirm}, 1, 1},
    {"RefusedAsAccessDenied", true, wxYES, SVC_ACCESS_DENIED, {kConfirm, kAdmin}, 1, 0},
    {"OtherFailure", true, wxYES, SVC_DAEMON_NOT_RUNNING, {kConfirm, "The statistics could not be reset."}, 1, 0},
};

class StatisticsReset : public testing::TestWithParam<ResetCase> {};

TEST_P(StatisticsReset, Flow) {
    const ResetCase& c = GetParam();
    std::vector<std::string> boxes;
    std::vector<CommandMessage> messages;
    int resets = 0, reloads = 0;
    ResetSteps steps;
    // Records each box's headline in order. It answers the confirmation with the case's choice and
    // every other box with wxOK.
    steps.show = [&](const CommandMessage& m) {
        boxes.push_back(U(m.headline));
        messages.push_back(m);
        return m.headline == kConfirm ? c.confirm : wxOK;
    };
    steps.reset = [&] {
        ++resets;
        return c.status;
    };
    // This text becomes the detail of the generic failure box, checked below.
    steps.lastError = [] { return wxString("daemon not running"); };
    steps.reload = [&] { ++reloads; };
    RunStatisticsReset(c.canReset, steps);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(resets, c.resets);
    EXPECT_EQ(reloads, c.reloads);
    // Each shown box is checked by its headline: the confirmation's style and detail, the
    // administrator box's style, and the failure box's style with lastError as its detail.
    for (const CommandMessage& m : messages) {
        if (m.headline == kConfirm) {
            EXPECT_EQ(m.style, 0x18A);
            EXPECT_EQ(U(m.detail), "The totals shown here will be cleared permanently. This cannot be undone.");
        } else if (m.headline == kAdmin) {
            EXPECT_EQ(m.style, 0x804);
        } else {
            EXPECT_EQ(m.style, 0x204);
            EXPECT_EQ(U(m.detail), "daemon not running");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatisticsReset, testing::ValuesIn(kResetCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
