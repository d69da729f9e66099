// Harness of the desktop tests that need a display. Every GUI test executable starts its own Xvfb
// server (so parallel runs never share one), gives the process a private XDG_CONFIG_HOME, initialises
// wxWidgets against the server, and turns the toolkit's assertions and logged errors into test
// failures.
#pragma once

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/string.h>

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
    wxString caption, message;  // a file dialog: its title, and the file name it proposed
    wxString wildcard;          // a file dialog's
    long style = 0;
    // Button labels in the toolkit's form ("&Yes"); only the buttons the style has are filled.
    wxString yes, no, ok, cancel;
};

// Records every modal dialog instead of showing it and answers it with the next queued identifier.
// A dialog for which no answer was queued fails the test and is answered wxID_CANCEL.
class DialogRecorder : public wxModalDialogHook {
public:
    DialogRecorder();
    ~DialogRecorder() override;

    void Answer(int id) { answers.push_back({id, nullptr}); }
    // The same, with `before` run on the dialog first (to set its controls, or a file dialog's path).
    void Answer(int id, std::function<void(wxDialog*)> before) { answers.push_back({id, std::move(before)}); }
    const std::vector<RecordedDialog>& Seen() const { return seen; }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    struct QueuedAnswer {
        int id;
        std::function<void(wxDialog*)> before;
    };
    std::deque<QueuedAnswer> answers;
    std::vector<RecordedDialog> seen;
};

// A `before` step for a file dialog: the user picks `path` (its folder must exist).
std::function<void(wxDialog*)> ChoosePath(const wxString& path);

}  // namespace quil::test
