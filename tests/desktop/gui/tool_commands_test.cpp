// Settings, Language, Help, About, Browse and Refresh from their menu items against the scripted
// service, with the dialogs answered by the recording hook (which also sets their controls).
#include "desktop/foundation/autostart.h"
#include "desktop/foundation/web_links.h"
#include "desktop/mainwindow/startup.h"
#include "tests/desktop/gui/command_fixture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/config.h>
#include <wx/stattext.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

template <typename T>
T* Child(wxWindow* parent, const char* name) {
    T* window = dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
    EXPECT_NE(window, nullptr) << name;
    return window;
}

// ---- Settings

TEST_F(CommandTest, SettingsAppliesAutostartTheTrayStyleAndThePermission) {
    WriteSetting("TrayIconStyle", 3L);  // out of range: shown as Colour
    volumes.set_admin_only(true);
    OpenWith({}, nullptr);
    ASSERT_FALSE(IsAutostartEnabled());
    recorder.Answer(wxID_OK, [](wxDialog* dialog) {
        EXPECT_EQ(U(dialog->GetTitle()), "Settings");
        auto* autostart = Child<wxCheckBox>(dialog, "autostart");
        auto* style = Child<wxChoice>(dialog, "trayIconStyle");
        auto* allow = Child<wxCheckBox>(dialog, "allowStandardUsers");
        ASSERT_TRUE(autostart && style && allow);
        EXPECT_FALSE(autostart->GetValue());
        EXPECT_EQ(style->GetSelection(), 0);
        EXPECT_EQ(U(style->GetString(1)), "White");
        EXPECT_TRUE(allow->IsEnabled());  // root, and the service answered
        EXPECT_FALSE(allow->GetValue());  // admin_only is on
        autostart->SetValue(true);
        style->SetSelection(2);
        allow->SetValue(true);
    });
    Run(ID_SETTINGS);
    EXPECT_TRUE(IsAutostartEnabled());
    EXPECT_EQ(wxConfigBase::Get()->ReadLong("TrayIconStyle", -1), 2);
    const std::vector<FakeRequest> sets = [&] {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : fake.requests())
            if (r.code == CMD_SET_SETTINGS) out.push_back(r);
        return out;
    }();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(Payload<quil_settings>(sets[0]).admin_only, 0u);

    // OK without a change: the style is written again, nothing goes to the service.
    fake.clear_requests();
    recorder.Answer(wxID_OK, [](wxDialog* dialog) {
        EXPECT_TRUE(Child<wxCheckBox>(dialog, "autostart")->GetValue());
        EXPECT_EQ(Child<wxChoice>(dialog, "trayIconStyle")->GetSelection(), 2);
    });
    Run(ID_SETTINGS);
    EXPECT_EQ(fake.count(CMD_SET_SETTINGS), 0u);
    EXPECT_TRUE(IsAutostartEnabled());

    // Cancel changes nothing, not even the style.
    recorder.Answer(wxID_CANCEL, [](wxDialog* dialog) {
        Child<wxCheckBox>(dialog, "autostart")->SetValue(false);
        Child<wxChoice>(dialog, "trayIconStyle")->SetSelection(1);
    });
    Run(ID_SETTINGS);
    EXPECT_TRUE(IsAutostartEnabled());
    EXPECT_EQ(wxConfigBase::Get()->ReadLong("TrayIconStyle", -1), 2);
    ASSERT_TRUE(SetAutostart(false));
}

TEST_F(CommandTest, SettingsThatTheServiceRefusesAreReportedAndTheLocalOnesApplied) {
    OpenWith({}, nullptr);
    fake.set_answer_for(CMD_SET_SETTINGS, {.status = -1});
    recorder.Answer(wxID_OK, [](wxDialog* dialog) {
        EXPECT_TRUE(Child<wxCheckBox>(dialog, "allowStandardUsers")->GetValue());
        Child<wxCheckBox>(dialog, "allowStandardUsers")->SetValue(false);
        Child<wxChoice>(dialog, "trayIconStyle")->SetSelection(1);
    });
    recorder.Answer(wxID_OK);
    Run(ID_SETTINGS);
    EXPECT_EQ(Headlines().back(), "The settings could not be saved.");
    EXPECT_EQ(Detail(1), "access denied (error 1)");
    EXPECT_EQ(wxConfigBase::Get()->ReadLong("TrayIconStyle", -1), 1);
}

TEST_F(CommandTest, SettingsWithoutAnAnswerFromTheServiceLeaveThePermissionAlone) {
    OpenWith({}, nullptr);
    volumes.fail(CMD_GET_SETTINGS, -5);
    recorder.Answer(wxID_OK, [](wxDialog* dialog) {
        auto* allow = Child<wxCheckBox>(dialog, "allowStandardUsers");
        EXPECT_FALSE(allow->IsEnabled());
        EXPECT_FALSE(allow->GetValue());
        allow->SetValue(true);
    });
    Run(ID_SETTINGS);
    EXPECT_EQ(fake.count(CMD_SET_SETTINGS), 0u);
    EXPECT_TRUE(recorder.Seen().size() == 1);
}

// ---- Language

TEST_F(CommandTest, ChoosingALanguageIsStoredAndEndsTheProgramOnClose) {
    FakeNotificationArea area;  // closing would hide the window, but for the pending language
    ASSERT_TRUE(area.Owned());
    ASSERT_TRUE(SetAutostart(true));
    OpenWith({}, nullptr);
    wxMenuBar* bar = frame->GetMenuBar();
    const int deutsch = bar->FindMenuItem("&Help", "Deutsch");
    const int english = bar->FindMenuItem("&Help", "English");
    ASSERT_NE(deutsch, wxNOT_FOUND);
    ASSERT_NE(english, wxNOT_FOUND);

    recorder.Answer(wxID_OK);
    wxCommandEvent same(wxEVT_MENU, english);  // the language in force: said all the same, nothing pending
    frame->ProcessWindowEvent(same);
    EXPECT_EQ(U(wxConfigBase::Get()->Read("Language", "unset")), "en");
    recorder.Answer(wxID_OK);
    frame->ProcessCommand(deutsch);
    EXPECT_EQ(U(wxConfigBase::Get()->Read("Language", "unset")), "de");
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"Language changed", "Language changed"}));
    EXPECT_EQ(Detail(1), "The change takes effect the next time the application is started.");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x804);

    // With autostart on the close button would hide the window; a pending language ends the program.
    frame->Close();
    EXPECT_TRUE(WaitUntilGone(kPatience));
    ASSERT_TRUE(SetAutostart(false));
}

// ---- About

TEST_F(CommandTest, AboutShowsTheModuleVersionAndResetsTheLifetimeFigures) {
    quil_stats_reply stats{};
    strcpy(stats.module_version, "standin-0.3");
    stats.read_bytes_total = 3ull << 30;
    stats.write_bytes_total = 1ull << 30;
    volumes.set_stats(stats);
    OpenWith({}, nullptr);
    fake.set_responder(CMD_LIFETIME_RESET, [this, stats](const FakeRequest&) {
        quil_stats_reply cleared = stats;
        cleared.read_bytes_total = cleared.write_bytes_total = 0;
        volumes.set_stats(cleared);
        return FakeAnswer{};
    });
    std::string before, after;
    bool enabledAfter = false;
    recorder.Answer(wxID_OK, [&](wxDialog* dialog) {
        EXPECT_EQ(U(dialog->GetTitle()), "About Quillory");
        EXPECT_EQ(U(Child<wxStaticText>(dialog, "version")->GetLabel()), "Version standin-0.3 [linux]");
        before = U(Child<wxStaticText>(dialog, "statistics")->GetLabel());
        wxButton* reset = Child<wxButton>(dialog, "resetStatistics");
        ASSERT_TRUE(reset->IsEnabled());
        wxCommandEvent click(wxEVT_BUTTON, reset->GetId());
        click.SetEventObject(reset);
        reset->ProcessWindowEvent(click);
        after = U(Child<wxStaticText>(dialog, "statistics")->GetLabel());
        enabledAfter = reset->IsEnabled();
        EXPECT_GE(dialog->GetSize().x, 480);
    });
    recorder.Answer(wxID_YES);  // the confirmation
    Run(ID_ABOUT);
    EXPECT_EQ(before, "\xF0\x9F\x9A\x80  Processed 4 GB of data\n\n"
                      "\xF0\x9F\x9B\xA1  Saved your storage from 1 GB of additional wear");
    EXPECT_EQ(after, "No I/O activity has been recorded yet.");
    EXPECT_TRUE(enabledAfter);
    EXPECT_EQ(fake.count(CMD_LIFETIME_RESET), 1u);
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"[About Quillory]", "Reset the lifetime statistics?"}));
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x18A);
}

TEST_F(CommandTest, AboutWithoutTheServiceAndARefusedReset) {
    OpenWith({}, nullptr);
    fake.stop();
    recorder.Answer(wxID_OK, [](wxDialog* dialog) {
        EXPECT_EQ(U(Child<wxStaticText>(dialog, "version")->GetLabel()), "");
        EXPECT_EQ(U(Child<wxStaticText>(dialog, "statistics")->GetLabel()), "No I/O activity has been recorded yet.");
        EXPECT_FALSE(Child<wxButton>(dialog, "resetStatistics")->IsEnabled());
    });
    Run(ID_ABOUT);
    ASSERT_EQ(fake.start(), 0);

    fake.set_answer_for(CMD_LIFETIME_RESET, {.status = -13});
    recorder.Answer(wxID_OK, [](wxDialog* dialog) {
        wxButton* reset = Child<wxButton>(dialog, "resetStatistics");
        wxCommandEvent click(wxEVT_BUTTON, reset->GetId());
        click.SetEventObject(reset);
        reset->ProcessWindowEvent(click);
    });
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_OK);
    Run(ID_ABOUT);
    EXPECT_EQ(Headlines().back(), "Resetting the statistics requires administrator rights.");
}

// ---- Help, Browse and Refresh: the desktop's launcher is a script that records its arguments.

class LauncherTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        char dir[] = "/tmp/quil-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        log = folder + "/opened";
        ASSERT_EQ(write_file(folder + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n", 0755), 0);
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (folder + ":" + oldPath).c_str(), 1);
        unsetenv("BROWSER");
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        CommandTest::TearDown();
        (void)system(("rm -rf '" + folder + "'").c_str());
    }
    std::string Opened() {
        std::string text;
        (void)read_file(log, text);
        return text;
    }

    std::string folder, log, oldPath;
};

TEST_F(LauncherTest, BrowseOpensTheMountedVolumesFolder) {
    OpenWith({FakeVolume("/mnt/quil/My Work").mounted(), FakeVolume("/mnt/quil/Off")}, "/mnt/quil/Off");
    Run(ID_BROWSE);  // not mounted: nothing
    frame->SelectVolumeByName("/mnt/quil/My Work");
    Run(ID_BROWSE);
    EXPECT_TRUE(PumpUntil([&] { return !Opened().empty(); }, kPatience));
    EXPECT_EQ(Opened(), "/mnt/quil/My Work\n");  // one argument, spaces and all
}

TEST_F(LauncherTest, HelpOpensTheOnlineManual) {
    OpenWith({}, nullptr);
    Run(ID_HELP);
    EXPECT_TRUE(PumpUntil([&] { return !Opened().empty(); }, kPatience));
    EXPECT_EQ(Opened(), U(ManualUrl()) + "\n");
    EXPECT_EQ(U(ManualUrl()).substr(0, 8), "https://");
}

// Without any program to open it, Help says so and where the manual is, not the toolkit's report of
// an unrelated errno.
TEST_F(LauncherTest, HelpWithoutABrowserSaysWhereTheManualIs) {
    OpenWith({}, nullptr);
    ASSERT_EQ(unlink((folder + "/xdg-open").c_str()), 0);
    setenv("PATH", folder.c_str(), 1);  // no launcher anywhere
    recorder.Answer(wxID_OK);
    Run(ID_HELP);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"No program could open the manual."});
    EXPECT_EQ(Detail(0), "The manual is on the web. Open this address in a web browser:\n" + U(ManualUrl()));
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x104);
    PumpFor(200ms);  // a report the toolkit queued would show now, and fail the test

    // As GTK shows it, in English and in German (the screenshots' program reachable, no launcher).
    ASSERT_EQ(symlink("/usr/bin/import", (folder + "/import").c_str()), 0);
    ScreenshotInBothLanguages(ID_HELP, "help_not_opened");
}

// Hidden behind its icon the window polls no more: the list asked for after the refresh is the
// refresh's own, however long a busy machine takes to send it.
TEST_F(CommandTest, RefreshAsksForTheListAtOnce) {
    FakeNotificationArea area;  // so that the close button hides the window
    ASSERT_TRUE(area.Owned());
    ASSERT_TRUE(SetAutostart(true));
    OpenWith({}, nullptr);
    ASSERT_TRUE(WaitForPolls(1));
    frame->Close();  // the close button hides it
    ASSERT_TRUE(PumpUntil([&] { return fake.count(CMD_LIST) == fake.count(CMD_GET_SETTINGS); }, kPatience))
        << "a poll in flight ends";
    const size_t before = fake.count(CMD_LIST);
    Run(ID_REFRESH);
    EXPECT_TRUE(PumpUntil([&] { return fake.count(CMD_LIST) > before; }, kPatience));
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(SetAutostart(false));
}

}  // namespace
