// Export and import of the volume list without a display: the exported file's name and its safe
// replacement, the import merge table, and the summary texts.
#include "desktop/foundation/volume_list_json.h"
#include "desktop/mainwindow/volume_transfer_rules.h"
#include "tests/desktop/wx_asserts.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quil::test;

namespace {

// Converts to a UTF-8 std::string for comparison with byte literals.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// A zero-initialised config with only the mount point set, cut to fit its buffer.
quil_volume_config Config(const std::string& mountPoint) {
    quil_volume_config c{};
    strncpy(c.mountPoint, mountPoint.c_str(), sizeof c.mountPoint - 1);
    return c;
}

// Lists a folder's entries without "." and ".."; an unopenable folder gives an empty list. The
// export tests compare this whole listing to prove that no temporary file was left behind.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

TEST(ExportFile, JsonIsAppendedOnlyWithoutAnExtension) {
    EXPECT_EQ(U(ExportFilePath("/home/ada/volumes")), "/home/ada/volumes.json");
    EXPECT_EQ(U(ExportFilePath("/home/ada/volumes.json")), "/home/ada/volumes.json");
    EXPECT_EQ(U(ExportFilePath("/home/ada/volumes.txt")), "/home/ada/volumes.txt");
    // A name that is only a leading dot does not count as an extension, so ".hidden" still gets
    // ".json"; ".txt" is kept as it is.
    EXPECT_EQ(U(ExportFilePath("/home/ada/.hidden")), "/home/ada/.hidden.json");
    // The question quotes the full path it would replace.
    const CommandMessage q = ReplaceExportQuestion("/home/ada/volumes.json");
    EXPECT_EQ(U(q.headline), "A file named \"/home/ada/volumes.json\" already exists.");
    EXPECT_EQ(q.style, 0x10A);
}

TEST(ExportFile, ReplacesTheFileWholeAndLeavesNothingBeside) {
    const std::string dir = sandbox_scratch();
    const std::string path = dir + "/volumes.json";
    ASSERT_EQ(write_file(path, "old contents that are longer than the new ones\n"), 0);
    // The new text is shorter than the old, so an exact match below shows that the file was
    // replaced whole, not overwritten in place.
    ASSERT_EQ(WriteFileReplacing(wxString::FromUTF8(path), "{\"new\": 1}"), 0);
    std::string text;
    ASSERT_EQ(read_file(path, text), 0);
    EXPECT_EQ(text, "{\"new\": 1}");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"volumes.json"});

    // A new file gets 0666 less the umask.
    const mode_t old = umask(022);
    // The umask is set to 022 only around this call and then restored; 0666 with 022 masked off is
    // 0644.
    ASSERT_EQ(WriteFileReplacing(wxString::FromUTF8(dir + "/fresh.json"), "{}"), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/fresh.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ExportFile, AFailedWriteKeepsTheOldFileAndLeavesNoPart) {
    const std::string dir = sandbox_scratch();
    // The target is a folder: the rename fails after the data was written beside it.
    const std::string target = dir + "/taken";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(write_file(target + "/inside", "x"), 0);
    // A rename cannot replace a non-empty folder, so the call returns a negative value, and the
    // listing below shows that the data written beside the folder was removed.
    EXPECT_LT(WriteFileReplacing(wxString::FromUTF8(target), "{\"volumes\": []}"), 0);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"taken"});
    // A full disk: nothing of the new text lands, the old file stays.
    ASSERT_EQ(mount("none", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
    ASSERT_EQ(write_file(dir + "/volumes.json", "old"), 0);
    // Failures come back as negative errno values; the old file keeps its three bytes and no
    // partial file stays beside it.
    EXPECT_EQ(WriteFileReplacing(wxString::FromUTF8(dir + "/volumes.json"), std::string(256 * 1024, 'x')), -ENOSPC);
    std::string text;
    ASSERT_EQ(read_file(dir + "/volumes.json", text), 0);
    EXPECT_EQ(text, "old");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"volumes.json"});
    // A folder that does not exist.
    EXPECT_EQ(WriteFileReplacing(wxString::FromUTF8(dir + "/none/volumes.json"), "{}"), -ENOENT);
    // Unmounting restores the scratch folder's own contents under the tmpfs.
    ASSERT_EQ(umount(dir.c_str()), 0);
}

TEST(ExportFile, CountedText) {
    // Singular for exactly 1 and plural otherwise.
    EXPECT_EQ(U(ExportedText(1)), "Exported 1 volume.");
    EXPECT_EQ(U(ExportedText(32)), "Exported 32 volumes.");
}

// ---- The import merge table

struct MergeCase {
    const char* name;
    // Mount points of the imported entries, in file order.
    std::vector<std::string> imported;
    // Mount points already in the list.
    std::vector<std::string> listed;
    int answer;  // the answer to the question (ignored when none is asked)
    // expected
    std::vector<std::string> existing;  // what the question names; empty: no question
    ImportChoice choice;
    // One flag per imported entry: true if it is written, false if it is skipped.
    std::vector<bool> stored;
    // Expected count of false flags in stored.
    size_t skipped;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

// In WrittenDifferently, "/mnt/quil//A/" matches the listed "/mnt/quil/A" despite its extra
// slashes and is reported under the listed spelling. In CountedOncePerImportedVolume, both
// spellings of A report the same listed volume, so it appears twice.
const MergeCase kMergeCases[] = {
    {"AllNew", {"/mnt/quil/A", "/mnt/quil/B"}, {"/mnt/quil/C"}, 0, {}, ImportChoice::Overwrite, {true, true}, 0},
    {"ExistingOverwritten", {"/mnt/quil/A", "/mnt/quil/B"}, {"/mnt/quil/B"}, wxYES, {"/mnt/quil/B"},
     ImportChoice::Overwrite, {true, true}, 0},
    {"ExistingKept", {"/mnt/quil/A", "/mnt/quil/B"}, {"/mnt/quil/B"}, wxNO, {"/mnt/quil/B"},
     ImportChoice::KeepExisting, {true, false}, 1},
    {"Cancelled", {"/mnt/quil/A", "/mnt/quil/B"}, {"/mnt/quil/B"}, wxCANCEL, {"/mnt/quil/B"}, ImportChoice::Cancel,
     {}, 0},
    {"AllExistingKept", {"/mnt/quil/A", "/mnt/quil/B"}, {"/mnt/quil/A", "/mnt/quil/B"}, wxNO,
     {"/mnt/quil/A", "/mnt/quil/B"}, ImportChoice::KeepExisting, {false, false}, 2},
    {"WrittenDifferently", {"/mnt/quil//A/", "/mnt/quil/B"}, {"/mnt/quil/A"}, wxNO, {"/mnt/quil/A"},
     ImportChoice::KeepExisting, {false, true}, 1},
    {"CountedOncePerImportedVolume", {"/mnt/quil/A", "/mnt/quil/A/"}, {"/mnt/quil/A"}, wxYES,
     {"/mnt/quil/A", "/mnt/quil/A"}, ImportChoice::Overwrite, {true, true}, 0},
};

class ImportMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(ImportMerge, Table) {
    const MergeCase& c = GetParam();
    std::vector<quil_volume_config> imported;
    for (const std::string& mp : c.imported) imported.push_back(Config(mp));
    std::vector<wxString> listed;
    for (const std::string& mp : c.listed) listed.push_back(wxString::FromUTF8(mp));

    const std::vector<wxString> existing = AlreadyConfigured(imported, listed);
    std::vector<std::string> names;
    for (const wxString& mp : existing) names.push_back(U(mp));
    EXPECT_EQ(names, c.existing);
    // Without existing volumes no question is asked and everything is written, as with Overwrite.
    // The answer is read only when a question would be asked.
    ImportChoice choice = ImportChoice::Overwrite;
    if (!existing.empty()) choice = ImportChoiceOf(c.answer);
    EXPECT_EQ(choice, c.choice);
    // Cancel ends the import before any selection, so those cases expect no stored flags.
    if (choice == ImportChoice::Cancel) return;
    // The third argument says whether entries that already exist are overwritten.
    const std::vector<bool> stored = ImportSelection(imported, listed, choice == ImportChoice::Overwrite);
    EXPECT_EQ(stored, c.stored);
    size_t skipped = 0;
    for (bool s : stored) skipped += s ? 0 : 1;
    EXPECT_EQ(skipped, c.skipped);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportMerge, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportMerge, ASymbolicLinkToAListedMountPointCountsAsExisting) {
    const std::string dir = sandbox_scratch();
    ASSERT_EQ(mkdir((dir + "/Work").c_str(), 0755), 0);
    // The link and its target are created on disk because matching resolves the imported path
    // through the link.
    ASSERT_EQ(symlink((dir + "/Work").c_str(), (dir + "/link").c_str()), 0);
    const std::vector<quil_volume_config> imported = {Config(dir + "/link")};
    const std::vector<wxString> existing = AlreadyConfigured(imported, {wxString::FromUTF8(dir + "/Work")});
    ASSERT_EQ(existing.size(), 1u);
    // The match is reported by the listed path, not by the imported link.
    EXPECT_EQ(U(existing[0]), dir + "/Work");
}

TEST(ImportMerge, Question) {
    // The headline counts the matches and lists them comma-separated in parentheses.
    const CommandMessage q = AlreadyConfiguredQuestion({"/mnt/quil/A", "/mnt/quil/B"});
    EXPECT_EQ(U(q.headline), "2 of these volumes already have a configuration (/mnt/quil/A, /mnt/quil/B).");
    EXPECT_EQ(U(q.detail),
              "Yes \xE2\x80\x94 overwrite them\nNo \xE2\x80\x94 keep the existing ones, import only new volumes\n"
              "Cancel \xE2\x80\x94 do nothing");
    EXPECT_EQ(q.style, 0x11A);
    // An empty yesLabel leaves the button's default label.
    EXPECT_TRUE(q.yesLabel.empty());
}

// An imported volume is checked as the Add Volume dialog checks what the user types.
TEST(ImportCheck, RefusesWhatTheAddVolumeDialogRefuses) {
    constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
    const std::string dir = sandbox_scratch();
    ASSERT_EQ(mkdir((dir + "/images").c_str(), 0755), 0);
    ASSERT_EQ(write_file(dir + "/images/empty.qli", ""), 0);  // an empty file is a new image
    ASSERT_EQ(mkdir((dir + "/songs").c_str(), 0755), 0);
    ASSERT_EQ(write_file(dir + "/notes.txt", "x"), 0);
    // With these memory figures the largest size accepted is 23 GiB, as the bound cases below
    // show.
    const quil_mem_info memory{24 * kGiB, 20 * kGiB};
    // Taken images: each entry pairs a listed mount point with the image it uses.
    const std::vector<ImageInUse> images = {{"/mnt/quil/Other", wxString::FromUTF8(dir + "/images/taken.qli")},
                                            {"/mnt/quil/Work", wxString::FromUTF8(dir + "/images/work.qli")}};
    const std::vector<wxString> listed = {"/mnt/quil/Other", "/mnt/quil/Work"};
    // Per-case inputs and the expected problem text; an empty problem means the entry is accepted.
    struct Case {
        const char* name;
        std::string mountPoint, image, source;
        uint64_t size;
        const char* problem;
        // Folder lines as typed, one per line.
        const char* folders = "";
    };
    // Notable cases: "-" for image or source means none, and a volume may reuse its own image.
    // Exactly 23 GiB passes, while 1 MiB more is refused with the limit in MB (23 * 1024 = 23552).
    // Folder lines are trimmed and repeated slashes collapsed, so "b/c//" and "b/c" collide.
    const Case cases[] = {
        {"plain, no limit", "/mnt/quil/A", "", "", 0, ""},
        {"new image", "/mnt/quil/A", dir + "/images/new.qli", "", 64 * kMiB, ""},
        {"empty image file", "/mnt/quil/A", dir + "/images/empty.qli", "", 0, ""},
        {"none marks", "/mnt/quil/A", "-", "-", 0, ""},
        {"own image of a listed volume", "/mnt/quil/Work", dir + "/images/work.qli", "", 0, ""},
        {"at the memory's bound", "/mnt/quil/A", "", "", 23 * kGiB, ""},
        {"8192 TB", "/mnt/quil/A", "", "", 8192ull << 40, "The maximum volume size on this system is 23 GB."},
        {"above memory in MB", "/mnt/quil/A", "", "", 23 * kGiB + kMiB,
         "The maximum volume size on this system is 23552 MB."},
        {"too small", "/mnt/quil/A", "", "", kMiB, "The minimum volume size is 2 MB."},
        {"image is a folder", "/mnt/quil/A", dir + "/images", "", 0, "Path is a folder, not a file."},
        {"image folder missing", "/mnt/quil/A", dir + "/gone/a.qli", "", 0, "Image folder does not exist."},
        {"image of another volume", "/mnt/quil/A", dir + "/images/taken.qli", "", 0,
         "The image file is already used by volume Other."},
        {"relative image", "/mnt/quil/A", "images/a.qli", "", 0, "Must be an absolute path."},
        {"name with a bad character", "/mnt/quil/A[1]", "", "", 0, "The name contains an invalid character."},
        {"dot dot", "/mnt/quil/..", "", "", 0, "That name cannot be used."},
        {"climbing out", "/mnt/quil/../etc/x", "", "", 0, "That name cannot be used."},
        {"source folder", dir + "/songs", "", dir + "/songs", 0, ""},
        {"source is a file", dir + "/notes.txt", "", dir + "/notes.txt", 0, "Path is a file, not a folder."},
        {"source missing", dir + "/gone", "", dir + "/gone", 0, "Source folder does not exist."},
        {"image and source", dir + "/songs", dir + "/images/new.qli", dir + "/songs", 0,
         "A volume cannot have both an image file and a source folder."},
        {"folders", "/mnt/quil/A", "", "", 0, "", "docs\n b/c// "},
        {"folder climbing out", "/mnt/quil/A", "", "", 0, "\"..\" cannot be used as a folder name.", "docs\n../escape"},
        {"folder listed twice", "/mnt/quil/A", "", "", 0, "The folder \"b/c\" is listed more than once.", "b/c//\nb/c"},
    };
    for (const Case& c : cases) {
        quil_volume_config config = Config(c.mountPoint);
        strncpy(config.imagePath, c.image.c_str(), sizeof config.imagePath - 1);
        strncpy(config.sourcePath, c.source.c_str(), sizeof config.sourcePath - 1);
        config.sizeBytes = c.size;
        // Each failure names its case.
        EXPECT_EQ(U(ImportEntryProblem(config, c.folders, &memory, images, listed)), c.problem) << c.name;
    }
    // With the memory unknown only the lower bound applies.
    quil_volume_config huge = Config("/mnt/quil/A");
    huge.sizeBytes = 8192ull << 40;
    // Without memory figures (nullptr) even 8192 TB is accepted.
    EXPECT_EQ(U(ImportEntryProblem(huge, "", nullptr, images, listed)), "");
}

// The entries of one list are checked against each other too: a mount point or an image file that an
// earlier entry holds is refused, so that no entry silently replaces another; the folders of an
// accepted entry are stored as the dialog stores them.
TEST(ImportCheck, EntriesOfOneListAgainstEachOther) {
    const std::string dir = sandbox_scratch();
    ASSERT_EQ(mkdir((dir + "/songs").c_str(), 0755), 0);
    const std::string image = dir + "/a.qli";
    // Entry 2 differs from entry 1 only by a trailing slash, C reuses B's image, the songs entry
    // repeats, and the first D carries an unknown compression value.
    const std::string text = R"({"platform": "linux", "volumes": [
        {"mountPoint": "/mnt/quil/A", "sizeBytes": 0, "folders": [" docs ", "b//c/"]},
        {"mountPoint": "/mnt/quil/A/", "sizeBytes": 0},
        {"mountPoint": "/mnt/quil/B", "sizeBytes": 0, "imagePath": ")" + image + R"("},
        {"mountPoint": "/mnt/quil/C", "sizeBytes": 0, "imagePath": ")" + image + R"("},
        {"mountPoint": ")" + dir + R"(/songs", "sizeBytes": 0, "sourcePath": ")" + dir + R"(/songs"},
        {"mountPoint": ")" + dir + R"(/songs", "sizeBytes": 0, "sourcePath": ")" + dir + R"(/songs"},
        {"mountPoint": "/mnt/quil/D", "compression": "bogus", "sizeBytes": 0},
        {"mountPoint": "/mnt/quil/D", "sizeBytes": 0}]})";
    std::vector<ImportedVolume> entries;
    ASSERT_TRUE(ReadVolumeList(wxString::FromUTF8(text.c_str()), entries));
    // "/mnt/quil/A" is passed as listed, yet the first entry is accepted: clashes with the list
    // are left to the merge question, and only clashes within the file are refused here.
    CheckImportedVolumes(entries, nullptr, {}, {"/mnt/quil/A"});
    std::vector<std::string> problems;
    for (const ImportedVolume& e : entries) problems.push_back(U(e.problem));
    // The second D is accepted, so a refused entry does not hold its mount point against later
    // ones.
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "", "A volume with that name already exists.", "",
                            "The image file is already used by volume B.", "",
                            "A volume with that name already exists.", "Unknown value \"bogus\" for \"compression\".",
                            ""}));
    // Folder lines are trimmed, repeated and trailing slashes removed, and the lines joined with
    // newlines.
    EXPECT_EQ(U(entries[0].folders), "docs\nb/c");
}

TEST(ExportRead, SaysWhyTheConfigurationCouldNotBeRead) {
    // A service that is not running gets a fixed explanation, with the raw text left out.
    CommandMessage m = ExportReadFailure(SVC_DAEMON_NOT_RUNNING, "daemon not running (error 2)");
    EXPECT_EQ(U(m.headline), "Could not export the configuration");
    EXPECT_EQ(U(m.detail), "The configuration could not be read because the Quillory service is not running.");
    EXPECT_EQ(m.style, 0x204);
    m = ExportReadFailure(SVC_ACCESS_DENIED, "access denied (error 13)");
    // Other statuses put the raw error text in parentheses.
    EXPECT_EQ(U(m.detail), "The configuration could not be read (access denied (error 13)).");
}

struct SummaryCase {
    size_t imported, skipped, invalid, notApplied;
    const char* text;
};

TEST(ImportMerge, SummaryCountsEveryEntry) {
    // The imported count always appears; the other clauses appear only when their count is
    // non-zero, each singular or plural by its own number.
    const SummaryCase cases[] = {
        {1, 0, 0, 0, "Imported 1 volume."},
        {0, 2, 0, 0, "Imported 0 volumes. 2 existing volumes were skipped."},
        {3, 1, 0, 0, "Imported 3 volumes. 1 existing volume was skipped."},
        {2, 0, 1, 0, "Imported 2 volumes. 1 invalid entry was skipped."},
        {1, 1, 3, 0, "Imported 1 volume. 1 existing volume was skipped. 3 invalid entries were skipped."},
        {4, 0, 4, 1, "Imported 4 volumes. 4 invalid entries were skipped. 1 volume could not be applied."},
        {0, 0, 0, 2, "Imported 0 volumes. 2 volumes could not be applied."},
    };
    for (const SummaryCase& c : cases)
        EXPECT_EQ(U(ImportSummary(c.imported, c.skipped, c.invalid, c.notApplied)), c.text);

    // The skipped section comes first, with a blank line between it and the not-applied section.
    CommandMessage m = ImportReportMessage("Imported 1 volume.", "Entry 2: No size.\n", "/mnt/quil/B: access denied\n");
    EXPECT_EQ(U(m.detail), "These entries were skipped:\nEntry 2: No size.\n\n"
                           "Some volumes could not be applied:\n/mnt/quil/B: access denied\n");
    EXPECT_EQ(m.style, 0x104);
    // A section whose text is empty is left out together with its heading and the blank line.
    m = ImportReportMessage("s", "", "/mnt/quil/B: access denied\n");
    EXPECT_EQ(U(m.detail), "Some volumes could not be applied:\n/mnt/quil/B: access denied\n");
    m = ImportReportMessage("s", "Entry 2: No size.\n", "");
    EXPECT_EQ(U(m.detail), "These entries were skipped:\nEntry 2: No size.\n");
}

}  // namespace
