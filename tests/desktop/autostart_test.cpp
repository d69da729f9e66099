// The autostart entry: its seven lines, the Exec escaping, what counts as disabled, and when the file
// is left alone, rewritten or removed.
#include "desktop/foundation/autostart.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quil::test;

namespace {

// Each line from AutostartEntryLines gets its own "\n", the last one included, so the result is
// exactly the file text that WriteAutostartEntry is expected to leave on disk.
std::string Entry(const wxString& exe) {
    std::string text;
    for (const wxString& line : AutostartEntryLines(exe)) text += line.utf8_string() + "\n";
    return text;
}

// Each test builds its paths under the sandbox scratch folder, and SetUp creates neither folder.
// Tests that need an existing entry or folder make it themselves, and the others show that writing
// creates both folders.
class AutostartFile : public testing::Test {
protected:
    void SetUp() override {
        config = sandbox_scratch() + "/config";
        dir = config + "/autostart";
        file = dir + "/orvelline-quil.desktop";
    }
    // A failed read is reported with EXPECT, not ASSERT, so the test goes on and compares whatever
    // text was filled, an empty string if nothing was.
    std::string Read() {
        std::string text;
        EXPECT_EQ(read_file(file, text), 0);
        return text;
    }
    std::string config, dir, file;
};

}  // namespace

// Both the wording and the order of the seven lines are fixed, and the Exec path is always quoted
// and followed by --tray.
TEST(AutostartEntry, SevenLinesInOrder) {
    EXPECT_EQ(Entry("/usr/bin/quil-manager"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvelline Quillory\n"
              "Exec=\"/usr/bin/quil-manager\" --tray\n"
              "Icon=orvelline-quil\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

struct EscapeCase {
    const char* name;
    const char* path;
    const char* exec;
};

// Makes gtest print the case's name, not the raw bytes of the struct, when a case fails.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExecEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(ExecEscaping, QuotedAndEscaped) {
    EXPECT_EQ(AutostartExecLine(wxString::FromUTF8(GetParam().path)).utf8_string(), GetParam().exec);
}

const EscapeCase kEscapeCases[] = {
    {"Plain", "/opt/q/bin/quil-manager", R"(Exec="/opt/q/bin/quil-manager" --tray)"},
    {"Space", "/opt/my q/quil", R"(Exec="/opt/my q/quil" --tray)"},
    {"DoubleQuote", "/opt/a\"b/quil", R"(Exec="/opt/a\\"b/quil" --tray)"},
    {"Dollar", "/opt/$HOME/quil", R"(Exec="/opt/\\$HOME/quil" --tray)"},
    {"Backtick", "/opt/`id`/quil", R"(Exec="/opt/\\`id\\`/quil" --tray)"},
    {"Backslash", "/opt/a\\b/quil", R"(Exec="/opt/a\\\\b/quil" --tray)"},
    {"Percent", "/opt/100%/quil", R"(Exec="/opt/100%%/quil" --tray)"},
    {"NonAscii", "/opt/grüße/quil", R"(Exec="/opt/grüße/quil" --tray)"},
};
// The case name becomes the test's suffix, such as Paths/ExecEscaping.QuotedAndEscaped/Dollar.
INSTANTIATE_TEST_SUITE_P(Paths, ExecEscaping, testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Key and value compare without regard to case, and whitespace around the whole line is ignored.
// Spaces around '=', a leading '#', an empty line and other keys such as NoDisplay do not disable.
TEST(AutostartEntry, DisablingLines) {
    for (const char* line : {"Hidden=true", "hidden=TRUE", "  Hidden=true\t", "X-GNOME-Autostart-enabled=false",
                             " x-gnome-autostart-ENABLED=False "})
        EXPECT_TRUE(IsDisablingLine(line)) << line;
    for (const char* line : {"Hidden=false", "Hidden = true", "X-GNOME-Autostart-enabled=true", "NoDisplay=true",
                             "#Hidden=true", ""})
        EXPECT_FALSE(IsDisablingLine(line)) << line;
}

TEST(AutostartEntry, FileUnderConfigHome) {
    // The variable is overwritten for the rest of the process, and the path is then
    // $XDG_CONFIG_HOME/autostart/orvelline-quil.desktop.
    setenv("XDG_CONFIG_HOME", "/home/u/cfg", 1);
    EXPECT_EQ(AutostartFilePath(), "/home/u/cfg/autostart/orvelline-quil.desktop");
}

TEST_F(AutostartFile, EnableCreatesFolderAndSevenLines) {
    // Written in UTF-8 with the Exec argument escaped, and recognised as current afterwards.
    const wxString exe = wxString::FromUTF8("/opt/grüße \"$q\"/bin/quil-manager");
    // Neither the config nor the autostart folder exists yet, so this call has to create both
    // before it writes.
    ASSERT_TRUE(WriteAutostartEntry(file, exe, true));
    const std::string text = Read();
    EXPECT_EQ(text, Entry(exe));
    // Checks the exact escaped Exec line in the file's bytes, with the non-ASCII letters spelled
    // as their UTF-8 bytes.
    EXPECT_NE(text.find("Exec=\"/opt/gr\xC3\xBC\xC3\x9F" R"(e \\"\\$q\\"/bin/quil-manager" --tray)" "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(AutostartEntryEnabled(file));
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    EXPECT_TRUE(WriteAutostartEntry(file, exe, true));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // a current entry is not written again
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// An entry is judged current by its Exec line and by having no disabling line, not by its whole
// text, so the extra Comment line and the missing other lines survive.
TEST_F(AutostartFile, MatchingEnabledEntryIsLeftUntouched) {
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string own = "[Desktop Entry]\nExec=\"/opt/q/quil\" --tray\nComment=mine\n";
    ASSERT_EQ(write_file(file, own), 0);
    EXPECT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", true));
    EXPECT_EQ(Read(), own);
}

TEST_F(AutostartFile, StaleOrDisabledEntryIsRewritten) {
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The first text has a wrong Exec path but no disabling line, so it still counts as enabled.
    // The other two have the right path but are disabled. Each of the three is replaced by the
    // full seven-line entry.
    for (const std::string old : {"Exec=\"/old/place/quil\" --tray\n",
                                  "Exec=\"/opt/q/quil\" --tray\n  hidden=True \n",
                                  "Exec=\"/opt/q/quil\" --tray\nX-GNOME-Autostart-enabled=false\n"}) {
        ASSERT_EQ(write_file(file, old), 0);
        EXPECT_EQ(AutostartEntryEnabled(file), old.find("/old/") != std::string::npos) << old;
        EXPECT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", true)) << old;
        EXPECT_EQ(Read(), Entry("/opt/q/quil")) << old;
    }
}

TEST_F(AutostartFile, DisableRemovesAndMissingCountsAsDone) {
    // With no file at all, disabling succeeds and the entry reads as not enabled. After an entry
    // is created, disabling deletes the file.
    EXPECT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", false));
    EXPECT_FALSE(AutostartEntryEnabled(file));
    ASSERT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", true));
    EXPECT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", false));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

// A line break would smuggle lines of its own into the entry; a relative or empty path (the executable
// could not be found) would replace a working entry with one that starts nothing.
TEST_F(AutostartFile, UnusablePathIsRefusedAndEntryKept) {
    ASSERT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", true));
    const std::string before = Read();
    for (const char* path : {"/opt/q\nHidden=true/quil", "/opt/q\r/quil", "", "quil-manager", "bin/quil-manager"}) {
        EXPECT_FALSE(WriteAutostartEntry(file, path, true)) << path;
        EXPECT_EQ(Read(), before) << path;
    }
    // Nor is a fresh entry created from such a path.
    ASSERT_TRUE(WriteAutostartEntry(file, "", false));
    EXPECT_FALSE(WriteAutostartEntry(file, "", true));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(AutostartFile, UnreadableEntryCountsAsDisabledAndCannotBeReplaced) {
    ASSERT_TRUE(WriteAutostartEntry(file, "/opt/q/quil", true));
    // The file becomes unreadable and the folder read-only. As uid and gid 65534 in a child
    // process, the entry must count as disabled and the write must fail; the child returns 0 only
    // when both hold.
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    const std::string f = file;
    EXPECT_EQ(run_as_user(65534, 65534, [f] {
                  return !AutostartEntryEnabled(f) && !WriteAutostartEntry(f, "/opt/q/quil", true) ? 0 : 1;
              }),
              0);
}
