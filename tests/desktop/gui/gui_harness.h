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
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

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
    wxString directory;  // where a file dialog or a folder chooser opens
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
    // A message box shown for real, as GTK draws it: `action` runs inside its modal loop once the box
    // is on the screen, and must end it (PressEnter, RespondTo).
    void ShowReal(std::function<void(GtkWidget* box)> action) {
        steps.push_back({wxID_NONE, nullptr, true, std::move(action)});
    }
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
        std::function<void(GtkWidget*)> real;  // set: a message box shown for real
    };
    std::deque<Step> steps;
    std::vector<RecordedDialog> seen;
};

// A `before` step for a file dialog: the user picks `path` (its folder must exist).
std::function<void(wxDialog*)> ChoosePath(const wxString& path);

// A message box on the screen, as the user sees it: its button labels in GTK's form ("_Yes"), and
// which answer the default button and the focused button give (wxID_YES, wxID_NO, wxID_CANCEL,
// wxID_OK; wxID_NONE when no button).
struct ShownBox {
    std::string yes, no, cancel, ok;
    int defaultAnswer = 0;
    int focusedAnswer = 0;
};
ShownBox DescribeBox(GtkWidget* box);
// Presses Enter in the box, as the keyboard would: GTK answers with the focused or default button.
void PressEnter(GtkWidget* box);
// Runs `action` on the widget that `find` returns, once it returns one, from GTK's main loop (and so
// also inside the own loop of a modal dialog or a popup menu shown meanwhile); fails the test, naming
// `what`, when none came within kPatience.
void WhenOnScreen(std::function<GtkWidget*()> find, std::function<void(GtkWidget*)> action, const std::string& what);
// A key press and release (GDK key value, GDK modifier mask) as the X server would deliver them to the
// top-level GTK window `window`: GTK's own key handling routes them (accelerators, mnemonics, the
// focused widget). False when the window is not realised.
bool SendKey(GtkWidget* window, unsigned keyval, unsigned modifiers = 0);
// Answers the box as a click on the button of `id` (wxID_YES, wxID_NO, wxID_CANCEL, wxID_OK) would.
void RespondTo(GtkWidget* box, int id);

// A notification area as a desktop panel announces one: while it lives, it owns the X selection
// _NET_SYSTEM_TRAY_S<screen> of the display in DISPLAY, so the toolkit (in this process or another
// one on the same display) reports a notification area. Without one, Xvfb has none.
class FakeNotificationArea {
public:
    FakeNotificationArea();
    ~FakeNotificationArea();
    FakeNotificationArea(const FakeNotificationArea&) = delete;
    FakeNotificationArea& operator=(const FakeNotificationArea&) = delete;
    // The selection is this one's.
    bool Owned() const;

private:
    void* display = nullptr;  // its own connection: closing it gives the selection up
    unsigned long window = 0;
    unsigned long selection = 0;
};

// While it lives, the process's effective user and group are `uid`, with no supplementary groups: the
// program runs as that ordinary user would, the service sees that user as the caller. The real user
// stays root, so it ends by going back. Files written meanwhile (gui.conf) need a place the user may
// write.
class AsUser {
public:
    explicit AsUser(unsigned uid);
    ~AsUser();
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

private:
    std::vector<unsigned> groups;  // root's supplementary groups, given back at the end
};

// Saves an image of the X window `xid` as <build>/tests/screenshots/<name>.png with ImageMagick;
// true on success.
bool SaveXWindowScreenshot(unsigned long xid, const std::string& name);
// The same for a GTK window on the screen (a real message box).
bool SaveWidgetScreenshot(GtkWidget* window, const std::string& name);

}  // namespace quil::test
