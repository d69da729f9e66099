// The main window with the real quilmemd and the stand-in module in the test's sandbox: the window
// lists what the service holds; a volume bound to an image file is mounted, written, saved, unmounted
// and mounted again from the window, with its file still there; a source folder typed into the Add
// Volume dialog is vetted by the service and measured; a plain volume added through the dialog is
// mounted with its size, resized, renamed (a remount applies the rename) and deleted.
#include "tests/desktop/gui/command_fixture.h"
#include "tests/desktop/gui/dialog_controls.h"
#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

class EndToEnd : public CommandTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
        ASSERT_EQ(sandbox_enter(), 0);
        // The X server's socket and the settings folder lie in /tmp, which stays.
        for (const char* folder : {"/run", "/var/lib/quilmemd", "/mnt", "/etc/modprobe.d"})
            ASSERT_EQ(sandbox_fresh(folder), 0) << folder;
        ASSERT_EQ(sandbox_fresh_dev(), 0);
        ClearSettings();
        char dir[] = "/tmp/quil-end-to-end-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
    }

    void TearDown() override {
        CommandTest::TearDown();
        if (service.pid > 0) {
            service.signal(SIGTERM);
            EXPECT_EQ(service.wait(kPatience), 0) << service.log();
        }
        kill_standin();
        if (!folder.empty()) (void)system(("rm -rf '" + folder + "'").c_str());
    }

    // Starts quilmemd with these volume sections in its configuration.
    void StartService(const std::string& sections) {
        const std::string conf = folder + "/quilmem.conf";
        ASSERT_EQ(write_file(conf, "[global]\nadmin_only = no\n" + sections), 0);
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf}, service), 0);
        ASSERT_TRUE(service.wait_for_log("ready", kPatience)) << service.log();
    }

    // Waits until the window lists `mountPoint` mounted (or not) with the size limit `size`.
    bool WaitForVolume(const char* mountPoint, bool mounted, uint64_t size) {
        return PumpUntil(
            [&] {
                frame->WakePoller();
                const VolumeRow* row = frame->FindVolume(mountPoint);
                return row != nullptr && row->mounted == mounted && row->info.sizeBytes == size;
            },
            kPatience);
    }

    // A volume of the stand-in is mounted at `path`.
    static bool IsVolumeMount(const char* path) {
        struct stat here{}, up{};
        if (stat(path, &here) < 0) return false;
        return stat((std::string(path) + "/..").c_str(), &up) == 0 && here.st_dev != up.st_dev;
    }

    // Waits until the window lists `mountPoint` as mounted (or not).
    bool WaitMounted(const char* mountPoint, bool mounted) {
        return PumpUntil(
            [&] {
                const VolumeRow* row = frame ? frame->FindVolume(mountPoint) : nullptr;
                return row != nullptr && row->mounted == mounted;
            },
            kPatience);
    }

    std::string folder;
    Program service;
};

TEST_F(EndToEnd, TheWindowListsAVolumeTheServiceHolds) {
    const std::string image = folder + "/listed.qli";
    StartService("\n[/mnt/quil/Listed]\nimage = " + image + "\n");
    ASSERT_TRUE(service.wait_for_log("auto-mounted [/mnt/quil/Listed]", kPatience)) << service.log();
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForRows(1, kPatience));
    ASSERT_TRUE(WaitMounted("/mnt/quil/Listed", true));
    const VolumeRow& row = f->ListModel()->Rows()[0];
    EXPECT_EQ(U(row.displayName), "Listed");
    EXPECT_EQ(U(row.pathText).substr(0, image.size()), image);
    EXPECT_FALSE(StatusText().StartsWith("Connecting"));
    f->SetClientSize(760, 260);
    EXPECT_TRUE(SaveScreenshot(f, "main_window_end_to_end"));
}

TEST_F(EndToEnd, MountWriteSaveUnmountMountFindsTheFile) {
    const std::string image = folder + "/work.qli";
    StartService("\n[/mnt/quil/Work]\nimage = " + image + "\nmountable = no\n");
    OpenFrame()->Show();
    ASSERT_TRUE(WaitForRows(1, kPatience));
    frame->SelectVolumeByName("/mnt/quil/Work");
    ASSERT_NE(frame->GetSelectedVolume(), nullptr);
    EXPECT_FALSE(frame->GetSelectedVolume()->mounted);

    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Work", true)) << service.log();
    ASSERT_EQ(write_file("/mnt/quil/Work/notes.txt", "written through the window's volume\n"), 0);

    Run(ID_SAVE);
    ASSERT_TRUE(PumpUntil([&] { return StatusText() == "Volume Work saved."; }, kPatience)) << U(StatusText());
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);

    Run(ID_UNMOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Work", false)) << service.log();
    std::string text;
    EXPECT_NE(read_file("/mnt/quil/Work/notes.txt", text), 0);

    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Work", true)) << service.log();
    ASSERT_EQ(read_file("/mnt/quil/Work/notes.txt", text), 0);
    EXPECT_EQ(text, "written through the window's volume\n");
    EXPECT_TRUE(recorder.Seen().empty());  // no message on the way
}

TEST_F(EndToEnd, AddFindMountedResizeRenameDelete) {
    constexpr uint64_t kMiB = 1ull << 20;
    StartService("");
    OpenFrame()->Show();
    ASSERT_TRUE(PumpUntil(
        [&] {
            frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
            return frame->GetMenuBar()->FindItem(ID_ADD)->IsEnabled();
        },
        kPatience))
        << service.log();

    // A source folder typed into the dialog is judged by the service and measured.
    ASSERT_EQ(mkdir("/mnt/songs", 0755), 0);
    ASSERT_EQ(write_file("/mnt/songs/one.ogg", std::string(3 << 20, 'x')), 0);
    recorder.Drive([](wxDialog* d) {
        auto* link = Control<wxGenericHyperlinkCtrl>(d, "mode_link");
        wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
        link->GetEventHandler()->ProcessEvent(click);
        SetText(d, "path", "/mnt/songs");
        EXPECT_TRUE(PumpUntil([&] { return LabelOf(d, "status") == "3 MB in 1 files."; }, kPatience))
            << U(LabelOf(d, "status"));
        Press(d, wxID_CANCEL);
    });
    Run(ID_ADD);

    // Add: a plain volume of 64 MB, mounted at once.
    recorder.Drive([](wxDialog* d) {
        SetText(d, "name", "Notes");
        SetSize(d, 64, 0);
        SetText(d, "folders", "drafts\narchive/2024");
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    ASSERT_TRUE(recorder.MessageBoxes().empty()) << U(recorder.MessageBoxes()[0].message) << "\n" << service.log();
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Notes", true, 64 * kMiB)) << service.log();
    EXPECT_TRUE(IsVolumeMount("/mnt/quil/Notes"));
    struct stat st{};
    EXPECT_EQ(stat("/mnt/quil/Notes/archive/2024", &st), 0);

    // Resize: 128 MB, live, and stored.
    frame->SelectVolumeByName("/mnt/quil/Notes");
    recorder.Drive([](wxDialog* d) {
        SetSize(d, 128, 0);
        Press(d, wxID_OK);
    });
    Run(ID_RESIZE);
    EXPECT_TRUE(recorder.MessageBoxes().empty());
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Notes", true, 128 * kMiB)) << service.log();
    ServiceClient client;
    quil_volume_config stored;
    ASSERT_TRUE(client.GetConfig("/mnt/quil/Notes", stored)) << U(client.LastErrorText());
    EXPECT_EQ(stored.sizeBytes, 128 * kMiB);
    EXPECT_STREQ(stored.folders, "drafts,archive/2024");

    // Rename: waits for the next mount; the remount offered applies it.
    recorder.ClearSeen();
    frame->SelectVolumeByName("/mnt/quil/Notes");
    recorder.Drive([](wxDialog* d) {
        SetText(d, "name", "Journal");
        Press(d, wxID_OK);
    });
    recorder.Answer(wxID_YES);  // "The volume configuration has been saved." Remount now?
    Run(ID_PROPERTIES);
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"[Volume Properties]", "The volume configuration has been saved."}));
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Journal", true, 128 * kMiB)) << service.log();
    EXPECT_TRUE(IsVolumeMount("/mnt/quil/Journal"));
    EXPECT_FALSE(IsVolumeMount("/mnt/quil/Notes"));
    EXPECT_EQ(frame->ListModel()->Rows().size(), 1u);

    // Delete: the mounted volume is unmounted and its configuration deleted; the list empties.
    recorder.ClearSeen();
    frame->SelectVolumeByName("/mnt/quil/Journal");
    recorder.Answer(wxID_YES);  // "Volume Journal is mounted." Unmount it and delete its configuration?
    Run(ID_DELETE);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Volume Journal is mounted."});
    ASSERT_TRUE(PumpUntil(
        [&] {
            frame->WakePoller();
            return frame->ListModel()->Rows().empty();
        },
        kPatience))
        << service.log();
    EXPECT_FALSE(IsVolumeMount("/mnt/quil/Journal"));
    EXPECT_FALSE(client.GetConfig("/mnt/quil/Journal", stored));
}

}  // namespace
