// The user's configuration folder and the settings file installed from it.
#include "desktop/foundation/settings.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <wx/confbase.h>
#include <wx/log.h>

#include <stdlib.h>
#include <sys/stat.h>

using namespace quil::test;

// One row of the config-folder table: xdg is the value the config-home variable would hold, and
// expected is the folder chosen for the home folder "/home/ann".
struct ConfigDirCase {
    const char* name;
    const char* xdg;  // null: unset
    const char* expected;
};

// Makes GoogleTest print a failing case by its name rather than dumping the struct's raw bytes.
void PrintTo(const ConfigDirCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigDirChoice : public testing::TestWithParam<ConfigDirCase> {};

TEST_P(ConfigDirChoice, FromEnvironment) {
    // ConfigDirFrom takes the variable's value and the home folder as arguments, so this table
    // checks the choice without touching the process environment.
    EXPECT_EQ(ConfigDirFrom(GetParam().xdg, "/home/ann").utf8_string(), GetParam().expected);
}

// Only an absolute value is used as it stands, trailing slash included; null, empty and relative
// values all fall back to the home folder's ".config".
const ConfigDirCase kConfigDirCases[] = {
    {"Unset", nullptr, "/home/ann/.config"},
    {"Empty", "", "/home/ann/.config"},
    {"Relative", "cfg/here", "/home/ann/.config"},
    {"Absolute", "/srv/cfg", "/srv/cfg"},
    {"AbsoluteWithSlash", "/srv/cfg/", "/srv/cfg/"},
};
// Each case's name becomes the test name, so the names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Env, ConfigDirChoice, testing::ValuesIn(kConfigDirCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigDir, HomeFolderWhenConfigHomeIsUnusable) {
    // Nothing restores HOME, so later tests in the same process see "/home/bob".
    setenv("HOME", "/home/bob", 1);
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(ConfigDir(), "/home/bob/.config");
    unsetenv("XDG_CONFIG_HOME");
    // With the variable unset, the choice falls back to HOME, and SettingsDir adds "quilmem" below
    // the chosen folder.
    EXPECT_EQ(SettingsDir(), "/home/bob/.config/quilmem");
}

TEST(InitConfig, CreatesPrivateFolderAndWritesGuiConf) {
    // None of "deep/cfg" exists yet, so InitConfig has to create every missing folder down to
    // "quilmem".
    const std::string root = sandbox_scratch() + "/deep/cfg";
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    InitConfig();
    struct stat st {};
    ASSERT_EQ(stat((root + "/quilmem").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps permissions plus the setuid, setgid
    // and sticky bits, so the folder must be exactly owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Get(false) does not create a default object, so null here means InitConfig installed
    // nothing.
    wxConfigBase* config = wxConfigBase::Get(false);
    ASSERT_NE(config, nullptr);
    config->Write("WinWidth", 800L);
    config->Write("StatSpeed", false);
    ASSERT_TRUE(config->Flush());
    std::string text;
    ASSERT_EQ(read_file(root + "/quilmem/gui.conf", text), 0);
    EXPECT_NE(text.find("WinWidth=800"), std::string::npos) << text;
    // The boolean false is stored in the file as 0.
    EXPECT_NE(text.find("StatSpeed=0"), std::string::npos) << text;

    // A second install replaces the first object and reads the stored keys.
    InitConfig();
    // 640 is returned only when the key is missing, so 800 shows the new object loaded the flushed
    // file.
    EXPECT_EQ(wxConfigBase::Get(false)->ReadLong("WinWidth", 640), 800);
    // Set(nullptr) uninstalls the global object and returns it, and deleting it keeps it from
    // reaching later tests.
    delete wxConfigBase::Set(nullptr);
}

namespace {

// Counts what the toolkit logs while it is the active log target.
class CountingLog : public wxLog {
public:
    int messages = 0;

protected:
    // Counts each text the toolkit logs, at any level.
    void DoLogTextAtLevel(wxLogLevel, const wxString&) override { ++messages; }
};

}  // namespace

// Installing the settings reports neither a settings folder that cannot be made nor a gui.conf that
// cannot be read; the unreadable file leaves the defaults and is never overwritten.
TEST(InitConfig, UnusableFolderOrFileIsSilent) {
    const std::string root = sandbox_scratch() + "/cfg";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/quilmem").c_str(), 0755), 0);
    // The file is readable only by its owner, so the other user in the child cannot read it.
    ASSERT_EQ(write_file(root + "/quilmem/gui.conf", "WinWidth=900\n", 0600), 0);
    const std::string blocked = sandbox_scratch() + "/blocked";
    // Mode 0555 keeps the other user from creating "cfg" inside this folder.
    ASSERT_EQ(mkdir(blocked.c_str(), 0555), 0);

    // The lambda's return value is the child's result: bit 1 means a missing config object or a
    // width other than the default, and bit 2 means something was logged.
    EXPECT_EQ(run_as_user(65534, 65534,
                          [&] {
                              auto* log = new CountingLog;
                              // SetActiveTarget returns the previous target, which is deleted
                              // here; the counting log stays active until the child ends.
                              delete wxLog::SetActiveTarget(log);
                              int rc = 0;
                              for (const std::string& home : {root, blocked + "/cfg"}) {
                                  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
                                  InitConfig();
                                  if (log->messages != 0) rc |= 2;
                                  wxConfigBase* config = wxConfigBase::Get(false);
                                  // Reading 900 instead of the default 640 would mean the
                                  // unreadable file had been read after all.
                                  if (!config || config->ReadLong("WinWidth", 640) != 640) rc |= 1;
                                  // The unreadable file is not replaced by what is written now.
                                  if (config) config->Write("WinWidth", 1000L);
                                  delete wxConfigBase::Set(nullptr);
                              }
                              return rc;
                          }),
              0);
    std::string text;
    ASSERT_EQ(read_file(root + "/quilmem/gui.conf", text), 0);
    // The file still holds only the original line, so the 1000 written in the child never reached
    // it.
    EXPECT_EQ(text, "WinWidth=900\n");
}
