// The Add Volume dialog's rules without a display: the checks of image files, source folders, names,
// sizes and the Create Folders list; the examination of generated image files; the status line; and
// the configuration the dialog hands over, new and edited, for each kind of volume.
#include "desktop/dialogs/add_volume_rules.h"

#include "desktop/foundation/utf8_text.h"
#include "tests/desktop/image_file_builder.h"
#include "tests/desktop/wx_asserts.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quil::test;

namespace {

// Converts to UTF-8 bytes so each expectation compares plain std::string values and prints
// readably on failure; W below goes the other way, from UTF-8 text to wxString.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }
wxString W(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// ---- Sizes

TEST(AddVolumeSizes, ControlsShowWholeGigabytesElseMegabytesAndNeverWrap) {
    // One stored byte count and the spin value and unit the dialog's size controls must show for
    // it.
    struct Case {
        uint64_t bytes;
        int value;
        int unit;
    };
    const Case cases[] = {
        {0, 1, kUnitMB},                                // no limit: clamped to the spin's minimum
        {3 * kGiB, 3, kUnitGB},
        {3 * kGiB + kGiB / 2, 3584, kUnitMB},
        {kMiB + kMiB / 2, 1, kUnitMB},
        {512 * kMiB, 512, kUnitMB},
        {(1ull << 52), 1048576, kUnitGB},               // beyond the range: the maximum, not a wrapped 0
        {(1ull << 52) + kMiB, 1048576, kUnitMB},
        {(1ull << 32) * kMiB + kMiB, 1048576, kUnitMB}, // 2^32 + 1 MiB would be 1 as a 32-bit number
    };
    // Whole gigabytes are shown in GB and anything else in MB. For example, 3 GiB + 512 MiB is
    // shown as 3 × 1024 + 512 = 3584 MB, and 1.5 MiB is shown as 1 MB because the half MiB is
    // dropped. Counts beyond the spin's range stop at 1048576 instead of wrapping.
    for (const Case& c : cases) {
        const SizeControls controls = SizeToControls(c.bytes);
        EXPECT_EQ(controls.value, c.value) << c.bytes;
        EXPECT_EQ(controls.unit, c.unit) << c.bytes;
    }
    // 1048576 GB is 2^20 × 2^30 = 2^50 bytes. The product is only right if the conversion is done
    // in 64 bits.
    EXPECT_EQ(SizeFromControls(1048576, kUnitGB), 1ull << 50);
    EXPECT_EQ(SizeFromControls(2, kUnitMB), 2 * kMiB);
    EXPECT_EQ(SizeFromControls(3, 7), 3 * kGiB);  // any selection but MB counts as GB
}

// Size limits apply only to a size the user typed. The case table puts the maximum at 15 GB for 16
// GiB of memory, stated in the unit the user chose (15 GB or 15360 MB). The shift argument lifts
// that maximum, and the 2 MB minimum holds in every case.
TEST(AddVolumeSizes, LimitsOfASizeTheUserSet) {
    // Two memory pictures: 16 GiB, where a maximum applies, and 1 GiB, where the table expects
    // none.
    const quil_mem_info sixteen{16 * kGiB, 8 * kGiB};
    const quil_mem_info one{kGiB, kGiB / 2};
    struct Case {
        const char* name;
        uint64_t size;
        int unit;
        const quil_mem_info* memory;
        bool shift;
        const char* headline;
        const char* detail;
    };
    const Case cases[] = {
        {"15 GB fits", 15 * kGiB, kUnitGB, &sixteen, false, "", ""},
        {"16 GB too large", 16 * kGiB, kUnitGB, &sixteen, false, "Volume size too large",
         "The maximum volume size on this system is 15 GB."},
        {"16384 MB too large", 16384 * kMiB, kUnitMB, &sixteen, false, "Volume size too large",
         "The maximum volume size on this system is 15360 MB."},
        {"shift lifts the maximum", 16 * kGiB, kUnitGB, &sixteen, true, "", ""},
        {"1 GiB of memory: no maximum", 64 * kGiB, kUnitGB, &one, false, "", ""},
        {"memory unknown: no maximum", 64 * kGiB, kUnitGB, nullptr, false, "", ""},
        {"1 MB too small", kMiB, kUnitMB, &sixteen, false, "Volume size too small", "The minimum volume size is 2 MB."},
        {"2 MB fits", 2 * kMiB, kUnitMB, &sixteen, false, "", ""},
    };
    // An empty headline and detail mean the size is accepted.
    for (const Case& c : cases) {
        const Problem problem = SizeLimitProblem(c.size, c.unit, c.memory, c.shift);
        EXPECT_EQ(U(problem.headline), c.headline) << c.name;
        EXPECT_EQ(U(problem.detail), c.detail) << c.name;
    }
}

// ---- Image files: examination and check

class ImageFiles : public testing::Test {
protected:
    // Each test gets its own scratch folder from the sandbox, so files made by one test never meet
    // another.
    void SetUp() override { dir = sandbox_scratch(); }
    wxString Path(const std::string& name) const { return W(dir + "/" + name); }
    std::string dir;
};

// Builds one file per case on disk, then checks what ExamineImagePath reports for each of them.
TEST_F(ImageFiles, ExaminationOfGeneratedFiles) {
    ASSERT_EQ(write_file(dir + "/valid.qli", ImageHeader({.generation = 4, .volumeSize = 3 * kGiB, .compression = 1})),
              0);
    // Both header copies fail their checksum, so the file exists but is not valid, and its status
    // is SVC_INVALID_ARGUMENT.
    ASSERT_EQ(write_file(dir + "/damaged.qli", ImageHeader({.badChecksum = true}) + ImageHeader({.badChecksum = true})),
              0);
    // Two valid header copies: the examination takes the one with the higher generation (9 over
    // 5), so the size read is 2 GiB.
    ASSERT_EQ(write_file(dir + "/second_newer.qli", ImageHeader({.generation = 5, .volumeSize = kGiB}) +
                                                        ImageHeader({.generation = 9, .volumeSize = 2 * kGiB})),
              0);
    // Both copies carry a format version the code does not handle, reported as SVC_NOT_SUPPORTED
    // rather than as damage.
    ASSERT_EQ(write_file(dir + "/newer_format.qli", ImageHeader({.version = 2}) + ImageHeader({.version = 2})), 0);
    ASSERT_EQ(write_file(dir + "/empty.qli", ""), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.qli").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/folder.qli").c_str(), 0755), 0);
    // A link to the valid image, used below to show that examination follows links.
    ASSERT_EQ(symlink((dir + "/valid.qli").c_str(), (dir + "/link.qli").c_str()), 0);

    const ImageExamination valid = ExamineImagePath(Path("valid.qli"));
    EXPECT_TRUE(valid.exists);
    EXPECT_TRUE(valid.valid);
    EXPECT_EQ(valid.info.volumeSize, 3 * kGiB);
    EXPECT_EQ(valid.info.compression, 1u);

    const ImageExamination damaged = ExamineImagePath(Path("damaged.qli"));
    EXPECT_TRUE(damaged.exists);
    EXPECT_FALSE(damaged.valid);
    EXPECT_EQ(damaged.status, SVC_INVALID_ARGUMENT);

    const ImageExamination second = ExamineImagePath(Path("second_newer.qli"));
    EXPECT_TRUE(second.valid);
    EXPECT_EQ(second.info.volumeSize, 2 * kGiB);
    EXPECT_EQ(second.info.generation, 9u);

    EXPECT_EQ(ExamineImagePath(Path("newer_format.qli")).status, SVC_NOT_SUPPORTED);
    EXPECT_TRUE(ExamineImagePath(Path("link.qli")).valid);  // links are followed

    // A zero-length regular file counts as not existing, so the dialog treats it as a place for a
    // new image.
    const ImageExamination empty = ExamineImagePath(Path("empty.qli"));
    EXPECT_EQ(empty.kind, PathKind::RegularFile);
    EXPECT_FALSE(empty.exists);  // an empty file is a new image

    // Never opened: a FIFO would block, a device would be read as an image.
    EXPECT_EQ(ExamineImagePath(Path("fifo.qli")).kind, PathKind::Other);
    EXPECT_EQ(ExamineImagePath("/dev/null").kind, PathKind::Other);
    EXPECT_EQ(ExamineImagePath(Path("folder.qli")).kind, PathKind::Folder);
    EXPECT_EQ(ExamineImagePath(Path("missing.qli")).kind, PathKind::Missing);
    // A relative path is reported as Missing, the same as a path that is absent.
    EXPECT_EQ(ExamineImagePath("relative.qli").kind, PathKind::Missing);
}

// Each path is examined for real and then checked, so the messages follow from what is on disk.
TEST_F(ImageFiles, EveryRefusalOfAnImagePath) {
    ASSERT_EQ(write_file(dir + "/valid.qli", ImageHeader({})), 0);
    // 8192 bytes of filler with no header in them: reported as invalid or corrupted.
    ASSERT_EQ(write_file(dir + "/damaged.qli", std::string(8192, 'x')), 0);
    ASSERT_EQ(write_file(dir + "/newer.qli", ImageHeader({.version = 2})), 0);
    ASSERT_EQ(write_file(dir + "/empty.qli", ""), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.qli").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/folder.qli").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/valid.qli").c_str(), (dir + "/alias.qli").c_str()), 0);
    // Images of listed volumes, as mount point and image path. The second volume has no image
    // file.
    const std::vector<ImageInUse> images = {{"/mnt/quil/Work", Path("valid.qli")}, {"/mnt/quil/Plain", ""}};

    struct Case {
        std::string path;
        const char* own;  // the edited volume's mount point
        std::string message;
    };
    // An empty path gives no message, and neither does a new file in an existing folder.
    const Case cases[] = {
        {"", "", ""},
        {"images/a.qli", "", "Must be an absolute path."},
        {dir + "/folder.qli", "", "Path is a folder, not a file."},
        {dir + "/fifo.qli", "", "Path is not a regular file."},
        {"/dev/null", "", "Path is not a regular file."},
        {dir + "/nowhere/a.qli", "", "Image folder does not exist."},
        {dir + "/new.qli", "", ""},
        {dir + "/empty.qli", "", ""},
        {dir + "/damaged.qli", "", "Invalid or corrupted image."},
        {dir + "/newer.qli", "", "Unrecognised image format."},
        // Another volume's image, by its own name or through a link: its data would be overwritten.
        {dir + "/valid.qli", "", "The image file is already used by volume Work."},
        {dir + "/alias.qli", "", "The image file is already used by volume Work."},
        {dir + "/valid.qli", "/mnt/quil/Work", ""},  // its own image
    };
    for (const Case& c : cases) {
        const ImageExamination image = ExamineImagePath(W(c.path));
        // The refusal names the other volume by the last part of its mount point: "/mnt/quil/Work"
        // gives "Work".
        EXPECT_EQ(U(ValidateImagePath(image, images, c.own)), c.message) << c.path;
    }

    // Files the user may not read, or that are busy, pass without a message.
    for (int status : {SVC_ACCESS_DENIED, SVC_BUSY}) {
        ImageExamination image;
        image.path = Path("secret.qli");
        image.kind = PathKind::RegularFile;
        image.exists = true;
        image.status = status;
        EXPECT_EQ(U(ValidateImagePath(image, {}, "")), "") << status;
    }
}

// ---- Source folders

TEST(SourceFolders, ExaminationAndEveryRefusal) {
    const std::string dir = sandbox_scratch();
    ASSERT_EQ(mkdir((dir + "/music").c_str(), 0755), 0);
    ASSERT_EQ(write_file(dir + "/notes.txt", "x"), 0);
    ASSERT_EQ(mkdir((dir + "/mounted").c_str(), 0755), 0);
    // The tmpfs mount turns "mounted" into a mount point for isMountPoint and for the refusal
    // below.
    ASSERT_EQ(mount("tmpfs", (dir + "/mounted").c_str(), "tmpfs", 0, nullptr), 0);

    const SourceExamination music = ExamineSourcePath(W(dir + "/music"));
    EXPECT_TRUE(music.isDir);
    EXPECT_FALSE(music.isMountPoint);
    EXPECT_TRUE(ExamineSourcePath(W(dir + "/mounted")).isMountPoint);
    EXPECT_TRUE(ExamineSourcePath(W(dir + "/notes.txt")).isFile);
    // A relative path is not looked up, so every flag stays false.
    EXPECT_FALSE(ExamineSourcePath("music").isDir);  // relative: nothing examined

    struct Case {
        std::string path;
        // Set when the path is the edited volume's own folder, which may already be mounted by
        // that volume.
        bool original;
        const char* message;
    };
    const Case cases[] = {
        {"", false, ""},
        {"music", false, "Must be an absolute path."},
        {"/", false, "Source folder cannot be the root directory."},
        {dir + "/notes.txt", false, "Path is a file, not a folder."},
        {dir + "/music", false, ""},
        {dir + "/mounted", false, "That folder is already a mounted volume."},
        {dir + "/mounted", true, ""},  // the edited volume's own folder, mounted by itself
        {dir + "/gone", false, "Source folder does not exist."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U(ValidateSourceFolder(ExamineSourcePath(W(c.path)), c.original)), c.message) << c.path;
    // Unmounted at the end so the mount does not outlive the test.
    EXPECT_EQ(umount((dir + "/mounted").c_str()), 0);
}

// ---- Names and mount points

class Names : public testing::Test {
protected:
    // Lays out one place per case: a folder used by a listed volume, a link to it, an empty
    // folder, a folder holding only a hidden file, a plain file and a tmpfs mount point.
    void SetUp() override {
        dir = sandbox_scratch();
        base = W(dir);
        ASSERT_EQ(mkdir((dir + "/Work").c_str(), 0755), 0);
        ASSERT_EQ(symlink((dir + "/Work").c_str(), (dir + "/WorkLink").c_str()), 0);
        ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/hidden").c_str(), 0755), 0);
        ASSERT_EQ(write_file(dir + "/hidden/.keep", ""), 0);
        ASSERT_EQ(write_file(dir + "/file", "x"), 0);
        ASSERT_EQ(mkdir((dir + "/mounted").c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", (dir + "/mounted").c_str(), "tmpfs", 0, nullptr), 0);
    }
    // The result is ignored because SetUp may have stopped before the mount was made.
    void TearDown() override { (void)umount((dir + "/mounted").c_str()); }

    // A new volume's check: the mount path is the scratch folder plus the name, left empty for an
    // empty name. The listed volumes are one in the scratch folder and one elsewhere.
    NameCheck Add(const wxString& name) const {
        NameCheck check;
        check.name = name;
        check.mountPath = name.empty() ? wxString() : base + "/" + name;
        check.existing = {base + "/Work", "/mnt/quil/Other"};
        return check;
    }
    // An edit's check: Photos is the volume's own mount point and is also listed among the
    // existing volumes. Pictures is where a pending rename will move it.
    NameCheck Edit(const wxString& name) const {
        NameCheck check = Add(name);
        check.isProperties = true;
        check.origMountPoint = base + "/Photos";
        check.effectiveMountPoint = base + "/Pictures";
        check.existing.push_back(check.origMountPoint);
        return check;
    }

    std::string dir;
    wxString base;
};

// A new volume is refused for bad names and for clashes with listed volumes. Whether the folder is
// empty is not checked here.
TEST_F(Names, EveryRefusalOfANameForANewVolume) {
    struct Case {
        wxString name;
        std::string message;
    };
    // A name of 250 characters is already too long. Commas and brackets are refused wherever they
    // appear.
    const Case cases[] = {
        {"", "Enter a name for the volume."},
        {".", "That name cannot be used."},
        {"..", "That name cannot be used."},
        {"a,b", "The name contains an invalid character."},
        {"x[1]", "The name contains an invalid character."},
        {wxString(250, 'n'), "The name is too long."},
        {"Work", "A volume with that name already exists."},
        {"WorkLink", "A volume with that name already exists."},  // the same folder through a link
        {"photos", ""},
        {"hidden", ""},  // a new volume: whether the place is free is the service's to say
    };
    for (const Case& c : cases) EXPECT_EQ(U(ValidateName(Add(c.name))), c.message) << U(c.name);
}

// An edit may keep its own mount point or move to a free one. A non-empty folder, a file or a
// mount point is refused there, and the message names the full path.
TEST_F(Names, EditedVolumeMayKeepOrMoveItsMountPoint) {
    struct Case {
        wxString name;
        std::string message;
    };
    const Case cases[] = {
        {"Photos", ""},    // its own mount point does not count as taken
        {"Pictures", ""},  // nor the one a pending rename waits for
        {"Work", "A volume with that name already exists."},
        {"empty", ""},
        {"new", ""},
        {"hidden", "%s is already in use."},
        {"file", "%s is already in use."},
        {"mounted", "%s is already in use."},
    };
    // Cases whose expected message is the placeholder get the full scratch path put into it, for
    // example "<scratch>/hidden is already in use.".
    for (const Case& c : cases) {
        std::string expected = c.message;
        if (expected == "%s is already in use.") expected = dir + "/" + U(c.name) + " is already in use.";
        EXPECT_EQ(U(ValidateName(Edit(c.name))), expected) << U(c.name);
    }
}

// With a custom mount point the name is not used. The path itself is compared with the listed
// volumes, links resolved, so WorkLink clashes the same way Work does.
TEST_F(Names, ASourceFolderMountPointIsCheckedForDuplicatesToo) {
    // Mounted over a folder that another listed volume already lives at: storing it would replace
    // that volume's configuration.
    NameCheck check = Add("ignored");
    check.usesCustomMountPoint = true;
    check.mountPath = base + "/Work";
    EXPECT_EQ(U(ValidateName(check)), "A volume with that name already exists.");
    check.mountPath = base + "/WorkLink";
    EXPECT_EQ(U(ValidateName(check)), "A volume with that name already exists.");
    // This folder does not exist in the fixture and clashes with no listed volume, so it passes.
    check.mountPath = base + "/music";
    EXPECT_EQ(U(ValidateName(check)), "");

    NameCheck edit = Edit("ignored");
    edit.usesCustomMountPoint = true;
    edit.mountPath = edit.origMountPoint;  // a folder-backed volume keeps its folder
    EXPECT_EQ(U(ValidateName(edit)), "");
    edit.mountPath = base + "/Work";
    EXPECT_EQ(U(ValidateName(edit)), "A volume with that name already exists.");
}

// ---- Create Folders

TEST(FolderList, ChecksAndStoresTheNormalForm) {
    struct Case {
        const char* name;
        std::string text;
        std::string headline;
        std::string detail;
        std::string list;
    };
    // Duplicates are found after normalising ("b/c//" equals "b/c") and are compared
    // case-sensitively. Each part may be at most 255 bytes, so 256 is refused. When a check fails,
    // the list comes back empty.
    const Case cases[] = {
        {"trimmed_and_normal", "docs\n  music  \n\nb/c//\n/x//y", "", "", "docs\nmusic\nb/c\nx/y"},
        {"empty", "", "", "", ""},
        {"slashes_alone", "///\n  \n", "", "", ""},
        {"duplicate_normal_form", "b/c//\nb/c", "Duplicate folder", "The folder \"b/c\" is listed more than once.", ""},
        {"case_differs", "Docs\ndocs", "", "", "Docs\ndocs"},
        {"dot_dot", "a/../b", "Invalid folder name", "\"..\" cannot be used as a folder name.", ""},
        {"dot", "./a", "Invalid folder name", "\".\" cannot be used as a folder name.", ""},
        {"comma", " a,b/c ", "Invalid folder name", "The folder name \"a,b/c\" contains an invalid character.", ""},
        {"bracket", "x[1]", "Invalid folder name", "The folder name \"x[1]\" contains an invalid character.", ""},
        {"part_too_long", "a/" + std::string(256, 'p'), "Invalid folder name",
         "The folder name \"" + std::string(256, 'p') + "\" is too long.", ""},
        {"part_of_255", std::string(255, 'p'), "", "", std::string(255, 'p')},
    };
    for (const Case& c : cases) {
        const FolderListCheck check = CheckFolderList(W(c.text));
        EXPECT_EQ(U(check.headline), c.headline) << c.name;
        EXPECT_EQ(U(check.detail), c.detail) << c.name;
        EXPECT_EQ(U(check.list), c.list) << c.name;
    }

    // The whole list: at most 4,095 bytes of UTF-8.
    std::string lines;
    // Joins 200-byte lines with newlines until the text reaches 4095 bytes, then cuts it to
    // exactly 4095. That length passes, and one byte more is refused.
    for (int i = 0; lines.size() < 4095; ++i) lines += (lines.empty() ? "" : "\n") + std::string(200, 'a' + i % 26);
    lines.resize(4095);
    EXPECT_EQ(U(CheckFolderList(W(lines)).headline), "");
    const FolderListCheck tooLong = CheckFolderList(W(lines + "z"));
    EXPECT_EQ(U(tooLong.headline), "Folder list too long");
    EXPECT_EQ(U(tooLong.detail), "The folder list is limited to 4095 characters in total.");
}

// ---- The result

quil_volume_config Stored(const char* mountPoint) {
    quil_volume_config c{};
    strcpy(c.mountPoint, mountPoint);
    c.sizeBytes = 1536 * kMiB;
    c.compression = 2;
    c.mountable = 1;
    c.mode = 0750;
    return c;
}

// What an unchanged dialog hands back for a stored configuration.
VolumeInputs Unchanged(const quil_volume_config& stored) {
    VolumeInputs in = InputsFromConfig(stored);
    in.mountPath = TextFromUtf8Field(stored.mountPoint, sizeof stored.mountPoint);
    return in;
}

// The third field is samePath, set here as for a volume whose path was not edited. A moved image
// clears it.
VolumeEdit EditOf(const quil_volume_config& stored) {
    return VolumeEdit{stored, InputsFromConfig(stored), true};
}

// Chooses the size the way the dialog does and expects the build to succeed.
quil_volume_config Result(const VolumeInputs& in, const VolumeEdit* edit) {
    quil_volume_config out;
    EXPECT_TRUE(BuildVolumeConfig(in, ChooseResultSize(in, edit).bytes, edit, out));
    return out;
}

// Compares whole structures with memcmp, so a build on an uninitialised out passes only if it
// writes every byte the stored config has.
bool SameBytes(const quil_volume_config& a, const quil_volume_config& b) { return memcmp(&a, &b, sizeof a) == 0; }

struct EditCase {
    const char* name;
    quil_volume_config stored;
    bool validImage;  // the stored image file is valid and its header says 1 GiB, level 3
};

// Stored values the controls cannot show exactly. An unchanged edit must still give them back.
quil_volume_config PlainOddSize() {
    quil_volume_config c = Stored("/mnt/quil/Plain");
    // 1500000000 bytes is about 1430.5 MiB, so the size controls would round it.
    c.sizeBytes = 1500000000;  // no whole MiB
    // The flag bit outside the dialog's known flags must survive an unchanged edit.
    c.flags = QUIL_VOLUME_WIPE | 0x10;  // a bit the dialog does not know is kept
    return c;
}
// A size of 0 would show as 1 MB in the controls (the spin's minimum) but must come back as 0.
quil_volume_config PlainNoLimit() {
    quil_volume_config c = Stored("/mnt/quil/Unlimited");
    c.sizeBytes = 0;
    return c;
}
quil_volume_config ImageBacked() {
    quil_volume_config c = Stored("/mnt/quil/Photos");
    strcpy(c.imagePath, "/home/ada/photos.qli");
    c.sizeBytes = 2 * kGiB;  // not what the header says
    c.compression = 7;       // beyond the dialog's choices
    c.autoSavePeriodSec = 90;  // no whole minute
    c.flags = QUIL_VOLUME_NOTRASH;
    return c;
}
// No automatic saving and not mounted at startup, both to be preserved.
quil_volume_config ImageNoShutdownSave() {
    quil_volume_config c = Stored("/mnt/quil/Drafts");
    strcpy(c.imagePath, "/home/ada/drafts.qli");
    c.noAutoSave = 1;
    c.mountable = 0;
    return c;
}
// A folder-backed volume mounted over its own source folder.
quil_volume_config FolderBacked() {
    quil_volume_config c = Stored("/home/ada/Music");
    strcpy(c.sourcePath, "/home/ada/Music");
    c.autoSavePeriodSec = 600;
    c.sizeBytes = 8 * kGiB;
    return c;
}

class UnchangedEdit : public testing::TestWithParam<EditCase> {};

// For every kind of volume, an untouched dialog must reproduce the stored config exactly, even
// when a valid image header disagrees with the stored size and level.
TEST_P(UnchangedEdit, GivesTheStoredConfigurationBack) {
    const EditCase& c = GetParam();
    VolumeInputs in = Unchanged(c.stored);
    if (c.validImage) {
        // The header says 1 GiB at level 3 while the stored values are 2 GiB at level 7. With
        // samePath set, the stored values must win.
        in.imageDictates = true;
        in.image.volumeSize = kGiB;
        in.image.compression = 3;
    }
    const VolumeEdit edit = EditOf(c.stored);
    const ResultSize size = ChooseResultSize(in, &edit);
    EXPECT_FALSE(size.userSet);  // no size limits for a size the user did not set
    quil_volume_config out;
    ASSERT_TRUE(BuildVolumeConfig(in, size.bytes, &edit, out));
    EXPECT_TRUE(SameBytes(out, c.stored)) << "size " << out.sizeBytes << " compression " << out.compression
                                          << " period " << out.autoSavePeriodSec << " flags " << out.flags;
}

const EditCase kEditCases[] = {
    {"plain_odd_size", PlainOddSize(), false},
    {"plain_no_limit", PlainNoLimit(), false},
    {"image_backed", ImageBacked(), false},
    {"image_backed_header_disagrees", ImageBacked(), true},
    {"image_without_shutdown_save", ImageNoShutdownSave(), false},
    {"folder_backed", FolderBacked(), false},
};
// Names each instantiated test after its case, for example Kinds/UnchangedEdit.image_backed.
INSTANTIATE_TEST_SUITE_P(Kinds, UnchangedEdit, testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new volume has no stored config to fall back on, so every field comes from the inputs and mode
// stays 0.
TEST(AddVolumeResult, NewVolumeOfEachKind) {
    VolumeInputs plain;
    plain.mountPath = "/mnt/quil/Scratch";
    plain.size = {512, kUnitMB};
    plain.compression = 1;
    plain.noTrash = true;
    plain.periodicSave = true;  // no path: no period, no shutdown flag
    plain.saveAtShutdown = false;
    const quil_volume_config p = Result(plain, nullptr);
    EXPECT_STREQ(p.mountPoint, "/mnt/quil/Scratch");
    EXPECT_EQ(p.sizeBytes, 512 * kMiB);
    EXPECT_EQ(p.compression, 1u);
    EXPECT_EQ(p.flags, QUIL_VOLUME_NOTRASH);
    EXPECT_EQ(p.mountable, 1u);
    EXPECT_EQ(p.autoSavePeriodSec, 0u);
    EXPECT_EQ(p.noAutoSave, 0u);
    EXPECT_STREQ(p.imagePath, "");
    EXPECT_STREQ(p.sourcePath, "");
    EXPECT_EQ(p.mode, 0u);

    // Adding an image path turns on the periodic period (15 minutes gives 900 seconds) and the
    // wipe flag. Turning startup off gives mountable 0.
    VolumeInputs image = plain;
    image.path = "/home/ada/work.qli";
    image.periodicSave = true;
    image.saveMinutes = 15;
    image.saveAtShutdown = true;
    image.wipeMemory = true;
    image.startup = false;
    const quil_volume_config i = Result(image, nullptr);
    EXPECT_STREQ(i.imagePath, "/home/ada/work.qli");
    EXPECT_EQ(i.autoSavePeriodSec, 900u);
    EXPECT_EQ(i.flags, QUIL_VOLUME_NOTRASH | QUIL_VOLUME_WIPE);
    EXPECT_EQ(i.mountable, 0u);

    image.saveAtShutdown = false;  // no saving at shutdown: no periodic saves either
    const quil_volume_config unsaved = Result(image, nullptr);
    EXPECT_EQ(unsaved.autoSavePeriodSec, 0u);
    EXPECT_EQ(unsaved.noAutoSave, 1u);

    // A valid image dictates size and compression.
    image.imageDictates = true;
    image.image.volumeSize = 3 * kGiB;
    image.image.compression = 9;  // beyond the levels: Off
    const ResultSize dictated = ChooseResultSize(image, nullptr);
    EXPECT_EQ(dictated.bytes, 3 * kGiB);
    EXPECT_FALSE(dictated.userSet);
    EXPECT_EQ(Result(image, nullptr).compression, 0u);

    // In source mode the path goes to sourcePath and imagePath stays empty. The typed 4 GB counts
    // as set by the user.
    VolumeInputs folder;
    folder.sourceMode = true;
    folder.path = "/home/ada/Music";
    folder.mountPath = "/home/ada/Music";
    folder.size = {4, kUnitGB};
    const quil_volume_config f = Result(folder, nullptr);
    EXPECT_STREQ(f.sourcePath, "/home/ada/Music");
    EXPECT_STREQ(f.imagePath, "");
    EXPECT_STREQ(f.mountPoint, "/home/ada/Music");
    EXPECT_EQ(f.sizeBytes, 4 * kGiB);
    const ResultSize typed = ChooseResultSize(folder, nullptr);
    EXPECT_TRUE(typed.userSet);
}

// Each edited value replaces the stored one: 3 GB, level 1 and 5 minutes (300 seconds). Values the
// dialog does not show, such as mode, are kept.
TEST(AddVolumeResult, EditedValuesReplaceTheStoredOnes) {
    const quil_volume_config stored = ImageBacked();
    const VolumeEdit edit = EditOf(stored);

    VolumeInputs in = Unchanged(stored);
    in.size = {3, kUnitGB};
    in.compression = 1;
    in.saveMinutes = 5;
    const ResultSize size = ChooseResultSize(in, &edit);
    EXPECT_TRUE(size.userSet);
    quil_volume_config out;
    ASSERT_TRUE(BuildVolumeConfig(in, size.bytes, &edit, out));
    EXPECT_EQ(out.sizeBytes, 3 * kGiB);
    EXPECT_EQ(out.compression, 1u);
    EXPECT_EQ(out.autoSavePeriodSec, 300u);
    EXPECT_EQ(out.mode, stored.mode);

    // Another valid image: its header's values, not the stored ones.
    VolumeInputs other = Unchanged(stored);
    other.path = "/home/ada/other.qli";
    other.imageDictates = true;
    other.image.volumeSize = kGiB;
    other.image.compression = 2;
    VolumeEdit moved = edit;
    moved.samePath = false;
    quil_volume_config fromOther;
    ASSERT_TRUE(BuildVolumeConfig(other, ChooseResultSize(other, &moved).bytes, &moved, fromOther));
    EXPECT_EQ(fromOther.sizeBytes, kGiB);
    EXPECT_EQ(fromOther.compression, 2u);
    EXPECT_STREQ(fromOther.imagePath, "/home/ada/other.qli");

    // Periodic saving switched off, and the image dropped.
    VolumeInputs dropped = Unchanged(stored);
    dropped.path.clear();
    dropped.periodicSave = false;
    quil_volume_config plain;
    ASSERT_TRUE(BuildVolumeConfig(dropped, stored.sizeBytes, &edit, plain));
    EXPECT_EQ(plain.autoSavePeriodSec, 0u);
    EXPECT_STREQ(plain.imagePath, "");
}

// How stored values load into the inputs: 59 seconds shows as 1 minute, and both 0 and 0xFFFFFFFF
// mean no periodic saving, with 60 minutes offered. An unknown compression level loads as 0.
TEST(AddVolumeResult, PeriodsAndFlagsAsLoaded) {
    quil_volume_config c = Stored("/mnt/quil/A");
    c.autoSavePeriodSec = 59;
    EXPECT_EQ(InputsFromConfig(c).saveMinutes, 1);
    EXPECT_TRUE(InputsFromConfig(c).periodicSave);
    for (uint32_t none : {0u, 0xFFFFFFFFu}) {
        c.autoSavePeriodSec = none;
        EXPECT_FALSE(InputsFromConfig(c).periodicSave);
        EXPECT_EQ(InputsFromConfig(c).saveMinutes, 60);
    }
    c.compression = 7;
    EXPECT_EQ(InputsFromConfig(c).compression, 0);
    c.flags = QUIL_VOLUME_NOTRASH;
    EXPECT_TRUE(InputsFromConfig(c).noTrash);
    EXPECT_FALSE(InputsFromConfig(c).wipeMemory);
}

// Texts must fit their fixed fields as UTF-8. A 255-byte mount path passes and 256 bytes is
// refused, and the same holds for the image path.
TEST(AddVolumeResult, TooLongOrUnencodableTextsAreRefused) {
    VolumeInputs in;
    in.mountPath = "/mnt/quil/" + wxString(245, 'n');  // 255 bytes
    in.size = {1, kUnitGB};
    quil_volume_config out;
    EXPECT_TRUE(BuildVolumeConfig(in, kGiB, nullptr, out));
    in.mountPath += "n";
    EXPECT_FALSE(BuildVolumeConfig(in, kGiB, nullptr, out));
    in.mountPath = "/mnt/quil/a";
    in.path = "/" + wxString(255, 'i');
    EXPECT_FALSE(BuildVolumeConfig(in, kGiB, nullptr, out));
    in.path = "/x";
    // A lone surrogate has no UTF-8 form, so the build refuses it instead of storing a partial
    // path.
    in.path += wxUniChar(0xD800);
    EXPECT_FALSE(BuildVolumeConfig(in, kGiB, nullptr, out));
}

// Trailing whitespace and trailing slashes are stripped, the root stays "/", and blank text
// becomes empty.
TEST(AddVolumeResult, PathTextIsCleanedTheSameWayEverywhere) {
    EXPECT_EQ(U(CleanPathText("/home/ada/Music/ \t")), "/home/ada/Music");
    EXPECT_EQ(U(CleanPathText("/a.qli//")), "/a.qli");
    EXPECT_EQ(U(CleanPathText("/")), "/");
    EXPECT_EQ(U(CleanPathText("   ")), "");
}

// ---- Status line

TEST(AddVolumeStatus, LineForEachState) {
    StatusInputs folder;
    folder.sourceMode = true;
    folder.source.path = "/data/x";
    folder.source.isDir = true;
    EXPECT_EQ(U(ComposeStatus(folder).text), "Validating\xE2\x80\xA6");
    folder.probeCurrent = true;
    EXPECT_EQ(U(ComposeStatus(folder).text), "Calculating\xE2\x80\xA6");
    folder.walkCurrent = true;
    folder.walkComplete = true;
    folder.walkBytes = 3 * kGiB;
    folder.walkFiles = 1500;
    folder.requestedSize = 4 * kGiB;
    // 1500 files are shown as 1.5K. A total larger than the requested size (3 GiB against 2 GiB)
    // is marked as not fitting and is an error.
    EXPECT_EQ(U(ComposeStatus(folder).text), "3 GB in 1.5K files.");
    EXPECT_FALSE(ComposeStatus(folder).isError);
    folder.requestedSize = 2 * kGiB;
    EXPECT_EQ(U(ComposeStatus(folder).text), "3 GB in 1.5K files (won't fit).");
    EXPECT_TRUE(ComposeStatus(folder).isError);
    // A walk that is current but not complete gives an empty line, and a path error replaces any
    // other text.
    folder.walkComplete = false;  // the walk could not start
    EXPECT_EQ(U(ComposeStatus(folder).text), "");
    folder.pathError = "Insufficient access rights.";
    EXPECT_EQ(U(ComposeStatus(folder).text), "Insufficient access rights.");
    EXPECT_TRUE(ComposeStatus(folder).isError);

    // No image path gives an empty line. An existing valid image shows its header's size.
    StatusInputs image;
    EXPECT_EQ(U(ComposeStatus(image).text), "");
    image.image.path = "/home/ada/a.qli";
    image.image.exists = true;
    image.image.valid = true;
    image.image.info.volumeSize = 2 * kGiB;
    EXPECT_EQ(U(ComposeStatus(image).text), "Existing image: 2 GB");
    image.image.valid = false;  // an existing file accepted without a message
    EXPECT_EQ(U(ComposeStatus(image).text), "");
    image.image.exists = false;
    image.image.path = W(sandbox_scratch() + "/new.qli");
    const wxString line = ComposeStatus(image).text;
    // The free space depends on the disk under the scratch folder, so only the start and end of
    // the line are checked.
    EXPECT_TRUE(line.StartsWith("New image: ") && line.EndsWith(" free.")) << U(line);
}

// The free RAM line shows what the user may give new volumes: the administrator all that is
// available, another user no more than what the service still lets that user hold.
TEST(FreeRamLine, WhatTheUserMayUse) {
    // The administrator gets the full 21 GiB of the second field, whatever volumes they hold.
    const quil_mem_info memory{24 * kGiB, 21 * kGiB};
    EXPECT_EQ(FreeRamForUser(memory, true, HeldVolumes{4 * kGiB, 0}), 21 * kGiB);
    // For other users, in these numbers, the allowance is 12 GiB, half the 24 GiB first field,
    // less what they already hold: 0.2 GiB held leaves 12 GiB − 0.2 GiB.
    EXPECT_EQ(FreeRamForUser(memory, false, HeldVolumes{}), 12 * kGiB);
    EXPECT_EQ(FreeRamForUser(memory, false, HeldVolumes{kGiB / 5, 0}), 12 * kGiB - kGiB / 5);
    EXPECT_EQ(FreeRamForUser(memory, false, HeldVolumes{0, 1}), 0u);
    const quil_mem_info tight{24 * kGiB, 3 * kGiB};
    // The allowance is capped by what is available: 3 GiB here, below the 12 GiB share.
    EXPECT_EQ(FreeRamForUser(tight, false, HeldVolumes{}), 3 * kGiB);  // never more than is available
}

}  // namespace
