// The Add Volume and Volume Properties dialog under Xvfb: its controls in each mode, the image file
// examined as it is typed, the source folder probed by the scripted service and measured in the
// background, closing while a probe is held, OK with its refusals and its result, German texts, and a
// screenshot of each mode.
#include "desktop/dialogs/add_volume_dialog.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/mainwindow/startup.h"
#include "tests/desktop/gui/dialog_controls.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"
#include "tests/desktop/image_file_builder.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }
wxString W(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// The scripted service, a private /run for the test's own files (a fresh tmpfs per test).
class AddVolumeDialogTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(mkdir(kFiles, 0755), 0);
    }
    static std::string File(const std::string& name) { return std::string(kFiles) + "/" + name; }

    static bool Enabled(wxWindow* dialog, const char* name) {
        wxWindow* control = wxWindow::FindWindowByName(name, dialog);
        return control != nullptr && control->IsEnabled();
    }
    static int SpinValue(wxWindow* dialog) { return wxAtoi(SizeText(dialog)); }
    static int UnitIndex(wxWindow* dialog) { return Control<wxChoice>(dialog, "unit")->GetSelection(); }
    static int Compression(wxWindow* dialog) { return Control<wxChoice>(dialog, "compression")->GetSelection(); }
    // The status line without the breaks of its word wrap.
    static wxString Status(wxWindow* dialog) {
        wxString text = LabelOf(dialog, "status");
        text.Replace("\n", " ");
        return text;
    }
    static wxGenericHyperlinkCtrl* Link(wxWindow* dialog) { return Control<wxGenericHyperlinkCtrl>(dialog, "mode_link"); }
    static void ClickLink(wxWindow* dialog) {
        wxGenericHyperlinkCtrl* link = Link(dialog);
        wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
        link->GetEventHandler()->ProcessEvent(click);
    }

    static constexpr const char* kFiles = "/run/files";
};

TEST_F(AddVolumeDialogTest, NewDialogShowsItsDefaultsAndThePreview) {
    AddVolumeDlg dialog(nullptr, {"/mnt/quil/Work"}, nullptr);
    EXPECT_EQ(U(dialog.GetTitle()), "Add Volume");
    EXPECT_EQ(SpinValue(&dialog), 1);
    EXPECT_EQ(U(Control<wxChoice>(&dialog, "unit")->GetStringSelection()), "GB");
    EXPECT_EQ(U(Control<wxChoice>(&dialog, "compression")->GetStringSelection()), "Off");
    EXPECT_EQ(Control<wxChoice>(&dialog, "compression")->GetString(3), "Maximum");
    EXPECT_TRUE(Control<wxCheckBox>(&dialog, "startup")->GetValue());
    EXPECT_TRUE(Control<wxCheckBox>(&dialog, "save_at_shutdown")->GetValue());
    EXPECT_FALSE(Enabled(&dialog, "save_at_shutdown"));  // nothing to save to yet
    EXPECT_TRUE(Enabled(&dialog, "size"));
    EXPECT_TRUE(Enabled(&dialog, "folders"));
    EXPECT_EQ(U(LabelOf(&dialog, "mount_point")), "/mnt/quil/");
    EXPECT_EQ(U(Link(&dialog)->GetLabel()), "Use a source folder instead");
    EXPECT_TRUE(Link(&dialog)->IsShown());
    EXPECT_TRUE(LabelOf(&dialog, "free_ram").StartsWith("Free RAM: ")) << U(LabelOf(&dialog, "free_ram"));
    EXPECT_GE(dialog.GetSize().x, 500);

    SetText(&dialog, "name", "photos");
    EXPECT_EQ(U(LabelOf(&dialog, "mount_point")), "/mnt/quil/photos");
    EXPECT_EQ(U(Control<wxStaticText>(&dialog, "mount_point")->GetToolTipText()), "/mnt/quil/photos");
    dialog.Show();
    EXPECT_TRUE(SaveScreenshot(&dialog, "add_volume"));
}

// Browse... opens its chooser where the path typed into the field is, proposing the file typed; with
// nothing typed, in the user's home, never in the folder the program happens to run in.
TEST_F(AddVolumeDialogTest, ChoosersOpenWhereThePathIsOrAtHome) {
    const std::string home = File("home"), images = File("images");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
    const char* before = getenv("HOME");
    const std::string kept = before != nullptr ? before : "";
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    AddVolumeDlg dialog(nullptr, {}, nullptr);
    DialogRecorder recorder;
    const auto browse = [&] {
        recorder.Answer(wxID_CANCEL);
        Press(&dialog, Control<wxButton>(&dialog, "browse")->GetId());
    };
    browse();  // an empty field
    SetText(&dialog, "path", W(images + "/new.qli"));
    browse();
    ClickLink(&dialog);  // a source folder: its own folder chooser, at the folder typed
    SetText(&dialog, "path", W(images));
    browse();
    if (before != nullptr)
        setenv("HOME", kept.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_EQ(recorder.Seen().size(), 3u);
    EXPECT_EQ(U(recorder.Seen()[0].directory), home);
    EXPECT_EQ(U(recorder.Seen()[0].message), "");
    EXPECT_EQ(U(recorder.Seen()[1].directory), images);
    EXPECT_EQ(U(recorder.Seen()[1].message), "new.qli");
    EXPECT_EQ(U(recorder.Seen()[2].caption), "Choose Source Folder");
    EXPECT_EQ(U(recorder.Seen()[2].directory), images);
}

// A size that is no number is refused by its reason, and the field keeps it as typed.
TEST_F(AddVolumeDialogTest, ASizeThatIsNoNumberIsRefusedAndKeptAsTyped) {
    AddVolumeDlg dialog(nullptr, {}, nullptr);
    DialogRecorder recorder;
    recorder.Drive([](wxDialog* d) {
        SetText(d, "name", "Photos");
        SetSize(d, "1,500", kUnitMB);  // a thousand and a half, or one and a half?
        Press(d, wxID_OK);
        EXPECT_TRUE(d->IsModal());
        EXPECT_EQ(U(SizeText(d)), "1,500");
        SetSize(d, "1.2.3", kUnitGB);
        Press(d, wxID_OK);
        EXPECT_EQ(U(SizeText(d)), "1.2.3");
        Press(d, wxID_CANCEL);
    });
    recorder.Answer(wxID_OK);
    recorder.Answer(wxID_OK);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    ASSERT_EQ(recorder.MessageBoxes().size(), 2u);
    EXPECT_EQ(U(recorder.MessageBoxes()[0].message),
              "Invalid size\n\nEnter the size without a thousands separator, such as 1500.");
    EXPECT_EQ(U(recorder.MessageBoxes()[1].message), "Invalid size\n\nEnter the size as a number, such as 1.5.");
}

TEST_F(AddVolumeDialogTest, ImageFileIsExaminedAndDictatesSizeAndCompression) {
    ASSERT_EQ(write_file(File("big.qli"), ImageHeader({.volumeSize = 3ull << 30, .compression = 3})), 0);
    ASSERT_EQ(write_file(File("small.qli"), ImageHeader({.volumeSize = 512ull << 20, .compression = 1})), 0);
    ASSERT_EQ(mkfifo(File("pipe.qli").c_str(), 0644), 0);
    AddVolumeDlg dialog(nullptr, {}, nullptr);
    SetSize(&dialog, 5, 1);
    Control<wxChoice>(&dialog, "compression")->SetSelection(1);

    SetText(&dialog, "path", W(File("big.qli")));
    EXPECT_EQ(U(Status(&dialog)), "Existing image: 3 GB");
    EXPECT_EQ(SpinValue(&dialog), 3);
    EXPECT_EQ(Compression(&dialog), 3);
    EXPECT_FALSE(Enabled(&dialog, "size"));
    EXPECT_FALSE(Enabled(&dialog, "unit"));
    EXPECT_FALSE(Enabled(&dialog, "compression"));
    EXPECT_TRUE(Enabled(&dialog, "save_at_shutdown"));
    EXPECT_FALSE(Enabled(&dialog, "folders"));
    EXPECT_FALSE(Link(&dialog)->IsShown());  // the mode switches only while the path is empty
    dialog.Show();
    EXPECT_TRUE(SaveScreenshot(&dialog, "add_volume_image"));

    SetText(&dialog, "path", W(File("small.qli")));  // a second valid image shows its own values
    EXPECT_EQ(SpinValue(&dialog), 512);
    EXPECT_EQ(UnitIndex(&dialog), 0);
    EXPECT_EQ(Compression(&dialog), 1);

    SetText(&dialog, "path", W(File("pipe.qli")));  // not a regular file: refused, never opened
    EXPECT_EQ(U(Status(&dialog)), "Path is not a regular file.");
    EXPECT_TRUE(Enabled(&dialog, "size"));
    EXPECT_EQ(SpinValue(&dialog), 5);  // the user's values from before the first image
    EXPECT_EQ(UnitIndex(&dialog), 1);
    EXPECT_EQ(Compression(&dialog), 1);

    SetText(&dialog, "path", W(File("new.qli")));
    EXPECT_TRUE(Status(&dialog).StartsWith("New image: ")) << U(Status(&dialog));
    SetText(&dialog, "path", "");
    EXPECT_EQ(U(Status(&dialog)), "");
    EXPECT_TRUE(Link(&dialog)->IsShown());
}

TEST_F(AddVolumeDialogTest, SourceFolderIsProbedOnceThenMeasured) {
    for (const char* folder : {"a", "ab", "abc"}) ASSERT_EQ(mkdir(File(folder).c_str(), 0755), 0);
    for (const char* name : {"one", "two", "three"})
        ASSERT_EQ(write_file(File("abc/") + name, std::string(1 << 20, 'x')), 0);
    AddVolumeDlg dialog(nullptr, {}, nullptr);
    SetText(&dialog, "name", "typed");
    ClickLink(&dialog);
    EXPECT_EQ(U(LabelOf(&dialog, "mount_point")), "/mnt/quil/typed");
    EXPECT_EQ(U(Link(&dialog)->GetLabel()), "Use an image file instead");

    // Typed quickly, one existing folder after another: one probe, for the last one. (No events run
    // between the keys, so a busy machine cannot make the pause between two of them look long.)
    for (const char* folder : {"a", "ab", "abc"}) SetText(&dialog, "path", W(File(folder) + "/"));
    EXPECT_EQ(U(Status(&dialog)), "Validating\xE2\x80\xA6");
    ASSERT_TRUE(PumpUntil([&] { return Status(&dialog).Contains("files"); }, kPatience)) << U(Status(&dialog));
    EXPECT_EQ(U(Status(&dialog)), "3 MB in 3 files.");
    ASSERT_EQ(fake.count(CMD_VET_FOLDER), 1u);
    quil_path_request asked{};
    memcpy(&asked, fake.requests().back().payload.data(), sizeof asked);
    EXPECT_STREQ(asked.path, File("abc").c_str());

    // The volume is mounted over the folder itself and takes its name.
    EXPECT_EQ(U(LabelOf(&dialog, "mount_point")), File("abc"));
    EXPECT_EQ(U(Control<wxTextCtrl>(&dialog, "name")->GetValue()), "abc");
    EXPECT_FALSE(Enabled(&dialog, "name"));
    EXPECT_TRUE(Enabled(&dialog, "size"));
    dialog.Show();
    EXPECT_TRUE(SaveScreenshot(&dialog, "add_volume_source_folder"));

    SetSize(&dialog, 2, 0);  // 2 MB: the contents will not fit
    EXPECT_EQ(U(Status(&dialog)), "3 MB in 3 files (won't fit).");

    SetText(&dialog, "path", "");  // the typed name comes back
    EXPECT_EQ(U(Control<wxTextCtrl>(&dialog, "name")->GetValue()), "typed");
    EXPECT_TRUE(Enabled(&dialog, "name"));
}

TEST_F(AddVolumeDialogTest, VettingAnswersShowTheirText) {
    ASSERT_EQ(mkdir(File("src").c_str(), 0755), 0);
    struct Case {
        int32_t status;
        const char* text;
    };
    const Case cases[] = {
        {-13, "Insufficient access rights."},
        {-16, "This folder is, or contains, a mount point."},
        {-38, "Local ext4, XFS, Btrfs, F2FS, bcachefs or tmpfs folder required."},
        {-996, "Protected location, or a network or FUSE file system."},
        {-17, "Already in use, or a previous session's guard folder (.quilmem) blocks it."},
    };
    for (const Case& c : cases) {
        fake.set_answer_for(CMD_VET_FOLDER, {.status = c.status});
        AddVolumeDlg dialog(nullptr, {}, nullptr);
        ClickLink(&dialog);
        SetText(&dialog, "path", W(File("src")));
        ASSERT_TRUE(PumpUntil([&] { return U(Status(&dialog)) == c.text; }, kPatience)) << c.status << ": " << U(Status(&dialog));
        if (c.status == -38) {  // the longest text
            dialog.Show();
            EXPECT_TRUE(SaveScreenshot(&dialog, "add_volume_source_refused"));
        }
    }
}

TEST_F(AddVolumeDialogTest, ClosingDuringAHeldProbeReturnsAtOnce) {
    ASSERT_EQ(mkdir(File("src").c_str(), 0755), 0);
    fake.set_answer_for(CMD_VET_FOLDER, {.hold = true});
    auto* dialog = new AddVolumeDlg(nullptr, {}, nullptr);
    ClickLink(dialog);
    SetText(dialog, "path", W(File("src")));
    ASSERT_TRUE(PumpUntil([&] { return fake.count(CMD_VET_FOLDER) == 1; }, kPatience));
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));

    // Another folder while the first probe is held: that probe is cancelled, and the next one starts
    // once its thread has reported back. The late cancellation is no verdict on either folder.
    ASSERT_EQ(mkdir(File("other").c_str(), 0755), 0);
    SetText(dialog, "path", W(File("other")));
    ASSERT_TRUE(PumpUntil([&] { return fake.count(CMD_VET_FOLDER) == 2; }, kPatience));
    quil_path_request asked{};
    memcpy(&asked, fake.requests().back().payload.data(), sizeof asked);
    EXPECT_STREQ(asked.path, File("other").c_str());
    PumpFor(200ms);
    EXPECT_EQ(U(Status(dialog)), "Validating\xE2\x80\xA6");
    SetText(dialog, "path", W(File("src")));  // back to the first folder: probed again, not judged by the cancel
    ASSERT_TRUE(PumpUntil([&] { return fake.count(CMD_VET_FOLDER) == 3; }, kPatience));
    EXPECT_EQ(U(Status(dialog)), "Validating\xE2\x80\xA6");

    delete dialog;
    // The dialog is gone while the service still holds the probe unanswered: closing did not wait for it.
    EXPECT_TRUE(fake.wait_for_held(1, 0ms));
    fake.release_held();
}

TEST_F(AddVolumeDialogTest, OkBeforeTheProbeAnswersAsksTheServiceAtOnce) {
    ASSERT_EQ(mkdir(File("src").c_str(), 0755), 0);
    fake.set_answer_for(CMD_VET_FOLDER, {.status = -996});
    AddVolumeDlg dialog(nullptr, {}, nullptr);
    DialogRecorder driver;
    driver.Drive([](wxDialog* d) {
        ClickLink(d);
        SetText(d, "path", W(File("src")));
        Press(d, wxID_OK);  // before the debounce has started a probe
        Press(d, wxID_CANCEL);
    });
    driver.Answer(wxID_OK);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "Invalid source folder\n\nProtected location, or a network or FUSE file system.");
    EXPECT_EQ(fake.count(CMD_VET_FOLDER), 1u);
}

TEST_F(AddVolumeDialogTest, OkRefusesUntilTheInputIsSoundThenHandsOverTheResult) {
    ASSERT_EQ(write_file(File("work.qli"), ImageHeader({})), 0);
    AddVolumeDlg dialog(nullptr, {"/mnt/quil/Work"}, nullptr,
                        {{"/mnt/quil/Work", W(File("work.qli"))}, {"/mnt/quil/Plain", ""}});
    DialogRecorder driver;
    driver.Drive([](wxDialog* d) {
        Press(d, wxID_OK);                      // no name
        SetText(d, "name", "Work");
        Press(d, wxID_OK);                      // taken
        SetText(d, "name", "Scratch");
        SetText(d, "path", W(File("work.qli")));
        Press(d, wxID_OK);                      // another volume's image
        SetText(d, "path", "");
        SetSize(d, 1, 0);
        Press(d, wxID_OK);                      // 1 MB
        SetSize(d, 64, 0);
        SetText(d, "folders", "docs\ndocs/");
        Press(d, wxID_OK);                      // listed twice
        SetText(d, "folders", " docs \nmusic//live\n");
        SetChecked(d, "startup", false);
        Press(d, wxID_OK);
    });
    for (int i = 0; i < 5; ++i) driver.Answer(wxID_OK);
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    const std::vector<RecordedDialog> boxes = driver.MessageBoxes();
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(U(boxes[0].message), "Invalid volume name\n\nEnter a name for the volume.");
    EXPECT_EQ(U(boxes[1].message), "Invalid volume name\n\nA volume with that name already exists.");
    EXPECT_EQ(U(boxes[2].message), "Invalid image file\n\nThe image file is already used by volume Work.");
    EXPECT_EQ(U(boxes[3].message), "Volume size too small\n\nThe minimum volume size is 2 MB.");
    EXPECT_EQ(U(boxes[4].message), "Duplicate folder\n\nThe folder \"docs/\" is listed more than once.");
    for (const RecordedDialog& box : boxes) EXPECT_EQ(box.style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);

    const quil_volume_config& config = dialog.GetVolumeConfig();
    EXPECT_STREQ(config.mountPoint, "/mnt/quil/Scratch");
    EXPECT_EQ(config.sizeBytes, 64ull << 20);
    EXPECT_EQ(config.mountable, 0u);
    EXPECT_STREQ(config.imagePath, "");
    EXPECT_EQ(U(dialog.GetFolders()), "docs\nmusic/live");
    EXPECT_FALSE(dialog.GetMountNow());
}

// An ordinary user's size is bounded by the user's share, half of the memory, as the administrator's
// is bounded by the memory: the service would refuse more.
TEST_F(AddVolumeDialogTest, AUsersSizeIsBoundedByTheUsersShare) {
    quil_mem_info memory{};
    ASSERT_TRUE(GetMemoryInfo(memory));
    const uint64_t shareGB = (memory.totalBytes / 2) >> 30;
    ASSERT_GT(shareGB, 1u);
    AddVolumeDlg dialog(nullptr, {}, nullptr, {});
    DialogRecorder driver;
    driver.Drive([&](wxDialog* d) {
        SetText(d, "name", "Scratch");
        AsUser user(65534);
        SetSize(d, static_cast<int>(shareGB + 1), 1);
        Press(d, wxID_OK);
        SetSize(d, static_cast<int>(shareGB), 1);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "Volume size too large\n\nA user other than the administrator may give a volume at most half of the "
              "memory: " + std::to_string(shareGB) + " GB.");
    EXPECT_EQ(dialog.GetVolumeConfig().sizeBytes, shareGB << 30);
}

// A stored image-backed volume with values the controls cannot show exactly and a size and compression
// its image file's header disagrees with, mounted, with a rename waiting for its next mount.
ExistingVolume StoredPhotos() {
    EXPECT_EQ(write_file("/run/files/photos.qli", ImageHeader({.volumeSize = 1ull << 30, .compression = 3})), 0);
    ExistingVolume existing;
    existing.row.mountPoint = "/media/data/photos";
    existing.row.mounted = true;
    quil_volume_config& c = existing.config;
    strcpy(c.mountPoint, "/media/data/photos");
    strcpy(c.pendingMountPoint, "/media/data/pictures");
    strcpy(c.imagePath, "/run/files/photos.qli");
    c.sizeBytes = 1500000000;
    c.compression = 7;
    c.autoSavePeriodSec = 90;
    c.mountable = 1;
    c.flags = QUIL_VOLUME_NOTRASH;
    c.mode = 0700;
    existing.folders = "raw\nedits";
    return existing;
}

TEST_F(AddVolumeDialogTest, PropertiesLoadsTheVolumeAndUnchangedOkChangesNothing) {
    const ExistingVolume existing = StoredPhotos();
    AddVolumeDlg dialog(nullptr, {"/media/data/photos", "/mnt/quil/Work"}, &existing);
    EXPECT_EQ(U(dialog.GetTitle()), "Volume Properties");
    EXPECT_EQ(U(Control<wxTextCtrl>(&dialog, "name")->GetValue()), "pictures");  // the pending name
    EXPECT_EQ(U(LabelOf(&dialog, "mount_point")), "/media/data/pictures");
    // The image file's header shows its size and compression.
    EXPECT_EQ(U(Status(&dialog)), "Existing image: 1 GB");
    EXPECT_EQ(SpinValue(&dialog), 1);
    EXPECT_EQ(UnitIndex(&dialog), 1);
    EXPECT_EQ(Compression(&dialog), 3);
    EXPECT_FALSE(Enabled(&dialog, "size"));
    EXPECT_EQ(U(Control<wxTextCtrl>(&dialog, "folders")->GetValue()), "raw\nedits");
    EXPECT_EQ(U(Control<wxTextCtrl>(&dialog, "path")->GetValue()), "/run/files/photos.qli");
    EXPECT_TRUE(Enabled(&dialog, "save_at_shutdown"));
    EXPECT_FALSE(Enabled(&dialog, "folders"));
    dialog.Show();
    EXPECT_TRUE(SaveScreenshot(&dialog, "volume_properties"));
    dialog.Hide();

    DialogRecorder driver;
    driver.Drive([](wxDialog* d) { Press(d, wxID_OK); });
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    quil_volume_config expected = existing.config;
    strcpy(expected.mountPoint, "/media/data/pictures");  // the name shown is the pending one
    memset(expected.pendingMountPoint, 0, sizeof expected.pendingMountPoint);
    EXPECT_EQ(memcmp(&dialog.GetVolumeConfig(), &expected, sizeof expected), 0)
        << "size " << dialog.GetVolumeConfig().sizeBytes << " compression " << dialog.GetVolumeConfig().compression
        << " period " << dialog.GetVolumeConfig().autoSavePeriodSec;
    EXPECT_EQ(U(dialog.GetFolders()), "raw\nedits");
    EXPECT_FALSE(dialog.GetMountNow());  // mounted already
}

TEST_F(AddVolumeDialogTest, PropertiesAsksBeforeTheVolumeLosesItsImage) {
    const ExistingVolume existing = StoredPhotos();
    AddVolumeDlg dialog(nullptr, {"/media/data/photos"}, &existing);
    DialogRecorder driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "path", "");
        // The stored values come back as the controls can show them: 1430 MB, Off.
        EXPECT_EQ(SpinValue(d), 1430);
        EXPECT_EQ(UnitIndex(d), 0);
        EXPECT_EQ(Compression(d), 0);
        Press(d, wxID_OK);  // answered No: stays open
        Press(d, wxID_OK);  // answered Yes
    });
    driver.Answer(wxID_NO);
    driver.Answer(wxID_YES);
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    ASSERT_EQ(driver.MessageBoxes().size(), 2u);
    EXPECT_TRUE(driver.MessageBoxes()[0].message.StartsWith("The volume will no longer be saved.\n\n"));
    EXPECT_STREQ(dialog.GetVolumeConfig().imagePath, "");
    EXPECT_EQ(dialog.GetVolumeConfig().autoSavePeriodSec, 0u);
    EXPECT_EQ(dialog.GetVolumeConfig().sizeBytes, 1500000000u);  // left as shown: kept as stored
    EXPECT_EQ(dialog.GetVolumeConfig().compression, 7u);
}

// The Advanced Volume Properties dialog opens over the Add Volume dialog with the values it holds;
// its OK hands the four options back into the result, its Cancel leaves them as they were.
TEST_F(AddVolumeDialogTest, AdvancedOpensItsDialogAndItsOkReachesTheResult) {
    const auto shows = [](wxDialog* a, bool periodic, int minutes, bool noTrash, bool wipe) {
        EXPECT_EQ(U(a->GetTitle()), "Advanced Volume Properties");
        EXPECT_EQ(Control<wxCheckBox>(a, "periodicSave")->GetValue(), periodic);
        EXPECT_TRUE(Control<wxCheckBox>(a, "periodicSave")->IsEnabled());  // a path, saved at shutdown
        EXPECT_EQ(Control<wxSpinCtrl>(a, "saveMinutes")->GetValue(), minutes);
        EXPECT_EQ(Control<wxCheckBox>(a, "noTrash")->GetValue(), noTrash);
        EXPECT_EQ(Control<wxCheckBox>(a, "wipeMemory")->GetValue(), wipe);
    };
    const auto pressAdvanced = [](wxDialog* d) { Press(d, Control<wxButton>(d, "advanced")->GetId()); };

    // Add: the defaults, changed and accepted; then changed again and cancelled.
    {
        AddVolumeDlg dialog(nullptr, {}, nullptr);
        DialogRecorder driver;
        driver.Drive([&](wxDialog* d) {
            SetText(d, "name", "Notes");
            SetText(d, "path", W(File("notes.qli")));  // a new image file
            pressAdvanced(d);
            pressAdvanced(d);
            Press(d, wxID_OK);
        });
        driver.Drive([&](wxDialog* a) {
            shows(a, false, 60, false, false);
            SetChecked(a, "periodicSave", true);
            Control<wxSpinCtrl>(a, "saveMinutes")->SetValue(15);
            SetChecked(a, "noTrash", true);
            SetChecked(a, "wipeMemory", true);
            Press(a, wxID_OK);
        });
        driver.Drive([&](wxDialog* a) {
            shows(a, true, 15, true, true);
            SetChecked(a, "periodicSave", false);
            SetChecked(a, "wipeMemory", false);
            Press(a, wxID_CANCEL);
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK);
        const quil_volume_config& config = dialog.GetVolumeConfig();
        EXPECT_EQ(config.flags & (QUIL_VOLUME_NOTRASH | QUIL_VOLUME_WIPE), QUIL_VOLUME_NOTRASH | QUIL_VOLUME_WIPE);
        EXPECT_EQ(config.autoSavePeriodSec, 15u * 60);
        EXPECT_EQ(config.noAutoSave, 0u);
    }

    // Properties: the stored options are shown; a new period replaces the stored one.
    const ExistingVolume existing = StoredPhotos();
    AddVolumeDlg dialog(nullptr, {"/media/data/photos"}, &existing);
    DialogRecorder driver;
    driver.Drive([&](wxDialog* d) {
        pressAdvanced(d);
        Press(d, wxID_OK);
    });
    driver.Drive([&](wxDialog* a) {
        shows(a, true, 1, true, false);  // 90 s: 1 minute
        Control<wxSpinCtrl>(a, "saveMinutes")->SetValue(5);
        SetChecked(a, "noTrash", false);
        Press(a, wxID_OK);
    });
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.GetVolumeConfig().autoSavePeriodSec, 5u * 60);
    EXPECT_EQ(dialog.GetVolumeConfig().flags & QUIL_VOLUME_NOTRASH, 0u);
}

TEST_F(AddVolumeDialogTest, GermanTexts) {
    WriteSetting("Language", "de");
    InstallTranslations();
    {
        AddVolumeDlg dialog(nullptr, {}, nullptr);
        EXPECT_EQ(U(dialog.GetTitle()), "Volume hinzufügen");
        EXPECT_EQ(U(Link(&dialog)->GetLabel()), "Stattdessen einen Quellordner verwenden");
        SetText(&dialog, "name", "Fotos");
        dialog.Show();
        EXPECT_TRUE(SaveScreenshot(&dialog, "add_volume_de"));
        ClickLink(&dialog);
        ASSERT_EQ(mkdir(File("Musik").c_str(), 0755), 0);
        ASSERT_EQ(write_file(File("Musik/lied"), std::string(1 << 20, 'x')), 0);
        SetText(&dialog, "path", W(File("Musik")));
        ASSERT_TRUE(PumpUntil([&] { return Status(&dialog).Contains("Dateien"); }, kPatience)) << U(Status(&dialog));
        EXPECT_TRUE(SaveScreenshot(&dialog, "add_volume_source_folder_de"));
    }
    {
        const ExistingVolume existing = StoredPhotos();
        AddVolumeDlg dialog(nullptr, {"/media/data/photos"}, &existing);
        EXPECT_EQ(U(dialog.GetTitle()), "Volume-Eigenschaften");
        dialog.Show();
        EXPECT_TRUE(SaveScreenshot(&dialog, "volume_properties_de"));
    }
    WriteSetting("Language", "en");
    InstallTranslations();
}

}  // namespace
