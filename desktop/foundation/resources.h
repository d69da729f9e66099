// The program's resources: its own path, the folder of its icons and translations, and its icons.
#pragma once

#include <wx/bmpbndl.h>
#include <wx/string.h>

#include <span>

// Icon names, the texts LoadIcon takes.
inline constexpr char ICON_ADD[] = "ICON_ADD";
inline constexpr char ICON_DELETE[] = "ICON_DELETE";
inline constexpr char ICON_REFRESH[] = "ICON_REFRESH";
inline constexpr char ICON_MOUNTED[] = "ICON_MOUNTED";
inline constexpr char ICON_UNMOUNTED[] = "ICON_UNMOUNTED";
inline constexpr char ICON_SAVE[] = "ICON_SAVE";
inline constexpr char ICON_HELP[] = "ICON_HELP";
inline constexpr char ICON_SETTINGS[] = "ICON_SETTINGS";
inline constexpr char ICON_WARNING[] = "ICON_WARNING";
inline constexpr char ICON_TRAY_COLOR[] = "ICON_TRAY_COLOR";
inline constexpr char ICON_TRAY_WHITE[] = "ICON_TRAY_WHITE";
inline constexpr char ICON_TRAY_BLACK[] = "ICON_TRAY_BLACK";
inline constexpr char ICON_LOGO[] = "ICON_LOGO";

struct IconEntry {
    const char* name;
    const char* file;
};

// The thirteen icons in table order, each with its SVG file in the resources folder.
std::span<const IconEntry> IconTable();

// The SVG file of an icon name (exact, case-sensitive match); null for a name not in the table.
const char* IconFileName(const wxString& name);

// The running executable's absolute path, without the " (deleted)" that follows a replaced file.
wxString ExecutablePath();

// " (deleted)" removed from the end of `path` when it is there.
wxString WithoutDeletedSuffix(const wxString& path);

// The resources folder of an executable at `exePath`: <prefix>/share/quilmem when it holds plus.svg,
// else the executable's "icons" folder when there is one, else <prefix>/share/quilmem.
wxString ResourcesDirFor(const wxString& exePath);

// ResourcesDirFor(ExecutablePath()).
wxString ResourcesDir();

// The icon `name` of `dir` with size x size pixels as its default size; empty for a name not in the
// table and for a file that is missing or cannot be read. Nothing is logged.
wxBitmapBundle LoadIconFrom(const wxString& dir, const wxString& name, int size);

// LoadIconFrom(ResourcesDir(), name, size).
wxBitmapBundle LoadIcon(const wxString& name, int size);

// LoadIcon(name, 48), the notification-area icon's size.
wxBitmapBundle LoadTrayIcon(const wxString& name);
