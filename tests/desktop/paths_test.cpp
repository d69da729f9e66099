// Path helpers as texts and against the file system, and the folder-size walk.
#include "desktop/foundation/paths.h"

#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using quil::test::run_as_user;
using quil::test::sandbox_scratch;
using quil::test::write_file;

namespace {

// A path paired with what StripTrailingSlashes, PathBaseName and PathParent each return for it.
struct TextCase {
    const char* path;
    const char* stripped;
    const char* base;
    const char* parent;
};

// Trailing slashes are dropped before the base name and parent are taken, so "/a//" gives "/a",
// "a" and "/". A run of slashes alone gives "/" for all three, and a single relative name has an
// empty parent.
const TextCase kTextCases[] = {
    {"/", "/", "/", "/"},
    {"///", "/", "/", "/"},
    {"", "", "", ""},
    {"/a//", "/a", "a", "/"},
    {"/mnt/quil/Work/", "/mnt/quil/Work", "Work", "/mnt/quil"},
    {"/mnt/quil/Work", "/mnt/quil/Work", "Work", "/mnt/quil"},
    {"/Work", "/Work", "Work", "/"},
    {"Work", "Work", "Work", ""},
    {"a/b", "a/b", "b", "a"},
};

// The path is printed in quotes, so blank and slash-only cases stay readable in failure output.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class PathTexts : public testing::TestWithParam<TextCase> {};

TEST_P(PathTexts, StripBaseNameParent) {
    const TextCase& c = GetParam();
    EXPECT_EQ(StripTrailingSlashes(c.path), c.stripped);
    EXPECT_EQ(PathBaseName(c.path), c.base);
    EXPECT_EQ(PathParent(c.path), c.parent);
}

INSTANTIATE_TEST_SUITE_P(Table, PathTexts, testing::ValuesIn(kTextCases));

// JoinPath does not strip the left part, so a trailing slash yields "/mnt/quil//Work", while a
// left part of "/" still yields "/Work".
TEST(PathTexts, JoinAndVolumeNames) {
    EXPECT_EQ(JoinPath("/", "Work"), "/Work");
    EXPECT_EQ(JoinPath("/mnt/quil", "Work"), "/mnt/quil/Work");
    EXPECT_EQ(JoinPath("/mnt/quil/", "Work"), "/mnt/quil//Work");

    for (const char* good : {"Work", "My Files", "", "a.b-c_d"}) EXPECT_TRUE(IsValidVolumeName(good)) << good;
    EXPECT_TRUE(IsValidVolumeName(wxString::FromUTF8("Daten \xC3\xBC\xE6\x96\x87")));
    // Slashes, commas, square brackets and line breaks each make a volume name invalid.
    for (const char* bad : {"a/b", "a,b", "[a", "a]", "a\nb", "a\rb"}) EXPECT_FALSE(IsValidVolumeName(bad)) << bad;
}

// The fixture builds a scratch folder holding a folder with a one-byte file, a symbolic link to
// that folder, and a tmpfs mounted at mnt, so the test needs the right to mount.
class PathFiles : public testing::Test {
protected:
    void SetUp() override {
        root = sandbox_scratch();
        ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
        ASSERT_EQ(write_file(root + "/dir/file", "x"), 0);
        ASSERT_EQ(symlink((root + "/dir").c_str(), (root + "/link").c_str()), 0);
        ASSERT_EQ(mkdir((root + "/mnt").c_str(), 0755), 0);
        ASSERT_EQ(mount("quil-test", (root + "/mnt").c_str(), "tmpfs", 0, nullptr), 0);
    }
    // P prefixes the scratch root, so the expectations do not depend on where the scratch folder
    // lives.
    wxString P(const std::string& tail) const { return wxString::FromUTF8((root + tail).c_str()); }
    std::string root;
};

TEST_F(PathFiles, StatPathTellsFilesFoldersAndMountPoints) {
    struct Expect {
        wxString path;
        bool file, folder, mountPoint;
    };
    // The link reports as a folder, so StatPath follows symbolic links. "/" and the tmpfs report
    // as mount points, and /dev/null counts as a file.
    const Expect cases[] = {
        {P("/missing"), false, false, false}, {"/", false, true, true},
        {P("/dir"), false, true, false},      {P("/dir/file"), true, false, false},
        {P("/link"), false, true, false},     {P("/mnt"), false, true, true},
        {"", false, false, false},            {"/dev/null", true, false, false},
    };
    for (const Expect& e : cases) {
        // Every flag starts true, so each case shows that StatPath clears the flags that do not
        // apply, a missing path included.
        bool file = true, folder = true, mountPoint = true;
        StatPath(e.path, file, folder, mountPoint);
        EXPECT_EQ(file, e.file) << e.path;
        EXPECT_EQ(folder, e.folder) << e.path;
        EXPECT_EQ(mountPoint, e.mountPoint) << e.path;
    }
}

TEST_F(PathFiles, NormalizeAndCompare) {
    // For existing paths, NormalizePath collapses slashes and resolves the link, "." and "..". For
    // paths that do not exist it still collapses repeated and trailing slashes.
    EXPECT_EQ(NormalizePath(P("//dir///file")), P("/dir/file"));
    EXPECT_EQ(NormalizePath(P("/dir//")), P("/dir"));
    EXPECT_EQ(NormalizePath(P("/link/./file")), P("/dir/file"));
    EXPECT_EQ(NormalizePath(P("/dir/../dir")), P("/dir"));
    EXPECT_EQ(NormalizePath("//no//such///place/"), "/no/such/place");
    EXPECT_EQ(NormalizePath("///"), "/");

    // SamePath compares normalized forms, so a link equals its target and a trailing slash makes
    // no difference, but letter case does.
    EXPECT_TRUE(SamePath(P("/link"), P("/dir/")));
    EXPECT_TRUE(SamePath("/no//such/", "/no/such"));
    EXPECT_FALSE(SamePath(P("/dir"), P("/DIR")));
    EXPECT_FALSE(SamePath("/no/such", "/no/Such"));
}

// A file or folder chooser opens where the path typed into its field is, or in the user's home when
// the field leads nowhere: never in the folder the program happens to run in.
TEST_F(PathFiles, ChooserStartsAtThePathTypedOrAtHome) {
    const wxString home = "/home/u";
    struct Expect {
        wxString typed;
        wxString start;
    };
    // Surrounding spaces are trimmed. A typed path is walked up to the nearest existing folder,
    // but "/" is only used when the typed file sits directly in it; otherwise the chooser falls
    // back to home.
    const Expect cases[] = {
        {"", home},
        {"  ", home},
        {"images/a.qli", home},                       // relative
        {P("/dir/file"), P("/dir")},                  // an existing file: its folder
        {P("/dir/new.qli"), P("/dir")},               // a new file in an existing folder
        {P("/dir/"), P("/dir")},                      // a folder: itself
        {P("/dir/gone/deeper/x.qli") + " ", P("/dir")},  // the nearest folder that exists
        {"/no-such-folder/x.qli", home},              // only the root left
        {"/x.qli", "/"},                              // a file typed in the root
    };
    for (const Expect& e : cases) EXPECT_EQ(ChooserStartFolder(e.typed, home), e.start) << e.typed;
}

// A tree of 3 + 40 + 500 bytes in 3 files, beside things the walk must not count: a mounted file
// system, a symbolic link to a large tree, and a folder only root can read (4,000 bytes).
class Walk : public PathFiles {
protected:
    // Only a, sub/b and sub/deeper/c should count as the tree's own 543 bytes. The tmpfs file, the
    // link leading to the 90,000-byte file and the fifo must all be left out.
    void SetUp() override {
        PathFiles::SetUp();
        tree = root + "/tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(write_file(tree + "/a", "abc"), 0);
        ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tree + "/sub/deeper").c_str(), 0755), 0);
        ASSERT_EQ(write_file(tree + "/sub/b", std::string(40, 'b')), 0);
        ASSERT_EQ(write_file(tree + "/sub/deeper/c", std::string(500, 'c')), 0);
        ASSERT_EQ(mkdir((tree + "/mounted").c_str(), 0755), 0);
        ASSERT_EQ(mount("quil-test", (tree + "/mounted").c_str(), "tmpfs", 0, nullptr), 0);
        ASSERT_EQ(write_file(tree + "/mounted/big", std::string(70000, 'm')), 0);
        ASSERT_EQ(write_file(root + "/dir/big", std::string(90000, 'l')), 0);
        ASSERT_EQ(symlink((root + "/dir").c_str(), (tree + "/elsewhere").c_str()), 0);
        ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0644), 0);
        ASSERT_EQ(mkdir((tree + "/private").c_str(), 0700), 0);
        ASSERT_EQ(write_file(tree + "/private/secret", std::string(4000, 's')), 0);
    }
    std::string tree;
};

TEST_F(Walk, CountsOwnFileSystemOnlyWithoutFollowingLinks) {
    // The generation matches the expected value 3, so the walk runs to the end. Run by a user able
    // to read the private folder, it counts 543 + 4000 bytes in 4 files.
    std::atomic<int> generation{3};
    uint64_t bytes = 0;
    uint32_t files = 0;
    EXPECT_EQ(WalkFolderSize(wxString::FromUTF8(tree.c_str()), bytes, files, generation, 3), kWalkFinished);
    EXPECT_EQ(bytes, 3u + 40 + 500 + 4000);
    EXPECT_EQ(files, 4u);
}

TEST_F(Walk, SkipsAnUnreadableFolder) {
    // The walk runs under another user and group, so the 0700 private folder cannot be opened and
    // is skipped. The result is 543 bytes in 3 files. The child reports through its exit code
    // because it cannot use EXPECT.
    int rc = run_as_user(65534, 65534, [&] {
        std::atomic<int> generation{0};
        uint64_t bytes = 0;
        uint32_t files = 0;
        int result = WalkFolderSize(wxString::FromUTF8(tree.c_str()), bytes, files, generation, 0);
        return result == kWalkFinished && bytes == 543 && files == 3 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    // The start itself unreadable: not usable.
    rc = run_as_user(65534, 65534, [&] {
        std::atomic<int> generation{0};
        // The counters start at 1, which shows that an unusable start resets them to zero.
        uint64_t bytes = 1;
        uint32_t files = 1;
        int result = WalkFolderSize(wxString::FromUTF8((tree + "/private").c_str()), bytes, files, generation, 0);
        return result == kWalkUnusable && bytes == 0 && files == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(Walk, StopsWhenTheGenerationMoves) {
    // The generation 5 differs from the expected 4, so the walk aborts before counting any file.
    std::atomic<int> generation{5};
    uint64_t bytes = 0;
    uint32_t files = 0;
    EXPECT_EQ(WalkFolderSize(wxString::FromUTF8(tree.c_str()), bytes, files, generation, 4), kWalkAborted);
    EXPECT_EQ(files, 0u);
}

TEST_F(Walk, StartsThatAreNotFolders) {
    std::atomic<int> generation{0};
    // The counters start at nonzero values to show that a file start zeroes them. A missing path
    // and an empty path are unusable too, while an empty folder finishes with zero counts.
    uint64_t bytes = 9;
    uint32_t files = 9;
    EXPECT_EQ(WalkFolderSize(wxString::FromUTF8((tree + "/a").c_str()), bytes, files, generation, 0), kWalkUnusable);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(WalkFolderSize(P("/missing"), bytes, files, generation, 0), kWalkUnusable);
    EXPECT_EQ(WalkFolderSize("", bytes, files, generation, 0), kWalkUnusable);
    ASSERT_EQ(mkdir((tree + "/empty").c_str(), 0755), 0);
    EXPECT_EQ(WalkFolderSize(wxString::FromUTF8((tree + "/empty").c_str()), bytes, files, generation, 0), kWalkFinished);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(files, 0u);
    // A symbolic link as the start is followed.
    EXPECT_EQ(WalkFolderSize(P("/link"), bytes, files, generation, 0), kWalkFinished);
    EXPECT_EQ(files, 2u);
}

}  // namespace
