// Path checks: one table of paths through validate_path, over a small tree of folders and links in
// the sandbox, plus the helpers it stands on.
#include "service/base/paths.h"

#include "tests/service/log_capture.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using quil::test::LogCapture;

namespace {

// rc is 0 or a negated errno: −22 is EINVAL, −2 is ENOENT and −36 is ENAMETOOLONG, as the logged
// "No such file or directory" confirms for −2. dst_size is the destination buffer given to
// validate_path.
struct PathCase {
    const char* name;
    std::string path;
    bool image;
    size_t dst_size;
    int rc;
    std::string resolved;  // expected destination when rc is 0
    std::string log;       // expected part of the log, empty: nothing logged
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

// /mnt/L links to /mnt/LL: a path through the link resolves one character longer.
const std::string kLong255 = "/mnt/L/" + repeat('a', 248);
// 8 + 248 = 256 characters, one more than a 256-byte destination can hold with its terminating
// NUL.
const std::string kLongResolved256 = "/mnt/LL/" + repeat('a', 248);
// 8 + 247 = 255 characters, the longest path a 256-byte destination takes. With one more 'b' the
// path fails with −36.
const std::string kPlain255 = "/mnt/LL/" + repeat('b', 247);

// The parent must exist, but the last component may be new, and trailing slashes are dropped. '..'
// is rejected only as a whole component. ']', newline and carriage return are rejected with their
// byte and index; ']' in "/mnt/quil/v]" is at index 11. The resolved spelling is checked again.
// Forbidden places are matched after resolving, by whole components, so /etcetera and /homes pass.
// Images have their own list, and ',' is refused only in image paths.
std::vector<PathCase> path_cases() {
    return {
        {"Empty", "", false, 256, -22, "", ""},
        {"Relative", "mnt/quil/vol", false, 256, -22, "", "security: rejected relative mountpoint: mnt/quil/vol"},
        {"NewLastComponent", "/mnt/quil/vol", false, 256, 0, "/mnt/quil/vol", ""},
        {"ExistingFolderTrailingSlash", "/mnt/quil/", false, 256, 0, "/mnt/quil", ""},
        {"NewLastComponentTrailingSlash", "/mnt/quil/vol/", false, 256, 0, "/mnt/quil/vol", ""},
        {"NewLastComponentTrailingSlashes", "/mnt/quil/vol//", false, 256, 0, "/mnt/quil/vol", ""},
        {"MissingParentTrailingSlash", "/mnt/quil/absent/vol/", false, 256, -2, "",
         "security: cannot resolve parent of /mnt/quil/absent/vol/: No such file or directory"},
        {"MissingParent", "/mnt/quil/absent/vol", false, 256, -2, "",
         "security: cannot resolve parent of /mnt/quil/absent/vol: No such file or directory"},
        {"DotDotInMiddle", "/mnt/quil/a/../vol", false, 256, -1, "",
         "security: rejected mountpoint with '..': /mnt/quil/a/../vol"},
        {"DotDotAtEnd", "/mnt/quil/..", false, 256, -1, "", "with '..'"},
        {"DotsInsideNamePass", "/mnt/quil/a..b", false, 256, 0, "/mnt/quil/a..b", ""},
        {"LeadingDotsPass", "/mnt/quil/..a", false, 256, 0, "/mnt/quil/..a", ""},
        {"Bracket", "/mnt/quil/v]", false, 256, -1, "",
         "security: rejected INI-unsafe string (char 0x5d at 11)"},
        {"Newline", "/mnt/quil/v\nx", false, 256, -1, "", "(char 0x0a at 11)"},
        {"CarriageReturn", "/mnt/quil/v\r", false, 256, -1, "", "(char 0x0d at 11)"},
        {"ResolvedSpellingUnsafe", "/mnt/bracket-link", false, 256, -1, "",
         "security: rejected mountpoint: resolved spelling is INI-unsafe (from /mnt/bracket-link)"},
        {"LinkIntoEtc", "/mnt/etc-link/vol", false, 256, -1, "",
         "security: rejected forbidden mountpoint: /etc/vol (resolved from /mnt/etc-link/vol)"},
        {"LinkToEtcItself", "/mnt/etc-link", false, 256, -1, "", "forbidden mountpoint: /etc (resolved from"},
        {"EtcPrefixOnlyIsNotEtc", "/etcetera", false, 256, 0, "/etcetera", ""},
        {"MountBelowVar", "/var/lib/quilmemd/vol", false, 256, -1, "",
         "security: rejected forbidden mountpoint: /var/lib/quilmemd/vol"},
        {"MountOnRun", "/run", false, 256, -1, "", "forbidden mountpoint: /run"},
        {"ImageBelowVar", "/var/lib/quilmemd/disk.qli", true, 1024, 0, "/var/lib/quilmemd/disk.qli", ""},
        {"ImageDirectlyInVar", "/var/disk.qli", true, 1024, 0, "/var/disk.qli", ""},
        {"ImageVarItself", "/var", true, 1024, -1, "", "security: rejected forbidden image path: /var"},
        {"ImageVarTrailingSlash", "/var/", true, 1024, -1, "", "forbidden image path: /var (resolved from /var/)"},
        {"ImageBelowRoot", "/root/disk.qli", true, 1024, 0, "/root/disk.qli", ""},
        {"MountBelowRoot", "/root/vol", false, 256, -1, "", "forbidden mountpoint: /root/vol"},
        {"ImageBelowEtcStaysForbidden", "/etc/disk.qli", true, 1024, -1, "", "forbidden image path: /etc/disk.qli"},
        {"ImageWithComma", "/mnt/quil/a,b.qli", true, 1024, -22, "",
         "security: rejected image path with ',': /mnt/quil/a,b.qli (resolved from /mnt/quil/a,b.qli)"},
        {"ImageCommaBelowVar", "/var/a,b.qli", true, 1024, -22, "", "with ','"},
        {"MountWithCommaAllowed", "/mnt/quil/a,b", false, 256, 0, "/mnt/quil/a,b", ""},
        {"HomeItself", "/home", false, 256, -1, "", "security: rejected forbidden mountpoint: /home"},
        {"UsersHomeFolder", "/home/alice", false, 256, -1, "", "forbidden mountpoint: /home/alice"},
        {"UsersHomeFolderTrailingSlash", "/home/alice/", false, 256, -1, "", "forbidden mountpoint: /home/alice"},
        {"FolderBelowUsersHome", "/home/alice/ram", false, 256, 0, "/home/alice/ram", ""},
        {"ImageInUsersHome", "/home/alice/disk.qli", true, 1024, 0, "/home/alice/disk.qli", ""},
        {"HomesIsNotHome", "/homes", false, 256, 0, "/homes", ""},
        {"Root", "/", false, 256, -1, "", "security: rejected forbidden mountpoint: / (resolved from /)"},
        {"Length255", kPlain255, false, 256, 0, kPlain255, ""},
        {"Length256", kPlain255 + "b", false, 256, -36, "", ""},
        {"Length255Resolves256", kLong255, false, 256, -36, "", ""},
        {"ImageLength255Resolves256", kLong255, true, 256, -36, "", ""},
        {"ImageFitsLargerDestination", kLong255, true, 1024, 0, kLongResolved256, ""},
    };
}

// Builds the tree the cases resolve against. /mnt/L links to /mnt/LL, /mnt/etc-link links to /etc,
// and /mnt/bracket-link leads to a folder with '[' in its name. Each mkdir must succeed, so none
// of these paths may exist when a case starts.
class ValidatePath : public testing::TestWithParam<PathCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("/mnt/quil", 0755), 0);
        ASSERT_EQ(mkdir("/mnt/quil/a", 0755), 0);
        ASSERT_EQ(mkdir("/mnt/LL", 0755), 0);
        ASSERT_EQ(mkdir("/mnt/[bracket", 0755), 0);
        ASSERT_EQ(symlink("/mnt/LL", "/mnt/L"), 0);
        ASSERT_EQ(symlink("/etc", "/mnt/etc-link"), 0);
        ASSERT_EQ(symlink("/mnt/[bracket", "/mnt/bracket-link"), 0);
        // A private /home with one user's folder (the machine's /home is not touched).
        ASSERT_EQ(mount("quil-home", "/home", "tmpfs", 0, "mode=0755"), 0);
        // Set only after the mount succeeded, so TearDown never detaches a /home that this fixture
        // did not mount.
        home_mounted_ = true;
        ASSERT_EQ(mkdir("/home/alice", 0700), 0);
    }
    void TearDown() override {
        // MNT_DETACH unmounts /home even if something still uses it.
        if (home_mounted_) umount2("/home", MNT_DETACH);
    }
    bool home_mounted_ = false;
};

TEST_P(ValidatePath, Case) {
    const PathCase& c = GetParam();
    // The buffer is filled with 'X', so a result missing its terminator or left partly written
    // would fail the string comparison.
    std::vector<char> dst(c.dst_size, 'X');
    LogCapture log;
    // The last argument is the noun that the log lines use, "mountpoint" or "image path", as the
    // expected messages show.
    int rc = validate_path(c.path.c_str(), dst.data(), dst.size(), c.image, c.image ? "image path" : "mountpoint");
    std::string logged = log.take();
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
        EXPECT_STREQ(dst.data(), c.resolved.c_str());
    }
    if (c.log.empty()) {
        EXPECT_EQ(logged, "");
    } else {
        EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    }

    // The two faces give the same answers as validate_path with their rules.
    if (!c.image && c.dst_size == MOUNTPOINT_MAX) {
        char mp[MOUNTPOINT_MAX];
        EXPECT_EQ(validate_mountpoint(c.path.c_str(), mp), c.rc);
    }
    if (c.image) {
        EXPECT_EQ(validate_image_path(c.path.c_str(), dst.data(), dst.size()), c.rc);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ValidatePath, testing::ValuesIn(path_cases()),
                         [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST(ValidatePathNull, NullIsInvalid) {
    char dst[256];
    // A null path gives −22, the same as an empty one.
    EXPECT_EQ(validate_path(nullptr, dst, sizeof dst, false, "mountpoint"), -22);
}

TEST(PathHelpers, DotDotUnderIniAndFolderTokens) {
    // has_dotdot counts '..' only as a whole component, so "a..b", "b.." and "..." pass.
    const struct {
        const char* path;
        int dotdot;
    } dotdots[] = {{"..", 1},   {"../a", 1}, {"a/..", 1},  {"/a/../b", 1}, {"/a/..b", 0},
                   {"/a/b..", 0}, {"/a...", 0}, {"/...", 0}, {"", 0}};
    for (const auto& d : dotdots) EXPECT_EQ(has_dotdot(d.path), d.dotdot) << d.path;

    // path_under matches at a component boundary. "/var" covers "/var" and "/var/x" but not
    // "/variant" or "/va", and "/" covers every absolute path but not a relative one.
    const struct {
        const char* prefix;
        const char* path;
        int under;
    } unders[] = {{"/", "/anything", 1}, {"/", "relative", 0},  {"/var", "/var", 1},     {"/var", "/var/x", 1},
                  {"/var", "/variant", 0}, {"/var", "/va", 0}, {"/mnt/q", "/mnt/q/", 1}};
    for (const auto& u : unders) EXPECT_EQ(path_under(u.prefix, u.path), u.under) << u.prefix << " " << u.path;

    // ini_check_opt accepts null. For a bad byte it logs the byte and its index, '[' at index 2 in
    // "ab[c".
    EXPECT_EQ(ini_check_opt(nullptr), 0);
    EXPECT_EQ(ini_check("plain text, with = and #"), 0);
    {
        LogCapture log;
        EXPECT_EQ(ini_check_opt("ab[c"), -1);
        EXPECT_NE(log.take().find("security: rejected INI-unsafe string (char 0x5b at 2)"), std::string::npos);
    }

    // A folder token must be non-empty and relative, with no '..' component; null gives −22 like
    // the empty token.
    const struct {
        const char* token;
        int rc;
    } tokens[] = {{"", -22},         {"docs", 0},      {"a/b/c", 0}, {"a..b", 0},
                  {"/abs", -1},      {"a/../b", -1},   {"..", -1},   {"../x", -1}};
    for (const auto& t : tokens) EXPECT_EQ(check_folder_token(t.token), t.rc) << t.token;
    EXPECT_EQ(check_folder_token(nullptr), -22);
}

TEST(PathHelpers, ResolvePathAndResolveOrKeep) {
    ASSERT_EQ(mkdir("/mnt/real", 0755), 0);
    ASSERT_EQ(symlink("/mnt/real", "/mnt/link"), 0);
    char buf[256];
    // The link in the parent is followed, and the new last component "vol" is appended as given.
    EXPECT_EQ(resolve_path("/mnt/link/vol", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/mnt/real/vol");
    // "/mnt/real/vol" is 13 characters and needs 14 bytes with its NUL, so a 13-byte buffer gives
    // −36.
    EXPECT_EQ(resolve_path("/mnt/link/vol", buf, 13), -36);
    EXPECT_EQ(resolve_path("/mnt/absent/vol", buf, sizeof buf), -2);

    EXPECT_STREQ(resolve_or_keep("/mnt/link", buf, sizeof buf), "/mnt/real");
    const char* kept = "/mnt/absent/vol";
    EXPECT_EQ(resolve_or_keep(kept, buf, sizeof buf), kept);
    EXPECT_EQ(resolve_or_keep("/mnt/link/vol", buf, 5), std::string_view("/mnt/link/vol"));

    // A parent that is the root itself gives no doubled slash.
    char out[RESOLVED_MAX];
    // The parent "/" is joined without an extra slash.
    EXPECT_EQ(realpath_lenient("/quil-absent-top", out), 0);
    EXPECT_STREQ(out, "/quil-absent-top");

    // The result must fit the 4,096-byte buffer: a last component that would overrun it, or a parent
    // longer than it, cannot be resolved.
    const std::string fits = "/mnt/real/" + std::string(4085, 'n');  // 4,095 characters
    // "/mnt/real/" is 10 characters, and 10 + 4085 = 4095 characters, which fills the 4,096-byte
    // buffer with its NUL.
    EXPECT_EQ(realpath_lenient(fits.c_str(), out), 0);
    EXPECT_EQ(strlen(out), 4095u);
    LogCapture log;
    // One more 'n' makes 4,096 characters with no room for the NUL. This fails with −2, not −36,
    // and logs that the parent cannot be resolved.
    EXPECT_EQ(realpath_lenient((fits + "n").c_str(), out), -2);
    // The parent alone is longer than the buffer, so it cannot be resolved either.
    EXPECT_EQ(realpath_lenient(("/mnt/" + std::string(4100, 'p') + "/x").c_str(), out), -2);
    EXPECT_EQ(resolve_path((fits + "n").c_str(), buf, sizeof buf), -2);
    EXPECT_NE(log.take().find("security: cannot resolve parent of /mnt/real/nnn"), std::string::npos);
}

}  // namespace
