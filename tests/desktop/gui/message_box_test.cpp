// The message box as the toolkit builds it: caption, message, style, button labels and answers.
#include "desktop/mainwindow/message_box.h"
#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include <gtk/gtk.h>

using namespace quil::test;

namespace {

// One row of the table: the style and Yes/No labels handed to ShowMessage, the reply the recorder
// gives, and the button labels the recorded box must carry; an empty expected label means that
// button has no text of its own.
struct BoxCase {
    const char* name;
    long style;
    const char* yesLabel;
    const char* noLabel;
    int reply;   // identifier the dialog returns
    int answer;  // what ShowMessage answers
    const char* yes;
    const char* no;
    const char* ok;
    const char* cancel;
};

// gtest prints a parameter with this, so a failing row shows only its name instead of the struct's
// bytes.
void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

// A label passed with a style that has no Yes/No buttons is dropped (NoticeIgnoresLabels), and a
// closed box or an Apply reply both come back as wxCANCEL.
const BoxCase kBoxCases[] = {
    {"ErrorOk", 0x204, "", "", wxID_OK, wxOK, "", "", "&OK", ""},
    {"NoticeIgnoresLabels", 0x804, "&Go", "&Stay", wxID_OK, wxOK, "", "", "&OK", ""},
    {"PartialOk", 0x104, "", "", wxID_OK, wxOK, "", "", "&OK", ""},
    {"ConfirmStockYes", 0x10A, "", "", wxID_YES, wxYES, "&Yes", "&No", "", ""},
    {"ConfirmOwnLabelsNo", 0x10A, "&Delete", "&Keep", wxID_NO, wxNO, "&Delete", "&Keep", "", ""},
    {"ThreeWayStockCancel", 0x11A, "", "", wxID_CANCEL, wxCANCEL, "&Yes", "&No", "", "&Cancel"},
    {"ThreeWayOwnYes", 0x11A, "&Retry", "&Force", wxID_YES, wxYES, "&Retry", "&Force", "", "&Cancel"},
    {"SaveQuestion", 0x80A, "", "", wxID_YES, wxYES, "&Yes", "&No", "", ""},
    {"ResetNoDefault", 0x18A, "", "", wxID_NO, wxNO, "&Yes", "&No", "", ""},
    {"ClosedYesNoBox", 0x10A, "", "", wxID_CANCEL, wxCANCEL, "&Yes", "&No", "", ""},
    {"ApplyCountsAsCancel", 0x10A, "", "", wxID_APPLY, wxCANCEL, "&Yes", "&No", "", ""},
};

class ShowMessageBox : public testing::TestWithParam<BoxCase> {};

}  // namespace

TEST_P(ShowMessageBox, ComposesAndAnswers) {
    const BoxCase& c = GetParam();
    // The recorder stands in for the shown dialog: it records each box and returns the queued
    // reply instead of waiting for a click.
    DialogRecorder recorder;
    recorder.Answer(c.reply);
    EXPECT_EQ(ShowMessage(nullptr, "Headline.", "Detail line.", c.style, c.yesLabel, c.noLabel), c.answer);
    // ASSERT, not EXPECT, so the [0] below never reads past an empty list.
    ASSERT_EQ(recorder.Seen().size(), 1u);
    const RecordedDialog& box = recorder.Seen()[0];
    EXPECT_TRUE(box.isMessageBox);
    EXPECT_EQ(box.caption, "Quillory");
    EXPECT_EQ(box.message, "Headline.\n\nDetail line.");
    // Only the low 16 bits are compared, and wxCENTRE is cleared, so bits outside that mask or
    // added centring do not fail a row.
    EXPECT_EQ(box.style & 0xFFFF & ~wxCENTRE, c.style);
    EXPECT_EQ(box.yes, c.yes);
    EXPECT_EQ(box.no, c.no);
    EXPECT_EQ(box.ok, c.ok);
    EXPECT_EQ(box.cancel, c.cancel);
}

INSTANTIATE_TEST_SUITE_P(Styles, ShowMessageBox, testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShowMessage, EmptyDetailLeavesHeadlineAloneAndParentOwnsTheBox) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "owner");
    frame->Show();  // a hidden window cannot own a modal box
    wxWindow* parent = nullptr;
    // Enter is overridden only to note the dialog's parent; it then hands on to the base so the
    // box is still recorded and the queued reply is still returned.
    struct ParentRecorder : DialogRecorder {
        wxWindow** parent;
        explicit ParentRecorder(wxWindow** p) : parent(p) {}
        int Enter(wxDialog* dialog) override {
            *parent = dialog->GetParent();
            return DialogRecorder::Enter(dialog);
        }
    } recorder(&parent);
    recorder.Answer(wxID_OK);
    EXPECT_EQ(ShowMessage(frame, "Nothing to export.", "", 0x804), wxOK);
    ASSERT_EQ(recorder.Seen().size(), 1u);
    EXPECT_EQ(recorder.Seen()[0].message, "Nothing to export.");
    // The frame handed to ShowMessage must become the box's parent.
    EXPECT_EQ(parent, frame);
    frame->Destroy();
}

// Without the hook: the real GTK dialog, its labels and default button, closed the way a window
// manager closes it.
struct RealBoxCase {
    const char* name;
    long style;
    const char* yesLabel;
    const char* yes;  // GTK's form of the shown labels
    const char* no;
    // The GTK response of the box's default button, or GTK_RESPONSE_NONE when it is neither Yes
    // nor No.
    int defaultResponse;
};

void PrintTo(const RealBoxCase& c, std::ostream* os) {
    *os << c.name;
}

class RealMessageBox : public testing::TestWithParam<RealBoxCase> {};

// No recorder is installed, so the real GTK box is shown, and a main-loop timer closes it with a
// delete event instead of a button.
TEST_P(RealMessageBox, ClosedByWindowManagerAnswersCancel) {
    const RealBoxCase& c = GetParam();
    struct Seen {
        std::string yes, no;
        int defaultResponse = GTK_RESPONSE_NONE;
        bool closed = false;
    } seen;
    // The timer fires inside the modal loop ShowMessage runs and keeps firing every 50 ms until it
    // has found a visible message dialog.
    const guint timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            GList* tops = gtk_window_list_toplevels();
            for (GList* it = tops; it; it = it->next) {
                if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
                GtkDialog* dialog = GTK_DIALOG(it->data);
                GtkWidget* yes = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_YES);
                GtkWidget* no = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_NO);
                if (yes) s->yes = gtk_button_get_label(GTK_BUTTON(yes));
                if (no) s->no = gtk_button_get_label(GTK_BUTTON(no));
                GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(dialog));
                if (def && def == yes) s->defaultResponse = GTK_RESPONSE_YES;
                if (def && def == no) s->defaultResponse = GTK_RESPONSE_NO;
                gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
                s->closed = true;
            }
            // The list is freed, not the windows it points to.
            g_list_free(tops);
            return s->closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &seen);
    EXPECT_EQ(ShowMessage(nullptr, "Delete the configuration?", "", c.style, c.yesLabel, ""), wxCANCEL);
    // If no box was ever found, the timer is removed so it cannot fire later with a pointer to
    // `seen`, which is gone once this test returns.
    if (!seen.closed) g_source_remove(timer);
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.yes, c.yes);
    EXPECT_EQ(seen.no, c.no);
    EXPECT_EQ(seen.defaultResponse, c.defaultResponse);
}

// The & mnemonic comes back from GTK as an underscore, and an empty Yes label gives the stock
// "_Yes".
const RealBoxCase kRealBoxCases[] = {
    {"OwnYesLabel", 0x10A, "&Delete", "_Delete", "_No", GTK_RESPONSE_YES},
    {"NoAsDefault", 0x18A, "", "_Yes", "_No", GTK_RESPONSE_NO},
};
INSTANTIATE_TEST_SUITE_P(Styles, RealMessageBox, testing::ValuesIn(kRealBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });
