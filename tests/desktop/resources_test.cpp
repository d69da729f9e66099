// Where the program finds its resources, and the icon table.
#include "desktop/foundation/resources.h"
#include "desktop/foundation/single_instance.h"
#include "desktop/foundation/troubleshooter.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

using namespace quil::test;

namespace {

// Creates every prefix of `path` in turn, as `mkdir -p` would, and ignores each mkdir's result, so
// folders that already exist do no harm. Starting at 1 skips the leading slash. For "/a/b" the
// search from 2 finds the slash at 2, giving "/a". The next search from 3 gives npos, and
// substr(0, npos) is the whole "/a/b", which is made last and ends the loop.
void MakeDirs(const std::string& path) {
    std::string sofar;
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        sofar = path.substr(0, pos);
        (void)mkdir(sofar.c_str(), 0755);
    }
}

}  // namespace

// The executable sits two levels below `root`, so the share folder is `root`/share/quilmem. That
// folder wins only when it holds a regular plus.svg. Failing that, bin/icons next to the program
// is used if it exists. With neither, the share folder is still the answer.
TEST(ResourcesDir, ShareFolderThenIconsFolderThenShareFolder) {
    const std::string root = sandbox_scratch() + "/opt/x";
    const std::string exe = root + "/bin/prog";
    MakeDirs(root + "/bin");
    // Neither folder: the share folder all the same.
    EXPECT_EQ(ResourcesDirFor(exe).utf8_string(), root + "/share/quilmem");
    // Only the icons folder next to the program.
    MakeDirs(root + "/bin/icons");
    EXPECT_EQ(ResourcesDirFor(exe).utf8_string(), root + "/bin/icons");
    // A share folder without plus.svg, or with plus.svg as a folder, does not count.
    MakeDirs(root + "/share/quilmem/plus.svg");
    EXPECT_EQ(ResourcesDirFor(exe).utf8_string(), root + "/bin/icons");
    // The folder is removed so that a regular file can take its name.
    ASSERT_EQ(rmdir((root + "/share/quilmem/plus.svg").c_str()), 0);
    ASSERT_EQ(write_file(root + "/share/quilmem/plus.svg", "<svg/>"), 0);
    EXPECT_EQ(ResourcesDirFor(exe).utf8_string(), root + "/share/quilmem");
}

// A program in the root folder has no folder to step out of: its share folder is /share/quilmem.
TEST(ResourcesDir, ProgramInRootFolder) {
    EXPECT_EQ(ResourcesDirFor("/prog"), "/share/quilmem");
}

// Only a " (deleted)" at the very end of the path is cut; the same words inside a folder name
// stay.
TEST(ResourcesDir, ReplacedExecutableLosesDeletedSuffix) {
    EXPECT_EQ(WithoutDeletedSuffix("/usr/bin/quil-manager (deleted)"), "/usr/bin/quil-manager");
    EXPECT_EQ(WithoutDeletedSuffix("/usr/bin/quil-manager"), "/usr/bin/quil-manager");
    EXPECT_EQ(WithoutDeletedSuffix("/opt/x (deleted)/prog"), "/opt/x (deleted)/prog");
}

// The pairwise loop compares each entry with every other one, telling them apart by address.
// Lookup goes by the exact icon constant only: a similar name, a file name or the empty text all
// give nullptr.
TEST(IconTable, ThirteenDistinctNamesAndExactLookup) {
    ASSERT_EQ(IconTable().size(), 13u);
    EXPECT_STREQ(IconTable().front().name, ICON_ADD);
    EXPECT_STREQ(IconTable().back().name, ICON_LOGO);
    for (const IconEntry& a : IconTable())
        for (const IconEntry& b : IconTable())
            if (&a != &b) {
                EXPECT_STRNE(a.file, b.file);
            }
    EXPECT_STREQ(IconFileName(ICON_ADD), "plus.svg");
    EXPECT_STREQ(IconFileName(ICON_TRAY_WHITE), "quil_icon_plain-white.svg");
    EXPECT_STREQ(IconFileName(ICON_LOGO), "quil_icon_outline_tan.svg");
    EXPECT_EQ(IconFileName("icon_add"), nullptr);
    EXPECT_EQ(IconFileName("plus.svg"), nullptr);
    EXPECT_EQ(IconFileName(""), nullptr);
}

// The file is written with mode 0644, without an execute bit. The launch runs in a child as user
// and group 65534, and it must be refused there.
TEST(Troubleshooter, NextToTheProgramAndOnlyWhenExecutable) {
    EXPECT_EQ(TroubleshooterPathFor("/usr/bin/quil-manager"), "/usr/bin/orvelline-quil-troubleshoot");
    const std::string path = sandbox_scratch() + "/orvelline-quil-troubleshoot";
    EXPECT_FALSE(LaunchTroubleshooterAt(path));
    ASSERT_EQ(write_file(path, "#!/bin/sh\nexit 0\n", 0644), 0);
    EXPECT_EQ(run_as_user(65534, 65534, [path] { return LaunchTroubleshooterAt(path) ? 1 : 0; }), 0);
}

// The address is abstract: sun_path starts with a NUL and the name follows without a trailing NUL.
// The length is the family field plus that NUL plus the name, which is 2 + 1 + 19 for uid 1000.
// The largest uid shown is printed in full as an unsigned number.
TEST(SingleInstanceAddress, AbstractNameOfTheUser) {
    EXPECT_EQ(SingleInstanceName(1000), "orvelline-quil-1000");
    EXPECT_EQ(SingleInstanceName(4294967294u), "orvelline-quil-4294967294");
    sockaddr_un addr;
    const socklen_t len = SingleInstanceAddress(1000, addr);
    EXPECT_EQ(len, sizeof(sa_family_t) + 1 + strlen("orvelline-quil-1000"));
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(addr.sun_path[0], '\0');
    EXPECT_EQ(std::string(addr.sun_path + 1, len - sizeof(sa_family_t) - 1), "orvelline-quil-1000");
}
