#include "desktop/foundation/settings.h"

#include <wx/confbase.h>
#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <stdlib.h>

wxString ConfigDirFrom(const char* xdgConfigHome, const wxString& home) {
    if (xdgConfigHome && xdgConfigHome[0] == '/') return wxString::FromUTF8(xdgConfigHome);
    return home + "/.config";
}

wxString ConfigDir() {
    return ConfigDirFrom(getenv("XDG_CONFIG_HOME"), wxGetHomeDir());
}

wxString SettingsDir() {
    return ConfigDir() + "/quilmem";
}

void InitConfig() {
    const wxString dir = SettingsDir();
    // Nothing here is reported: a folder that cannot be made is ignored, and a settings file that
    // cannot be read leaves every key at its default (the toolkit would warn in a message box).
    wxLogNull quiet;
    (void)wxFileName::Mkdir(dir, 0700, wxPATH_MKDIR_FULL);
    auto* config = new wxFileConfig(wxString(), wxString(), dir + "/gui.conf", wxString(),
                                    wxCONFIG_USE_LOCAL_FILE, wxConvAuto());
    delete wxConfigBase::Set(config);
}
