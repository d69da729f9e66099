// The Resize Volume dialog under Xvfb against the scripted service: what it shows, the sizes it
// refuses and sends, its result, an error shown inside it, German texts, and screenshots.
#include "desktop/dialogs/resize_volume_dialog.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/texts.h"
#include "desktop/mainwindow/startup.h"
#include "tests/desktop/gui/dialog_controls.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"

#include <gtest/gtest.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// Converts a wx string to UTF-8 bytes, so that comparisons with the literals below, including the
// German umlauts, are made byte for byte.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// A mounted volume row with only a size and a used amount set; the ampersand in the name must come
// back unchanged from the label texts that InfoTexts reads.
VolumeRow Row(uint64_t size, uint64_t used) {
    VolumeRow row;
    row.mountPoint = "/mnt/quil/Tom & Jerry";
    row.mounted = true;
    row.info.sizeBytes = size;
    row.info.usedBytes = used;
    return row;
}

// The texts of the information grid, in order.
std::vector<std::string> InfoTexts(wxWindow* dialog) {
    // Reads two levels deep, the dialog's boxes and then their children, and keeps only the static
    // texts, so the labels and values of the grid come out alternating.
    std::vector<std::string> texts;
    for (wxWindow* box : dialog->GetChildren())
        for (wxWindow* child : box->GetChildren())
            if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(U(text->GetLabelText()));
    return texts;
}

using ResizeVolumeDialogTest = MainWindowTest;

TEST_F(ResizeVolumeDialogTest, ShowsTheVolumeAndItsSize) {
    ServiceClient client;
    struct Case {
        uint64_t size;
        int value;
        const char* unit;
    };
    // Whole gibibytes show in GB: 3 << 30 gives 3 GB. A size that is not whole falls back to MB:
    // 1.5 GiB gives 1536 MB. Size 0 gives the smallest field value, 1 MB.
    const Case cases[] = {{3ull << 30, 3, "GB"}, {(3ull << 30) / 2, 1536, "MB"}, {0, 1, "MB"}};
    for (const Case& c : cases) {
        ResizeVolumeDlg dialog(nullptr, &client, Row(c.size, 700ull << 20), nullptr);
        EXPECT_EQ(U(SizeText(&dialog)), std::to_string(c.value));
        EXPECT_EQ(U(Control<wxChoice>(&dialog, "unit")->GetStringSelection()), c.unit);
        EXPECT_FALSE(dialog.HasConfig());
        EXPECT_GE(dialog.GetClientSize().x, 380);
    }
    ResizeVolumeDlg dialog(nullptr, &client, Row(3ull << 30, 700ull << 20), nullptr);
    EXPECT_EQ(U(dialog.GetTitle()), "Resize Volume");
    EXPECT_EQ(InfoTexts(&dialog), (std::vector<std::string>{"Volume", "Tom & Jerry", "Current Size", "3 GB", "In Use",
                                                            "700 MB"}));
    dialog.Show();
    EXPECT_TRUE(SaveScreenshot(&dialog, "resize_volume"));
}

TEST_F(ResizeVolumeDialogTest, RefusesTooSmallSizesAndSendsTheRest) {
    ServiceClient client;
    quil_volume_config stored{};
    strcpy(stored.mountPoint, "/mnt/quil/Tom & Jerry");
    strcpy(stored.imagePath, "/home/ada/tj.qli");
    stored.sizeBytes = 3ull << 30;
    stored.compression = 2;
    // The stored configuration is passed, so a successful resize must return a copy of it with
    // only the size changed.
    ResizeVolumeDlg dialog(nullptr, &client, Row(3ull << 30, 0), &stored);
    DialogRecorder driver;
    driver.Drive([&](wxDialog* d) {
        // The unit choice is an index; this test shows that 0 is MB and 1 is GB, since SetSize(d,
        // 2, 0) sends 2 << 20 bytes. Here 1 MB is below the 2 MB minimum.
        SetSize(d, 1, 0);
        const int width = d->GetSize().x;
        const int height = d->GetSize().y;
        Press(d, wxID_OK);
        EXPECT_EQ(U(LabelOf(d, "error")), "The minimum volume size is 2 MB.");
        EXPECT_EQ(fake.count(CMD_RESIZE), 0u);  // nothing sent
        // Above the memory, as the Add Volume dialog refuses it: nothing sent.
        quil_mem_info memory{};
        ASSERT_TRUE(GetMemoryInfo(memory));
        SetSize(d, 1048576, 1);
        Press(d, wxID_OK);
        // The largest size allowed is the memory less 1 GiB, in whole GB: for example, 16 GiB of
        // memory gives 15 GB, so 1048576 GB is refused before anything is sent.
        EXPECT_EQ(U(LabelOf(d, "error")), "The maximum volume size on this system is " +
                                              std::to_string((memory.totalBytes - (1ull << 30)) >> 30) + " GB.");
        EXPECT_EQ(fake.count(CMD_RESIZE), 0u);
        // push_answer queues the answer to the next request. The failure is shown inside the
        // dialog, which stays open for the next try.
        fake.push_answer({.status = -13});
        SetSize(d, 3, 0);
        Press(d, wxID_OK);
        EXPECT_EQ(U(LabelOf(d, "error")), "Could not resize: access denied (error 13).");
        // A long error makes the dialog taller, never wider.
        fake.push_answer({.status = -16});
        SetSize(d, 1, 1);
        Press(d, wxID_OK);
        EXPECT_TRUE(LabelOf(d, "error").Contains("\n")) << U(LabelOf(d, "error"));
        EXPECT_EQ(d->GetSize().x, width);
        EXPECT_GT(d->GetSize().y, height);
        EXPECT_TRUE(SaveScreenshot(d, "resize_volume_error"));
        SetSize(d, 2, 0);
        Press(d, wxID_OK);
    });
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    // Three requests reached the service: the one answered -13, the one answered -16, and the
    // final 2 MB resize that succeeded.
    ASSERT_EQ(fake.count(CMD_RESIZE), 3u);
    quil_resize_request sent{};
    memcpy(&sent, fake.requests().back().payload.data(), sizeof sent);
    EXPECT_STREQ(sent.mount_point, "/mnt/quil/Tom & Jerry");
    EXPECT_EQ(sent.size, 2ull << 20);
    // The first request's payload is exactly one resize request, with nothing left over.
    EXPECT_EQ(fake.requests()[0].payload.size(), sizeof sent);

    ASSERT_TRUE(dialog.HasConfig());
    quil_volume_config expected = stored;
    expected.sizeBytes = 2ull << 20;
    // The whole configuration is compared bytewise, so any field other than sizeBytes that changed
    // would fail the check.
    EXPECT_EQ(memcmp(&dialog.GetConfig(), &expected, sizeof expected), 0);
}

// The field shows the largest size whole, and a message about a value tried before goes once the
// value changes, by typing, by the arrows or by the unit.
TEST_F(ResizeVolumeDialogTest, TheSizeFieldShowsItsDigitsAndAnOldMessageGoes) {
    ServiceClient client;
    // With size 0 the Current Size cell, the fourth text in the grid, reads "No limit".
    ResizeVolumeDlg dialog(nullptr, &client, Row(0, 0), nullptr);
    EXPECT_EQ(InfoTexts(&dialog)[3], "No limit");
    DialogRecorder driver;
    driver.Drive([&](wxDialog* d) {
        auto* field = Control<wxTextCtrl>(d, "size");
        field->SetValue("1048576");
        PumpFor(100ms);
        GdkRectangle area{};
        // A seven-digit value must fit in the entry's visible text area, measured through GTK, not
        // only in the widget's outer size.
        gtk_entry_get_text_area(GTK_ENTRY(field->GetHandle()), &area);
        EXPECT_GE(area.width, field->GetTextExtent("1048576").x);

        const int height = d->GetSize().y;
        // Leaves the dialog showing the minimum-size message, so each of the following changes can
        // be checked for clearing it.
        const auto refuse = [&] {
            SetSize(d, 1, 0);
            Press(d, wxID_OK);
            ASSERT_EQ(U(LabelOf(d, "error")), "The minimum volume size is 2 MB.");
        };
        refuse();
        field->SetValue("5");  // as typed: its text-changed handlers run
        EXPECT_EQ(U(LabelOf(d, "error")), "");
        EXPECT_EQ(d->GetSize().y, height);
        refuse();
        auto* arrows = Control<wxSpinButton>(d, "size_arrows");
        // A spin-up event is sent straight to the arrows' handler. It must step the field from 1
        // to 2 and clear the message as well.
        wxSpinEvent up(wxEVT_SPIN_UP, arrows->GetId());
        up.SetEventObject(arrows);
        arrows->GetEventHandler()->ProcessEvent(up);
        EXPECT_EQ(U(SizeText(d)), "2");
        EXPECT_EQ(U(LabelOf(d, "error")), "");
        refuse();
        SetSize(d, 1, 1);  // the unit changed
        EXPECT_EQ(U(LabelOf(d, "error")), "");
        Press(d, wxID_CANCEL);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(fake.count(CMD_RESIZE), 0u);
}

// An ordinary user's new size is bounded by the user's share, half of the memory: nothing is sent. A
// refusal by the service beyond the share is worded by its rule, in English and in German.
TEST_F(ResizeVolumeDialogTest, AUsersSizeIsBoundedByTheUsersShare) {
    quil_mem_info memory{};
    ASSERT_TRUE(GetMemoryInfo(memory));
    // The user's share is half of the memory, in whole GB: for example, 16 GiB of memory gives 8.
    const uint64_t shareGB = (memory.totalBytes / 2) >> 30;
    const wxString share = FormatSize(memory.totalBytes / 2);
    // More than 2 GB is needed so that the 2 GB request below lies within the share and reaches
    // the service.
    ASSERT_GT(shareGB, 2u);
    // Without this the process running as user 65534 could not connect to the scripted service's
    // socket.
    ASSERT_EQ(chmod("/run/quilmemd.sock", 0666), 0);  // as the service's own socket is
    for (const char* language : {"en", "de"}) {
        WriteSetting("Language", language);
        InstallTranslations();
        const bool german = std::string(language) == "de";
        const size_t sent = fake.count(CMD_RESIZE);
        ServiceClient client;
        ResizeVolumeDlg dialog(nullptr, &client, Row(64ull << 20, 0), nullptr);
        DialogRecorder driver;
        driver.Drive([&](wxDialog* d) {
            {
                // The identity holds only within this scope, so the press is judged as an ordinary
                // user's while the rest of the test stays root.
                AsUser user(65534);
                // One GB above the share is refused by the dialog itself, so the count of requests
                // must not move.
                SetSize(d, static_cast<int>(shareGB + 1), 1);
                Press(d, wxID_OK);
            }
            wxString shown = LabelOf(d, "error");
            shown.Replace("\n", " ");
            if (!german)
                EXPECT_EQ(U(shown), "A user other than the administrator may give a volume at most half of the memory: " +
                                        std::to_string(shareGB) + " GB.");
            EXPECT_EQ(fake.count(CMD_RESIZE), sent);
            // The service's refusal of a size within the share must be worded by the per-user
            // rule; the English text is checked exactly.
            fake.push_answer({.status = -122});
            {
                AsUser user(65534);
                SetSize(d, 2, 1);
                Press(d, wxID_OK);
            }
            shown = LabelOf(d, "error");
            shown.Replace("\n", " ");
            if (!german)
                EXPECT_EQ(U(shown), "Could not resize the volume. A user other than the administrator may have at most "
                                    "8 volumes mounted, whose sizes add up to at most half of the memory: " +
                                        U(share) + ". With 2 GB for this volume, the same user's mounted volumes "
                                                   "would together exceed that.");
            EXPECT_TRUE(SaveScreenshot(d, german ? "resize_volume_user_share_de" : "resize_volume_user_share"));
            Press(d, wxID_CANCEL);
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
        // Exactly one resize reached the service in each language: the 2 GB request.
        EXPECT_EQ(fake.count(CMD_RESIZE), sent + 1);
    }
    // Translations are global, so English is restored for the tests that follow.
    WriteSetting("Language", "en");
    InstallTranslations();
}

TEST_F(ResizeVolumeDialogTest, GermanTexts) {
    WriteSetting("Language", "de");
    InstallTranslations();
    {
        ServiceClient client;
        ResizeVolumeDlg dialog(nullptr, &client, Row(3ull << 30, 700ull << 20), nullptr);
        EXPECT_EQ(U(dialog.GetTitle()), "Volume-Größe ändern");
        EXPECT_EQ(U(dialog.FindWindow(wxID_OK)->GetLabel()), "Größe ändern");
        // The toolkit's own German, as GTK shows it.
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialog.FindWindow(wxID_CANCEL)->GetHandle())), "Ab_brechen");
        dialog.Show();
        EXPECT_TRUE(SaveScreenshot(&dialog, "resize_volume_de"));
    }
    WriteSetting("Language", "en");
    InstallTranslations();
}

}  // namespace
