// The Advanced Volume Properties, Settings and About dialogs as the toolkit builds them: their
// controls, enabled states and results, and a screenshot of each in English and in German.
#include "desktop/dialogs/about_dlg.h"
#include "desktop/dialogs/advanced_volume_dlg.h"
#include "desktop/dialogs/settings_dlg.h"
#include "desktop/foundation/service_client.h"
#include "desktop/foundation/web_links.h"
#include "desktop/mainwindow/startup.h"
#include "tests/desktop/gui/command_fixture.h"
#include "tests/desktop/gui/dialog_controls.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <string>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// A control that may be absent.
wxWindow* Find(wxWindow* dialog, const char* name) { return wxWindow::FindWindowByName(name, dialog); }

using DialogTest = MainWindowTest;

// Checks the enabled states and ranges of the periodic-save controls, then that the getters read
// back whatever the controls hold after they are changed.
TEST_F(DialogTest, AdvancedVolumePropertiesWithPeriodicSavingAllowed) {
    AdvancedVolumeDlg dialog(nullptr, true, 15, true, true, true, false);
    EXPECT_EQ(U(dialog.GetTitle()), "Advanced Volume Properties");
    auto* periodic = Control<wxCheckBox>(&dialog, "periodicSave");
    auto* minutes = Control<wxSpinCtrl>(&dialog, "saveMinutes");
    ASSERT_TRUE(periodic && minutes);
    EXPECT_EQ(Find(&dialog, "saveNote"), nullptr);
    EXPECT_TRUE(periodic->IsEnabled());
    EXPECT_TRUE(minutes->IsEnabled());
    EXPECT_EQ(minutes->GetValue(), 15);
    EXPECT_EQ(minutes->GetMin(), 1);
    EXPECT_EQ(minutes->GetMax(), 1440);
    // After SetChecked the dialog must disable the minutes spin itself, so the check goes through
    // the dialog's own handling rather than only flipping the box.
    SetChecked(&dialog, "periodicSave", false);
    EXPECT_FALSE(minutes->IsEnabled());
    EXPECT_FALSE(dialog.GetPeriodicSave());
    SetChecked(&dialog, "periodicSave", true);
    EXPECT_TRUE(minutes->IsEnabled());
    minutes->SetValue(90);
    // Set directly on the control, with no event, because GetWipeMemory only needs to read the
    // box's value at call time.
    Control<wxCheckBox>(&dialog, "wipeMemory")->SetValue(true);
    EXPECT_TRUE(dialog.GetPeriodicSave());
    EXPECT_EQ(dialog.GetSaveMinutes(), 90);
    EXPECT_TRUE(dialog.GetNoTrash());
    EXPECT_TRUE(dialog.GetWipeMemory());
}

// With these arguments the periodic-save box is disabled and unchecked, and the note explaining
// why is shown.
TEST_F(DialogTest, AdvancedVolumePropertiesWithoutABackingPath) {
    AdvancedVolumeDlg dialog(nullptr, true, 0, true, false, false, false);
    auto* periodic = Control<wxCheckBox>(&dialog, "periodicSave");
    auto* minutes = Control<wxSpinCtrl>(&dialog, "saveMinutes");
    ASSERT_TRUE(periodic && minutes);
    EXPECT_FALSE(periodic->IsEnabled());
    EXPECT_FALSE(periodic->GetValue());
    EXPECT_FALSE(minutes->IsEnabled());
    // A starting value of 0 minutes is not shown as 0; the spin starts at 60.
    EXPECT_EQ(minutes->GetValue(), 60);
    ASSERT_NE(Find(&dialog, "saveNote"), nullptr);
    EXPECT_EQ(U(Control<wxStaticText>(&dialog, "saveNote")->GetLabelText()),
              "Turn on saving changes to enable periodic saves.");
    EXPECT_FALSE(dialog.GetPeriodicSave());

    // 5000 minutes lies above the spin's maximum of 1440, so it is clamped to 1440.
    // GetPeriodicSave still stays false.
    AdvancedVolumeDlg big(nullptr, true, 5000, false, true, false, false);
    EXPECT_EQ(Control<wxSpinCtrl>(&big, "saveMinutes")->GetValue(), 1440);
    EXPECT_FALSE(big.GetPeriodicSave());
}

TEST_F(DialogTest, SettingsForAStandardUser) {
    SettingsDlg dialog(nullptr, true, -1, false, false);
    EXPECT_TRUE(Control<wxCheckBox>(&dialog, "autostart")->GetValue());
    EXPECT_EQ(Control<wxChoice>(&dialog, "trayIconStyle")->GetSelection(), 0);
    // The tray icon choice is expected to be at least 240 pixels wide.
    EXPECT_GE(Control<wxChoice>(&dialog, "trayIconStyle")->GetSize().x, 240);
    auto* allow = Control<wxCheckBox>(&dialog, "allowStandardUsers");
    EXPECT_FALSE(allow->IsEnabled());
    EXPECT_FALSE(allow->GetValue());
    EXPECT_TRUE(dialog.GetAutostart());
    EXPECT_EQ(dialog.GetTrayIconStyle(), 0);
    EXPECT_FALSE(dialog.GetAllowStandardUsers());
}

TEST_F(DialogTest, AboutShowsTextsLiterallyAndLinksTheMakersPages) {
    quil_lifetime_stats stats{};
    ServiceClient client;
    // The ampersand in "1.0 R&D" has to survive GetLabelText, which strips mnemonic markers, so
    // the label must show the text literally.
    AboutDlg dialog(nullptr, &client, "1.0 R&D", &stats, false);
    EXPECT_EQ(U(Control<wxStaticText>(&dialog, "version")->GetLabelText()), "Version 1.0 R&D [linux]");
    EXPECT_EQ(U(Control<wxStaticText>(&dialog, "product")->GetLabelText()), "Orvelline Quillory");
    EXPECT_TRUE(Control<wxButton>(&dialog, "resetStatistics")->IsEnabled());  // a record, all zero
    auto* website = Control<wxHyperlinkCtrl>(&dialog, "website");
    auto* support = Control<wxHyperlinkCtrl>(&dialog, "support");
    ASSERT_TRUE(website && support);
    EXPECT_EQ(website->GetURL(), WebsiteUrl());
    EXPECT_EQ(support->GetURL(), SupportUrl());
    EXPECT_EQ(U(support->GetLabel()), "Contact us");
    // The client area is expected to be at least 480 pixels wide.
    EXPECT_GE(dialog.GetClientSize().x, 480);
    EXPECT_EQ(U(Control<wxButton>(&dialog, "resetStatistics")->GetToolTipText()),
              "Clear the lifetime statistics. This cannot be undone.");
}

TEST_F(DialogTest, ScreenshotsInEnglishAndGerman) {
    quil_lifetime_stats stats{};
    // Non-zero figures so the About screenshot shows real amounts: 40 << 30 is 40 GiB read, 12 GiB
    // written, and 900 << 20 is 900 MiB written to disk.
    stats.bytesRead = 40ull << 30;
    stats.bytesWritten = 12ull << 30;
    stats.bytesWrittenToDisk = 900ull << 20;
    ServiceClient client;
    for (const char* language : {"en", "de"}) {
        // Storing the language and then installing translations makes every dialog built below use
        // that language.
        WriteSetting("Language", language);
        InstallTranslations();
        const std::string suffix = std::string(language) == "de" ? "_de" : "";
        // Built with new because each dialog is shown modelessly and later freed with Destroy, not
        // on the stack.
        wxDialog* dialogs[] = {
            new AdvancedVolumeDlg(nullptr, true, 30, true, true, false, true),
            new AdvancedVolumeDlg(nullptr, false, 0, false, true, true, false),
            new SettingsDlg(nullptr, true, 1, true, true),
            new AboutDlg(nullptr, &client, "standin-0.3", &stats, true),
        };
        const char* names[] = {"advanced_volume_dialog", "advanced_volume_dialog_no_saves", "settings_dialog",
                               "about_dialog"};
        for (size_t i = 0; i < std::size(dialogs); ++i) {
            dialogs[i]->Show();
            // The 200 ms of event pumping lets the shown dialog lay out and paint before it is
            // captured.
            PumpFor(200ms);
            // The German pass adds a _de suffix to each name, so it does not overwrite the English
            // screenshots.
            EXPECT_TRUE(SaveScreenshot(dialogs[i], names[i] + suffix)) << names[i];
            dialogs[i]->Destroy();
        }
        // This confirms the German catalog was actually loaded, rather than the screenshots
        // silently falling back to English.
        if (suffix == "_de") {
            EXPECT_EQ(U(wxGetTranslation("Advanced Volume Properties")), "Erweiterte Volume-Eigenschaften");
        }
    }
    // Clears the language and reinstalls translations, so later tests run with the default
    // language.
    WriteSetting("Language", "");
    InstallTranslations();
}

}  // namespace
