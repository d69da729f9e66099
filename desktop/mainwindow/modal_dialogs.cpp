/*
 * Keeps a list of the dialogs that are inside ShowModal, fed by a wxModalDialogHook, and can
 * cancel them all. Enter appends and Exit removes, so the vector reads oldest first.
 */
#include "desktop/mainwindow/modal_dialogs.h"

#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <gtk/gtk.h>

#include <algorithm>

namespace {

class ModalDialogTracker : public wxModalDialogHook {
public:
    std::vector<wxDialog*> open;

protected:
    int Enter(wxDialog* dialog) override {
        open.push_back(dialog);
        // Returning wxID_NONE lets ShowModal go ahead; the hook only records and never vetoes.
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override {
        // Searching from the newest end removes the latest entry when one pointer is listed twice;
        // std::next(it).base() is the forward iterator of that same element.
        auto it = std::find(open.rbegin(), open.rend(), dialog);
        if (it != open.rend()) open.erase(std::next(it).base());
    }
};

ModalDialogTracker* g_tracker = nullptr;

}  // namespace

void InstallModalDialogTracker() {
    if (g_tracker) return;
    // Lives as long as the process: dialogs may open and close until the toolkit is gone.
    g_tracker = new ModalDialogTracker;
    g_tracker->Register();
}

int OpenModalDialogCount() {
    return g_tracker ? static_cast<int>(g_tracker->open.size()) : 0;
}

std::vector<wxDialog*> OpenModalDialogs() {
    return g_tracker ? g_tracker->open : std::vector<wxDialog*>();
}

void CancelOpenModalDialogs() {
    // The loop runs over a copy, so Exit erasing from the live vector as each dialog ends does not
    // disturb it.
    for (wxDialog* dialog : OpenModalDialogs()) {
        // A native GTK message box does not report IsModal here, so it is answered through GTK's
        // cancel response instead.
        if (dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);
            continue;
        }
        GtkWidget* widget = dialog->GetHandle();
        if (widget && GTK_IS_DIALOG(widget)) gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    }
}
