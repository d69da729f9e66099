// The shutdown order of volumes under systemd: mount unit names as systemd derives them, and the
// drop-in written for each volume and dropped at its unmount.
#include "service/base/unit_order.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quil::test;

namespace {

// Each name is checked against systemd-escape's own output, covering spaces, non-ASCII bytes,
// parentheses, doubled and trailing slashes, a backslash, the root, colons and leading dots.
TEST(UnitName, AsSystemdEscapesMountPoints) {
    for (const char* path : {"/mnt/quil/a", "/tmp/fi-exp/share/f", "/mnt/quil/with space", "/mnt/.hidden/x",
                             "/mnt/\xc3\xbc" "mlaut", "/home/u/My Files (2)", "/a//b/", "/srv/back\\slash", "/",
                             "/mnt/quil/a:b_c.d", "/.dot"}) {
        Program escape;
        ASSERT_EQ(start_program({"/usr/bin/systemd-escape", "--path", "--suffix=mount", path}, escape), 0);
        ASSERT_EQ(escape.wait(kPatience), 0) << escape.log();
        std::string expected = escape.log();
        expected.pop_back();  // the newline
        char name[256];
        ASSERT_EQ(unit_name_of_mount(path, name, sizeof name), 0) << path;
        EXPECT_EQ(std::string(name), expected) << path;
    }
    char name[256];
    // -22 is -EINVAL: relative paths and paths with "." or ".." components are refused.
    EXPECT_EQ(unit_name_of_mount("relative/x", name, sizeof name), -22);
    EXPECT_EQ(unit_name_of_mount("/mnt/../x", name, sizeof name), -22);
    EXPECT_EQ(unit_name_of_mount("/mnt/./x", name, sizeof name), -22);
    // -36 is -ENAMETOOLONG, both when the buffer is too small and when the name cannot fit in 256
    // bytes.
    EXPECT_EQ(unit_name_of_mount("/mnt/quil/long", name, 10), -36);
    EXPECT_EQ(unit_name_of_mount(("/" + std::string(300, 'n')).c_str(), name, sizeof name), -36);
}

TEST(UnitOrder, ADropInPerVolumeUntilItsUnmount) {
    std::string root = sandbox_scratch() + "/units";
    unit_order_set_root(root.c_str(), 1);
    unit_order_volume("/mnt/quil/a b");
    // The space is escaped as \x20, as systemd-escape does it; each drop-in gets its own
    // <unit>.mount.d directory.
    const std::string file = root + "/mnt-quil-a\\x20b.mount.d/50-quilmemd-order.conf";
    std::string text;
    ASSERT_EQ(read_file(file, text), 0);
    EXPECT_NE(text.find("[Unit]\nBefore=quilmemd.service\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Forgetting removes both the file and its directory, as the next two checks show.
    unit_order_forget("/mnt/quil/a b");
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_NE(access((root + "/mnt-quil-a\\x20b.mount.d").c_str(), F_OK), 0);
    // Without systemd nothing is written.
    unit_order_set_root(root.c_str(), 0);
    unit_order_volume("/mnt/quil/c");
    EXPECT_NE(access((root + "/mnt-quil-c.mount.d").c_str(), F_OK), 0);
    unit_order_set_root(nullptr, -1);
}

}  // namespace
