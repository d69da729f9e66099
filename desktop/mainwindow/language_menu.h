// The entries of the Help menu's Language submenu: one per language with a catalog of the program,
// plus English, by name in the user's locale.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <vector>

struct LanguageEntry {
    wxString label;  // the language's native name (else its English name, else the code), capitalised
    wxString code;
};

// The entries for the catalog languages `codes`: "English" ("en") is added when missing; sorted by
// label, case-insensitively in the user's locale, equal labels by code.
std::vector<LanguageEntry> LanguageEntries(const wxArrayString& codes);

// The label of one language code.
wxString LanguageLabel(const wxString& code);
