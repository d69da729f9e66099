/*
 * Builds and shows the one message box. ComposeMessage joins headline and detail, and
 * MessageButtonLabels picks each button's text from the style bits. ShowMessage hands those labels
 * to a wxMessageDialog, and MessageAnswer turns the identifier ShowModal returns back into a style
 * bit. A caller's empty Yes or No label falls back to the stock label.
 */
#include "desktop/mainwindow/message_box.h"

#include <wx/msgdlg.h>
#include <wx/stockitem.h>

namespace {

// The caption of every box, the product name; not translated.
constexpr char kCaption[] = "Quillory";

// The stock label carries its mnemonic, so the button gets a keyboard accelerator.
wxString Stock(int id) {
    return wxGetStockLabel(id, wxSTOCK_WITH_MNEMONIC);
}

}  // namespace

wxString ComposeMessage(const wxString& headline, const wxString& detail) {
    return detail.empty() ? headline : headline + "\n\n" + detail;
}

MessageLabels MessageButtonLabels(long style, const wxString& yesLabel, const wxString& noLabel) {
    MessageLabels labels;
    // With wxYES_NO set no OK label is made, so a style naming both wxOK and wxYES_NO gets Yes and
    // No only.
    if (style & wxYES_NO) {
        labels.yes = yesLabel.empty() ? Stock(wxID_YES) : yesLabel;
        labels.no = noLabel.empty() ? Stock(wxID_NO) : noLabel;
        if (style & wxCANCEL) labels.cancel = Stock(wxID_CANCEL);
    } else {
        labels.ok = Stock(wxID_OK);
        if (style & wxCANCEL) labels.cancel = Stock(wxID_CANCEL);
    }
    return labels;
}

int MessageAnswer(int id) {
    switch (id) {
        case wxID_OK: return wxOK;
        case wxID_YES: return wxYES;
        case wxID_NO: return wxNO;
        default: return wxCANCEL;
    }
}

int ShowMessage(wxWindow* parent, const wxString& headline, const wxString& detail, long style,
                const wxString& yesLabel, const wxString& noLabel) {
    wxMessageDialog dialog(parent, ComposeMessage(headline, detail), kCaption, style);
    const MessageLabels labels = MessageButtonLabels(style, yesLabel, noLabel);
    // Each setter must match the buttons the style created, so the branches follow the same bits
    // as MessageButtonLabels: Yes/No/Cancel, Yes/No, OK/Cancel, or OK alone.
    if (style & wxYES_NO) {
        if (style & wxCANCEL)
            dialog.SetYesNoCancelLabels(labels.yes, labels.no, labels.cancel);
        else
            dialog.SetYesNoLabels(labels.yes, labels.no);
    } else if (style & wxCANCEL) {
        dialog.SetOKCancelLabels(labels.ok, labels.cancel);
    } else {
        dialog.SetOKLabel(labels.ok);
    }
    return MessageAnswer(dialog.ShowModal());
}
