// Main-window tests against the scripted service. The process enters a private mount namespace once;
// every test gets a fresh /run with the fake service on its socket (its /tmp, where the X server's
// socket and the settings folder lie, stays), gui.conf in the test's settings folder, and helpers to
// open the window, wait for polls and close it.
//
//     TEST_F(MainWindowTest, Something) {
//         volumes.set_volumes({FakeVolume("/mnt/quil/A").mounted()});
//         MainFrame* frame = OpenFrame();
//         ASSERT_TRUE(WaitForRows(1));
//         ...
//         CloseFrame();
//     }
#pragma once

#include "desktop/mainwindow/main_frame.h"
#include "tests/support/child.h"
#include "tests/support/fake_service.h"
#include "tests/support/fake_volumes.h"

#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quil::test {

class MainWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A new main window (not shown), with the settings written so far.
    MainFrame* OpenFrame();
    // Pumps events until the window has applied a poll's result and its list shows `count` rows. Until
    // the first result the list is empty and the commands that need the service's word are off, so an
    // empty list counts only from then on.
    bool WaitForRows(size_t count, std::chrono::milliseconds timeout = kPatience);
    // Pumps events until `count` more polls than now asked the service. Their results reach the
    // window later, through the event queue: a test that needs one waits for what it shows.
    bool WaitForPolls(size_t count, std::chrono::milliseconds timeout = kPatience);
    // The status line's text. A command's message in it is the poll's line again two seconds later:
    // read that message with FlashedText.
    wxString StatusText() const;
    // The last message a command flashed into the status line, kept as it was shown.
    std::string FlashedText() const;
    // Closes the window (forced unless told otherwise) and pumps until it is gone.
    bool CloseFrame(bool force = true);
    // Pumps events, idle passes included, until the window is gone (and `also` holds).
    bool WaitUntilGone(std::chrono::milliseconds timeout, const std::function<bool()>& also = nullptr);
    // Writes one gui.conf value, or erases every value.
    static void WriteSetting(const wxString& key, long value);
    static void WriteSetting(const wxString& key, const wxString& value);
    static void ClearSettings();
    // Saves an image of the window as <build>/tests/screenshots/<name>.png with ImageMagick; true on
    // success.
    bool SaveScreenshot(wxWindow* window, const std::string& name);

    FakeService fake;
    FakeVolumes volumes{fake};
    wxWeakRef<MainFrame> frame;
};

// `count` volumes of every kind: mounted and not, image, folder-backed and transient, with and
// without limits and compression, one over its limit, one whose start-up mount failed.
std::vector<FakeVolume> VolumeMix(size_t count);

}  // namespace quil::test
