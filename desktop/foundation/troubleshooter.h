// The optional troubleshooter next to the program, offered when the service stays unreachable.
#pragma once

#include <wx/string.h>

// The troubleshooter of an executable at `exePath`: its folder + "/orvelline-quil-troubleshoot".
wxString TroubleshooterPathFor(const wxString& exePath);

// Starts the program at `path` through /bin/sh with standard input from /dev/null, without waiting;
// does nothing when it is not executable for this user. True when it was started.
bool LaunchTroubleshooterAt(const wxString& path);

// LaunchTroubleshooterAt(TroubleshooterPathFor(ExecutablePath())).
void LaunchTroubleshooter();
