/*
 * Puts the program in the tray. A left click, a double click or the menu's Show item calls the
 * `show` callback, and the Exit item calls `exit`. The toolkit calls CreatePopupMenu each time the
 * menu is wanted and owns the menu it returns, so the menu is built anew each time.
 */
#include "desktop/foundation/tray_icon.h"

#include "desktop/foundation/platform.h"

#include <wx/intl.h>
#include <wx/menu.h>

QuilTaskBarIcon::QuilTaskBarIcon(std::function<void()> show, std::function<void()> exit)
    : wxTaskBarIcon(static_cast<wxTaskBarIconType>(TaskBarIconType())), show(std::move(show)), exit(std::move(exit)) {
    BindEvents();
}

QuilTaskBarIcon::~QuilTaskBarIcon() = default;

void QuilTaskBarIcon::BindEvents() {
    Bind(wxEVT_TASKBAR_LEFT_UP, [this](wxTaskBarIconEvent&) { show(); });
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { show(); });
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { show(); }, ID_TRAY_SHOW);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { exit(); }, ID_TRAY_EXIT);
}

wxMenu* QuilTaskBarIcon::CreatePopupMenu() {
    auto* menu = new wxMenu;
    menu->Append(ID_TRAY_SHOW, _("&Show"));
    menu->AppendSeparator();
    menu->Append(ID_TRAY_EXIT, _("E&xit"));
    return menu;
}
