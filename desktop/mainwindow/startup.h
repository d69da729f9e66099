// The steps of the program's start-up that stand apart from the application object: the locale, the
// translations with the "Language" setting, whether to start hidden, and a later start's request to
// show the window.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

class wxTranslations;

// The system's user-interface locale, and a character-type locale from the environment ("C.UTF-8"
// in place of plain "C").
void UseSystemLocale();

// Installs the translations of the resources folder, with the toolkit's own catalog, as the toolkit's,
// in the language that "Language" of gui.conf names: empty (the system's), "en", or a language with a
// "quil" catalog. A setting without a catalog is erased from gui.conf. Returns the installed object.
wxTranslations* InstallTranslations();

// The "Language" value to use: `setting` when it is empty, "en", or one of `available` (exact
// match); otherwise empty.
wxString EffectiveLanguage(const wxString& setting, const wxArrayString& available);

// Started with --tray, the window stays hidden only when the toolkit finds a notification area: without
// one there would be no icon to bring it back.
bool StartsHidden(bool tray, bool notificationArea);

// Shows and raises the main window (the top window, when it is one); a later start asks for it.
void ActivateMainWindow();
