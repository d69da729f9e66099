// The steps of the program's start-up that stand apart from the application object: the locale, the
// translations with the "Language" setting, whether to start hidden, and a later start's request to
// show the window.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <string>
#include <vector>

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

// What GTK needs to speak the language that "Language" of gui.conf chose. GTK's own texts (the file
// chooser's) come from its gettext catalogs, which follow LANGUAGE unless the messages locale is C or
// POSIX; then the messages locale must change too: to the chosen language's own locale when the
// system has it generated, else to C.UTF-8.
struct ToolkitLanguage {
    std::string language;                      // the value for LANGUAGE; empty: leave everything alone
    std::vector<std::string> messagesLocales;  // LC_MESSAGES to try in order; empty: keep the current one
};
// `setting`: the "Language" value in force (empty: the system's); `messagesLocale`: the current
// LC_MESSAGES; `canonical`: the chosen language's locale name without encoding ("de_DE"), if known.
ToolkitLanguage ToolkitLanguageFor(const wxString& setting, const std::string& messagesLocale,
                                   const wxString& canonical);

// Hands the language in force (InstallTranslations) to GTK as ToolkitLanguageFor says; call it after
// the toolkit started and before any GTK dialog is built. Sets LANGUAGE, which programs started later
// inherit.
void UseLanguageInGtk();

// Started with --tray, the window stays hidden only when the toolkit finds a notification area: without
// one there would be no icon to bring it back.
bool StartsHidden(bool tray, bool notificationArea);

// Shows and raises the main window (the top window, when it is one); a later start asks for it.
void ActivateMainWindow();
