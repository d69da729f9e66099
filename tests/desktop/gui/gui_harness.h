// Harness of the desktop tests that need a display. Every GUI test executable starts its own Xvfb
// server (so parallel runs never share one), gives the process a private XDG_CONFIG_HOME, initialises
// wxWidgets against the server, and turns the toolkit's assertions and logged errors into test
// failures.
#pragma once

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/string.h>

#include "tests/support/child.h"  // kPatience

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

namespace quil::test {

// Runs the toolkit's pending events and GTK's main context until `done` holds or `timeout` passes;
// returns whether it holds.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs pending events for about `duration`.
void PumpFor(std::chrono::milliseconds duration);

// The private configuration folder of this test process.
wxString TestConfigHome();

// One modal dialog that appeared while a DialogRecorder was installed.
struct RecordedDialog {
    bool isMessageBox = false;
    bool isFileDialog = false;
    wxString caption;  // a message box's caption, a file dialog's message, any other dialog's title
    wxString message;  // a message box's text (headline, blank line, detail); a file dialog's proposed name
    wxString wildcard;  // a file dialog's
    long style = 0;
    // Button labels in the toolkit's form ("&Yes"); only the buttons the style has are filled.
    wxString yes, no, ok, cancel;
};

// Handles every modal dialog with the next queued step, in the order the dialogs appear: an answer
// (the dialog is recorded, not shown, and returns that identifier) or, for the program's own dialogs,
// a drive (the dialog is shown for real and the step runs inside its modal loop, where it reads and
// sets the controls and ends the dialog by pressing a button; message boxes it causes take the next
// steps). A dialog without a step, or a message box or file dialog whose step is a drive, fails the
// test and is answered wxID_CANCEL. Steps still queued when the recorder ends fail the test.
//
//     DialogRecorder recorder;
//     recorder.Drive([](wxDialog* d) { SetText(d, "name", "photos"); Press(d, wxID_OK); });
//     recorder.Answer(wxID_YES);  // a message box the dialog or the command shows
class DialogRecorder : public wxModalDialogHook {
public:
    DialogRecorder();
    ~DialogRecorder() override;

    void Answer(int id) { steps.push_back({id, nullptr, false}); }
    // The same, with `before` run on the dialog first (to set its controls, or a file dialog's path).
    void Answer(int id, std::function<void(wxDialog*)> before) { steps.push_back({id, std::move(before), false}); }
    void Drive(std::function<void(wxDialog*)> action) { steps.push_back({wxID_NONE, std::move(action), true}); }
    const std::vector<RecordedDialog>& Seen() const { return seen; }
    std::vector<RecordedDialog> MessageBoxes() const;
    // Forgets the dialogs seen so far (for a test that runs one command after another).
    void ClearSeen() { seen.clear(); }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    struct Step {
        int id;
        std::function<void(wxDialog*)> action;
        bool drive;
    };
    std::deque<Step> steps;
    std::vector<RecordedDialog> seen;
};

// A `before` step for a file dialog: the user picks `path` (its folder must exist).
std::function<void(wxDialog*)> ChoosePath(const wxString& path);

}  // namespace quil::test
