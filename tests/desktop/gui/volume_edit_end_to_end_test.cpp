// End to end with quilmemd and the stand-in in the test's sandbox: a source folder typed into the Add
// Volume dialog is vetted by the service and measured; a plain volume added through the dialog is
// mounted with its size, resized through the Resize Volume dialog, renamed
// through the Volume Properties dialog (a remount applies the rename), and removed.
#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/volume_list_model.h"
#include "tests/desktop/gui/dialog_driver.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// The real service on /run/quilmemd.sock in place of the scripted one, with a private /dev, /mnt,
// /var/lib/quilmemd and /etc/modprobe.d, the stand-in loaded through the modprobe hook.
class VolumeEditEndToEnd : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fake.stop();
        for (const char* folder : {"/mnt", "/var/lib/quilmemd", "/etc/modprobe.d"}) ASSERT_EQ(sandbox_fresh(folder), 0);
        ASSERT_EQ(sandbox_fresh_dev(), 0);
        ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + bin_dir() + "/quilmem-module load\n"),
                  0);
        ASSERT_EQ(mkdir("/run/e2e", 0755), 0);
        ASSERT_EQ(write_file(kConfig, "[global]\nadmin_only = no\n"), 0);
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", kConfig}, service), 0);
        ASSERT_TRUE(service.wait_for_log("ready", 30s)) << service.log();
    }

    void TearDown() override {
        if (frame) {
            EXPECT_TRUE(CloseFrame());
        }
        if (service.pid > 0) {
            service.signal(SIGTERM);
            (void)service.wait(30s);
        }
        std::string pid;
        if (read_file("/run/quilmem-module/pid", pid) == 0 && atoi(pid.c_str()) > 0) {
            (void)kill(atoi(pid.c_str()), SIGKILL);
            PumpFor(200ms);
        }
        MainWindowTest::TearDown();
    }

    void Run(int id) {
        bool done = false;
        frame->CallAfter([&] {
            wxCommandEvent event(wxEVT_MENU, id);
            frame->ProcessWindowEvent(event);
            done = true;
        });
        ASSERT_TRUE(PumpUntil([&] { return done; }, 60s));
    }

    // Waits until the list shows `mountPoint` mounted (or not) with the size limit `size`.
    bool WaitForVolume(const char* mountPoint, bool mounted, uint64_t size) {
        return PumpUntil(
            [&] {
                frame->WakePoller();
                for (const VolumeRow& row : frame->ListModel()->Rows())
                    if (row.mountPoint == mountPoint && row.mounted == mounted && row.info.sizeBytes == size)
                        return true;
                return false;
            },
            20s);
    }

    static bool IsVolumeMount(const char* path) {
        struct statfs st{};
        struct stat here{}, up{};
        if (statfs(path, &st) < 0 || stat(path, &here) < 0) return false;
        return stat((std::string(path) + "/..").c_str(), &up) == 0 && here.st_dev != up.st_dev;
    }

    static constexpr const char* kConfig = "/run/e2e/quilmem.conf";
    Program service;
};

TEST_F(VolumeEditEndToEnd, AddFindMountedResizeRenameRemove) {
    constexpr uint64_t kMiB = 1ull << 20;
    MainFrame* f = OpenFrame();
    f->Show();
    PumpFor(300ms);

    // A source folder typed into the dialog is judged by the service and measured.
    ASSERT_EQ(mkdir("/mnt/songs", 0755), 0);
    ASSERT_EQ(write_file("/mnt/songs/one.ogg", std::string(3 << 20, 'x')), 0);
    {
        DialogDriver driver;
        driver.Drive([](wxDialog* d) {
            auto* link = Control<wxGenericHyperlinkCtrl>(d, "mode_link");
            wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
            link->GetEventHandler()->ProcessEvent(click);
            SetText(d, "path", "/mnt/songs");
            EXPECT_TRUE(PumpUntil([&] { return LabelOf(d, "status") == "3 MB in 1 files."; }, 10s))
                << U(LabelOf(d, "status"));
            Press(d, wxID_CANCEL);
        });
        Run(ID_ADD);
    }

    // Add: a plain volume of 64 MB, mounted at once.
    {
        DialogDriver driver;
        driver.Drive([](wxDialog* d) {
            SetText(d, "name", "Notes");
            SetSize(d, 64, 0);
            SetText(d, "folders", "drafts\narchive/2024");
            Press(d, wxID_OK);
        });
        Run(ID_ADD);
        EXPECT_TRUE(driver.MessageBoxes().empty()) << U(driver.MessageBoxes()[0].message) << "\n" << service.log();
    }
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Notes", true, 64 * kMiB)) << service.log();
    EXPECT_TRUE(IsVolumeMount("/mnt/quil/Notes"));
    struct stat st{};
    EXPECT_EQ(stat("/mnt/quil/Notes/archive/2024", &st), 0);

    // Resize: 128 MB, live, and stored.
    f->SelectVolumeByName("/mnt/quil/Notes");
    {
        DialogDriver driver;
        driver.Drive([](wxDialog* d) {
            SetSize(d, 128, 0);
            Press(d, wxID_OK);
        });
        Run(ID_RESIZE);
        EXPECT_TRUE(driver.MessageBoxes().empty());
    }
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Notes", true, 128 * kMiB)) << service.log();
    ServiceClient client;
    quil_volume_config stored;
    ASSERT_TRUE(client.GetConfig("/mnt/quil/Notes", stored)) << U(client.LastErrorText());
    EXPECT_EQ(stored.sizeBytes, 128 * kMiB);
    EXPECT_STREQ(stored.folders, "drafts,archive/2024");

    // Rename: waits for the next mount; the remount offered applies it.
    f->SelectVolumeByName("/mnt/quil/Notes");
    {
        DialogDriver driver;
        driver.Drive([](wxDialog* d) {
            SetText(d, "name", "Journal");
            Press(d, wxID_OK);
        });
        driver.Answer(wxID_YES);  // "The volume configuration has been saved." Remount now?
        Run(ID_PROPERTIES);
        ASSERT_EQ(driver.MessageBoxes().size(), 1u);
        EXPECT_TRUE(driver.MessageBoxes()[0].message.StartsWith("The volume configuration has been saved."))
            << U(driver.MessageBoxes()[0].message);
    }
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Journal", true, 128 * kMiB)) << service.log();
    EXPECT_TRUE(IsVolumeMount("/mnt/quil/Journal"));
    EXPECT_FALSE(IsVolumeMount("/mnt/quil/Notes"));
    EXPECT_EQ(frame->ListModel()->Rows().size(), 1u);

    // Remove: unmounted and its configuration deleted; the list empties.
    ASSERT_TRUE(client.Unmount("/mnt/quil/Journal", 0)) << U(client.LastErrorText());
    ASSERT_TRUE(client.DeleteConfig("/mnt/quil/Journal")) << U(client.LastErrorText());
    ASSERT_TRUE(PumpUntil(
        [&] {
            f->WakePoller();
            return f->ListModel()->Rows().empty();
        },
        20s));
    EXPECT_FALSE(IsVolumeMount("/mnt/quil/Journal"));
}

}  // namespace
