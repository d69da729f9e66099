// The main window with the real quilmemd and the stand-in module in the test's sandbox: the window
// lists what the service holds, and a volume bound to an image file is mounted, written, saved,
// unmounted and mounted again from the window, with its file still there.
#include "tests/desktop/gui/command_fixture.h"
#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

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
            EXPECT_EQ(service.wait(20s), 0) << service.log();
        }
        kill_standin();
        if (!folder.empty()) (void)system(("rm -rf '" + folder + "'").c_str());
    }

    // Starts quilmemd with these volume sections in its configuration.
    void StartService(const std::string& sections) {
        const std::string conf = folder + "/quilmem.conf";
        ASSERT_EQ(write_file(conf, "[global]\nadmin_only = no\n" + sections), 0);
        ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf}, service), 0);
        ASSERT_TRUE(service.wait_for_log("ready", 30s)) << service.log();
    }

    // Waits until the window lists `mountPoint` as mounted (or not).
    bool WaitMounted(const char* mountPoint, bool mounted) {
        return PumpUntil(
            [&] {
                const VolumeRow* row = frame ? frame->FindVolume(mountPoint) : nullptr;
                return row != nullptr && row->mounted == mounted;
            },
            20s);
    }

    std::string folder;
    Program service;
};

TEST_F(EndToEnd, TheWindowListsAVolumeTheServiceHolds) {
    const std::string image = folder + "/listed.qli";
    StartService("\n[/mnt/quil/Listed]\nimage = " + image + "\n");
    ASSERT_TRUE(service.wait_for_log("auto-mounted [/mnt/quil/Listed]", 20s)) << service.log();
    MainFrame* f = OpenFrame();
    f->Show();
    ASSERT_TRUE(WaitForRows(1, 20s));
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
    ASSERT_TRUE(WaitForRows(1, 20s));
    frame->SelectVolumeByName("/mnt/quil/Work");
    ASSERT_NE(frame->GetSelectedVolume(), nullptr);
    EXPECT_FALSE(frame->GetSelectedVolume()->mounted);

    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Work", true)) << service.log();
    ASSERT_EQ(write_file("/mnt/quil/Work/notes.txt", "written through the window's volume\n"), 0);

    Run(ID_SAVE);
    ASSERT_TRUE(PumpUntil([&] { return StatusText() == "Volume Work saved."; }, 30s)) << U(StatusText());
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

}  // namespace
