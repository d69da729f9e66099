// The main window with the real quilmemd and the stand-in module in the test's sandbox: the window
// lists what the service holds; a volume bound to an image file is mounted, written, saved, unmounted
// and mounted again from the window, with its file still there; one whose image lies on a full disk
// stays mounted until a retry finds room or the user forces the unmount; a source folder typed into
// the Add Volume dialog is vetted by the service and measured; a plain volume added through the dialog
// is mounted with its size, resized (not below what it holds), renamed (a remount applies the rename)
// and deleted.
#include "desktop/foundation/settings.h"
#include "desktop/foundation/system_facts.h"
#include "tests/desktop/gui/command_fixture.h"
#include "tests/desktop/gui/dialog_controls.h"
#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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
        if (!smallDisk.empty()) (void)umount2(smallDisk.c_str(), MNT_DETACH);
        if (!folder.empty()) (void)system(("rm -rf '" + folder + "'").c_str());
    }

    // A small file system of its own (a tmpfs of `bytes`) at <folder>/small.
    void MakeSmallDisk(uint64_t bytes) {
        smallDisk = folder + "/small";
        ASSERT_EQ(mkdir(smallDisk.c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", smallDisk.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()), 0)
            << strerror(errno);
    }

    // Fills the small disk with a file `name` until at most `left` bytes are free.
    void FillSmallDisk(const std::string& name, uint64_t left) {
        struct statvfs st{};
        ASSERT_EQ(statvfs(smallDisk.c_str(), &st), 0);
        const uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
        ASSERT_GT(free, left);
        ASSERT_EQ(write_file(smallDisk + "/" + name, std::string(free - left, 'f')), 0);
    }

    // Bytes that no compression or deduplication makes smaller.
    static std::string Noise(size_t bytes, unsigned seed) {
        std::mt19937_64 random(seed);
        std::string out(bytes, '\0');
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            const uint64_t word = random();
            memcpy(&out[i], &word, 8);
        }
        return out;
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

    // Opens the window and waits until a poll has told it that the user may add volumes.
    bool OpenUntilAddIsEnabled() {
        OpenFrame()->Show();
        return PumpUntil(
            [&] {
                frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
                return frame->GetMenuBar()->FindItem(ID_ADD)->IsEnabled();
            },
            kPatience);
    }

    // A volume of the stand-in is mounted at `path`.
    static bool IsVolumeMount(const char* path) {
        struct stat here{}, up{};
        if (stat(path, &here) < 0) return false;
        return stat((std::string(path) + "/..").c_str(), &up) == 0 && here.st_dev != up.st_dev;
    }

    // Waits until the command `id` is enabled: the first poll told the window that it may change volumes.
    bool WaitForCommand(int id) {
        return PumpUntil(
            [&] {
                frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
                return frame->GetMenuBar()->FindItem(id)->IsEnabled();
            },
            kPatience);
    }

    // Lets the ordinary user the program runs as write its settings (the language) into the test's
    // settings folder, which root made.
    static void SettingsForEveryUser() {
        const std::string settings(SettingsDir().utf8_str());
        for (std::string dir = settings; dir.size() > 1 && dir != "/tmp"; dir = dir.substr(0, dir.rfind('/')))
            ASSERT_EQ(chmod(dir.c_str(), dir == settings ? 0777 : 0755), 0) << dir;
        (void)chmod((settings + "/gui.conf").c_str(), 0666);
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
    std::string smallDisk;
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
    ASSERT_TRUE(PumpUntil([&] { return FlashedText() == "Volume Work saved."; }, kPatience)) << FlashedText();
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

// An image-backed volume whose image lies on a full disk: its final save fails, the service keeps it
// mounted, and the window says so and offers Retry and Force Unmount. Retry unmounts it once there is
// room, with every file saved; Force unmounts it while there is none, and the image keeps what the last
// save put there.
TEST_F(EndToEnd, AnImageOnAFullDiskStaysMountedUntilRetryFindsRoomOrForce) {
    constexpr size_t kMiB = 1 << 20;
    MakeSmallDisk(16 * kMiB);
    const std::string image = smallDisk + "/full.qli";
    StartService("\n[/mnt/quil/Full]\nimage = " + image + "\nmountable = no\n");
    OpenFrame()->Show();
    ASSERT_TRUE(WaitForRows(1));
    frame->SelectVolumeByName("/mnt/quil/Full");
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Full", true)) << service.log();
    const std::string first = Noise(4 * kMiB, 1);
    ASSERT_EQ(write_file("/mnt/quil/Full/first.bin", first), 0);
    FillSmallDisk("filler", 256 * 1024);

    // Retry, with room made while the question is open.
    frame->SelectVolumeByName("/mnt/quil/Full");
    recorder.Answer(wxID_YES, [&](wxDialog*) { ASSERT_EQ(unlink((smallDisk + "/filler").c_str()), 0); });
    Run(ID_UNMOUNT);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"There is not enough space to save volume Full to its image file."})
        << service.log();
    EXPECT_EQ(U(recorder.Seen()[0].yes), "Retry");
    EXPECT_EQ(U(recorder.Seen()[0].no), "Force Unmount");
    ASSERT_TRUE(WaitMounted("/mnt/quil/Full", false)) << service.log();
    EXPECT_FALSE(IsVolumeMount("/mnt/quil/Full"));

    // Mounted again from the image: everything the retry saved is there.
    recorder.ClearSeen();
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Full", true)) << service.log();
    std::string text;
    ASSERT_EQ(read_file("/mnt/quil/Full/first.bin", text), 0);
    EXPECT_TRUE(text == first);

    // Force, with the disk still full after a retry: unmounted, the new file lost, the old one kept.
    ASSERT_EQ(write_file("/mnt/quil/Full/second.bin", Noise(4 * kMiB, 2)), 0);
    FillSmallDisk("filler", 256 * 1024);
    frame->SelectVolumeByName("/mnt/quil/Full");
    recorder.Answer(wxID_YES);  // Retry: still no room
    recorder.Answer(wxID_NO);   // Force Unmount
    Run(ID_UNMOUNT);
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"There is not enough space to save volume Full to its image file.",
                                                     "There is not enough space to save volume Full to its image file."}));
    ASSERT_TRUE(WaitMounted("/mnt/quil/Full", false)) << service.log();
    EXPECT_FALSE(IsVolumeMount("/mnt/quil/Full"));
    ASSERT_EQ(unlink((smallDisk + "/filler").c_str()), 0);
    recorder.ClearSeen();
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Full", true)) << service.log();
    ASSERT_EQ(read_file("/mnt/quil/Full/first.bin", text), 0);
    EXPECT_TRUE(text == first);
    EXPECT_NE(access("/mnt/quil/Full/second.bin", F_OK), 0);
    EXPECT_TRUE(recorder.Seen().empty());
}

// A service status without a name of its own is worded by the system, never as a transport error.
TEST_F(EndToEnd, AnImagePathThatIsAFolderIsNamedAsSuch) {
    StartService("\n[/mnt/quil/Odd]\nimage = " + folder + "\nmountable = no\n");
    OpenFrame()->Show();
    ASSERT_TRUE(WaitForRows(1));
    frame->SelectVolumeByName("/mnt/quil/Odd");
    recorder.Answer(wxID_OK);
    Run(ID_MOUNT);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Could not mount the volume."}) << service.log();
    EXPECT_EQ(Detail(0), "Is a directory (error 21)");
}

TEST_F(EndToEnd, AddFindMountedResizeRenameDelete) {
    constexpr uint64_t kMiB = 1ull << 20;
    StartService("");
    ASSERT_TRUE(OpenUntilAddIsEnabled()) << service.log();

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

    // Not below what it holds: the dialog says why, in its own words.
    ASSERT_EQ(write_file("/mnt/quil/Notes/eight.bin", std::string(8 << 20, 'e')), 0);
    recorder.Drive([](wxDialog* d) {
        SetSize(d, 4, 0);
        Press(d, wxID_OK);
        wxString shown = LabelOf(d, "error");
        shown.Replace("\n", " ");
        EXPECT_EQ(U(shown),
                  "Could not resize: the volume holds more data than the new size - free some space and try again.");
        Press(d, wxID_CANCEL);
    });
    Run(ID_RESIZE);
    ASSERT_EQ(unlink("/mnt/quil/Notes/eight.bin"), 0);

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

// An import file with broken entries: the service stores only the sound ones, and each skipped entry
// is named with its reason.
TEST_F(EndToEnd, AnImportStoresOnlyTheSoundEntries) {
    constexpr uint64_t kMiB = 1ull << 20;
    StartService("");
    OpenFrame()->Show();
    ASSERT_TRUE(WaitForCommand(ID_IMPORT_LIST)) << service.log();
    const std::string list = folder + "/list.json";
    ASSERT_EQ(write_file(list, R"({"platform": "linux", "version": 1, "volumes": [
        {"mountPoint": "/mnt/quil/Plain", "sizeBytes": 67108864, "compression": "fast", "folders": ["docs", "a/b"]},
        {"mountPoint": "/mnt/quil/Bogus", "sizeBytes": 67108864, "compression": "bogus"},
        {"mountPoint": "/mnt/quil/NoSize", "compression": "normal"},
        {"mountPoint": "/mnt/quil/Escape", "sizeBytes": 67108864, "folders": ["../escape"]},
        {"mountPoint": "relative/path", "sizeBytes": 67108864},
        {"mountPoint": "/mnt/quil/RelativeImage", "sizeBytes": 67108864, "imagePath": "images/a.qli"},
        {"mountPoint": "/mnt/quil/Imaged", "sizeBytes": 33554432, "mountable": true, "imagePath": ")" + folder + R"(/imaged.qli"}]})"),
              0);
    recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(list)));
    recorder.Answer(wxID_OK);
    Run(ID_IMPORT_LIST);
    ASSERT_EQ(Headlines().size(), 2u) << service.log();
    EXPECT_EQ(Headlines()[1], "Imported 2 volumes. 5 invalid entries were skipped.");
    EXPECT_EQ(Detail(1), "These entries were skipped:\n"
                         "/mnt/quil/Bogus: Unknown value \"bogus\" for \"compression\".\n"
                         "/mnt/quil/NoSize: No size (\"sizeBytes\") is given.\n"
                         "/mnt/quil/Escape: \"..\" cannot be used as a folder name.\n"
                         "relative/path: Must be an absolute path.\n"
                         "/mnt/quil/RelativeImage: Must be an absolute path.\n");

    // What the service holds: the two sound volumes, as the file describes them, and nothing else.
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Plain", false, 64 * kMiB)) << service.log();
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Imaged", false, 32 * kMiB)) << service.log();
    ServiceClient client;
    std::vector<VolumeRow> rows;
    ASSERT_TRUE(client.ListVolumes(rows)) << U(client.LastErrorText());
    std::vector<std::string> listed;
    for (const VolumeRow& row : rows) listed.push_back(U(row.mountPoint));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/mnt/quil/Imaged", "/mnt/quil/Plain"}));
    quil_volume_config stored;
    ASSERT_TRUE(client.GetConfig("/mnt/quil/Plain", stored)) << U(client.LastErrorText());
    EXPECT_EQ(stored.compression, 1u);
    EXPECT_STREQ(stored.folders, "docs,a/b");
    ASSERT_TRUE(client.GetConfig("/mnt/quil/Imaged", stored)) << U(client.LastErrorText());
    EXPECT_STREQ(stored.imagePath, (folder + "/imaged.qli").c_str());
    EXPECT_EQ(stored.mountable, 1u);

    // Stored, not mounted; mounted from the window it has its size.
    frame->SelectVolumeByName("/mnt/quil/Plain");
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Plain", true, 64 * kMiB)) << service.log();
    EXPECT_TRUE(IsVolumeMount("/mnt/quil/Plain"));
    struct stat st{};
    EXPECT_EQ(stat("/mnt/quil/Plain/a/b", &st), 0);
}

// A volume whose unmount does not save ("Save changes at shutdown" off): Unmount asks first, says what
// is lost, and No keeps it mounted with its file; Yes unmounts it, and the file is gone as said.
TEST_F(EndToEnd, UnmountOfAVolumeThatDoesNotSaveAsksAndNoKeepsTheFile) {
    const std::string image = folder + "/notes.qli";
    StartService("\n[/mnt/quil/Notes]\nimage = " + image + "\nmountable = no\nnoautosave = yes\n");
    OpenFrame()->Show();
    ASSERT_TRUE(WaitForRows(1));
    frame->SelectVolumeByName("/mnt/quil/Notes");
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Notes", true)) << service.log();
    ASSERT_EQ(write_file("/mnt/quil/Notes/draft.txt", "not saved anywhere else\n"), 0);

    frame->SelectVolumeByName("/mnt/quil/Notes");
    recorder.Answer(wxID_NO);
    Run(ID_UNMOUNT);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Unmount volume Notes?"});
    EXPECT_EQ(Detail(0), "\"Save changes at shutdown\" is off, so any changes made since the volume was mounted "
                         "will be discarded.");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x18A);
    EXPECT_TRUE(IsVolumeMount("/mnt/quil/Notes"));
    std::string text;
    ASSERT_EQ(read_file("/mnt/quil/Notes/draft.txt", text), 0);
    EXPECT_EQ(text, "not saved anywhere else\n");

    recorder.ClearSeen();
    recorder.Answer(wxID_YES);
    Run(ID_UNMOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Notes", false)) << service.log();
    frame->SelectVolumeByName("/mnt/quil/Notes");
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Notes", true)) << service.log();
    EXPECT_NE(access("/mnt/quil/Notes/draft.txt", F_OK), 0);
    EXPECT_EQ(recorder.Seen().size(), 1u);  // the question, nothing else
}

// An ordinary user adds a volume, then renames and resizes it while it is mounted: every step is
// accepted, nothing is reported, and the service's stored configuration holds each change.
TEST_F(EndToEnd, AnOrdinaryUsersRenameAndResizeOfAMountedVolumeAreStored) {
    constexpr uint64_t kMiB = 1ull << 20;
    constexpr unsigned kUser = 1000;
    StartService("");
    AsUser user(kUser);
    ASSERT_TRUE(OpenUntilAddIsEnabled()) << service.log();
    const auto stored = [](const char* mountPoint, quil_volume_config& config) {
        ServiceClient client;
        return client.GetConfig(mountPoint, config);
    };

    recorder.Drive([](wxDialog* d) {
        SetText(d, "name", "Photos");
        SetSize(d, 64, 0);
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Photos", true, 64 * kMiB)) << service.log();
    ASSERT_EQ(write_file("/mnt/quil/Photos/one.jpg", "jpeg"), 0);

    // Properties: a new name. The service records it; the remount offered applies it.
    recorder.ClearSeen();
    frame->SelectVolumeByName("/mnt/quil/Photos");
    recorder.Drive([](wxDialog* d) {
        SetText(d, "name", "Pictures");
        Press(d, wxID_OK);
    });
    recorder.Answer(wxID_YES);  // remount now: a plain volume, its contents go
    Run(ID_PROPERTIES);
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"[Volume Properties]", "The volume configuration has been saved."}))
        << service.log();
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Pictures", true, 64 * kMiB)) << service.log();
    quil_volume_config config;
    ASSERT_TRUE(stored("/mnt/quil/Pictures", config));
    EXPECT_STREQ(config.mountPoint, "/mnt/quil/Pictures");
    EXPECT_STREQ(config.pendingMountPoint, "");
    EXPECT_FALSE(stored("/mnt/quil/Photos", config));

    // A new size, in Properties and in the Resize dialog: applied to the live volume, and stored.
    struct Resize {
        int command;
        int megabytes;
        const char* dialog;
    };
    for (const Resize& r : {Resize{ID_PROPERTIES, 128, "[Volume Properties]"}, Resize{ID_RESIZE, 256, "[Resize Volume]"}}) {
        recorder.ClearSeen();
        frame->SelectVolumeByName("/mnt/quil/Pictures");
        recorder.Drive([&r](wxDialog* d) {
            SetSize(d, r.megabytes, 0);
            Press(d, wxID_OK);
        });
        Run(r.command);
        ASSERT_EQ(Headlines(), std::vector<std::string>{r.dialog})
            << Detail(recorder.Seen().size() - 1) << "\n" << service.log();
        ASSERT_TRUE(WaitForVolume("/mnt/quil/Pictures", true, r.megabytes * kMiB)) << service.log();
        ASSERT_TRUE(stored("/mnt/quil/Pictures", config));
        EXPECT_EQ(config.sizeBytes, r.megabytes * kMiB) << r.dialog;
    }
}

// The window while a big volume is saved and unmounted: the request runs off the GUI thread, and the
// window answers every queued event and repaints meanwhile. The figures go to the log, not into an
// assertion: QUIL_BIG_UNMOUNT_MB sets the size written (64 MB unless set; 1024 for the figure of a
// 1 GB unmount).
TEST_F(EndToEnd, TheWindowAnswersThroughoutABigUnmount) {
    constexpr uint64_t kMiB = 1ull << 20;
    const char* wanted = getenv("QUIL_BIG_UNMOUNT_MB");
    const uint64_t megabytes = wanted != nullptr ? std::max(1ul, strtoul(wanted, nullptr, 10)) : 64;
    const std::string image = folder + "/big.qli";
    StartService("\n[/mnt/quil/Big]\nimage = " + image + "\nmountable = no\nsize = " +
                 std::to_string(megabytes + 64) + "m\n");
    OpenFrame()->Show();
    ASSERT_TRUE(WaitForRows(1));
    frame->SelectVolumeByName("/mnt/quil/Big");
    Run(ID_MOUNT);
    ASSERT_TRUE(WaitMounted("/mnt/quil/Big", true)) << service.log();
    {
        FILE* out = fopen("/mnt/quil/Big/noise.bin", "we");
        ASSERT_NE(out, nullptr);
        for (uint64_t chunk = 0; chunk < megabytes / 16; ++chunk) {
            const std::string bytes = Noise(16 * kMiB, static_cast<unsigned>(chunk));
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        }
        ASSERT_EQ(fclose(out), 0);
    }

    using Clock = std::chrono::steady_clock;
    frame->SelectVolumeByName("/mnt/quil/Big");
    const Clock::time_point start = Clock::now();
    Start(ID_UNMOUNT);
    const Clock::duration returned = Clock::now() - start;
    Clock::duration longestAnswer{}, longestRepaint{};
    int samples = 0;
    while (frame->WorkUnderWay()) {
        // A queued event, and a repaint of the list: how long until the window has handled each.
        bool handled = false;
        const Clock::time_point posted = Clock::now();
        frame->CallAfter([&handled] { handled = true; });
        ASSERT_TRUE(PumpUntil([&] { return handled; }, kPatience));
        longestAnswer = std::max(longestAnswer, Clock::now() - posted);
        const Clock::time_point painting = Clock::now();
        frame->VolumeList()->Refresh();
        frame->VolumeList()->Update();
        longestRepaint = std::max(longestRepaint, Clock::now() - painting);
        ++samples;
    }
    const Clock::duration total = Clock::now() - start;
    ASSERT_TRUE(WaitMounted("/mnt/quil/Big", false)) << service.log();
    EXPECT_TRUE(recorder.Seen().empty());
    struct stat st{};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_size), megabytes * kMiB);  // saved, incompressible
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    printf("big unmount: %llu MB written; the command returned after %lld ms; the unmount took %lld ms; "
           "%d samples; longest answer to a queued event %lld ms; longest repaint of the list %lld ms\n",
           static_cast<unsigned long long>(megabytes), ms(returned), ms(total), samples, ms(longestAnswer),
           ms(longestRepaint));
    RecordProperty("unmount_ms", std::to_string(ms(total)));
    RecordProperty("longest_answer_ms", std::to_string(ms(longestAnswer)));
}

// A configuration an ordinary user stores directly, as its own.
quil_volume_config UserVolume(const char* mountPoint, uint64_t size) {
    quil_volume_config v{};
    snprintf(v.mountPoint, sizeof v.mountPoint, "%s", mountPoint);
    v.sizeBytes = size;
    return v;
}

// An ordinary user is offered only what the service lets it do: Delete of the administrator's volume
// or of another user's is not offered, and sent all the same it is refused by its reason before
// anything is done: the volume stays mounted, its configuration stored.
TEST_F(EndToEnd, AnOrdinaryUsersDeleteOfAVolumeItMayNotChangeBeginsNothing) {
    constexpr unsigned kUser = 1000, kOtherUser = 1001;
    StartService("\n[/mnt/quil/Roots]\nimage = " + folder + "/roots.qli\n");
    ASSERT_TRUE(service.wait_for_log("auto-mounted [/mnt/quil/Roots]", kPatience)) << service.log();
    {
        AsUser other(kOtherUser);
        ServiceClient c;
        const quil_volume_config theirs = UserVolume("/mnt/quil/Theirs", 64ull << 20);
        ASSERT_TRUE(c.SaveConfig(theirs, "")) << U(c.LastErrorText());
        ASSERT_TRUE(c.Mount(theirs)) << U(c.LastErrorText()) << service.log();
    }
    AsUser user(kUser);
    OpenFrame()->Show();
    ASSERT_TRUE(WaitMounted("/mnt/quil/Roots", true));
    ASSERT_TRUE(WaitMounted("/mnt/quil/Theirs", true));

    struct Refused {
        const char* mountPoint;
        std::vector<int> offered, notOffered;
        const char* reason;
    };
    const Refused cases[] = {
        // Bound to an image that its unmount saves: anyone may unmount and save it.
        {"/mnt/quil/Roots", {ID_UNMOUNT, ID_SAVE}, {ID_DELETE, ID_PROPERTIES, ID_RESIZE, ID_SAVE_AS, ID_RELOAD},
         "This volume belongs to the administrator."},
        {"/mnt/quil/Theirs", {}, {ID_DELETE, ID_PROPERTIES, ID_RESIZE, ID_SAVE_AS, ID_RELOAD, ID_UNMOUNT, ID_SAVE},
         "This volume belongs to another user."},
    };
    for (const Refused& c : cases) {
        frame->SelectVolumeByName(c.mountPoint);
        frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
        wxMenuBar* bar = frame->GetMenuBar();
        for (int id : c.offered) EXPECT_TRUE(bar->IsEnabled(id)) << c.mountPoint << " " << id;
        for (int id : c.notOffered) EXPECT_FALSE(bar->IsEnabled(id)) << c.mountPoint << " " << id;

        recorder.ClearSeen();
        recorder.Answer(wxID_YES);  // whatever the first box asks
        wxCommandEvent del(wxEVT_MENU, ID_DELETE);
        frame->ProcessWindowEvent(del);
        ASSERT_TRUE(PumpUntil([&] { return !frame->WorkUnderWay(); }, kPatience));
        EXPECT_EQ(Headlines(), std::vector<std::string>{"Could not delete the configuration."}) << c.mountPoint;
        if (!recorder.Seen().empty()) EXPECT_EQ(Detail(0), c.reason);
        EXPECT_TRUE(IsVolumeMount(c.mountPoint)) << c.mountPoint;
        ServiceClient client;
        quil_volume_config stored;
        EXPECT_TRUE(client.GetConfig(c.mountPoint, stored)) << U(client.LastErrorText());
    }
}

// An ordinary user's ninth stored volume is refused by the rule, in its words, and the Add Volume
// dialog stays open with what was typed.
TEST_F(EndToEnd, AnOrdinaryUsersNinthVolumeIsRefusedByTheRuleAndTheDialogKeepsTheInput) {
    constexpr unsigned kUser = 1000;
    StartService("");
    SettingsForEveryUser();
    AsUser user(kUser);
    {
        ServiceClient c;
        for (int i = 0; i < 8; ++i) {
            const std::string name = "/mnt/quil/v" + std::to_string(i);
            ASSERT_TRUE(c.SaveConfig(UserVolume(name.c_str(), 64ull << 20), "")) << i << U(c.LastErrorText());
        }
    }
    ASSERT_TRUE(OpenUntilAddIsEnabled()) << service.log();
    for (const char* language : {"en", "de"}) {
        WriteSetting("Language", language);
        InstallTranslations();
        const std::string shot = std::string("ninth_volume_refused") + (std::string(language) == "de" ? "_de" : "");
        recorder.ClearSeen();
        recorder.Drive([](wxDialog* d) {
            SetText(d, "name", "Ninth");
            SetSize(d, "1.5", 1);
            Press(d, wxID_OK);
            EXPECT_TRUE(d->IsModal());
            EXPECT_EQ(U(Control<wxTextCtrl>(d, "name")->GetValue()), "Ninth");
            EXPECT_EQ(U(SizeText(d)), "1.5");
            Press(d, wxID_CANCEL);
        });
        recorder.ShowReal([shot](GtkWidget* box) {
            EXPECT_TRUE(SaveWidgetScreenshot(box, shot));
            RespondTo(box, wxID_OK);
        });
        Run(ID_ADD);
        ASSERT_EQ(recorder.Seen().size(), 2u) << language;
        if (std::string(language) == "en")
            EXPECT_EQ(U(recorder.Seen()[1].message),
                      "Could not add the volume.\n\nA user other than the administrator may have at most 8 volumes "
                      "configured. Delete one of them to add another.");
    }
    WriteSetting("Language", "");
    InstallTranslations();
    ServiceClient client;
    quil_volume_config stored;
    EXPECT_FALSE(client.GetConfig("/mnt/quil/Ninth", stored));
}

// An ordinary user's Add Volume dialog shows what is left of the user's share as its free RAM (in
// German with the decimal comma); a compression change the user does not apply by a remount shows as
// waiting for the next mount; a rename applied by a remount leaves the renamed volume selected.
TEST_F(EndToEnd, AnOrdinaryUsersShareAWaitingCompressionAndTheRenamedVolumeSelected) {
    constexpr unsigned kUser = 1000;
    constexpr uint64_t kGiB = 1ull << 30;
    StartService("");
    SettingsForEveryUser();
    AsUser user(kUser);
    quil_mem_info memory{};
    ASSERT_TRUE(GetMemoryInfo(memory));
    const uint64_t share = memory.totalBytes / 2;
    ASSERT_GT(share, 2 * kGiB);
    ASSERT_GT(memory.availableBytes, 2 * kGiB) << "the share's rest must be what limits the line";
    {
        ServiceClient c;
        const quil_volume_config big = UserVolume("/mnt/quil/Big", share - kGiB - kGiB / 2);
        ASSERT_TRUE(c.SaveConfig(big, "")) << U(c.LastErrorText());
        ASSERT_TRUE(c.Mount(big)) << U(c.LastErrorText()) << service.log();
    }
    ASSERT_TRUE(OpenUntilAddIsEnabled()) << service.log();
    ASSERT_TRUE(WaitMounted("/mnt/quil/Big", true));
    for (const char* language : {"en", "de"}) {
        WriteSetting("Language", language);
        InstallTranslations();
        const bool german = std::string(language) == "de";
        recorder.ClearSeen();
        recorder.Drive([&](wxDialog* d) {
            EXPECT_EQ(U(LabelOf(d, "free_ram")), german ? "Freier RAM: 1,5 GB" : "Free RAM: 1.5 GB");
            EXPECT_TRUE(SaveScreenshot(d, german ? "add_volume_users_share_de" : "add_volume_users_share"));
            Press(d, wxID_CANCEL);
        });
        Run(ID_ADD);
    }
    WriteSetting("Language", "");
    InstallTranslations();

    // Maximum compression, stored; the remount is declined.
    frame->SelectVolumeByName("/mnt/quil/Big");
    recorder.ClearSeen();
    recorder.Drive([](wxDialog* d) {
        Control<wxChoice>(d, "compression")->SetSelection(3);
        Press(d, wxID_OK);
    });
    recorder.Answer(wxID_NO);  // "The volume configuration has been saved." Remount? No.
    Run(ID_PROPERTIES);
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"[Volume Properties]", "The volume configuration has been saved."}));
    const auto row = [&] { return frame->FindVolume("/mnt/quil/Big"); };
    frame->SetClientSize(760, 200);
    for (const char* language : {"en", "de"}) {
        WriteSetting("Language", language);
        InstallTranslations();
        const bool german = std::string(language) == "de";
        // A poll applied from now on words the row in this language.
        const unsigned applied = frame->AppliedPolls();
        ASSERT_TRUE(PumpUntil(
            [&] {
                frame->WakePoller();
                return frame->AppliedPolls() > applied && row() != nullptr && row()->info.compression == 3;
            },
            kPatience));
        EXPECT_EQ(U(row()->compressionText), german ? "Aus \xE2\x86\x92 Maximal" : "Off \xE2\x86\x92 Max");
        EXPECT_TRUE(SaveScreenshot(frame, german ? "main_window_waiting_compression_de" : "main_window_waiting_compression"));
    }
    WriteSetting("Language", "");
    InstallTranslations();

    // A new name, applied by the remount offered: the volume is selected under its new name.
    recorder.ClearSeen();
    recorder.Drive([](wxDialog* d) {
        SetText(d, "name", "Huge");
        Press(d, wxID_OK);
    });
    recorder.Answer(wxID_YES);  // remount now
    Run(ID_PROPERTIES);
    ASSERT_TRUE(WaitForVolume("/mnt/quil/Huge", true, share - kGiB - kGiB / 2)) << service.log();
    const VolumeRow* selected = frame->GetSelectedVolume();
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(U(selected->mountPoint), "/mnt/quil/Huge");
}

}  // namespace
