#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <glib.h>
#include <stdlib.h>

#include <thread>

namespace quil::test {

namespace {

// wxGTK keeps message-box labels in GTK's mnemonic form ("_Yes"); back to the toolkit's ("&Yes").
wxString FromGtkMnemonics(const wxString& gtk) {
    wxString out;
    for (size_t i = 0; i < gtk.length(); ++i) {
        const wxUniChar c = gtk[i];
        if (c == '_' && i + 1 < gtk.length() && gtk[i + 1] == '_') {
            out += '_';
            ++i;
        } else if (c == '_') {
            out += '&';
        } else if (c == '&') {
            out += "&&";
        } else {
            out += c;
        }
    }
    return out;
}

void RunPendingOnce() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        RunPendingOnce();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PumpFor(std::chrono::milliseconds duration) {
    (void)PumpUntil([] { return false; }, duration);
}

wxString TestConfigHome() {
    const char* home = getenv("XDG_CONFIG_HOME");
    return home ? wxString::FromUTF8(home) : wxString();
}

DialogRecorder::DialogRecorder() {
    Register();
}

DialogRecorder::~DialogRecorder() {
    Unregister();
    EXPECT_TRUE(steps.empty()) << steps.size() << " dialog(s) expected but never shown";
}

std::vector<RecordedDialog> DialogRecorder::MessageBoxes() const {
    std::vector<RecordedDialog> boxes;
    for (const RecordedDialog& d : seen)
        if (d.isMessageBox) boxes.push_back(d);
    return boxes;
}

int DialogRecorder::Enter(wxDialog* dialog) {
    RecordedDialog rec;
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        rec.isMessageBox = true;
        rec.caption = box->GetCaption();
        rec.message = box->GetMessage();
        rec.style = box->GetMessageDialogStyle();
        if (rec.style & wxYES_NO) {
            rec.yes = FromGtkMnemonics(box->GetYesLabel());
            rec.no = FromGtkMnemonics(box->GetNoLabel());
        } else {
            rec.ok = FromGtkMnemonics(box->GetOKLabel());
        }
        if (rec.style & wxCANCEL) rec.cancel = FromGtkMnemonics(box->GetCancelLabel());
    } else if (auto* files = dynamic_cast<wxFileDialog*>(dialog)) {
        rec.isFileDialog = true;
        rec.caption = files->GetMessage();
        rec.message = files->GetFilename();
        rec.wildcard = files->GetWildcard();
        rec.style = files->GetWindowStyle();
    } else {
        rec.caption = dialog->GetTitle();
    }
    seen.push_back(rec);
    if (steps.empty()) {
        ADD_FAILURE() << "unexpected dialog \"" << rec.caption << "\": " << rec.message;
        return wxID_CANCEL;
    }
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.drive) {
        if (rec.isMessageBox || rec.isFileDialog) {
            ADD_FAILURE() << "a dialog to drive was expected, not \"" << rec.caption << "\": " << rec.message;
            return wxID_CANCEL;
        }
        dialog->CallAfter([dialog, action = std::move(step.action)] { action(dialog); });
        return wxID_NONE;  // shown for real; the action runs inside its loop
    }
    if (step.action) step.action(dialog);
    return step.id;
}

std::function<void(wxDialog*)> ChoosePath(const wxString& path) {
    return [path](wxDialog* dialog) {
        auto* files = dynamic_cast<wxFileDialog*>(dialog);
        ASSERT_NE(files, nullptr) << "not a file dialog";
        files->SetPath(path);
        // GTK's chooser takes the folder in asynchronously.
        EXPECT_TRUE(PumpUntil([&] { return files->GetPath() == path; }, std::chrono::seconds(5)))
            << files->GetPath() << " instead of " << path;
    };
}

void DialogRecorder::Exit(wxDialog*) {}

}  // namespace quil::test
