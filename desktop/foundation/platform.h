// One-line ties to the platform: the effective user, the display, GTK widget calls and fixed values.
#pragma once

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <initializer_list>

class wxWindow;
class wxDataViewCtrl;

// The effective user id is 0.
bool IsRoot();

// GDK's default display exists and is an X11 display.
bool IsX11Display();

// Sets the width in characters of the GTK entry of `window` (a text or spin control) and lets the
// control's minimum and current size follow it.
void SetEntryWidthChars(wxWindow* window, int chars);

// A point of the list's GTK tree view converted from bin-window to widget coordinates.
wxPoint BinWindowToWidgetCoords(wxDataViewCtrl* list, const wxPoint& point);

// Brings the application's top window to the front, with the X server's time on X11.
void PresentTopWindow();

bool PathsCaseSensitive();
wxString PlatformName();
wxString DefaultMountFolder();

// The toolkit's default notification-area icon type.
int TaskBarIconType();

// Gives the buttons of `dialog` with these stock ids (wxID_OK, wxID_CANCEL) the toolkit's translated
// stock labels, so that they follow the program's language; GTK's own stock labels follow the
// desktop's locale instead.
void UseTranslatedStockLabels(wxWindow* dialog, std::initializer_list<int> ids);
