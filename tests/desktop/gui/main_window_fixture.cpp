/*
 * Implements the MainWindowTest fixture. Suite set-up installs the configuration, translations and
 * a modal-dialog tracker once. Each test, run only as root, enters the sandbox and gets a fresh
 * /run, cleared settings and a started fake service; tear-down closes any frame still open before
 * stopping that service. The wait helpers pump events until a condition holds: rows shown, more
 * CMD_GET_SETTINGS requests counted, or the frame gone. `frame` is a wxWeakRef that turns null
 * when the window is destroyed, and the waits rely on that.
 */
#include "tests/desktop/gui/main_window_fixture.h"

#include "desktop/foundation/settings.h"
#include "desktop/mainwindow/modal_dialogs.h"
#include "desktop/mainwindow/startup.h"
#include "desktop/mainwindow/volume_list_model.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/support/sandbox.h"

#include <wx/app.h>
#include <wx/config.h>
#include <wx/statusbr.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace quil::test {

void MainWindowTest::SetUpTestSuite() {
    InitConfig();
    InstallTranslations();
    InstallModalDialogTracker();
}

void MainWindowTest::SetUp() {
    // The skip comes first, so without root no sandbox or service is touched.
    if (geteuid() != 0) GTEST_SKIP() << "a private /run needs root";
    ASSERT_EQ(sandbox_enter(), 0);
    ASSERT_EQ(sandbox_fresh("/run"), 0);
    ClearSettings();
    ASSERT_EQ(fake.start(), 0);
}

void MainWindowTest::TearDown() {
    // The frame is closed while the fake service still answers.
    if (frame) EXPECT_TRUE(CloseFrame());
    fake.stop();
}

MainFrame* MainWindowTest::OpenFrame() {
    auto* f = new MainFrame;
    // Only a weak reference is kept; the window is deleted by the toolkit, and `frame` then reads
    // null.
    frame = f;
    return f;
}

bool MainWindowTest::WaitForRows(size_t count, std::chrono::milliseconds timeout) {
    // AppliedPolls() > 0 keeps the empty list before the first poll from satisfying a count of 0.
    return PumpUntil([&] { return frame && frame->AppliedPolls() > 0 && frame->ListModel()->Rows().size() == count; },
                     timeout);
}

bool MainWindowTest::WaitForPolls(size_t count, std::chrono::milliseconds timeout) {
    // Counted from now: with 5 requests so far and count 2, it waits for 7.
    const size_t target = fake.count(CMD_GET_SETTINGS) + count;
    return PumpUntil([&] { return fake.count(CMD_GET_SETTINGS) >= target; }, timeout);
}

wxString MainWindowTest::StatusText() const {
    return frame && frame->GetStatusBar() ? frame->GetStatusBar()->GetStatusText(0) : wxString();
}

std::string MainWindowTest::FlashedText() const {
    return frame ? std::string(frame->LastFlashedMessage().utf8_str()) : std::string();
}

bool MainWindowTest::CloseFrame(bool force) {
    if (!frame) return true;
    frame->Close(force);
    return WaitUntilGone(kPatience);
}

bool MainWindowTest::WaitUntilGone(std::chrono::milliseconds timeout, const std::function<bool()>& also) {
    // A destroyed window is deleted when the loop idles; the pump runs the idle pass itself.
    return PumpUntil(
        [&] {
            // ProcessIdle runs the deferred deletion of a closed window, which nulls `frame`.
            if (frame) wxTheApp->ProcessIdle();
            return !frame && (!also || also());
        },
        timeout);
}

void MainWindowTest::WriteSetting(const wxString& key, long value) {
    wxConfigBase::Get()->Write(key, value);
    wxConfigBase::Get()->Flush();
}

void MainWindowTest::WriteSetting(const wxString& key, const wxString& value) {
    wxConfigBase::Get()->Write(key, value);
    wxConfigBase::Get()->Flush();
}

void MainWindowTest::ClearSettings() {
    wxConfigBase::Get()->DeleteAll();
    InitConfig();  // DeleteAll removes the file; start again with an empty one
}

bool MainWindowTest::SaveScreenshot(wxWindow* window, const std::string& name) {
    window->Update();
    // Update and a short pump let the repaint reach the X server before the capture.
    PumpFor(300ms);
    GdkWindow* gdkWindow = gtk_widget_get_window(window->GetHandle());
    // Only an X11 window has an XID to capture.
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return false;
    return SaveXWindowScreenshot(GDK_WINDOW_XID(gdkWindow), name);
}

std::vector<FakeVolume> VolumeMix(size_t count) {
    constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
    static const char* const kNames[] = {"Work", "Builds", "browser-cache", "Scratch", "Photos", "Music",
                                         "projects", "Downloads", "Video-Edit", "Thumbnails", "npm-cache",
                                         "Logs", "Games", "tmp-render", "Archive", "Mail"};
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    std::vector<FakeVolume> out;
    for (size_t i = 0; i < count; ++i) {
        // Past the 16 names a "-2" is added: index 16 gives "Work-2".
        const std::string name = std::string(kNames[i % std::size(kNames)]) + (i >= std::size(kNames) ? "-2" : "");
        // Indices 3, 10, 17, ... are folder-backed under /home/ada; the rest live under /mnt/quil.
        const bool folder = i % 7 == 3;
        FakeVolume v(folder ? "/home/ada/" + name : "/mnt/quil/" + name);
        const bool mounted = i % 4 != 1;
        v.compression(static_cast<uint32_t>(i % 4)).mounted(mounted);
        if (folder) {
            v.folderBacked().autosave(300);
        } else if (i % 3 == 0) {
            v.image("/home/ada/images/" + name + ".qli").lastSave(now - 60 * (i + 1));
            if (i % 2 == 0) v.autosave(600);
        }
        // Every index with i % 5 == 4 gets no size limit.
        if (i % 5 != 4) v.size((i % 3 + 1) * 512 * kMiB);
        // Index 2: limit (2 % 3 + 1) × 512 MiB = 1536 MiB, used 194 % 100 = 94 % of it.
        v.used(mounted ? (i * 97 % 100) * ((i % 3 + 1) * 512 * kMiB) / 100 : 0);
        if (mounted && i % 4 != 0) v.ram(v.info.used / 2);
        // Index 6 is mounted with a 512 MiB limit, so it gets 768 MiB used.
        if (i == 6) v.used(v.info.size * 3 / 2);  // over its limit
        if (i == 9) v.automountError(-5);
        if (i % 6 == 2) v.flags(QUIL_VOLUME_WIPE);
        if (i % 8 == 5) v.flags(QUIL_VOLUME_NOTRASH | QUIL_VOLUME_WIPE).mountable(false);
        (void)kGiB;
        out.push_back(v);
    }
    return out;
}

}  // namespace quil::test
