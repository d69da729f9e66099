/*
 * Implements the display test harness. PumpUntil runs GLib's default main context and the
 * toolkit's pending events in 5 ms rounds until a condition holds or a deadline passes.
 * DialogRecorder is a modal dialog hook: Enter records each modal dialog, then takes the front
 * queued step, which answers the dialog without showing it, drives it through CallAfter, or shows
 * a message box for real. For a real box, WhenOnScreen polls on a 20 ms GLib timeout, which also
 * fires inside the box's own GTK loop, and then hands the box to DescribeBox, PressEnter or
 * RespondTo. FakeNotificationArea, AsUser and the screenshot helpers set up or capture the
 * environment around the tests.
 */
#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <X11/Xlib.h>
#include <errno.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <grp.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace quil::test {

namespace {

// wxGTK keeps message-box labels in GTK's mnemonic form ("_Yes"); back to the toolkit's ("&Yes").
wxString FromGtkMnemonics(const wxString& gtk) {
    // Walks the label one character at a time. "__" is GTK's literal underscore, a single '_'
    // marks the mnemonic, and a literal '&' is doubled so the toolkit does not read it as a
    // mnemonic. Example: "_Don__t & go" becomes "&Don_t && go".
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

// The toolkit's answer of a GTK dialog response, and back.
int AnswerOfResponse(int response) {
    // Only these four responses map; any other GTK response, such as a close or delete event,
    // gives wxID_NONE.
    switch (response) {
        case GTK_RESPONSE_YES: return wxID_YES;
        case GTK_RESPONSE_NO: return wxID_NO;
        case GTK_RESPONSE_CANCEL: return wxID_CANCEL;
        case GTK_RESPONSE_OK: return wxID_OK;
        default: return wxID_NONE;
    }
}

// Any identifier other than yes, no or cancel, including unknown ones, becomes GTK_RESPONSE_OK.
int ResponseOfAnswer(int id) {
    switch (id) {
        case wxID_YES: return GTK_RESPONSE_YES;
        case wxID_NO: return GTK_RESPONSE_NO;
        case wxID_CANCEL: return GTK_RESPONSE_CANCEL;
        default: return GTK_RESPONSE_OK;
    }
}

// Which response of `dialog` the button `widget` gives; wxID_NONE when it is none of its buttons.
int AnswerOfWidget(GtkDialog* dialog, GtkWidget* widget) {
    // Tries the four responses in order. A null widget, meaning the box has no default or no
    // focus, never matches and gives wxID_NONE.
    for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
        if (widget != nullptr && gtk_dialog_get_widget_for_response(dialog, response) == widget)
            return AnswerOfResponse(response);
    return wxID_NONE;
}

std::string ButtonLabel(GtkDialog* dialog, int response) {
    // Empty when the dialog has no button for that response or the button has no label.
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    const char* label = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label ? label : "";
}

// The visible message box that is on the screen (mapped, with its window drawn), or null.
GtkWidget* ShownMessageBox() {
    GtkWidget* found = nullptr;
    // The list itself is newly allocated and freed below with g_list_free; the widgets in it are
    // not owned here. The first matching box wins.
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it && !found; it = it->next) {
        GtkWidget* w = GTK_WIDGET(it->data);
        // Requires a viewable GdkWindow, so a box that is built but not yet drawn is not returned.
        if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) && gtk_widget_get_mapped(w) &&
            gtk_widget_get_window(w) != nullptr && gdk_window_is_viewable(gtk_widget_get_window(w)))
            found = w;
    }
    g_list_free(tops);
    return found;
}

void RunPendingOnce() {
    // Dispatches every ready GLib source without blocking, then the toolkit's own queue, so
    // CallAfter calls and posted events run too.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        RunPendingOnce();
        // The condition is checked after each pump. A condition that already holds therefore
        // returns true even with a zero timeout, after one pump.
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
    // An unset variable gives an empty string.
    return home ? wxString::FromUTF8(home) : wxString();
}

DialogRecorder::DialogRecorder() {
    // Once registered, every modal dialog's ShowModal goes through Enter until Unregister.
    Register();
}

DialogRecorder::~DialogRecorder() {
    // Unregisters before checking, so no dialog shown later reaches a recorder that is being
    // destroyed.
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
        // A yes/no box has no OK button, so only the labels of the buttons its style has are
        // filled.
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
        rec.directory = files->GetDirectory();
    } else if (auto* folders = dynamic_cast<wxDirDialog*>(dialog)) {
        rec.caption = folders->GetMessage();
        // The toolkit keeps only the folder chosen; the one it opens at is GTK's, which takes it in
        // asynchronously.
        if (GtkWidget* chooser = folders->GetHandle(); chooser != nullptr && GTK_IS_FILE_CHOOSER(chooser)) {
            (void)PumpUntil(
                [&] {
                    // The returned string is newly allocated or null, and it is freed each round.
                    // On timeout the directory stays empty.
                    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                    if (folder != nullptr) rec.directory = wxString::FromUTF8(folder);
                    g_free(folder);
                    return !rec.directory.empty();
                },
                kPatience);
        }
    } else {
        rec.caption = dialog->GetTitle();
    }
    // Recorded before any step is taken, so an unexpected dialog still appears in Seen.
    seen.push_back(rec);
    if (steps.empty()) {
        ADD_FAILURE() << "unexpected dialog \"" << rec.caption << "\": " << rec.message;
        // Any value other than wxID_NONE is returned by ShowModal without the dialog being shown.
        return wxID_CANCEL;
    }
    Step step = std::move(steps.front());
    steps.pop_front();
    // Checked before `drive` because ShowRealsteps also set drive to true; reversing the order
    // would send real boxes into the drive branch.
    if (step.real) {
        if (!rec.isMessageBox) {
            ADD_FAILURE() << "a message box was expected, not \"" << rec.caption << "\"";
            return wxID_CANCEL;
        }
        // The box runs its own GTK loop; this looks for it there until it is on the screen.
        WhenOnScreen(ShownMessageBox, std::move(step.real), "the message box");
        return wxID_NONE;  // shown for real
    }
    if (step.drive) {
        if (rec.isMessageBox || rec.isFileDialog) {
            ADD_FAILURE() << "a dialog to drive was expected, not \"" << rec.caption << "\": " << rec.message;
            return wxID_CANCEL;
        }
        // Queued so that the action runs once the dialog's modal loop is processing events, not
        // before ShowModal starts.
        dialog->CallAfter([dialog, action = std::move(step.action)] { action(dialog); });
        return wxID_NONE;  // shown for real; the action runs inside its loop
    }
    // Answer step: the optional `before` runs on the unshown dialog, and `id` becomes ShowModal's
    // result.
    if (step.action) step.action(dialog);
    return step.id;
}

std::function<void(wxDialog*)> ChoosePath(const wxString& path) {
    // `path` is captured by value because the returned function outlives the argument.
    return [path](wxDialog* dialog) {
        auto* files = dynamic_cast<wxFileDialog*>(dialog);
        // ASSERT_NE returns only from this lambda, leaving the dialog untouched.
        ASSERT_NE(files, nullptr) << "not a file dialog";
        files->SetPath(path);
        // GTK's chooser takes the folder in asynchronously, later still on a busy machine.
        EXPECT_TRUE(PumpUntil([&] { return files->GetPath() == path; }, kPatience))
            << files->GetPath() << " instead of " << path;
    };
}

void DialogRecorder::Exit(wxDialog*) {}

ShownBox DescribeBox(GtkWidget* box) {
    GtkDialog* dialog = GTK_DIALOG(box);
    ShownBox out;
    out.yes = ButtonLabel(dialog, GTK_RESPONSE_YES);
    out.no = ButtonLabel(dialog, GTK_RESPONSE_NO);
    out.cancel = ButtonLabel(dialog, GTK_RESPONSE_CANCEL);
    out.ok = ButtonLabel(dialog, GTK_RESPONSE_OK);
    // wxID_NONE when the default or focused widget is none of the four response buttons.
    out.defaultAnswer = AnswerOfWidget(dialog, gtk_window_get_default_widget(GTK_WINDOW(box)));
    out.focusedAnswer = AnswerOfWidget(dialog, gtk_window_get_focus(GTK_WINDOW(box)));
    return out;
}

void WhenOnScreen(std::function<GtkWidget*()> find, std::function<void(GtkWidget*)> action, const std::string& what) {
    struct Pending {
        std::function<GtkWidget*()> find;
        std::function<void(GtkWidget*)> action;
        std::string what;
        std::chrono::steady_clock::time_point deadline;
    };
    // Allocated on the heap because the timeout callback outlives this call; the callback deletes
    // it once it has found the widget or given up.
    auto* pending =
        new Pending{std::move(find), std::move(action), what, std::chrono::steady_clock::now() + kPatience};
    // The timeout is attached to the default context, which nested modal loops also iterate, so it
    // can fire inside them.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            GtkWidget* widget = p->find();
            // Keeps polling every 20 ms until the deadline.
            if (widget == nullptr && std::chrono::steady_clock::now() < p->deadline) return G_SOURCE_CONTINUE;
            if (widget == nullptr) {
                ADD_FAILURE() << p->what << " never came on the screen";
            } else {
                // Let it draw before anything looks at it.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                p->action(widget);
            }
            delete p;
            // Removes the source so it never fires again with the deleted data.
            return G_SOURCE_REMOVE;
        },
        pending);
}

bool SendKey(GtkWidget* window, unsigned keyval, unsigned modifiers) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    // An unrealised widget has no GdkWindow.
    if (gdkWindow == nullptr) return false;
    GdkDisplay* display = gdk_window_get_display(gdkWindow);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 keycode = 0;
    // Uses the first keymap entry's hardware keycode. If the keyval has no entry, the keycode
    // stays 0 and the event still carries the keyval.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // Held: the window may be gone once the press was handled (a dialog ended by it).
    g_object_ref(gdkWindow);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // Each event holds its own reference, which gdk_event_free releases.
        event->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
        // FALSE marks the event as one coming from the server rather than as a synthetic one.
        event->key.send_event = FALSE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.state = modifiers;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, keyboard);
        // Dispatches synchronously through GTK's key handling before the next event is built.
        gtk_main_do_event(event);
        gdk_event_free(event);
        // If the press destroyed the window, for example by ending the dialog, no release is sent.
        if (gdk_window_is_destroyed(gdkWindow)) break;
    }
    g_object_unref(gdkWindow);
    return true;
}

void PressEnter(GtkWidget* box) {
    // A key press as the X server would deliver it to the box; GTK's own key handling decides
    // which button it activates.
    (void)SendKey(box, GDK_KEY_Return, 0);
}

void RespondTo(GtkWidget* box, int id) {
    // Emits the response exactly as a button click would, with the identifier mapped through
    // ResponseOfAnswer.
    gtk_dialog_response(GTK_DIALOG(box), ResponseOfAnswer(id));
}

FakeNotificationArea::FakeNotificationArea() {
    Display* d = XOpenDisplay(nullptr);
    // Without a display, every member stays zero and Owned reports false.
    if (d == nullptr) return;
    display = d;
    const int screen = DefaultScreen(d);
    // One selection per screen; screen 0, for example, gives "_NET_SYSTEM_TRAY_S0".
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    selection = XInternAtom(d, name.c_str(), False);
    // A 1x1 window that is never mapped; it exists only to own the selection.
    window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, selection, window, CurrentTime);
    // Announced as the manager protocol asks, for icons that wait for one.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = RootWindow(d, screen);
    event.xclient.message_type = XInternAtom(d, "MANAGER", False);
    event.xclient.format = 32;
    // The MANAGER message carries the timestamp, the selection atom and the owner window in this
    // order.
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection);
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(d, RootWindow(d, screen), False, StructureNotifyMask, &event);
    // Flushes both requests so that ownership and the announcement reach the server before the
    // constructor returns.
    XSync(d, False);
}

FakeNotificationArea::~FakeNotificationArea() {
    if (display != nullptr) XCloseDisplay(static_cast<Display*>(display));
}

bool FakeNotificationArea::Owned() const {
    if (display == nullptr) return false;
    // False as soon as another client has taken the selection.
    return XGetSelectionOwner(static_cast<Display*>(display), selection) == window;
}

bool SaveXWindowScreenshot(unsigned long xid, const std::string& name) {
    const std::string dir = QUIL_TEST_DIR "/screenshots";
    (void)mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/" + name + ".png";
    const std::string command = "import -window " + std::to_string(xid) + " '" + file + "' 2>/dev/null";
    // Success needs both a zero exit status from import and a readable file afterwards.
    return system(command.c_str()) == 0 && access(file.c_str(), R_OK) == 0;
}

bool SaveWidgetScreenshot(GtkWidget* window, const std::string& name) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return false;
    // As the window looks to someone at the keyboard: it has the input focus (Xvfb has no window
    // manager to give it), and the focused button wears its focus ring, which marks where Enter goes.
    gdk_window_focus(gdkWindow, GDK_CURRENT_TIME);
    gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
    const auto end = std::chrono::steady_clock::now() + kPatience;
    // Waits up to kPatience for the window to become active, and takes the picture even if it
    // never does.
    while (!gtk_window_is_active(GTK_WINDOW(window)) && std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gtk_widget_queue_draw(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Waits until the X server has processed the redraw, so import reads the drawn pixels.
    gdk_display_sync(gdk_window_get_display(gdkWindow));
    return SaveXWindowScreenshot(GDK_WINDOW_XID(gdkWindow), name);
}

AsUser::AsUser(unsigned uid) {
    // getgroups with a zero size returns the count; a negative result is treated as zero.
    std::vector<gid_t> list(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    const int count = getgroups(static_cast<int>(list.size()), list.data());
    EXPECT_GE(count, 0) << strerror(errno);
    // Keeps only the entries actually returned.
    groups.assign(list.begin(), list.begin() + std::max(0, count));
    // Groups first: once the user is no longer root it may not change them.
    EXPECT_EQ(setgroups(0, nullptr), 0) << strerror(errno);
    // The effective group changes before the effective user, for the same reason: once the user is
    // not root, the group can no longer change.
    EXPECT_EQ(setegid(uid), 0) << strerror(errno);
    EXPECT_EQ(seteuid(uid), 0) << strerror(errno);
}

AsUser::~AsUser() {
    // Reverse order: the effective user becomes root again first, because restoring the group and
    // the supplementary groups needs root.
    EXPECT_EQ(seteuid(0), 0) << strerror(errno);
    EXPECT_EQ(setegid(0), 0) << strerror(errno);
    // Copied into gid_t because the groups are kept as unsigned.
    const std::vector<gid_t> list(groups.begin(), groups.end());
    EXPECT_EQ(setgroups(list.size(), list.data()), 0) << strerror(errno);
}

}  // namespace quil::test
