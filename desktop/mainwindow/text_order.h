// The order of names shown in lists and menus: the user's locale's comparison, without regard to
// case; a plain case-insensitive comparison while no locale is set (the C locale).
#pragma once

#include <wx/string.h>

// Negative, 0 or positive, as a before, equal to or after b.
int CompareNamesNoCase(const wxString& a, const wxString& b);
