// The About box: the product, the kernel module's version, links to the maker's pages, and the
// lifetime statistics the service keeps, with a reset for those who may change the service.
#pragma once

#include "client/client.h"

#include <wx/dialog.h>

class ServiceClient;
class wxButton;
class wxStaticText;

class AboutDlg : public wxDialog {
public:
    // version: the module's version text, empty when the service did not answer; stats: null when the
    // statistics could not be read; canReset: the user may change the service's state.
    AboutDlg(wxWindow* parent, ServiceClient* client, const wxString& version, const quil_lifetime_stats* stats,
             bool canReset);
    ~AboutDlg() override;

    // Fills the statistics label and enables the reset button for a record (null: none).
    void ShowStatistics(const quil_lifetime_stats* stats);
    // Asks the service again and shows the answer.
    void ReloadStatistics();

private:
    void BindEvents();
    void OnResetStatistics(wxCommandEvent& event);

    ServiceClient* client;
    wxStaticText* statisticsLabel = nullptr;
    wxButton* resetButton = nullptr;
    bool canReset;
};
