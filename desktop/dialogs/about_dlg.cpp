/*
 * The About dialog builds its widgets in the constructor: a header with logo, product name,
 * version line and two links; a static box holding the statistics label; and a bottom row with the
 * reset button and OK. The statistics label and the reset button are only changed together,
 * through ShowStatistics, from the view that StatisticsViewOf computes. The reset button hands
 * RunStatisticsReset four lambdas bound to this dialog and its ServiceClient. After a successful
 * reset, ReloadStatistics asks the service again and refits the dialog to the new text.
 */
#include "desktop/dialogs/about_dlg.h"

#include "desktop/dialogs/about_texts.h"
#include "desktop/foundation/platform.h"
#include "desktop/foundation/resources.h"
#include "desktop/foundation/service_client.h"
#include "desktop/foundation/web_links.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/translation.h>

AboutDlg::AboutDlg(wxWindow* parent, ServiceClient* client, const wxString& version, const quil_lifetime_stats* stats,
                   bool canReset)
    : wxDialog(parent, wxID_ANY, _("About Quillory")), client(client), canReset(canReset) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* header = new wxBoxSizer(wxHORIZONTAL);
    // The logo is loaded at 64 pixels.
    header->Add(new wxStaticBitmap(this, wxID_ANY, LoadIcon(ICON_LOGO, 64), wxDefaultPosition, wxDefaultSize, 0,
                                   "logo"),
                0, 0, 0);
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* product = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "product");
    product->SetLabelText("Orvelline Quillory");
    // The product name is shown bold, two points larger than the default font.
    wxFont bold = product->GetFont().Bold();
    bold.SetPointSize(bold.GetPointSize() + 2);
    product->SetFont(bold);
    column->Add(product, 0, 0, 0);

    // The grid has two columns with a vertical gap of 4 and a horizontal gap of 20. Column 0
    // grows, which pushes the links to the right edge.
    auto* grid = new wxFlexGridSizer(2, 4, 20);
    grid->AddGrowableCol(0, 1);
    auto* versionLine = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "version");
    versionLine->SetLabelText(AboutVersionLine(version));
    grid->Add(versionLine, 0, wxALIGN_CENTER_VERTICAL, 0);
    const long linkStyle = wxHL_ALIGN_LEFT | wxHL_CONTEXTMENU | wxBORDER_NONE;
    grid->Add(new wxHyperlinkCtrl(this, wxID_ANY, _("Website"), WebsiteUrl(), wxDefaultPosition, wxDefaultSize,
                                  linkStyle, "website"),
              0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 0);
    // Fills the left cell of the second row, so "Contact us" sits under "Website".
    grid->AddSpacer(0);
    grid->Add(new wxHyperlinkCtrl(this, wxID_ANY, _("Contact us"), SupportUrl(), wxDefaultPosition, wxDefaultSize,
                                  linkStyle, "support"),
              0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 0);
    column->Add(grid, 0, wxEXPAND | wxTOP, 6);
    header->Add(column, 1, wxLEFT, 12);
    top->Add(header, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 14);

    top->AddSpacer(4);

    auto* statistics = new wxStaticBoxSizer(wxVERTICAL, this, _("Since installation, Quillory has:"));
    // The label's parent is the static box itself, since the label sits inside the
    // wxStaticBoxSizer.
    statisticsLabel = new wxStaticText(statistics->GetStaticBox(), wxID_ANY, wxString(), wxDefaultPosition,
                                       wxDefaultSize, 0, "statistics");
    statistics->Add(statisticsLabel, 0, wxALL, 8);
    top->Add(statistics, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 14);

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    resetButton = new wxButton(this, wxID_ANY, _("Reset Statistics"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "resetStatistics");
    resetButton->SetToolTip(_("Clear the lifetime statistics. This cannot be undone."));
    bottom->Add(resetButton, 0, wxALIGN_CENTER_VERTICAL, 0);
    bottom->AddStretchSpacer(1);
    bottom->Add(CreateStdDialogButtonSizer(wxOK), 0, wxALIGN_CENTER_VERTICAL, 0);
    UseTranslatedStockLabels(this, {wxID_OK});
    top->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 14);

    // Must come after the reset button and statistics label exist, because both calls use them.
    BindEvents();
    ShowStatistics(stats);
    // The 480-pixel minimum width is set before Fit so that Fit respects it.
    top->SetMinSize(wxSize(480, -1));
    SetSizer(top);
    Fit();
    CentreOnParent(wxBOTH);
}

AboutDlg::~AboutDlg() = default;

void AboutDlg::BindEvents() {
    resetButton->Bind(wxEVT_BUTTON, &AboutDlg::OnResetStatistics, this);
}

void AboutDlg::ShowStatistics(const quil_lifetime_stats* stats) {
    const StatisticsView view = StatisticsViewOf(stats);
    statisticsLabel->SetLabelText(view.text);
    resetButton->Enable(view.resetEnabled);
}

void AboutDlg::ReloadStatistics() {
    quil_lifetime_stats stats{};
    // A missing client and a failed read are treated alike: ShowStatistics gets null, shows the
    // "no activity" text and disables reset.
    const bool ok = client != nullptr && client->GetLifetimeStats(stats);
    ShowStatistics(ok ? &stats : nullptr);
    // The new text can differ in length, so the layout is redone and the dialog resized.
    Layout();
    Fit();
}

void AboutDlg::OnResetStatistics(wxCommandEvent&) {
    ResetSteps steps;
    // The lambdas capture this. They are safe only because RunStatisticsReset runs them
    // synchronously, inside this handler.
    steps.show = [this](const CommandMessage& message) { return ShowCommandMessage(this, message); };
    steps.reset = [this] {
        // With no client, the reset counts as the daemon not running, which leads to the failure
        // message.
        if (client == nullptr) return SVC_DAEMON_NOT_RUNNING;
        client->ResetLifetimeStats();
        // The outcome is read from the client's lastStatus after the call, not from a return
        // value.
        return client->lastStatus;
    };
    steps.lastError = [this] { return client != nullptr ? client->LastErrorText() : wxString(); };
    steps.reload = [this] { ReloadStatistics(); };
    RunStatisticsReset(canReset, steps);
}
