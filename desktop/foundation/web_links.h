// The maker's web pages the program links to. The site's address is a setting of the build
// (QUIL_WEBSITE); the paths below it are fixed.
#pragma once

#include <wx/string.h>

// The web site's home page.
wxString WebsiteUrl();
// The support page: "/support/" on the web site.
wxString SupportUrl();
// The online manual: "/products/quil/manual/" on the web site.
wxString ManualUrl();
