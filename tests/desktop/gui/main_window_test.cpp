// The main window against the scripted service: its menus, toolbar and columns, the polled list and
// its selection, the status line, the command states, the window state kept in gui.conf, closing
// (to the notification area, with dialogs open), German texts, and a screenshot.
#include "desktop/foundation/autostart.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/ram_bar_panel.h"
#include "desktop/mainwindow/startup.h"
#include "desktop/mainwindow/status_line.h"
#include "desktop/mainwindow/volume_list_model.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <stdio.h>
#include <wx/button.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/statusbr.h>
#include <wx/taskbar.h>
#include <wx/toolbar.h>
#include <wx/translation.h>

#include <string>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

std::vector<std::string> MenuLabels(wxMenu* menu) {
    std::vector<std::string> labels;
    for (wxMenuItem* item : menu->GetMenuItems())
        labels.push_back(item->IsSeparator() ? "-" : U(item->GetItemLabel()));
    return labels;
}

std::vector<std::string> ColumnTitles(wxDataViewCtrl* list) {
    std::vector<std::string> titles;
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) titles.push_back(U(list->GetColumn(i)->GetTitle()));
    return titles;
}

// Whether the menu item `id` is enabled after the window's update-UI pass.
bool Enabled(MainFrame* f, int id) {
    f->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    return f->GetMenuBar()->IsEnabled(id);
}

TEST_F(MainWindowTest, BuildsMenusToolbarColumnsAndStatusLine) {
    MainFrame* f = OpenFrame();
    EXPECT_EQ(U(f->GetTitle()), "Quillory");
    wxMenuBar* bar = f->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 4u);
    EXPECT_EQ(U(bar->GetMenuLabel(0)), "&File");
    EXPECT_EQ(U(bar->GetMenuLabel(1)), "&Volume");
    EXPECT_EQ(U(bar->GetMenuLabel(2)), "&Tools");
    EXPECT_EQ(U(bar->GetMenuLabel(3)), "&Help");
    EXPECT_EQ(MenuLabels(bar->GetMenu(1)),
              (std::vector<std::string>{"&Add...\tIns", "&Properties...", "&Delete\tDel", "&Refresh\tF5", "-", "&Mount",
                                        "&Unmount", "-", "Mount A&ll", "Unmount All", "-", "Reload from &Image",
                                        "&Save", "Sa&ve As...", "-", "Resi&ze...\tCtrl+R"}));
    EXPECT_EQ(bar->FindItem(ID_EXPORT_LIST)->GetItemLabel(), "&Export Volume List...");
    EXPECT_NE(bar->FindItem(ID_EXIT), nullptr);
    EXPECT_NE(bar->FindItem(ID_ABOUT), nullptr);
    EXPECT_NE(bar->FindItem(ID_HELP), nullptr);
    EXPECT_NE(bar->FindItem(ID_SETTINGS), nullptr);
    // The Language submenu: English at least, checked.
    wxMenuItem* english = bar->FindItem(bar->FindMenuItem("&Help", "English"));
    ASSERT_NE(english, nullptr);
    EXPECT_TRUE(english->IsChecked());
    EXPECT_NE(bar->FindMenuItem("&Help", "Deutsch"), wxNOT_FOUND);

    wxToolBar* tools = f->ToolBar();
    const int toolIds[] = {ID_ADD, ID_DELETE, ID_REFRESH, ID_MOUNT, ID_UNMOUNT, ID_SAVE, ID_ABOUT};
    for (int id : toolIds) {
        const wxToolBarToolBase* tool = tools->FindById(id);
        ASSERT_NE(tool, nullptr) << id;
        EXPECT_TRUE(tool->GetNormalBitmapBundle().IsOk()) << id;
    }
    EXPECT_EQ(U(tools->GetToolShortHelp(ID_ADD)), "Add a new volume");
    EXPECT_EQ(U(tools->GetToolShortHelp(ID_ABOUT)), "About Quillory");

    EXPECT_EQ(ColumnTitles(f->VolumeList()),
              (std::vector<std::string>{"Volume", "Size", "Usage", "Compression", "Flags", "Image File"}));
    EXPECT_EQ(f->GetStatusBar()->GetFieldsCount(), 1);
    EXPECT_EQ(f->GetClientSize(), wxSize(640, 310));
    EXPECT_FALSE(f->IsShown());  // the constructor does not show it
    f->Show();
    // The toolkit lays the shown list out through its event queue: on a busy machine that takes a while.
    const auto width = [&](unsigned column) { return f->VolumeList()->GetColumn(column)->GetWidth(); };
    PumpUntil([&] { return width(0) == 140 && width(5) == 150; }, kPatience);
    EXPECT_EQ(width(0), 140);
    EXPECT_EQ(width(5), 150);
}

TEST_F(MainWindowTest, ListsThirtyTwoVolumesSortedAndKeepsTheSelectionAcrossPolls) {
    volumes.set_volumes(VolumeMix(32));
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForRows(32));
    const std::vector<VolumeRow>& rows = f->ListModel()->Rows();
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(VolumeSortsBefore(rows[i - 1], rows[i])) << i;
    EXPECT_EQ(ColumnTitles(f->VolumeList())[5], "Image File or Source Folder");
    EXPECT_NE(f->RamBar()->TotalBytes(), 0u);

    f->SelectVolumeByName("/mnt/quil/Work");
    ASSERT_NE(f->GetSelectedVolume(), nullptr);
    // A command's copy of the row outlives the polls that replace the model's rows.
    const std::optional<VolumeRow> copy = f->SelectedVolumeCopy();
    ASSERT_TRUE(copy.has_value());
    ASSERT_TRUE(WaitForPolls(2));
    EXPECT_EQ(U(copy->mountPoint), "/mnt/quil/Work");
    EXPECT_EQ(U(copy->displayName), "Work");
    ASSERT_NE(f->GetSelectedVolume(), nullptr);
    EXPECT_EQ(U(f->GetSelectedVolume()->mountPoint), "/mnt/quil/Work");

    // A new volume that sorts first changes every position: the selection follows its volume.
    std::vector<FakeVolume> more = VolumeMix(31);
    more.push_back(FakeVolume("/mnt/quil/aaa-first").mounted());
    volumes.set_volumes(more);
    ASSERT_TRUE(PumpUntil([&] { return f->ListModel()->Rows().size() == 32 &&
                                       f->ListModel()->Rows()[0].mountPoint == "/mnt/quil/aaa-first"; }, kPatience));
    ASSERT_NE(f->GetSelectedVolume(), nullptr);
    EXPECT_EQ(U(f->GetSelectedVolume()->mountPoint), "/mnt/quil/Work");
    EXPECT_EQ(U(f->FindVolume("/mnt/quil/aaa-first")->displayName), "aaa-first");
    EXPECT_EQ(f->FindVolume("/mnt/quil/none"), nullptr);

    // The selected volume disappears: no selection.
    volumes.set_volumes({FakeVolume("/mnt/quil/Other")});
    ASSERT_TRUE(WaitForRows(1));
    EXPECT_EQ(f->GetSelectedVolume(), nullptr);
}

TEST_F(MainWindowTest, ScreenshotWithTheScriptedVolumes) {
    volumes.set_volumes(VolumeMix(32));
    quil_stats_reply stats{};
    stats.ram_held = 3ull << 30;
    volumes.set_stats(stats);
    MainFrame* f = OpenFrame();
    f->SetClientSize(980, 640);
    f->Centre();
    f->Show();
    ASSERT_TRUE(WaitForRows(32));
    f->SelectVolumeByName("/mnt/quil/Downloads");
    EXPECT_TRUE(SaveScreenshot(f, "main_window"));
}

TEST_F(MainWindowTest, StoppedServiceEmptiesTheListAndCountsDown) {
    volumes.set_volumes(VolumeMix(4));
    MainFrame* f = OpenFrame();
    ASSERT_TRUE(WaitForRows(4));
    EXPECT_EQ(U(StatusText()), "\xE2\x9A\xA1 RAM:  below 1 MB/s");  // speeds, nothing above the threshold

    fake.stop();
    ASSERT_TRUE(WaitForRows(0));
    ASSERT_TRUE(PumpUntil([&] { return StatusText().StartsWith("Connecting to the Quillory service... ("); }, kPatience))
        << U(StatusText());
    EXPECT_TRUE(StatusText() == "Connecting to the Quillory service... (60s)" ||
                StatusText() == "Connecting to the Quillory service... (59s)")
        << U(StatusText());
    // It counts down (a loaded machine may skip a second between two looks, never go back up).
    const auto seconds_left = [&] {
        int left = -1;
        return sscanf(U(StatusText()).c_str(), "Connecting to the Quillory service... (%ds)", &left) == 1 ? left : -1;
    };
    ASSERT_TRUE(PumpUntil([&] { return seconds_left() >= 50 && seconds_left() <= 58; }, kPatience)) << U(StatusText());

    // Back again: the normal line returns with the next poll.
    ASSERT_EQ(fake.start(), 0);
    ASSERT_TRUE(WaitForRows(4));
    ASSERT_TRUE(PumpUntil([&] { return U(StatusText()) == "\xE2\x9A\xA1 RAM:  below 1 MB/s"; }, kPatience)) << U(StatusText());
    (void)f;
}

TEST_F(MainWindowTest, StatusBarClickSwitchesToTotalsAndIsKept) {
    quil_stats_reply stats{};
    stats.io_read_bytes = 3ull << 30;
    stats.io_write_bytes = 1ull << 29;
    volumes.set_stats(stats);
    MainFrame* f = OpenFrame();
    ASSERT_TRUE(PumpUntil([&] { return U(StatusText()) == "\xE2\x9A\xA1 RAM:  below 1 MB/s"; }, kPatience)) << U(StatusText());
    EXPECT_EQ(U(f->GetStatusBar()->GetToolTipText()), U(StatusLineTip(true)));
    wxMouseEvent click(wxEVT_LEFT_DOWN);
    click.SetEventObject(f->GetStatusBar());
    f->GetStatusBar()->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(U(StatusText()), "\xF0\x9F\x93\x88 RAM:  \xE2\x96\xB2" "3 GB  \xE2\x96\xBC" "512 MB");
    EXPECT_EQ(U(f->GetStatusBar()->GetToolTipText()), U(StatusLineTip(false)));  // says what the line shows now
    EXPECT_FALSE(wxConfigBase::Get()->ReadBool("StatSpeed", true));

    // A flashed message holds against the poll's line for two seconds. The volume the service lists
    // from now on shows when the poll's result was applied; when that was within the two seconds
    // (a busy machine may take longer), the message must still stand.
    volumes.set_volumes({FakeVolume("/mnt/quil/New")});
    const auto flashed = std::chrono::steady_clock::now();
    f->FlashStatusMessage("Saved.");
    f->WakePoller();
    ASSERT_TRUE(WaitForRows(1, kPatience));
    if (std::chrono::steady_clock::now() - flashed < 2000ms) EXPECT_EQ(U(StatusText()), "Saved.");
    ASSERT_TRUE(PumpUntil([&] { return StatusText() != "Saved."; }, kPatience));
}

TEST_F(MainWindowTest, CommandStatesFollowTheSelection) {
    volumes.set_volumes({FakeVolume("/mnt/quil/On").mounted().size(1 << 30),
                         FakeVolume("/mnt/quil/Off").image("/home/ada/off.qli")});
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForRows(2));
    // Root may always modify (these tests run as root).
    EXPECT_TRUE(Enabled(f, ID_ADD));
    EXPECT_FALSE(Enabled(f, ID_PROPERTIES));
    EXPECT_FALSE(Enabled(f, ID_MOUNT));
    EXPECT_TRUE(Enabled(f, ID_REFRESH));
    EXPECT_TRUE(Enabled(f, ID_IMPORT_LIST));

    f->SelectVolumeByName("/mnt/quil/Off");
    EXPECT_TRUE(Enabled(f, ID_MOUNT));
    EXPECT_FALSE(Enabled(f, ID_UNMOUNT));
    EXPECT_FALSE(Enabled(f, ID_SAVE));
    EXPECT_TRUE(Enabled(f, ID_DELETE));

    f->SelectVolumeByName("/mnt/quil/On");
    EXPECT_FALSE(Enabled(f, ID_MOUNT));
    EXPECT_TRUE(Enabled(f, ID_UNMOUNT));
    EXPECT_TRUE(Enabled(f, ID_SAVE));
    EXPECT_EQ(U(f->GetMenuBar()->FindItem(ID_RELOAD)->GetItemLabel()), "&Clear");
    EXPECT_TRUE(f->ToolBar()->GetToolEnabled(ID_UNMOUNT));
    EXPECT_FALSE(f->ToolBar()->GetToolEnabled(ID_MOUNT));
}

// An empty list is no sign that the service answered: the fixture's wait for no rows lasts until the
// first poll's result is in, and the commands that need it are on from then.
TEST_F(MainWindowTest, WaitingForNoRowsWaitsForTheFirstPoll) {
    fake.push_answer({.payload = ListReply({}), .hold = true});  // the first poll's list, held
    MainFrame* f = OpenFrame();
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    EXPECT_FALSE(WaitForRows(0, 100ms));  // however long it looks: the poll cannot end
    fake.release_held();
    ASSERT_TRUE(WaitForRows(0));
    EXPECT_TRUE(Enabled(f, ID_ADD));
    EXPECT_TRUE(Enabled(f, ID_IMPORT_LIST));
}

TEST_F(MainWindowTest, WindowAndColumnSizesSurviveARestart) {
    MainFrame* f = OpenFrame();
    f->Show();
    f->SetClientSize(812, 433);
    f->VolumeList()->GetColumn(1)->SetWidth(157);
    f->VolumeList()->GetColumn(4)->SetWidth(33);
    // The toolkit applies sizes through its event queue: on a busy machine that takes a while.
    PumpUntil([&] { return f->GetClientSize() == wxSize(812, 433); }, kPatience);
    ASSERT_TRUE(CloseFrame(false));  // autostart is off: the close button ends the program
    wxConfigBase* config = wxConfigBase::Get();
    EXPECT_EQ(config->ReadLong("WinWidth", 0), 812);
    EXPECT_EQ(config->ReadLong("WinHeight", 0), 433);
    EXPECT_EQ(config->ReadLong("ColWidth1", 0), 157);

    f = OpenFrame();
    f->Show();
    PumpUntil([&] { return f->GetClientSize() == wxSize(812, 433) && f->VolumeList()->GetColumn(1)->GetWidth() == 157; },
              kPatience);
    EXPECT_EQ(f->GetClientSize(), wxSize(812, 433));
    EXPECT_EQ(f->VolumeList()->GetColumn(1)->GetWidth(), 157);
    EXPECT_EQ(f->VolumeList()->GetColumn(4)->GetWidth(), 33);
    EXPECT_EQ(f->VolumeList()->GetColumn(0)->GetWidth(), 140);
}

struct StoredSizeCase {
    const char* name;
    long width, height, column2;
    wxSize client;
    int column2Width;
};

const StoredSizeCase kStoredSizes[] = {
    {"too_small", 479, 239, 23, wxSize(640, 310), 120},
    {"smallest_kept", 480, 240, 24, wxSize(480, 240), 24},
};

class StoredSizes : public MainWindowTest, public testing::WithParamInterface<StoredSizeCase> {};

TEST_P(StoredSizes, Apply) {
    const StoredSizeCase& c = GetParam();
    WriteSetting("WinWidth", c.width);
    WriteSetting("WinHeight", c.height);
    WriteSetting("ColWidth2", c.column2);
    MainFrame* f = OpenFrame();
    f->Show();
    PumpUntil([&] { return f->GetClientSize() == c.client && f->VolumeList()->GetColumn(2)->GetWidth() == c.column2Width; },
              kPatience);
    EXPECT_EQ(f->GetClientSize(), c.client);
    EXPECT_EQ(f->VolumeList()->GetColumn(2)->GetWidth(), c.column2Width);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredSizes, testing::ValuesIn(kStoredSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, WithAutostartTheCloseButtonHidesAndExitEnds) {
    FakeNotificationArea area;
    ASSERT_TRUE(area.Owned());
    ASSERT_TRUE(wxTaskBarIcon::IsAvailable());
    ASSERT_TRUE(SetAutostart(true));
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForPolls(1));
    f->Close();  // the close button
    PumpFor(100ms);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(f->IsShown());

    // Hidden, no polls are asked for (but the one woken before the window hid, which a busy machine
    // may send only now); shown again, they resume. Polling on would ask twice in this time.
    const size_t before = fake.count(CMD_LIST);
    PumpFor(4500ms);
    EXPECT_LE(fake.count(CMD_LIST), before + 1);
    f->ShowAndRaise();
    EXPECT_TRUE(f->IsShown());
    ASSERT_TRUE(WaitForPolls(1));

    f->RequestExit();
    f->RequestExit();  // a second request is ignored
    EXPECT_TRUE(WaitUntilGone(kPatience));
    EXPECT_TRUE(wxConfigBase::Get()->HasEntry("WinWidth"));
    ASSERT_TRUE(SetAutostart(false));
}

// Without a notification area there is no icon to bring a hidden window back: the close button ends
// the program, autostart or not.
TEST_F(MainWindowTest, WithAutostartButNoNotificationAreaTheCloseButtonEnds) {
    ASSERT_FALSE(wxTaskBarIcon::IsAvailable());  // Xvfb has none
    ASSERT_TRUE(SetAutostart(true));
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForPolls(1));
    f->Close();  // the close button
    EXPECT_TRUE(WaitUntilGone(kPatience));
    EXPECT_TRUE(wxConfigBase::Get()->HasEntry("WinWidth"));
    ASSERT_TRUE(SetAutostart(false));
}

// Closing while a modal dialog is open cancels it and ends the program: a toolkit dialog, and GTK's
// own message box, which runs its own loop.
class CloseWithDialog : public MainWindowTest, public testing::WithParamInterface<bool> {};

TEST_P(CloseWithDialog, CancelsTheDialogAndEnds) {
    const bool messageBox = GetParam();
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForPolls(1));
    int answer = 0;
    bool returned = false;
    wxTimer closer;
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { f->Close(); });  // the window's close button
    f->CallAfter([&] {
        closer.StartOnce(500);
        if (messageBox) {
            answer = ShowMessage(f, "Headline", "Detail", wxYES_NO);
        } else {
            wxDialog dialog(f, wxID_ANY, "Dialog");
            new wxButton(&dialog, wxID_OK, "OK");
            answer = dialog.ShowModal();
        }
        returned = true;
    });
    EXPECT_TRUE(WaitUntilGone(10s, [&] { return returned; }));
    EXPECT_EQ(answer, messageBox ? wxCANCEL : wxID_CANCEL);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CloseWithDialog, testing::Bool(),
                         [](const auto& info) { return info.param ? "message_box" : "dialog"; });

TEST_F(MainWindowTest, GermanTextsWithLanguageDe) {
    WriteSetting("Language", "de");
    InstallTranslations();
    volumes.set_volumes(VolumeMix(8));
    MainFrame* f = OpenFrame();
    f->Show();
    wxMenuBar* bar = f->GetMenuBar();
    EXPECT_EQ(U(bar->GetMenuLabel(0)), "&Datei");
    EXPECT_EQ(U(bar->GetMenuLabel(3)), "&Hilfe");
    EXPECT_EQ(U(bar->FindItem(ID_MOUNT)->GetItemLabel()), "&Einhängen");
    EXPECT_EQ(U(f->ToolBar()->GetToolShortHelp(ID_ADD)), "Neues Volume hinzufügen");
    EXPECT_EQ(ColumnTitles(f->VolumeList())[1], "Größe");
    // The toolkit's own texts in German too: its stock labels.
    // As GTK shows them.
    for (const auto& [id, shown] : {std::pair{ID_EXIT, "_Beenden"}, std::pair{ID_ABOUT, "\xC3\x9C" "be_r"}}) {
        GtkWidget* item = bar->FindItem(id)->GetMenuItem();
        ASSERT_NE(item, nullptr);
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        EXPECT_STREQ(label, shown);
    }
    {
        DialogRecorder recorder;
        ShownBox shown;
        recorder.ShowReal([&](GtkWidget* box) {
            shown = DescribeBox(box);
            EXPECT_TRUE(SaveWidgetScreenshot(box, "message_box_de"));
            RespondTo(box, wxID_CANCEL);
        });
        EXPECT_EQ(ShowMessage(f, wxGetTranslation("Some volumes could not be unmounted"), "Docs: busy", 0x11A), wxCANCEL);
        EXPECT_EQ(shown.yes, "_Ja");
        EXPECT_EQ(shown.no, "_Nein");
        EXPECT_EQ(shown.cancel, "Ab_brechen");
    }
    wxMenuItem* deutsch = bar->FindItem(bar->FindMenuItem("&Hilfe", "Deutsch"));
    ASSERT_NE(deutsch, nullptr);
    EXPECT_TRUE(deutsch->IsChecked());
    ASSERT_TRUE(WaitForRows(8));
    EXPECT_EQ(ColumnTitles(f->VolumeList())[5], "Abbilddatei oder Quellordner");
    f->SetClientSize(980, 420);
    f->Centre();
    EXPECT_TRUE(SaveScreenshot(f, "main_window_de"));
    ASSERT_TRUE(CloseFrame());

    // A language without a catalog is dropped from gui.conf.
    WriteSetting("Language", "xx");
    InstallTranslations();
    EXPECT_EQ(U(wxConfigBase::Get()->Read("Language", "unset")), "");
    EXPECT_EQ(U(wxGetTranslation("&File")), "&File");
}

}  // namespace
