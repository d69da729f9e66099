/*
 * Builds a dialog showing a volume's name, its current size and, when mounted, its use, and takes
 * a new size through a SizeField and an MB/GB choice. OnResize reads and checks the entry, then
 * asks ServiceClient to resize. On success it records the size in the copied configuration and
 * ends with wxID_OK. Every refusal goes through ShowError, which wraps the message to the dialog's
 * width and changes only its height. Editing the size or unit clears a shown message.
 */
#include "desktop/dialogs/resize_volume_dialog.h"

#include "desktop/dialogs/resize_rules.h"
#include "desktop/dialogs/size_controls.h"
#include "desktop/foundation/paths.h"
#include "desktop/foundation/platform.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/texts.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstring>

namespace {

// Fit may leave the dialog narrower than this; the constructor widens it, which also sets how wide
// ShowError wraps.
constexpr int kMinClientWidth = 380;
// Must match the 14-pixel borders given to errorLabel, or wrapped lines overrun the dialog.
constexpr int kErrorMargins = 28;  // the error line's 14 pixels on either side
constexpr int kSizeDigits = 7;     // the largest size, 1048576, whole

}  // namespace

wxString WrapText(wxWindow* window, const wxString& text, int width) {
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return WrapTextMeasured(text, width, [&dc](const wxString& part) { return dc.GetTextExtent(part).x; });
}

ResizeVolumeDlg::ResizeVolumeDlg(wxWindow* parent, ServiceClient* serviceClient, const VolumeRow& row,
                                 const quil_volume_config* stored)
    : wxDialog(parent, wxID_ANY, _("Resize Volume"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "resize_volume"),
      client(serviceClient),
      mountPoint(row.mountPoint),
      currentSize(row.info.sizeBytes),
      hasConfig(stored != nullptr) {
    if (stored != nullptr) config = *stored;

    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* infoBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Volume Information"));
    wxWindow* info = infoBox->GetStaticBox();
    auto* grid = new wxFlexGridSizer(2, 6, 16);
    grid->AddGrowableCol(1, 1);
    AddInfoRow(grid, info, _("Volume"), PathBaseName(mountPoint));
    AddInfoRow(grid, info, _("Current Size"), FormatSizeLimit(currentSize));
    if (row.mounted) AddInfoRow(grid, info, _("In Use"), FormatSize(row.info.usedBytes));
    infoBox->Add(grid, 1, wxALL | wxEXPAND, 8);
    top->Add(infoBox, 0, wxALL | wxEXPAND, 14);

    auto* sizeBox = new wxStaticBoxSizer(wxVERTICAL, this, _("New Size"));
    wxWindow* sizeParent = sizeBox->GetStaticBox();
    auto* sizeRow = new wxBoxSizer(wxHORIZONTAL);
    sizeField = std::make_unique<SizeField>(sizeParent, sizeRow, kSizeDigits);
    const wxString units[] = {"MB", "GB"};
    unitChoice = new wxChoice(sizeParent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, units, 0, wxDefaultValidator,
                              "unit");
    // E.g. exactly 2 GiB shows as 2 GB, while 1.5 GiB is not a whole number of GiB and shows as
    // 1536 MB.
    const SizeControls initial = SizeToControls(currentSize);
    // ShowValue raises no text event, so the changed handler below cannot fire during
    // construction.
    sizeField->ShowValue(initial.value);
    unitChoice->SetSelection(initial.unit);
    sizeRow->Add(unitChoice, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    sizeBox->Add(sizeRow, 0, wxALL, 8);
    top->Add(sizeBox, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 14);

    errorLabel = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "error");
    top->Add(errorLabel, 0, wxLEFT | wxRIGHT | wxBOTTOM, 14);

    auto* buttons = new wxStdDialogButtonSizer;
    auto* resize = new wxButton(this, wxID_OK, _("Resize"));
    resize->SetDefault();  // Enter in the size field presses it
    buttons->AddButton(resize);
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    UseTranslatedStockLabels(this, {wxID_CANCEL});
    buttons->Realize();
    top->Add(buttons, 0, wxALL | wxEXPAND, 14);

    SetSizer(top);
    Bind(wxEVT_BUTTON, &ResizeVolumeDlg::OnResize, this, wxID_OK);
    // A message about the value tried before goes once the value changes.
    const auto changed = [this](wxCommandEvent& event) {
        // The check avoids a relayout by ShowError on every keystroke while no message shows; Skip
        // lets other handlers of the event still run.
        if (!errorLabel->GetLabel().empty()) ShowError(wxString());
        event.Skip();
    };
    sizeField->Text()->Bind(wxEVT_TEXT, changed);
    unitChoice->Bind(wxEVT_CHOICE, changed);
    Fit();
    const wxSize client = GetClientSize();
    if (client.x < kMinClientWidth) SetClientSize(kMinClientWidth, client.y);
    CentreOnParent(wxBOTH);
}

ResizeVolumeDlg::~ResizeVolumeDlg() = default;

void ResizeVolumeDlg::AddInfoRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label,
                                 const wxString& value) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label));
    auto* text = new wxStaticText(parent, wxID_ANY, wxEmptyString);
    text->SetLabelText(value);  // a name may hold '&'
    text->SetFont(text->GetFont().Bold());
    grid->Add(text, 0, wxALIGN_RIGHT);
}

void ResizeVolumeDlg::OnResize(wxCommandEvent&) {
    // Not skipped: the dialog ends only here, after the service has resized the volume.
    const int unit = unitChoice->GetSelection();
    // The index matches kUnitMB and kUnitGB because the choice lists MB, then GB.
    const SizeReading typed = ReadSizeEntry(sizeField->Entry(unit), DecimalSeparator());
    if (!typed.ok()) {
        ShowError(typed.problem);
        return;
    }
    const uint64_t newSize = typed.bytes;
    quil_mem_info memory{};
    // When the memory cannot be read, the size check gets null and treats the total as unknown.
    const bool haveMemory = GetMemoryInfo(memory);
    // As in the Add Volume dialog, Shift held while confirming lifts the upper bound.
    const wxString problem =
        ResizeSizeProblem(newSize, unit, haveMemory ? &memory : nullptr, wxGetKeyState(WXK_SHIFT), !IsRoot());
    if (!problem.empty()) {
        ShowError(problem);
        return;
    }
    if (client->Resize(mountPoint, newSize)) {
        config.sizeBytes = newSize;
        EndDialog(wxID_OK);
        return;
    }
    BoundFacts facts;
    facts.isRoot = IsRoot();
    facts.memoryTotal = haveMemory ? memory.totalBytes : 0;
    facts.requestedSize = newSize;
    // currentSize is the size when the dialog opened, so a shrink is judged against it, not
    // against an earlier attempt.
    ShowError(ResizeFailureText(client->lastStatus, client->lastErrno, currentSize, newSize, facts,
                                client->LastErrorText()));
}

void ResizeVolumeDlg::ShowError(const wxString& text) {
    const wxSize before = GetClientSize();
    // The label is wrapped to the current client width less its margins; e.g. 380 less 28 leaves
    // 352 pixels.
    errorLabel->SetLabelText(WrapText(errorLabel, text, before.x - kErrorMargins));
    Layout();
    const wxSize fitting = GetSizer()->ComputeFittingClientSize(this);
    // The width is kept and only the height follows the fitting size, so the dialog grows for a
    // long message and shrinks back when an empty one clears it; the second Layout places the
    // controls in the new size.
    SetClientSize(before.x, fitting.y);
    Layout();
}
