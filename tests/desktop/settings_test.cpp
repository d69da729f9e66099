// The user's configuration folder and the settings file installed from it.
#include "desktop/foundation/settings.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <wx/confbase.h>

#include <stdlib.h>
#include <sys/stat.h>

using namespace quil::test;

struct ConfigDirCase {
    const char* name;
    const char* xdg;  // null: unset
    const char* expected;
};

void PrintTo(const ConfigDirCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigDirChoice : public testing::TestWithParam<ConfigDirCase> {};

TEST_P(ConfigDirChoice, FromEnvironment) {
    EXPECT_EQ(ConfigDirFrom(GetParam().xdg, "/home/ann").utf8_string(), GetParam().expected);
}

const ConfigDirCase kConfigDirCases[] = {
    {"Unset", nullptr, "/home/ann/.config"},
    {"Empty", "", "/home/ann/.config"},
    {"Relative", "cfg/here", "/home/ann/.config"},
    {"Absolute", "/srv/cfg", "/srv/cfg"},
    {"AbsoluteWithSlash", "/srv/cfg/", "/srv/cfg/"},
};
INSTANTIATE_TEST_SUITE_P(Env, ConfigDirChoice, testing::ValuesIn(kConfigDirCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigDir, HomeFolderWhenConfigHomeIsUnusable) {
    setenv("HOME", "/home/bob", 1);
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(ConfigDir(), "/home/bob/.config");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsDir(), "/home/bob/.config/quilmem");
}

TEST(InitConfig, CreatesPrivateFolderAndWritesGuiConf) {
    const std::string root = sandbox_scratch() + "/deep/cfg";
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    InitConfig();
    struct stat st {};
    ASSERT_EQ(stat((root + "/quilmem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    wxConfigBase* config = wxConfigBase::Get(false);
    ASSERT_NE(config, nullptr);
    config->Write("WinWidth", 800L);
    config->Write("StatSpeed", false);
    ASSERT_TRUE(config->Flush());
    std::string text;
    ASSERT_EQ(read_file(root + "/quilmem/gui.conf", text), 0);
    EXPECT_NE(text.find("WinWidth=800"), std::string::npos) << text;
    EXPECT_NE(text.find("StatSpeed=0"), std::string::npos) << text;

    // A second install replaces the first object and reads the stored keys.
    InitConfig();
    EXPECT_EQ(wxConfigBase::Get(false)->ReadLong("WinWidth", 640), 800);
    delete wxConfigBase::Set(nullptr);
}
