/*
 * Reads and writes the per-user desktop entry that starts the program with --tray at log-in. The
 * entry counts as enabled when it exists and has no disabling line. Enabling writes the fixed
 * lines with an escaped, quoted Exec path; disabling deletes the file. The four functions at the
 * end without parameters apply this to AutostartFilePath and ExecutablePath.
 */
#include "desktop/foundation/autostart.h"

#include "desktop/foundation/resources.h"
#include "desktop/foundation/settings.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/textfile.h>

wxString AutostartFilePath() {
    return ConfigDir() + "/autostart/orvelline-quil.desktop";
}

wxString EscapeExecArgument(const wxString& exePath) {
    wxString out;
    for (wxUniChar c : exePath) {
        // E.g. "/opt/a$b" becomes "/opt/a\\$b" and "50%" becomes "50%%".
        if (c == '\\')
            out += "\\\\\\\\";
        else if (c == '"' || c == '$' || c == '`')
            out << "\\\\" << c;
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

wxString AutostartExecLine(const wxString& exePath) {
    return "Exec=\"" + EscapeExecArgument(exePath) + "\" --tray";
}

std::vector<wxString> AutostartEntryLines(const wxString& exePath) {
    return {
        "[Desktop Entry]",
        "Type=Application",
        "Name=Orvelline Quillory",
        AutostartExecLine(exePath),
        "Icon=orvelline-quil",
        "Terminal=false",
        "X-GNOME-Autostart-enabled=true",
    };
}

bool IsDisablingLine(const wxString& line) {
    wxString trimmed = line;
    trimmed.Trim(true).Trim(false);
    return trimmed.IsSameAs("Hidden=true", false) || trimmed.IsSameAs("X-GNOME-Autostart-enabled=false", false);
}

bool AutostartEntryEnabled(const wxString& file) {
    // wxLogNull keeps a missing or unreadable file from raising a log message; either case just
    // counts as disabled.
    wxLogNull quiet;
    wxTextFile entry(file);
    if (!wxFileName::FileExists(file) || !entry.Open(wxConvUTF8)) return false;
    for (size_t i = 0; i < entry.GetLineCount(); ++i)
        if (IsDisablingLine(entry[i])) return false;
    return true;
}

bool WriteAutostartEntry(const wxString& file, const wxString& exePath, bool enable) {
    wxLogNull quiet;
    // A file that is already gone counts as done.
    if (!enable) return !wxFileName::Exists(file) || wxRemoveFile(file);

    // A line break would add lines of its own to the entry; a path that is not absolute (the empty
    // one when the executable cannot be found) would replace a working entry with one that starts
    // nothing.
    if (!exePath.StartsWith("/") || exePath.find_first_of("\n\r") != wxString::npos) return false;
    // The full chain of folders is created, since the autostart folder may not exist yet.
    if (!wxFileName::Mkdir(wxFileName(file).GetPath(), 0777, wxPATH_MKDIR_FULL)) return false;

    const wxString exec = AutostartExecLine(exePath);
    wxTextFile entry(file);
    // An existing entry that already starts this path and is enabled is left alone. Any other
    // content, lines added by hand included, is replaced by the seven lines.
    if (wxFileName::FileExists(file) && entry.Open(wxConvUTF8)) {
        for (size_t i = 0; i < entry.GetLineCount(); ++i)
            if (entry[i] == exec && AutostartEntryEnabled(file)) return true;
        entry.Clear();
    } else if (!entry.Create()) {
        return false;
    }
    for (const wxString& line : AutostartEntryLines(exePath)) entry.AddLine(line, wxTextFileType_Unix);
    // Unix line ends and UTF-8, the form read back above.
    return entry.Write(wxTextFileType_Unix, wxConvUTF8);
}

bool AutostartFileEnabled() {
    return AutostartEntryEnabled(AutostartFilePath());
}

bool WriteAutostartFile(bool enable) {
    return WriteAutostartEntry(AutostartFilePath(), ExecutablePath(), enable);
}

bool IsAutostartEnabled() {
    return AutostartFileEnabled();
}

bool SetAutostart(bool enable) {
    return WriteAutostartFile(enable);
}
