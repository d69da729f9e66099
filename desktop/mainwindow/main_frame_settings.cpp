// MainFrame: the Settings, Language, Help, About, Browse and Refresh commands.
#include "desktop/dialogs/about_dlg.h"
#include "desktop/dialogs/settings_dlg.h"
#include "desktop/foundation/autostart.h"
#include "desktop/foundation/web_links.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/settings_rules.h"

#include <wx/config.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>
#include <wx/utils.h>

void MainFrame::OnSettings(wxCommandEvent&) {
    bool allow = false;
    const bool fetched = client.GetAllowStandardUsers(allow);
    // SettingsAdmin decides admin rights from whether the flag was fetched and from `isRoot`.
    // Non-admins see the allow option unchecked.
    const bool isAdmin = SettingsAdmin(fetched, isRoot);
    const bool autostart = IsAutostartEnabled();
    SettingsDlg dialog(this, autostart, trayIconStyle, isAdmin, isAdmin && allow);
    if (dialog.ShowModal() != wxID_OK) return;

    // SettingsChangesOf decides what to write from the old and new values; the autostart result is
    // ignored.
    const SettingsChanges changes =
        SettingsChangesOf(isAdmin, autostart, dialog.GetAutostart(), allow, dialog.GetAllowStandardUsers());
    if (changes.writeAutostart) (void)SetAutostart(dialog.GetAutostart());
    trayIconStyle = dialog.GetTrayIconStyle();
    wxConfigBase* config = wxConfigBase::Get();
    // The tray style is written and applied on every OK, even when unchanged.
    config->Write("TrayIconStyle", static_cast<long>(trayIconStyle));
    config->Flush();
    UpdateTrayIcon();
    // The allow flag is sent to the service only when SettingsChangesOf asks for it; only a failed
    // send is reported.
    if (changes.sendAllow && !client.SetAllowStandardUsers(dialog.GetAllowStandardUsers()))
        ShowError(_("The settings could not be saved."));
}

void MainFrame::OnLanguage(wxCommandEvent& event) {
    // LanguageIndexOf maps the menu id to an index in `languageCodes`; a negative value means no
    // language matches.
    const int index = LanguageIndexOf(event.GetId(), languageCodes.size());
    if (index < 0) return;
    const wxString& code = languageCodes[static_cast<size_t>(index)];
    wxConfigBase* config = wxConfigBase::Get();
    config->Write("Language", code);
    config->Flush();
    // The choice is stored now. The flag is only set when the code differs from the language in
    // use.
    languageChangePending = code != currentLanguage;
    ShowCommandMessage(this, LanguageChangedMessage());
}

void MainFrame::OnHelp(wxCommandEvent&) {
    bool opened = false;
    {
        // The toolkit's own report of a failed start names whatever errno was left over.
        wxLogNull quiet;
        // wxLogNull silences the toolkit's log while in scope; failure is reported by the message
        // box instead.
        opened = wxLaunchDefaultBrowser(ManualUrl(), 0);
    }
    if (!opened) ShowCommandMessage(this, ManualNotOpenedMessage(ManualUrl()));
}

void MainFrame::OnAbout(wxCommandEvent&) {
    const wxString version = client.GetModuleVersion();
    quil_lifetime_stats stats{};
    const bool haveStats = client.GetLifetimeStats(stats);
    // Lifetime stats are passed only when they were read; otherwise the dialog gets null.
    AboutDlg dialog(this, &client, version, haveStats ? &stats : nullptr, mayModify);
    (void)dialog.ShowModal();
}

void MainFrame::OnBrowse(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    // Only mounted rows are opened; a failure to open the mount point is ignored.
    if (!row || !row->mounted) return;
    (void)wxLaunchDefaultApplication(row->mountPoint, 0);
}

void MainFrame::OnRefresh(wxCommandEvent&) {
    // The list changes only when the woken poll's result arrives.
    WakePoller();
}
