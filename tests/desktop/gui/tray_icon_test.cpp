// The notification-area icon: its menu, and which action each click and command runs.
#include "desktop/foundation/tray_icon.h"
#include "desktop/foundation/resources.h"
#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/menu.h>

#include <memory>

using namespace quil::test;

namespace {

// Opens the protected menu factory to the tests.
class TrayIconProbe : public QuilTaskBarIcon {
public:
    using QuilTaskBarIcon::CreatePopupMenu;
    using QuilTaskBarIcon::QuilTaskBarIcon;
};

struct Counts {
    int show = 0, exit = 0;
};

}  // namespace

// Builds the menu twice and checks that each one holds Show, a separator and Exit, with both the
// named ids and their fixed numeric values, the mnemonic labels, no help text and no title.
TEST(TrayIcon, MenuHasShowSeparatorExit) {
    TrayIconProbe icon([] {}, [] {});
    // Each request builds a menu of its own (the toolkit deletes the one it showed).
    std::unique_ptr<wxMenu> menus[2] = {std::unique_ptr<wxMenu>(icon.CreatePopupMenu()),
                                        std::unique_ptr<wxMenu>(icon.CreatePopupMenu())};
    // Both requests must yield a menu, because every check below dereferences them.
    ASSERT_TRUE(menus[0] && menus[1]);
    // Distinct menus whose first items are distinct objects show that the factory shares neither a
    // menu nor an item between two requests.
    EXPECT_NE(menus[0].get(), menus[1].get());
    EXPECT_NE(menus[0]->FindItemByPosition(0), menus[1]->FindItemByPosition(0));
    for (const std::unique_ptr<wxMenu>& menu : menus) {
        // Stops here unless there are exactly three items, so the indexed reads below stay in
        // range.
        ASSERT_EQ(menu->GetMenuItemCount(), 3u);
        const wxMenuItemList& items = menu->GetMenuItems();
        EXPECT_EQ(items[0]->GetId(), ID_TRAY_SHOW);
        EXPECT_EQ(items[0]->GetId(), 6300);
        EXPECT_EQ(items[0]->GetItemLabel(), "&Show");
        EXPECT_TRUE(items[1]->IsSeparator());
        EXPECT_EQ(items[2]->GetId(), ID_TRAY_EXIT);
        EXPECT_EQ(items[2]->GetId(), 6301);
        EXPECT_EQ(items[2]->GetItemLabel(), "E&xit");
        // The separator is included, so no entry of the menu carries help text.
        for (wxMenuItem* item : items) EXPECT_TRUE(item->GetHelp().empty());
        EXPECT_TRUE(menu->GetTitle().empty());
    }
}

// Left up and left double click each run show, each non-separator menu item sent as a menu command
// runs its own action once, and a right up runs neither.
TEST(TrayIcon, ClicksAndMenuCommandsRunTheirAction) {
    Counts counts;
    TrayIconProbe icon([&] { ++counts.show; }, [&] { ++counts.exit; });
    // The icon gets its image and tooltip before any event is sent, and the test stops if that
    // fails.
    ASSERT_TRUE(icon.SetIcon(LoadTrayIcon(ICON_TRAY_COLOR), "Quillory"));

    wxTaskBarIconEvent up(wxEVT_TASKBAR_LEFT_UP, &icon);
    // ProcessEvent dispatches synchronously, so the count can be checked right after it.
    icon.ProcessEvent(up);
    EXPECT_EQ(counts.show, 1);
    wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, &icon);
    icon.ProcessEvent(dclick);
    EXPECT_EQ(counts.show, 2);
    // Neither left click runs the exit action.
    EXPECT_EQ(counts.exit, 0);

    // Each item of the menu the icon offers, delivered as the toolkit delivers a chosen item.
    std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
    // Show and Exit are both delivered, so show goes from 2 to 3 and exit from 0 to 1.
    for (wxMenuItem* item : menu->GetMenuItems()) {
        if (item->IsSeparator()) continue;
        wxCommandEvent chosen(wxEVT_MENU, item->GetId());
        chosen.SetEventObject(menu.get());
        icon.ProcessEvent(chosen);
    }
    EXPECT_EQ(counts.show, 3);
    EXPECT_EQ(counts.exit, 1);

    // A right click is not a show.
    wxTaskBarIconEvent right(wxEVT_TASKBAR_RIGHT_UP, &icon);
    icon.ProcessEvent(right);
    EXPECT_EQ(counts.show, 3);
}

// Each lambda captures one copy of its shared_ptr, so use_count is 2 while the icon holds it and
// falls back to 1 once the icon is deleted. That shows the icon kept exactly one copy of each
// callback and released it.
TEST(TrayIcon, DeletingReleasesCapturedStateOnce) {
    auto showState = std::make_shared<int>(0);
    auto exitState = std::make_shared<int>(0);
    auto* icon = new QuilTaskBarIcon([showState] { ++*showState; }, [exitState] { ++*exitState; });
    EXPECT_EQ(showState.use_count(), 2);
    EXPECT_EQ(exitState.use_count(), 2);
    delete icon;
    EXPECT_EQ(showState.use_count(), 1);
    EXPECT_EQ(exitState.use_count(), 1);
}

TEST(TrayIcon, MenuInGerman) {
    wxTranslations* translations = new wxTranslations;
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(ResourcesDir() + "/locale");
    translations->SetLoader(new wxFileTranslationsLoader);
    // Installed as the global translations object, which wxTranslations::Set takes ownership of,
    // so the menu factory's lookups use the German catalog.
    wxTranslations::Set(translations);
    const wxArrayString available = translations->GetAvailableTranslations("quil");
    // The de catalog must be found under the resources' locale folder for the labels below to be
    // translated.
    EXPECT_NE(available.Index("de"), wxNOT_FOUND);
    translations->SetLanguage("de");
    // English US is given as the language the message ids are written in, and the test stops if
    // the quil catalog does not load.
    ASSERT_TRUE(translations->AddCatalog("quil", wxLANGUAGE_ENGLISH_US));

    TrayIconProbe icon([] {}, [] {});
    std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
    EXPECT_EQ(menu->GetMenuItems()[0]->GetItemLabel(), "&Anzeigen");
    EXPECT_EQ(menu->GetMenuItems()[2]->GetItemLabel(), "&Beenden");
    // Setting nullptr deletes the German translations, so later tests see untranslated labels.
    wxTranslations::Set(nullptr);
}
