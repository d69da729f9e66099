/*
 * Builds the Language submenu's entries from catalog codes, naming each language through
 * wxUILocale's language table and sorting by that name.
 */
#include "desktop/mainwindow/language_menu.h"

#include "desktop/mainwindow/text_order.h"

#include <wx/uilocale.h>

#include <algorithm>

wxString LanguageLabel(const wxString& code) {
    wxString label;
    if (const wxLanguageInfo* info = wxUILocale::FindLanguageInfo(code)) {
        label = info->DescriptionNative;
        if (label.empty()) label = info->Description;
    } else {
        label = code;
    }
    // Only the first character is upper-cased, e.g. "français" becomes "Français".
    if (!label.empty()) label = label.Left(1).Upper() + label.Mid(1);
    return label;
}

std::vector<LanguageEntry> LanguageEntries(const wxArrayString& codes) {
    std::vector<LanguageEntry> entries;
    bool haveEnglish = false;
    for (const wxString& code : codes) {
        entries.push_back({LanguageLabel(code), code});
        haveEnglish = haveEnglish || code == "en";
    }
    // English is offered even when no "en" catalog is listed, so the list is never empty.
    if (!haveEnglish) entries.push_back({"English", "en"});
    // Ties in label are broken by code, so two codes with the same name still come out in a fixed
    // order.
    std::stable_sort(entries.begin(), entries.end(), [&](const LanguageEntry& a, const LanguageEntry& b) {
        const int byLabel = CompareNamesNoCase(a.label, b.label);
        if (byLabel != 0) return byLabel < 0;
        return a.code.compare(b.code) < 0;
    });
    return entries;
}
