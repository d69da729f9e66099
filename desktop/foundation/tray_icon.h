// The program's icon in the desktop's notification area: a click shows the main window, its context
// menu offers Show and Exit. What those do is the owner's, passed in as callbacks.
#pragma once

#include <wx/taskbar.h>

#include <functional>

enum {
    ID_TRAY_SHOW = 6300,
    ID_TRAY_EXIT = 6301,
};

class QuilTaskBarIcon : public wxTaskBarIcon {
public:
    QuilTaskBarIcon(std::function<void()> show, std::function<void()> exit);
    ~QuilTaskBarIcon() override;

protected:
    // A fresh menu for each request; the toolkit shows and deletes it.
    wxMenu* CreatePopupMenu() override;

private:
    void BindEvents();

    std::function<void()> show;
    std::function<void()> exit;
};
