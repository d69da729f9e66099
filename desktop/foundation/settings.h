// Where the desktop program keeps its settings: the user's configuration folder, the program's
// settings folder inside it, and the settings file gui.conf installed as the toolkit's configuration.
#pragma once

#include <wx/string.h>

// The configuration folder for the given environment: `xdgConfigHome` when it is set and begins with
// '/', otherwise `home` + "/.config". Kept apart from ConfigDir so it can be checked without a process
// environment.
wxString ConfigDirFrom(const char* xdgConfigHome, const wxString& home);

// The user's configuration folder, from XDG_CONFIG_HOME and the home folder.
wxString ConfigDir();

// ConfigDir() + "/quilmem".
wxString SettingsDir();

// Creates the settings folder (mode 0700, missing parents too; a failure is ignored) and installs
// SettingsDir() + "/gui.conf" as the process-wide configuration object.
void InitConfig();
