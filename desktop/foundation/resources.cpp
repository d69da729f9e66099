/*
 * Finds the folder that holds the program's SVG icons relative to the running executable, and
 * loads icons by name from it. LoadIcon resolves the folder again on each call, looks the name up
 * in the fixed table, and loads the file as a bitmap bundle of the requested size. LoadTrayIcon
 * does the same at a fixed size.
 */
#include "desktop/foundation/resources.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

namespace {

constexpr IconEntry kIcons[] = {
    {ICON_ADD, "plus.svg"},
    {ICON_DELETE, "delete.svg"},
    {ICON_REFRESH, "refresh.svg"},
    {ICON_MOUNTED, "checkbox.svg"},
    {ICON_UNMOUNTED, "checkbox_unchecked.svg"},
    {ICON_SAVE, "floppy_disk.svg"},
    {ICON_HELP, "question.svg"},
    {ICON_SETTINGS, "tools.svg"},
    {ICON_WARNING, "sign_warning.svg"},
    {ICON_TRAY_COLOR, "quil_icon_plain_tan.svg"},
    {ICON_TRAY_WHITE, "quil_icon_plain-white.svg"},
    {ICON_TRAY_BLACK, "quil_icon_plain-black.svg"},
    {ICON_LOGO, "quil_icon_outline_tan.svg"},
};
// Keeps the table's length in step with the count the header promises.
static_assert(std::size(kIcons) == 13);

constexpr int kTrayIconSize = 48;

}  // namespace

std::span<const IconEntry> IconTable() {
    return kIcons;
}

const char* IconFileName(const wxString& name) {
    // A linear search; the comparison is an exact, case-sensitive text match.
    for (const IconEntry& icon : kIcons)
        if (name == icon.name) return icon.file;
    return nullptr;
}

wxString WithoutDeletedSuffix(const wxString& path) {
    wxString rest;
    // EndsWith fills `rest` with the text before the suffix: "/opt/app/bin/prog (deleted)" gives
    // "/opt/app/bin/prog".
    return path.EndsWith(" (deleted)", &rest) ? rest : path;
}

wxString ExecutablePath() {
    return WithoutDeletedSuffix(wxStandardPaths::Get().GetExecutablePath());
}

wxString ResourcesDirFor(const wxString& exePath) {
    const wxString exeDir = wxFileName(exePath).GetPath();
    wxFileName share = wxFileName::DirName(exeDir);
    // For /usr/local/bin/prog the folder /usr/local/bin loses its last part and becomes
    // /usr/local, to which "share" and the program's folder are then appended.
    if (share.GetDirCount() > 0) share.RemoveLastDir();  // a program in "/" has none to remove
    share.AppendDir("share");
    share.AppendDir("quilmem");
    const wxString shareDir = share.GetPath();
    // plus.svg serves as the marker of an installed share folder.
    if (wxFileName::FileExists(shareDir + "/plus.svg")) return shareDir;
    if (wxFileName::DirExists(exeDir + "/icons")) return exeDir + "/icons";
    // With neither folder present the share path is still returned, so later loads find no file
    // and give empty bundles.
    return shareDir;
}

wxString ResourcesDir() {
    return ResourcesDirFor(ExecutablePath());
}

wxBitmapBundle LoadIconFrom(const wxString& dir, const wxString& name, int size) {
    const char* file = IconFileName(name);
    if (!file) return wxBitmapBundle();
    // Silences, for this scope only, the error a missing or unreadable SVG would otherwise log.
    wxLogNull quiet;
    return wxBitmapBundle::FromSVGFile(dir + "/" + file, wxSize(size, size));
}

wxBitmapBundle LoadIcon(const wxString& name, int size) {
    return LoadIconFrom(ResourcesDir(), name, size);
}

wxBitmapBundle LoadTrayIcon(const wxString& name) {
    return LoadIcon(name, kTrayIconSize);
}
