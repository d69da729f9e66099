// Start-up rules without a display: the Language setting, starting hidden, the language menu's
// entries.
#include "desktop/mainwindow/language_menu.h"
#include "desktop/mainwindow/startup.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

wxArrayString Codes(std::initializer_list<const char*> codes) {
    wxArrayString out;
    for (const char* c : codes) out.Add(c);
    return out;
}

TEST(Startup, LanguageSettingWithoutCatalogIsDropped) {
    EXPECT_EQ(U(EffectiveLanguage("", Codes({"de"}))), "");
    EXPECT_EQ(U(EffectiveLanguage("en", Codes({"de"}))), "en");  // kept without an "en" catalog
    EXPECT_EQ(U(EffectiveLanguage("de", Codes({"de"}))), "de");
    EXPECT_EQ(U(EffectiveLanguage("fr", Codes({"de"}))), "");
    EXPECT_EQ(U(EffectiveLanguage("DE", Codes({"de"}))), "");  // exact match only
    EXPECT_EQ(U(EffectiveLanguage("de", Codes({}))), "");
}

// GTK's own texts follow LANGUAGE, which gettext ignores under the C locale: there the messages
// locale moves to the chosen language's (when generated) or to C.UTF-8.
TEST(Startup, TheLanguageHandedToGtk) {
    using Locales = std::vector<std::string>;
    ToolkitLanguage t = ToolkitLanguageFor("", "C", "");
    EXPECT_EQ(t.language, "");  // the system's language: nothing to change
    EXPECT_EQ(t.messagesLocales, Locales{});
    t = ToolkitLanguageFor("de", "en_US.UTF-8", "de_DE");
    EXPECT_EQ(t.language, "de");
    EXPECT_EQ(t.messagesLocales, Locales{});
    for (const char* c : {"C", "POSIX"}) {
        t = ToolkitLanguageFor("de", c, "de_DE");
        EXPECT_EQ(t.language, "de");
        EXPECT_EQ(t.messagesLocales, (Locales{"de_DE.UTF-8", "C.UTF-8"})) << c;
    }
    t = ToolkitLanguageFor("en", "C", "");
    EXPECT_EQ(t.language, "en");
    EXPECT_EQ(t.messagesLocales, Locales{"C.UTF-8"});
    t = ToolkitLanguageFor("de", "C.UTF-8", "de_DE");
    EXPECT_EQ(t.messagesLocales, Locales{});
}

TEST(Startup, HiddenOnlyWithTrayAndANotificationArea) {
    EXPECT_FALSE(StartsHidden(false, true));
    EXPECT_TRUE(StartsHidden(true, true));
    EXPECT_FALSE(StartsHidden(true, false));  // no icon would bring the window back
    EXPECT_FALSE(StartsHidden(false, false));
}

TEST(LanguageMenu, NativeNamesPlusEnglishSortedCaseInsensitively) {
    const std::vector<LanguageEntry> entries = LanguageEntries(Codes({"fr", "de"}));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(U(entries[0].label), "Deutsch");
    EXPECT_EQ(U(entries[0].code), "de");
    EXPECT_EQ(U(entries[1].label), "English");
    EXPECT_EQ(U(entries[1].code), "en");
    EXPECT_EQ(U(entries[2].label), "Fran\xC3\xA7" "ais");
    EXPECT_EQ(U(entries[2].code), "fr");

    // A code the toolkit does not know is its own label; "en" is not added twice.
    const std::vector<LanguageEntry> odd = LanguageEntries(Codes({"en", "zz"}));
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(U(odd[1].label), "Zz");
}

}  // namespace
