// Export Volume List and Import Volume List from the File menu against the scripted service: the
// document written, the volumes an import stores and how it merges with the configured ones.
#include "desktop/mainwindow/startup.h"
#include "tests/desktop/gui/command_fixture.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/defs.h>

#include <gtk/gtk.h>

#include <dirent.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

const char kGoldenFile[] = QUIL_SOURCE_DIR "/tests/desktop/corpus/volume_list/golden.json";

// The two volumes of the golden document as the service lists them.
std::vector<FakeVolume> GoldenVolumes() {
    FakeVolume work("/mnt/quil/Work");
    work.size(536870912).compression(2).flags(QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH).autosave(300);
    work.image("/home/u/work.qli").folders("docs,src/x\r");
    work.info.mode = 01777;
    strcpy(work.info.pending_mount, "/mnt/quil/Projects");
    FakeVolume cafe("/mnt/quil/Caf\xC3\xA9");
    cafe.compression(7).mountable(false).noAutoSave().source("/home/u/src\xFF");
    return {work, cafe};
}

class TransferCommand : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // An import checks what a volume names as the Add Volume dialog does: the golden document's
        // image folder and source folder exist.
        ASSERT_EQ(sandbox_fresh("/home"), 0);
        ASSERT_EQ(mkdir("/home/u", 0755), 0);
        ASSERT_EQ(mkdir("/home/u/src\xEF\xBF\xBD", 0755), 0);
        char dir[] = "/tmp/quil-transfer-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
    }
    void TearDown() override {
        CommandTest::TearDown();
        (void)system(("rm -rf '" + folder + "'").c_str());
    }
    std::vector<FakeRequest> Of(int32_t code) const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : Sent())
            if (r.code == code) out.push_back(r);
        return out;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                    names.push_back(e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    wxString Path(const std::string& name) const { return wxString::FromUTF8(folder + "/" + name); }

    std::string folder;
};

// The file choosers of Export, Import and Save As open in the user's home, not in the folder the
// program happens to run in.
TEST_F(TransferCommand, FileChoosersOpenAtHome) {
    const char* before = getenv("HOME");
    const std::string kept = before != nullptr ? before : "";
    ASSERT_EQ(setenv("HOME", folder.c_str(), 1), 0);
    OpenWith({FakeVolume("/mnt/quil/Scratch").mounted()}, "/mnt/quil/Scratch");
    for (int id : {ID_EXPORT_LIST, ID_IMPORT_LIST, ID_SAVE_AS}) {
        recorder.Answer(wxID_CANCEL);
        Run(id);
    }
    if (before != nullptr)
        setenv("HOME", kept.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_EQ(recorder.Seen().size(), 3u);
    for (const RecordedDialog& d : recorder.Seen()) EXPECT_EQ(U(d.directory), folder) << U(d.caption);
}

TEST_F(TransferCommand, ExportWritesTheGoldenDocument) {
    OpenWith(GoldenVolumes(), nullptr);
    recorder.Answer(wxID_OK, ChoosePath(Path("volumes")));  // typed without an extension
    Run(ID_EXPORT_LIST);
    ASSERT_EQ(recorder.Seen().size(), 1u);
    const RecordedDialog& dialog = recorder.Seen()[0];
    EXPECT_EQ(U(dialog.caption), "Export Volume List");
    EXPECT_EQ(U(dialog.message), "volumes.json");
    EXPECT_EQ(U(dialog.wildcard), "JSON files (*.json)|*.json");
    EXPECT_EQ(dialog.style & 0xFF, 6);
    EXPECT_EQ(Files(), std::vector<std::string>{"volumes.json"});

    // The list shows the volumes by name (Café before Work); the golden document has them the other
    // way round, otherwise byte for byte.
    std::string golden, written;
    ASSERT_EQ(read_file(kGoldenFile, golden), 0);
    ASSERT_EQ(read_file(folder + "/volumes.json", written), 0);
    nlohmann::json expected = nlohmann::json::parse(golden);
    ASSERT_EQ(expected.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), golden);
    std::reverse(expected["volumes"].begin(), expected["volumes"].end());
    EXPECT_EQ(written, expected.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(FlashedText(), "Exported 2 volumes.");
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DETAILS, CMD_DETAILS}));
}

TEST_F(TransferCommand, AnAppendedNameIsNotReplacedWithoutAsking) {
    OpenWith(GoldenVolumes(), nullptr);
    ASSERT_EQ(write_file(folder + "/volumes.json", "mine"), 0);
    recorder.Answer(wxID_OK, ChoosePath(Path("volumes")));
    recorder.Answer(wxID_NO);
    Run(ID_EXPORT_LIST);
    ASSERT_EQ(Headlines().size(), 2u);
    EXPECT_EQ(Headlines()[1], "A file named \"" + folder + "/volumes.json\" already exists.");
    std::string text;
    ASSERT_EQ(read_file(folder + "/volumes.json", text), 0);
    EXPECT_EQ(text, "mine");
    EXPECT_TRUE(Sent().empty());

    recorder.Answer(wxID_OK, ChoosePath(Path("volumes")));
    recorder.Answer(wxID_YES);
    Run(ID_EXPORT_LIST);
    ASSERT_EQ(read_file(folder + "/volumes.json", text), 0);
    EXPECT_EQ(text.substr(0, 1), "{");
    EXPECT_EQ(Files(), std::vector<std::string>{"volumes.json"});
}

TEST_F(TransferCommand, ExportFailures) {
    // Nothing listed: no file dialog.
    OpenWith({}, nullptr);
    recorder.Answer(wxID_OK);
    Run(ID_EXPORT_LIST);
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Nothing to export"});
    EXPECT_EQ(Detail(0), "There are no configured volumes to export.");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x804);

    // No configuration readable: no file.
    volumes.set_volumes(GoldenVolumes());
    ASSERT_TRUE(WaitForRows(2));
    volumes.fail(CMD_DETAILS, -13);
    recorder.Answer(wxID_OK, ChoosePath(Path("volumes.json")));
    recorder.Answer(wxID_OK);
    Run(ID_EXPORT_LIST);
    EXPECT_EQ(Headlines().back(), "Could not export the configuration");
    EXPECT_EQ(Detail(recorder.Seen().size() - 1), "The configuration could not be serialised.");
    EXPECT_TRUE(Files().empty());

    // A file that cannot be written (the name is a folder's): nothing is left beside it.
    volumes.fail(CMD_DETAILS, 0);
    ASSERT_EQ(mkdir((folder + "/taken.json").c_str(), 0755), 0);
    recorder.Answer(wxID_OK, ChoosePath(Path("taken.json")));
    recorder.Answer(wxID_OK);
    Run(ID_EXPORT_LIST);
    EXPECT_EQ(Detail(recorder.Seen().size() - 1), "Could not write " + folder + "/taken.json.");
    EXPECT_EQ(Files(), std::vector<std::string>{"taken.json"});
}

// The records the golden document's volumes are stored as.
void ExpectGoldenWork(const quil_wire_volume_config& c) {
    EXPECT_STREQ(c.mount_point, "/mnt/quil/Work");
    EXPECT_EQ(c.size, 536870912u);
    EXPECT_EQ(c.compress, 2u);
    EXPECT_EQ(c.mode, 01777u);
    EXPECT_STREQ(c.folders, "docs,src/x");  // trimmed, as the Add Volume dialog stores a typed line
    EXPECT_EQ(c.mountable, 1u);
    EXPECT_EQ(c.autosave, 300u);
    EXPECT_EQ(c.flags, QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH);
    EXPECT_EQ(c.noautosave, 0u);
    EXPECT_STREQ(c.image, "/home/u/work.qli");
    EXPECT_STREQ(c.source, "-");
}

void ExpectGoldenCafe(const quil_wire_volume_config& c) {
    EXPECT_STREQ(c.mount_point, "/mnt/quil/Caf\xC3\xA9");
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(c.compress, 0u);
    EXPECT_EQ(c.mountable, 0u);
    EXPECT_EQ(c.noautosave, 1u);
    EXPECT_STREQ(c.folders, "");
    EXPECT_STREQ(c.image, "-");
    EXPECT_STREQ(c.source, "/home/u/src\xEF\xBF\xBD");
}

TEST_F(TransferCommand, ImportOfTheGoldenDocumentStoresItsVolumes) {
    OpenWith({}, nullptr);
    recorder.Answer(wxID_OK, ChoosePath(kGoldenFile));
    Run(ID_IMPORT_LIST);
    ASSERT_EQ(recorder.Seen().size(), 1u);
    EXPECT_EQ(U(recorder.Seen()[0].caption), "Import Volume List");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFF, 17);
    ASSERT_EQ(SentCodes(), (std::vector<int32_t>{CMD_CONFIG_ADD, CMD_CONFIG_ADD}));
    ExpectGoldenWork(Payload<quil_wire_volume_config>(Sent()[0]));
    ExpectGoldenCafe(Payload<quil_wire_volume_config>(Sent()[1]));
    EXPECT_EQ(FlashedText(), "Imported 2 volumes.");
    EXPECT_TRUE(Of(CMD_CREATE).empty());  // stored, never mounted
}

struct MergeCase {
    const char* name;
    int answer;
    std::vector<std::string> stored;
    std::string status;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

const MergeCase kMergeCases[] = {
    {"Overwrite", wxID_YES, {"/mnt/quil/Work", "/mnt/quil/Caf\xC3\xA9"}, "Imported 2 volumes."},
    {"KeepExisting", wxID_NO, {"/mnt/quil/Caf\xC3\xA9"}, "Imported 1 volume. 1 existing volume was skipped."},
    {"Cancel", wxID_CANCEL, {}, ""},
};

class ImportMerge : public TransferCommand, public testing::WithParamInterface<MergeCase> {};

TEST_P(ImportMerge, AsAnswered) {
    const MergeCase& c = GetParam();
    // Listed with a trailing slash: the same folder.
    OpenWith({FakeVolume("/mnt/quil/Work/")}, nullptr);
    recorder.Answer(wxID_OK, ChoosePath(kGoldenFile));
    recorder.Answer(c.answer);
    Run(ID_IMPORT_LIST);
    ASSERT_EQ(Headlines().size(), 2u);
    EXPECT_EQ(Headlines()[1], "1 of these volumes already have a configuration (/mnt/quil/Work).");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x11A);
    std::vector<std::string> stored;
    for (const FakeRequest& r : Of(CMD_CONFIG_ADD)) stored.push_back(Payload<quil_wire_volume_config>(r).mount_point);
    EXPECT_EQ(stored, c.stored);
    if (c.status.empty())
        EXPECT_EQ(frame->FlashedMessages(), 0u);  // cancelled: nothing said
    else
        EXPECT_EQ(FlashedText(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Answers, ImportMerge, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every field is checked as the Add Volume dialog checks it; an unknown value refuses its entry rather
// than being replaced. Only the sound volumes are stored, each skipped entry is named with its reason,
// and the counts of the summary add up to the file's entries.
TEST_F(TransferCommand, ImportStoresOnlySoundEntriesAndNamesEachSkippedOne) {
    OpenWith({}, nullptr);
    ASSERT_EQ(mkdir((folder + "/images").c_str(), 0755), 0);
    ASSERT_EQ(write_file(folder + "/list.json", R"({"platform": "linux", "volumes": [
        {"mountPoint": "/mnt/quil/Fine", "sizeBytes": 67108864, "compression": "fast", "folders": ["docs"]},
        {"mountPoint": "/mnt/quil/Bogus", "sizeBytes": 67108864, "compression": "bogus"},
        {"mountPoint": "/mnt/quil/NoSize"},
        {"mountPoint": "/mnt/quil/Escape", "sizeBytes": 67108864, "folders": ["../escape"]},
        {"mountPoint": "relative/path", "sizeBytes": 67108864},
        {"mountPoint": "/mnt/quil/Huge", "sizeBytes": 9007199254740992},
        {"mountPoint": "/mnt/quil/Folder", "sizeBytes": 67108864, "imagePath": ")" + folder + R"(/images"},
        {"mountPoint": "/mnt/quil/Refused", "sizeBytes": 67108864},
        {"mountPoint": "/mnt/quil/Image", "sizeBytes": 67108864, "imagePath": ")" + folder + R"(/images/new.qli"}]})"),
              0);
    fake.set_responder(CMD_CONFIG_ADD, [](const FakeRequest& r) {
        quil_wire_volume_config c{};
        memcpy(&c, r.payload.data(), std::min(r.payload.size(), sizeof c));
        return FakeAnswer{.status = strcmp(c.mount_point, "/mnt/quil/Refused") == 0 ? -13 : 0};
    });
    recorder.Answer(wxID_OK, ChoosePath(Path("list.json")));
    recorder.Answer(wxID_OK);
    Run(ID_IMPORT_LIST);
    ASSERT_EQ(Headlines().size(), 2u);
    EXPECT_EQ(Headlines()[1], "Imported 2 volumes. 6 invalid entries were skipped. 1 volume could not be applied.");
    const std::string detail = Detail(1);
    const size_t huge = detail.find("/mnt/quil/Huge: The maximum volume size on this system is ");
    ASSERT_NE(huge, std::string::npos) << detail;
    const std::string hugeLine = detail.substr(huge, detail.find('\n', huge) + 1 - huge);
    EXPECT_EQ(detail, "These entries were skipped:\n"
                      "/mnt/quil/Bogus: Unknown value \"bogus\" for \"compression\".\n"
                      "/mnt/quil/NoSize: No size (\"sizeBytes\") is given.\n"
                      "/mnt/quil/Escape: \"..\" cannot be used as a folder name.\n"
                      "relative/path: Must be an absolute path.\n" +
                          hugeLine +
                          "/mnt/quil/Folder: Path is a folder, not a file.\n"
                          "\n"
                          "Some volumes could not be applied:\n"
                          "/mnt/quil/Refused: access denied (error 13)\n");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x104);
    std::vector<std::string> sent;
    for (const FakeRequest& r : Of(CMD_CONFIG_ADD)) sent.push_back(Payload<quil_wire_volume_config>(r).mount_point);
    EXPECT_EQ(sent, (std::vector<std::string>{"/mnt/quil/Fine", "/mnt/quil/Refused", "/mnt/quil/Image"}));
    const quil_wire_volume_config fine = Payload<quil_wire_volume_config>(Of(CMD_CONFIG_ADD)[0]);
    EXPECT_EQ(fine.compress, 1u);
    EXPECT_STREQ(fine.folders, "docs");
}

// The report as GTK shows it, in English and in German.
TEST_F(TransferCommand, ImportReportScreenshots) {
    OpenWith({}, nullptr);
    ASSERT_EQ(write_file(folder + "/list.json", R"({"platform": "linux", "volumes": [
        {"mountPoint": "/mnt/quil/Fine", "sizeBytes": 67108864},
        {"mountPoint": "/mnt/quil/Bogus", "sizeBytes": 67108864, "compression": "bogus"},
        {"mountPoint": "/mnt/quil/NoSize"},
        {"mountPoint": "/mnt/quil/Escape", "sizeBytes": 67108864, "folders": ["../escape"]},
        {"mountPoint": "relative/path", "sizeBytes": 67108864},
        {"mountPoint": "/mnt/quil/Refused", "sizeBytes": 67108864}]})"),
              0);
    fake.set_responder(CMD_CONFIG_ADD, [](const FakeRequest& r) {
        quil_wire_volume_config c{};
        memcpy(&c, r.payload.data(), std::min(r.payload.size(), sizeof c));
        return FakeAnswer{.status = strcmp(c.mount_point, "/mnt/quil/Refused") == 0 ? -13 : 0};
    });
    ScreenshotInBothLanguages(ID_IMPORT_LIST, "import_report", wxID_OK,
                              [&] { recorder.Answer(wxID_OK, ChoosePath(Path("list.json"))); });
}

// With the service stopped the list is empty, and Export says why instead of "nothing to export".
TEST_F(TransferCommand, ExportWithTheServiceStoppedSaysItIsNotRunning) {
    OpenWith({}, nullptr);
    fake.stop();
    recorder.Answer(wxID_OK);
    Run(ID_EXPORT_LIST);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Could not export the configuration"});
    EXPECT_EQ(Detail(0), "The configuration could not be read because the Quillory service is not running.");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x204);
    EXPECT_TRUE(Files().empty());
}

// The service stops between the poll that listed the volumes and the reading of their configurations:
// Export says so, and writes no file.
TEST_F(TransferCommand, ExportWhenTheServiceStopsAfterTheListWasPolled) {
    OpenWith(GoldenVolumes(), nullptr);
    recorder.Answer(wxID_OK, [&](wxDialog* d) {
        ChoosePath(Path("volumes.json"))(d);
        fake.stop();
    });
    recorder.Answer(wxID_OK);
    Run(ID_EXPORT_LIST);
    ASSERT_EQ(Headlines().size(), 2u);
    EXPECT_EQ(Headlines()[1], "Could not export the configuration");
    EXPECT_EQ(Detail(1), "The configuration could not be read because the Quillory service is not running.");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x204);
    EXPECT_TRUE(Files().empty());
}

TEST_F(TransferCommand, ImportOfAFileThatIsNoVolumeList) {
    OpenWith({}, nullptr);
    ASSERT_EQ(write_file(folder + "/other.json", R"({"platform": "windows", "volumes": []})"), 0);
    recorder.Answer(wxID_OK, ChoosePath(Path("other.json")));
    recorder.Answer(wxID_OK);
    Run(ID_IMPORT_LIST);
    ASSERT_EQ(Headlines().size(), 2u);
    EXPECT_EQ(Headlines()[1], "Could not import the configuration");
    EXPECT_EQ(Detail(1), "The file is not a valid Quillory volume list, or contains no volumes.");
    EXPECT_TRUE(Sent().empty());
}

// ---- The file chooser, as GTK builds it, speaks the program's language.

// Every text a GTK widget tree shows: labels, buttons, column titles.
void CollectTexts(GtkWidget* widget, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(widget)) out.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_TREE_VIEW(widget)) {
        for (guint i = 0; i < gtk_tree_view_get_n_columns(GTK_TREE_VIEW(widget)); ++i) {
            const char* title = gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(widget), i));
            if (title != nullptr) out.push_back(title);
        }
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) { CollectTexts(child, *static_cast<std::vector<std::string>*>(data)); },
            &out);
}

GtkWidget* ShownFileChooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
}

struct ChooserCase {
    const char* name;
    const char* language;
    bool germanLocale;  // the system has de_DE.UTF-8 generated
    const char* systemLocale;  // the messages locale of the user's session
    const char* otherLocations;  // how the chooser's side bar names "Other Locations"
    const char* ctrlKey;         // how GTK names the Ctrl key in menus
};

void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

class FileChooserLanguage : public MainWindowTest, public testing::WithParamInterface<ChooserCase> {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (IsSkipped()) return;
        const char* language = getenv("LANGUAGE");
        savedLanguage = language ? language : "";
        hadLanguage = language != nullptr;
        const char* locpath = getenv("LOCPATH");
        savedLocpath = locpath ? locpath : "";
        hadLocpath = locpath != nullptr;
        savedMessages = setlocale(LC_MESSAGES, nullptr);
    }
    void TearDown() override {
        hadLanguage ? setenv("LANGUAGE", savedLanguage.c_str(), 1) : unsetenv("LANGUAGE");
        hadLocpath ? setenv("LOCPATH", savedLocpath.c_str(), 1) : unsetenv("LOCPATH");
        setlocale(LC_MESSAGES, savedMessages.c_str());
        WriteSetting("Language", "");
        InstallTranslations();
        MainWindowTest::TearDown();
    }
    std::string savedLanguage, savedLocpath, savedMessages;
    bool hadLanguage = false, hadLocpath = false;
};

// A system whose locale is not German (C), with and without the German locale generated, and a German
// session with the program in English: the Import command's chooser follows the program's language.
TEST_P(FileChooserLanguage, FollowsTheProgramsLanguage) {
    const ChooserCase& c = GetParam();
    if (c.germanLocale) {
        const std::string dir = sandbox_scratch() + "/locale";
        const std::string build = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (system(build.c_str()) != 0) GTEST_SKIP() << "no de_DE locale source (Debian package locales)";
        setenv("LOCPATH", dir.c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
    unsetenv("LANGUAGE");
    ASSERT_NE(setlocale(LC_MESSAGES, c.systemLocale), nullptr);
    WriteSetting("Language", c.language);
    InstallTranslations();
    UseLanguageInGtk();
    const std::string messages = setlocale(LC_MESSAGES, nullptr);
    if (c.germanLocale) {
        EXPECT_EQ(messages, "de_DE.UTF-8");
    } else {
        EXPECT_TRUE(messages == "C.UTF-8" || messages == "de_DE.UTF-8") << messages;  // a system may have it
    }

    // The key names of the menus follow too (GTK looks them up once, when it draws its first menu).
    EXPECT_STREQ(g_dpgettext2("gtk30", "keyboard label", "Ctrl"), c.ctrlKey);

    MainFrame* f = OpenFrame();
    f->Show();
    std::vector<std::string> texts;
    WhenOnScreen(ShownFileChooser, [&](GtkWidget* chooser) {
        // On the screen whole, for the screenshot; the side bar fills in meanwhile, later on a busy machine.
        gtk_window_move(GTK_WINDOW(chooser), 0, 0);
        gtk_window_resize(GTK_WINDOW(chooser), 760, 480);
        PumpUntil(
            [&] {
                texts.clear();
                CollectTexts(chooser, texts);
                return std::find(texts.begin(), texts.end(), c.otherLocations) != texts.end();
            },
            kPatience);
        EXPECT_TRUE(SaveWidgetScreenshot(chooser, std::string("file_chooser_") + c.name));
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }, "the file chooser");
    f->ProcessCommand(ID_IMPORT_LIST);
    ASSERT_FALSE(texts.empty()) << "no file chooser came";
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.otherLocations), texts.end()) << [&] {
        std::string all;
        for (const std::string& t : texts) all += "[" + t + "]";
        return all;
    }();
}

INSTANTIATE_TEST_SUITE_P(Systems, FileChooserLanguage,
                         testing::Values(ChooserCase{"de", "de", true, "C", "Andere Orte", "Strg"},
                                         ChooserCase{"de_without_locale", "de", false, "C", "Andere Orte", "Strg"},
                                         ChooserCase{"en_on_german", "en", true, "de_DE.UTF-8", "Other Locations",
                                                     "Ctrl"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
