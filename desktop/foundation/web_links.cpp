#include "desktop/foundation/web_links.h"

#ifndef QUIL_WEBSITE
#define QUIL_WEBSITE "https://www.orvelline.com"
#endif

namespace {

// The site without a trailing slash, so the paths below join with one.
wxString Site() {
    wxString site = QUIL_WEBSITE;
    while (site.EndsWith("/")) site.RemoveLast();
    return site;
}

}  // namespace

wxString WebsiteUrl() { return Site() + "/"; }
wxString SupportUrl() { return Site() + "/support/"; }
wxString ManualUrl() { return Site() + "/products/quil/manual/"; }
