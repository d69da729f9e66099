// The autostart entry that starts the program hidden in the notification area at log-in:
// <config>/autostart/orvelline-quil.desktop, a freedesktop.org desktop entry of seven lines.
#pragma once

#include <wx/string.h>

#include <vector>

// ConfigDir() + "/autostart/orvelline-quil.desktop".
wxString AutostartFilePath();

// The executable path escaped for a double-quoted Exec argument: '\' becomes four backslashes; '"',
// '$' and '`' two backslashes and the character; '%' becomes "%%".
wxString EscapeExecArgument(const wxString& exePath);

// "Exec=\"<escaped path>\" --tray".
wxString AutostartExecLine(const wxString& exePath);

// The seven lines of the entry for an executable at `exePath`.
std::vector<wxString> AutostartEntryLines(const wxString& exePath);

// Whether a line of an entry disables it: "Hidden=true" or "X-GNOME-Autostart-enabled=false",
// compared without surrounding blanks and case-insensitively.
bool IsDisablingLine(const wxString& line);

// The entry at `file` exists, can be read and has no disabling line.
bool AutostartEntryEnabled(const wxString& file);

// Brings the entry at `file` into the wanted state for an executable at `exePath`; true when it is in
// that state. Disabling removes the file. Enabling leaves an entry alone whose Exec line matches and
// which is enabled, and otherwise writes the seven lines (creating the folder with mode 0777 before
// the umask). An executable path that is not absolute or holds a line break is refused (false) and
// the entry left as it was.
bool WriteAutostartEntry(const wxString& file, const wxString& exePath, bool enable);

// The same for this user's entry and this executable.
bool AutostartFileEnabled();
bool WriteAutostartFile(bool enable);
bool IsAutostartEnabled();
bool SetAutostart(bool enable);
