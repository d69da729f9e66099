// Icons and platform helpers with a display.
#include "desktop/foundation/platform.h"
#include "desktop/foundation/resources.h"
#include "desktop/foundation/troubleshooter.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/spinctrl.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace quil::test;
using namespace std::chrono_literals;

// Each icon in the table is loaded at three sizes. Both the bundle's default size and the bitmap
// drawn at that size must match the size asked for.
TEST(Icons, EveryIconLoadsAtTheAskedSize) {
    EXPECT_EQ(ResourcesDir(), QUIL_TEST_DIR "/icons");
    for (const IconEntry& icon : IconTable()) {
        for (int size : {16, 24, 256}) {
            const wxBitmapBundle bundle = LoadIcon(icon.name, size);
            ASSERT_TRUE(bundle.IsOk()) << icon.name;
            EXPECT_EQ(bundle.GetDefaultSize(), wxSize(size, size)) << icon.name;
            const wxBitmap bitmap = bundle.GetBitmap(wxSize(size, size));
            ASSERT_TRUE(bitmap.IsOk()) << icon.name;
            EXPECT_EQ(bitmap.GetSize(), wxSize(size, size)) << icon.name;
        }
    }
    // The tray icon is loaded at 48 pixels without a size being given.
    EXPECT_EQ(LoadTrayIcon(ICON_TRAY_BLACK).GetDefaultSize(), wxSize(48, 48));
}

TEST(Icons, DrawnPixelsAreNotAllTransparent) {
    for (const IconEntry& icon : IconTable()) {
        const wxImage image = LoadIcon(icon.name, 32).GetBitmap(wxSize(32, 32)).ConvertToImage();
        ASSERT_TRUE(image.IsOk()) << icon.name;
        int opaque = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                if (!image.HasAlpha() || image.GetAlpha(x, y) > 128) ++opaque;
        EXPECT_GT(opaque, 32) << icon.name;
    }
}

TEST(Icons, UnknownNameOrMissingFileGivesEmptyBundleSilently) {
    // Neither name is an entry in the icon table. LoadIconFrom gets a folder that does not exist.
    EXPECT_FALSE(LoadIcon("icon_add", 16).IsOk());
    EXPECT_FALSE(LoadIcon("plus", 16).IsOk());
    EXPECT_FALSE(LoadIconFrom("/nonexistent", ICON_ADD, 16).IsOk());
}

TEST(Platform, X11AndFixedValues) {
    EXPECT_TRUE(IsX11Display());
    EXPECT_EQ(IsRoot(), geteuid() == 0);
    EXPECT_TRUE(PathsCaseSensitive());
    EXPECT_EQ(PlatformName(), "linux");
    EXPECT_EQ(DefaultMountFolder(), "/mnt/quil");
    EXPECT_EQ(TaskBarIconType(), 0);
    EXPECT_EQ(ExecutablePath(), QUIL_TEST_DIR "/desktop_gui_resources_test");
}

TEST(Platform, EntryWidthFollowsCharacters) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "entries");
    auto* spin = new wxSpinCtrl(frame, wxID_ANY);
    // SetEntryWidthChars must set the minimum size to match the size, so that sizers cannot shrink
    // the entry below the width asked for.
    SetEntryWidthChars(spin, 3);
    const int narrow = spin->GetSize().x;
    EXPECT_EQ(spin->GetEffectiveMinSize().x, narrow);
    SetEntryWidthChars(spin, 20);
    EXPECT_GT(spin->GetSize().x, narrow);
    EXPECT_EQ(spin->GetEffectiveMinSize().x, spin->GetSize().x);
    frame->Show();
    PresentTopWindow();
    frame->Destroy();
}

// The list's bin window lies below its column header: widget coordinates are shifted down by it.
TEST(Platform, BinWindowPointMovesBelowTheHeader) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "list", wxDefaultPosition, wxSize(400, 300));
    auto* list = new wxDataViewListCtrl(frame, wxID_ANY);
    list->AppendTextColumn("Name");
    frame->Show();
    // The header's height is known only once the list is realized, so the test pumps events until
    // the shift appears.
    ASSERT_TRUE(PumpUntil([&] { return BinWindowToWidgetCoords(list, wxPoint(5, 7)).y > 7; }, kPatience));
    const wxPoint moved = BinWindowToWidgetCoords(list, wxPoint(5, 7));
    EXPECT_EQ(moved.x, 5);
    // The shift is the same for every point: 10 pixels lower in the bin window are 10 lower in the
    // widget.
    EXPECT_EQ(BinWindowToWidgetCoords(list, wxPoint(5, 17)).y, moved.y + 10);
    // A null list returns the point unchanged.
    EXPECT_EQ(BinWindowToWidgetCoords(nullptr, wxPoint(5, 7)), wxPoint(5, 7));
    frame->Destroy();
}

TEST(Troubleshooter, StartedThroughShellWithoutInput) {
    const std::string dir = TestConfigHome().utf8_string() + "/ts";
    // The config home may already exist from an earlier test, but the "ts" folder must be new.
    ASSERT_EQ(mkdir(TestConfigHome().utf8_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The spaces and the dollar sign check that the path reaches the shell quoted, with nothing
    // expanded.
    const std::string path = dir + "/orvelline quil $troubleshoot";
    const std::string marker = dir + "/ran";
    {
        std::ofstream script(path);
        // The script records the status of read and its own name. Status 1 means read found end of
        // input, so standard input was empty.
        script << "#!/bin/sh\nread line; echo \"stdin=$? arg0=$0\" > '" << marker << "'\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    ASSERT_TRUE(LaunchTroubleshooterAt(wxString::FromUTF8(path)));
    // The script's line is whole once it ends in a newline (the file exists before it is written).
    std::string text;
    // Pumps until the marker ends in a newline, since the file may already exist, still empty,
    // before the echo writes it.
    ASSERT_TRUE(PumpUntil([&] { return read_file(marker, text) == 0 && !text.empty() && text.back() == '\n'; }, kPatience))
        << text;
    EXPECT_EQ(text, "stdin=1 arg0=" + path + "\n");
}
