// Source folder vetting, through the CMD_VET_FOLDER handler as a client reaches it.
#include <gtest/gtest.h>

#include "service/dispatch.h"
#include "service/folder/foldvet.h"
#include "service/base/mount_facts.h"
#include "service/base/state.h"
#include "tests/module/standin.h"
#include "tests/service/fold_fixture.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <sys/mount.h>
#include <sys/socket.h>

using namespace quil::test;

namespace {

// Each test gets its own scratch folder and a config file inside it, and the mounts it records in
// `mounts` are detached again in TearDown.
class VetFolder : public testing::Test {
protected:
    void SetUp() override {
        base = sandbox_scratch();
        config = base + "/quilmem.conf";
        // The config starts with only a global section; OverlapsWithAnotherRecipesSource later
        // overwrites this same file to add a recipe.
        ASSERT_EQ(write_file(config, "[global]\nadmin_only = no\n"), 0);
    }
    void TearDown() override {
        // A lazy detach still succeeds while the mount is busy, and errors are ignored so an
        // already gone mount cannot fail teardown.
        for (const std::string& m : mounts) (void)umount2(m.c_str(), MNT_DETACH);
    }
    // The status CMD_VET_FOLDER answers `uid` for `path`.
    int vet(const std::string& path, uint32_t uid = 0, uint32_t gid = 0, uint32_t length = sizeof(quil_path_request)) {
        // The handler writes its reply to sv[0] and the test reads it from sv[1]; -999 cannot be
        // confused with any status a case expects.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return -999;
        quil_path_request req{};
        // snprintf always NUL-terminates and cuts an overlong path to the size of req.path.
        snprintf(req.path, sizeof req.path, "%s", path.c_str());
        service_state state{-1, config.c_str(), 0};
        // `length` is the request size the handler is told it got, so a test can send a short
        // body: one byte short must give -EINVAL.
        request_context ctx{&state, sv[0], reinterpret_cast<const uint8_t*>(&req), length, uid, gid};
        (void)dispatch_request(ctx, CMD_VET_FOLDER);
        quil_frame_header h{};
        int rc = wire_recv_reply(sv[1], &h, nullptr, 0);
        close(sv[0]);
        close(sv[1]);
        // A transport failure is returned as is; otherwise the status is the code field of the
        // reply header.
        return rc < 0 ? rc : h.code;
    }
    std::string dir(const std::string& rel, mode_t mode = 0755, uid_t uid = 0) {
        std::string p = base + "/" + rel;
        EXPECT_EQ(mkdir(p.c_str(), mode), 0) << p;
        // mkdir's mode is masked by the umask, so chmod sets the exact bits the case relies on.
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        // The same number is used as both owner and group id.
        EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
        return p;
    }
    void mount_at(const std::string& p, const char* type, const char* options = nullptr) {
        // For these in-memory filesystems the source name is only a label.
        ASSERT_EQ(mount("quil-test", p.c_str(), type, 0, options), 0) << p << " " << type;
        mounts.push_back(p);
    }
    std::string base, config;
    std::vector<std::string> mounts;
};

TEST_F(VetFolder, TheTableOfFolders) {
    std::string ok = dir("ok");
    std::string ram = dir("ram");
    // With ramfs mounted here, the folder itself is a mount point (-EBUSY) and a folder inside it
    // sits on an unsupported type (-EOPNOTSUPP).
    mount_at(ram, "ramfs");
    put_dir(ram + "/inside");
    std::string busy = dir("busy");
    put_dir(busy + "/m");
    // busy is an ordinary folder, but a mount below it makes it -EBUSY too.
    mount_at(busy + "/m", "tmpfs", "size=1m");
    std::string guards = dir("x.quilmem");
    put_dir(guards + "/folder");
    std::string named = dir("named.quilmem");
    std::string dotted = dir(".quilmem");
    // A name one letter short of the .quilmem suffix is not protected.
    std::string near = dir("near.quilme");
    std::string has_guard = dir("has-guard");
    // This sibling, the folder's name plus .quilmem, makes has-guard answer -EEXIST.
    dir("has-guard.quilmem");

    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {ok, 0},
        {ram + "/inside", -EOPNOTSUPP},
        {ram, -EBUSY},  // a mount point itself
        {busy, -EBUSY},  // a mount point below it
        {guards + "/folder", ERR_PROTECTED_PATH},
        {named, ERR_PROTECTED_PATH},
        {dotted, ERR_PROTECTED_PATH},
        {near, 0},
        {has_guard, -EEXIST},
        {"/etc", ERR_PROTECTED_PATH},
        {"/etc/ssh", ERR_PROTECTED_PATH},
        {"/home/someone", ERR_PROTECTED_PATH},
        {base + "/missing", -ENOENT},
        {"relative/path", -EINVAL},
    };
    // Every case is vetted as uid 0 and gid 0.
    for (const Case& c : cases) EXPECT_EQ(vet(c.path), c.status) << c.path;
    EXPECT_EQ(vet(ok, 0, 0, sizeof(quil_path_request) - 1), -EINVAL);
}

TEST_F(VetFolder, HomeFoldersAndTheirSettings) {
    std::string home = dir("alice", 0755, 1000);
    put_dir(home + "/.config");
    set_owner(home + "/.config", 1000, 1000);
    put_dir(home + "/projects");
    set_owner(home + "/projects", 1000, 1000);
    // The bound passwd file makes alice's home the folder under the scratch area, so her home and
    // its .config are protected while other subfolders are not.
    ASSERT_EQ(sandbox_bind_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::" + home + ":/bin/sh\n"), 0);
    EXPECT_EQ(vet(home), ERR_PROTECTED_PATH);
    EXPECT_EQ(vet(home + "/.config"), ERR_PROTECTED_PATH);
    EXPECT_EQ(vet(home + "/projects"), 0);
    // Any /home/<name>/.config, with or without an account behind it.
    ASSERT_EQ(mount_tmpfs("/home", "mode=0755"), 0);
    mounts.push_back("/home");
    ASSERT_EQ(mkdir("/home/bob", 0755), 0);
    ASSERT_EQ(mkdir("/home/bob/.config", 0755), 0);
    ASSERT_EQ(mkdir("/home/bob/work", 0755), 0);
    EXPECT_EQ(vet("/home/bob/.config"), ERR_PROTECTED_PATH);
    EXPECT_EQ(vet("/home/bob/work"), 0);
}

TEST_F(VetFolder, ACallerMayOnlyMoveWhatItCouldMoveItself) {
    // /tmp is sticky: there a user vets only its own folders.
    ASSERT_EQ(mkdir("/tmp/theirs", 0755), 0);
    ASSERT_EQ(chown("/tmp/theirs", 1001, 1001), 0);
    ASSERT_EQ(mkdir("/tmp/mine", 0755), 0);
    ASSERT_EQ(chown("/tmp/mine", 1000, 1000), 0);
    EXPECT_EQ(vet("/tmp/theirs", 1000, 1000), -EACCES);
    EXPECT_EQ(vet("/tmp/mine", 1000, 1000), 0);
    EXPECT_EQ(vet("/tmp/theirs", 0, 0), 0);
    // A folder in a parent the caller cannot write.
    std::string locked = dir("locked", 0755, 0);
    put_dir(locked + "/in");
    EXPECT_EQ(vet(locked + "/in", 1000, 1000), -EACCES);
    // The all-ones uid and gid are also refused and get no root privilege.
    EXPECT_EQ(vet(locked + "/in", 0xFFFFFFFFu, 0xFFFFFFFFu), -EACCES);
}

TEST_F(VetFolder, OverlapsWithAnotherRecipesSource) {
    std::string src = dir("src");
    put_dir(src + "/inner");
    // The recipe's own source vets clean, but a folder inside it or above it overlaps that source
    // and is protected.
    ASSERT_EQ(write_file(config, "[" + src + "]\nsource = " + src + "\n"), 0);
    EXPECT_EQ(vet(src), 0);
    EXPECT_EQ(vet(src + "/inner"), ERR_PROTECTED_PATH);
    EXPECT_EQ(vet(base), ERR_PROTECTED_PATH);
}

TEST_F(VetFolder, ALiveVolumeIsNoSource) {
    StandinGuard standin;
    ASSERT_EQ(load_standin(), 0);
    std::string vol = base + "/vol";
    ASSERT_EQ(mount_volume(vol, "zeroelide"), 0);
    mounts.push_back(vol);
    EXPECT_EQ(vet(vol), -EEXIST);
    dev_t dev = 0;
    // For a live volume the call returns 1 and reports the same device that stat gives for the
    // mount point.
    EXPECT_EQ(foldvet_volume_at(vol.c_str(), &dev), 1);
    struct stat st;
    ASSERT_EQ(stat(vol.c_str(), &st), 0);
    EXPECT_EQ(dev, st.st_dev);
    // A null device pointer is accepted when the path holds no volume.
    EXPECT_EQ(foldvet_volume_at(base.c_str(), nullptr), 0);
}

TEST(FoldvetTypes, ServedProtectedAndUnsupported) {
    struct Case {
        const char* type;
        int verdict;
    } cases[] = {{"ext4", 0},  {"xfs", 0},     {"btrfs", 0},  {"tmpfs", 0},  {"bcachefs", 0},
                 {"nfs4", ERR_PROTECTED_PATH}, {"cifs", ERR_PROTECTED_PATH}, {"virtiofs", ERR_PROTECTED_PATH},
                 {"fuse", ERR_PROTECTED_PATH}, {"fuse.sshfs", ERR_PROTECTED_PATH}, {"fuseblk", ERR_PROTECTED_PATH},
                 {"vfat", -EOPNOTSUPP}, {"ramfs", -EOPNOTSUPP}, {"overlay", -EOPNOTSUPP}};
    for (const Case& c : cases) EXPECT_EQ(foldvet_fstype_verdict(c.type), c.verdict) << c.type;
}

TEST(FoldvetMountinfo, SplitsLinesAndDecodesEscapes) {
    // Mount point is field five, with \040 decoded to a space; fstype and source are the two
    // fields after the lone "-" separator.
    char line[] = "36 35 98:0 /mnt1 /mnt/two\\040words rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue";
    mountinfo_line m{};
    ASSERT_EQ(foldvet_parse_mountinfo_line(line, &m), 0);
    EXPECT_STREQ(m.mount_point, "/mnt/two words");
    EXPECT_STREQ(m.fstype, "ext3");
    EXPECT_STREQ(m.source, "/dev/root");
    EXPECT_EQ(m.major, 98u);
    EXPECT_EQ(m.minor, 0u);
    // \08 is not three octal digits, so it is copied through undecoded.
    char odd[] = "1 2 0:5 / /a\\08b rw - tmpfs quilmem rw";
    ASSERT_EQ(foldvet_parse_mountinfo_line(odd, &m), 0);
    EXPECT_STREQ(m.mount_point, "/a\\08b");  // not three octal digits: kept as written
    // A line with no "-" separator, or one that ends before it, is rejected with -EINVAL.
    char no_separator[] = "1 2 0:5 / /a rw tmpfs quilmem rw";
    EXPECT_EQ(foldvet_parse_mountinfo_line(no_separator, &m), -EINVAL);
    char short_line[] = "1 2 0:5 / /a";
    EXPECT_EQ(foldvet_parse_mountinfo_line(short_line, &m), -EINVAL);
}

TEST(FoldvetMountinfo, FactsOfAPath) {
    std::string base = sandbox_scratch();
    put_dir(base + "/m");
    ASSERT_EQ(mount_tmpfs(base + "/m", "size=1m"), 0);
    mount_facts facts{};
    ASSERT_EQ(foldvet_mount_of(base.c_str(), &facts), 0);
    EXPECT_STREQ(facts.fstype, "tmpfs");
    // The scratch folder is not itself a mount root, but the tmpfs mounted inside it counts as a
    // submount; the tmpfs root is the opposite.
    EXPECT_EQ(facts.is_mount_root, 0u);
    EXPECT_EQ(facts.has_submount, 1u);
    ASSERT_EQ(foldvet_mount_of((base + "/m").c_str(), &facts), 0);
    EXPECT_EQ(facts.is_mount_root, 1u);
    EXPECT_EQ(facts.has_submount, 0u);
    (void)umount2((base + "/m").c_str(), MNT_DETACH);
}

}  // namespace
