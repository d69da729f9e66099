// The GUI harness itself: its own display and configuration folder, and the toolkit's complaints and
// unexpected dialogs reported as failures.
#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <stdlib.h>

using namespace quil::test;

TEST(GuiHarness, PrivateDisplayAndConfigurationFolder) {
    const char* display = getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display[0], ':');
    // The configuration home lies inside the folder main made with mkdtemp.
    EXPECT_TRUE(TestConfigHome().StartsWith("/tmp/quil-gui-test-")) << TestConfigHome();
}

TEST(GuiHarness, ToolkitAssertionFailsTheTest) {
    // Passes only if the assertion yields exactly one non-fatal failure containing "deliberate",
    // as FailOnAssert does.
    EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("deliberate"), "deliberate");
}

TEST(GuiHarness, LoggedErrorFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(wxLogError("deliberate error"), "deliberate error");
}

TEST(GuiHarness, UnexpectedDialogFailsAndIsCancelled) {
    DialogRecorder recorder;
    int answer = 0;
    EXPECT_NONFATAL_FAILURE(
        {
            wxMessageDialog box(nullptr, "surprise", "caption", wxYES_NO);
            answer = box.ShowModal();
        },
        "unexpected dialog");
    // No answer was scripted on the recorder, so the dialog is closed with Cancel.
    EXPECT_EQ(answer, wxID_CANCEL);
    ASSERT_EQ(recorder.Seen().size(), 1u);
    EXPECT_EQ(recorder.Seen()[0].message, "surprise");
}
