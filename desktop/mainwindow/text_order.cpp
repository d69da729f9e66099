#include "desktop/mainwindow/text_order.h"

#include <wx/uilocale.h>

int CompareNamesNoCase(const wxString& a, const wxString& b) {
    const wxUILocale& locale = wxUILocale::GetCurrent();
    const wxString name = locale.GetName();
    // The C locale compares code points and ignores the case flag.
    if (name.empty() || name == "C" || name == "POSIX") return a.CmpNoCase(b);
    return locale.CompareStrings(a, b, wxCompare_CaseInsensitive);
}
