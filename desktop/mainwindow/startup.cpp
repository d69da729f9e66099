#include "desktop/mainwindow/startup.h"

#include "desktop/foundation/resources.h"
#include "desktop/mainwindow/main_frame.h"

#include <wx/app.h>
#include <wx/config.h>
#include <wx/translation.h>
#include <wx/uilocale.h>

#include <locale.h>
#include <stdlib.h>
#include <string.h>

void UseSystemLocale() {
    wxUILocale::UseDefault();
    const char* ctype = setlocale(LC_CTYPE, "");
    if (ctype == nullptr) ctype = setlocale(LC_CTYPE, nullptr);
    if (ctype != nullptr && strcmp(ctype, "C") == 0) setlocale(LC_CTYPE, "C.UTF-8");
}

wxString EffectiveLanguage(const wxString& setting, const wxArrayString& available) {
    if (setting.empty() || setting == "en") return setting;
    return available.Index(setting, true) == wxNOT_FOUND ? wxString() : setting;
}

wxTranslations* InstallTranslations() {
    auto* translations = new wxTranslations;
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(ResourcesDir() + "/locale");
    translations->SetLoader(new wxFileTranslationsLoader);
    wxTranslations::Set(translations);

    wxConfigBase* config = wxConfigBase::Get();
    wxString language = config ? config->Read("Language", wxString()) : wxString();
    if (!language.empty() && language != "en") {
        const wxString kept = EffectiveLanguage(language, translations->GetAvailableTranslations("quil"));
        if (kept.empty()) {
            language.clear();
            if (config) {
                config->Write("Language", wxString());
                config->Flush();
            }
        }
    }
    translations->SetLanguage(language);
    // The toolkit's own catalog (stock labels such as OK, Cancel, Yes, No, Quit and About, and key
    // names), from the system's locale folder; the program's catalog is added after it, so its texts
    // come first where both have one.
    translations->AddStdCatalog();
    translations->AddCatalog("quil", wxLANGUAGE_ENGLISH);
    return translations;
}

ToolkitLanguage ToolkitLanguageFor(const wxString& setting, const std::string& messagesLocale,
                                   const wxString& canonical) {
    ToolkitLanguage out;
    if (setting.empty()) return out;  // the system's language: GTK follows the system already
    out.language = std::string(setting.utf8_str());
    // gettext ignores LANGUAGE under the C locale (and POSIX, its other name).
    if (messagesLocale != "C" && messagesLocale != "POSIX") return out;
    if (!canonical.empty()) out.messagesLocales.push_back(std::string(canonical.utf8_str()) + ".UTF-8");
    out.messagesLocales.push_back("C.UTF-8");
    return out;
}

void UseLanguageInGtk() {
    wxConfigBase* config = wxConfigBase::Get();
    const wxString setting = config ? config->Read("Language", wxString()) : wxString();
    const char* now = setlocale(LC_MESSAGES, nullptr);
    const std::string current = now != nullptr ? now : "C";
    wxString canonical;
    if (const wxLanguageInfo* info = wxUILocale::FindLanguageInfo(setting))
        canonical = !info->CanonicalRef.empty() ? info->CanonicalRef : info->CanonicalName;
    const ToolkitLanguage wanted = ToolkitLanguageFor(setting, current, canonical);
    if (wanted.language.empty()) return;
    (void)setenv("LANGUAGE", wanted.language.c_str(), 1);
    for (const std::string& locale : wanted.messagesLocales)
        if (setlocale(LC_MESSAGES, locale.c_str()) != nullptr) return;
    // Setting the locale again tells gettext that translations it looked up before are stale.
    (void)setlocale(LC_MESSAGES, current.c_str());
}

bool StartsHidden(bool tray, bool notificationArea) {
    return tray && notificationArea;
}

void ActivateMainWindow() {
    if (!wxTheApp) return;
    if (auto* frame = dynamic_cast<MainFrame*>(wxTheApp->GetTopWindow())) frame->ShowAndRaise();
}
