// The folder mirror's per-object work: the block-comparing copy, the in-place decision, metadata
// mirroring and the descriptor-relative tree helpers.
#include "service/mirror/foldcopy.h"
#include "service/mirror/foldtree.h"
#include "tests/service/fold_fixture.h"
#include "wire/unique_fd.h"

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

using namespace quil::test;

namespace {

// Kept as off_t so that sizes like 63 * kMiB are computed in the file-offset type.
constexpr off_t kMiB = 1 << 20;

// The descriptor is not checked here; a failed open reaches the call under test as -1.
unique_fd open_rw(const std::string& path) { return unique_fd(open(path.c_str(), O_RDWR | O_CLOEXEC)); }

struct CopyCase {
    const char* name;
    std::string src;
    std::string dst;        // the destination's contents before the copy
    uint64_t written;       // bytes copy_diff writes
};

// Byte i is i*31 plus the page index i/4096. Pages therefore differ from one another, while
// patterns of different lengths share a common prefix. That is how a destination can match its
// source up to a chosen point.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + i / 4096);
    return s;
}

class CopyDiff : public testing::TestWithParam<CopyCase> {};

// copy_diff is given the source's length but is not relied on to set the destination's. The test
// truncates the destination itself, then compares the written-byte count and the contents.
TEST_P(CopyDiff, WritesExactlyTheBlocksThatDiffer) {
    const CopyCase& c = GetParam();
    std::string dir = sandbox_scratch();
    put_file(dir + "/src", c.src);
    put_file(dir + "/dst", c.dst);
    unique_fd src = open_rw(dir + "/src"), dst = open_rw(dir + "/dst");
    uint64_t bytes = 0;
    ASSERT_EQ(copy_diff(&bytes, src.get(), dst.get(), 0, off_t(c.src.size())), 0);
    ASSERT_EQ(ftruncate(dst.get(), off_t(c.src.size())), 0);
    EXPECT_EQ(bytes, c.written);
    EXPECT_TRUE(read_all(dir + "/dst") == c.src);
}

// The string is taken by value, so the caller's pattern stays unchanged.
std::string with_byte(std::string s, size_t at, char c) {
    s[at] = c;
    return s;
}

// Expected counts, worked out. OneByte rewrites a single 4096-byte page. TwoPagesOfABlock changes
// bytes 8197 and 45055, which lie in pages 2 and 10 of the first 64 KiB block, so 8192 bytes are
// written. In ARunOfPagesAtTheShortEnd, byte 69999 lies in the page starting at 69632 (17*4096),
// so 70000-69632=368 bytes are written. LongerSource keeps its matching first block. Zeros past
// the end are not written, but zeros over data are.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyDiff,
    testing::Values(CopyCase{"Identical", pattern(10 * kMiB), pattern(10 * kMiB), 0},
                    CopyCase{"OneByte", with_byte(pattern(10 * kMiB), 7 * kMiB + 3, 'Q'), pattern(10 * kMiB), 4096},
                    CopyCase{"TwoPagesOfABlock", with_byte(with_byte(pattern(kMiB), 8192 + 5, 'Q'), 40960 + 4095, 'R'),
                             pattern(kMiB), 2 * 4096},
                    CopyCase{"ARunOfPagesAtTheShortEnd", with_byte(pattern(70000), 69999, 'Q'), pattern(70000),
                             70000 - 65536 - 4096},
                    CopyCase{"IntoEmpty", pattern(100000), "", 100000},
                    CopyCase{"LongerSource", pattern(3 * 65536), pattern(65536), 2 * 65536},
                    CopyCase{"ZerosPastTheEndStayHoles", pattern(kMiB) + std::string(kMiB, '\0'), "", uint64_t(kMiB)},
                    CopyCase{"ZerosOverData", std::string(65536, '\0'), pattern(65536), 65536}),
    [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

// The hole between the head and the tail must cost neither writes nor space. The expected 65536+4
// is the first 64 KiB block plus the last block, which is 4 bytes long. The destination stays
// under 1 MiB allocated, yet reads back equal to the source.
TEST(CopyDiffHoles, AHoleOfTheSourceStaysAHole) {
    std::string dir = sandbox_scratch();
    int fd = open((dir + "/sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, 63 * kMiB), 4);
    close(fd);
    put_file(dir + "/copy", "");
    unique_fd src = open_rw(dir + "/sparse"), dst = open_rw(dir + "/copy");
    uint64_t bytes = 0;
    ASSERT_EQ(copy_diff(&bytes, src.get(), dst.get(), 0, 63 * kMiB + 4), 0);
    ASSERT_EQ(ftruncate(dst.get(), 63 * kMiB + 4), 0);
    EXPECT_EQ(bytes, 65536u + 4);
    struct stat st;
    ASSERT_EQ(fstat(dst.get(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(read_all(dir + "/copy"), read_all(dir + "/sparse"));
}

// The source is 2 MiB and the tmpfs holds 1 MiB, so the reservation must fail with -ENOSPC. The
// destination's contents must still be "before".
TEST(ReserveData, AFullFileSystemLeavesTheDestinationAsItWas) {
    std::string dir = sandbox_scratch() + "/small";
    ASSERT_EQ(mount_tmpfs(dir, "size=1m"), 0);
    std::string big = sandbox_scratch() + "/big";
    put_file(big, pattern(2 * kMiB));
    put_file(dir + "/dst", "before");
    unique_fd src = open_rw(big), dst = open_rw(dir + "/dst");
    EXPECT_EQ(reserve_data(src.get(), dst.get(), 0, 2 * kMiB), -ENOSPC);
    EXPECT_EQ(read_all(dir + "/dst"), "before");
    (void)umount2(dir.c_str(), MNT_DETACH);
}

// The source's only data is one byte at 40 MiB. The destination gains under 1 MiB of blocks and
// its size stays 0.
TEST(ReserveData, OnlyTheSourcesDataIsAllocated) {
    std::string dir = sandbox_scratch();
    int fd = open((dir + "/sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(pwrite(fd, "x", 1, 40 * kMiB), 1);
    close(fd);
    put_file(dir + "/dst", "");
    unique_fd src = open_rw(dir + "/sparse"), dst = open_rw(dir + "/dst");
    ASSERT_EQ(reserve_data(src.get(), dst.get(), 0, 40 * kMiB + 1), 0);
    struct stat st;
    ASSERT_EQ(fstat(dst.get(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// A program cuts the source short again and again while its space is reserved: a source that ends
// before the data just found is no error, only less to reserve.
TEST(ReserveData, ASourceCutShortMeanwhileIsNoError) {
    const std::string dir = sandbox_scratch();
    put_file(dir + "/src", "");
    put_file(dir + "/dst", "");
    // A shared anonymous mapping stays shared across fork, so the child sees the parent's stop.
    // volatile makes the child's loop reread it on every pass.
    auto* stop = static_cast<volatile int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stop, MAP_FAILED);
    *stop = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child repeatedly writes a byte at 64 KiB and truncates to zero, so the source's data
    // appears and vanishes while the parent reserves.
    if (pid == 0) {
        int fd = open((dir + "/src").c_str(), O_RDWR | O_CLOEXEC);
        while (!*stop) {
            (void)!pwrite(fd, "x", 1, 64 * 1024);
            (void)!ftruncate(fd, 0);
        }
        _exit(0);
    }
    unique_fd src = open_rw(dir + "/src"), dst = open_rw(dir + "/dst");
    int failed = 0, rc = 0;
    // Up to 200000 tries, stopping at the first failure. rc keeps that failure's negative errno so
    // strerror(-rc) can report it.
    for (int i = 0; i < 200000 && failed == 0; ++i) {
        rc = reserve_data(src.get(), dst.get(), 0, 128 * 1024);
        failed += rc != 0;
    }
    *stop = 1;
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    munmap(const_cast<int*>(stop), sizeof(int));
    EXPECT_EQ(failed, 0) << strerror(-rc);
}

// The expected action for each kind of destination: create when the entry is missing; update for a
// plain file with one link; replace_file when the file has a second link or a different owner;
// replace_entry for a folder. An immutable file is still updated, with the flag cleared and
// reported in cleared. Only update returns a descriptor.
TEST(OpenDestForUpdate, WritesThroughOnlyAFileThatIsTheMirrorsAlone) {
    std::string d = sandbox_scratch();
    put_file(d + "/src", "source");
    put_file(d + "/sole", "x");
    put_file(d + "/linked", "x");
    ASSERT_EQ(link((d + "/linked").c_str(), (d + "/outside").c_str()), 0);
    put_file(d + "/theirs", "x");
    set_owner(d + "/theirs", 1001, 1001);
    put_dir(d + "/folder");
    put_file(d + "/frozen", "x");
    ASSERT_EQ(set_flags(d + "/frozen", FS_IMMUTABLE_FL), 0);
    struct stat src;
    ASSERT_EQ(stat((d + "/src").c_str(), &src), 0);
    unique_fd dir(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    struct Case {
        const char* name;
        dest_action action;
    } cases[] = {{"missing", dest_action::create},     {"sole", dest_action::update},
                 {"linked", dest_action::replace_file}, {"theirs", dest_action::replace_file},
                 {"folder", dest_action::replace_entry}, {"frozen", dest_action::update}};
    for (const Case& c : cases) {
        struct stat out;
        unsigned cleared = 0;
        dest_action action{};
        int fd = -1;
        ASSERT_EQ(open_dest_for_update(dir.get(), c.name, nullptr, src, &out, &cleared, &action, &fd), 0) << c.name;
        EXPECT_EQ(int(action), int(c.action)) << c.name;
        EXPECT_EQ(fd >= 0, c.action == dest_action::update) << c.name;
        // flags_restore puts back the immutable flag that open_dest_for_update cleared.
        if (std::string(c.name) == "frozen") {
            EXPECT_EQ(cleared & FS_IMMUTABLE_FL, unsigned(FS_IMMUTABLE_FL));
            flags_restore(fd, cleared);
        }
        if (fd >= 0) close(fd);
    }
    // A file with other links is written through only when it is the very file the mirror left.
    struct stat linked;
    ASSERT_EQ(stat((d + "/linked").c_str(), &linked), 0);
    file_identity known = identity_of(linked);
    struct stat two_links = src;
    two_links.st_nlink = 2;
    struct stat out;
    unsigned cleared = 0;
    dest_action action{};
    int fd = -1;
    ASSERT_EQ(open_dest_for_update(dir.get(), "linked", &known, two_links, &out, &cleared, &action, &fd), 0);
    EXPECT_EQ(int(action), int(dest_action::update));
    if (fd >= 0) close(fd);
    ASSERT_EQ(open_dest_for_update(dir.get(), "linked", &known, src, &out, &cleared, &action, &fd), 0);
    EXPECT_EQ(int(action), int(dest_action::replace_file));  // a link more than the volume knows of
    (void)set_flags(d + "/frozen", 0);
}

// Both ends are opened O_RDONLY|O_NONBLOCK, so any kind of object can be opened without blocking,
// a FIFO included. scratch is reused by every mirror call in a test and freed in TearDown.
class MirrorMetadata : public testing::Test {
protected:
    void SetUp() override { d = sandbox_scratch(); }
    int mirror(const std::string& src, const std::string& dst, unsigned options = 0) {
        unique_fd s(open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        unique_fd t(open(dst.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (fstat(s.get(), &st) < 0) return -errno;
        int rc = mirror_metadata(&scratch, s.get(), t.get(), st, options);
        return rc;
    }
    void TearDown() override { copy_scratch_free(&scratch); }
    std::string attr(const std::string& path, const char* name) {
        char buf[4096];
        ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
        return n < 0 ? std::string("<") + strerror(errno) + ">" : std::string(buf, size_t(n));
    }
    std::string d;
    copy_scratch scratch{};
};

// On Linux a change of owner clears setuid bits and file capabilities. That is why 04755 and the
// capability only survive if they are applied after the chown. The stale user attribute must be
// removed. Append-only forbids attribute changes, so the flags are checked as well. The 0xf0 mask
// covers the immutable, append, nodump and noatime bits.
TEST_F(MirrorMetadata, OwnerFirstThenModeAttributesTimeAndFlags) {
    put_file(d + "/src", "tool");
    set_owner(d + "/src", 1000, 1000);
    ASSERT_EQ(chmod((d + "/src").c_str(), 04755), 0);
    // A file capability: dropped by any change of owner, so it must be set after it.
    std::string cap("\x00\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    set_xattr(d + "/src", "security.capability", cap);
    set_xattr(d + "/src", "user.note", "n");
    set_xattr(d + "/src", "trusted.t", "t");
    set_mtime(d + "/src", 1234567890, 987654321);
    ASSERT_EQ(set_flags(d + "/src", FS_NODUMP_FL | FS_NOATIME_FL | FS_APPEND_FL), 0);
    put_file(d + "/dst", "tool", 0600);
    set_xattr(d + "/dst", "user.stale", "gone after the mirror");
    ASSERT_EQ(mirror(d + "/src", d + "/dst"), 0);
    struct stat st;
    ASSERT_EQ(stat((d + "/dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(attr(d + "/dst", "security.capability"), cap);
    EXPECT_EQ(attr(d + "/dst", "user.note"), "n");
    EXPECT_EQ(attr(d + "/dst", "trusted.t"), "t");
    EXPECT_EQ(attr(d + "/dst", "user.stale"), "<No data available>");
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    unsigned flags = 0;
    ASSERT_EQ(get_flags(d + "/dst", &flags), 0);
    EXPECT_EQ(flags & 0xf0, unsigned(FS_NODUMP_FL | FS_NOATIME_FL | FS_APPEND_FL));
    (void)set_flags(d + "/src", 0);
    (void)set_flags(d + "/dst", 0);
}

// With META_ROOT, the source's immutable bit is left off the destination while nodump is still
// copied.
TEST_F(MirrorMetadata, ATreesRootIsNeverMadeImmutable) {
    put_dir(d + "/src");
    put_dir(d + "/dst");
    ASSERT_EQ(set_flags(d + "/src", FS_IMMUTABLE_FL | FS_NODUMP_FL), 0);
    ASSERT_EQ(mirror(d + "/src", d + "/dst", META_ROOT), 0);
    unsigned flags = 0;
    ASSERT_EQ(get_flags(d + "/dst", &flags), 0);
    EXPECT_EQ(flags & 0xf0, unsigned(FS_NODUMP_FL));
    (void)set_flags(d + "/src", 0);
}

// A source access ACL that only restates the mode removes the destination's named ACL instead of
// being copied. The default ACL is copied as it is. Once the source has a named entry, that ACL is
// copied exactly.
TEST_F(MirrorMetadata, OnlyAnAccessAclThatSaysNoMoreThanTheModeIsDropped) {
    put_dir(d + "/src", 0750);
    put_dir(d + "/dst", 0750);
    std::string named = acl_value({{kAclUserObj, 7, 0}, {kAclUser, 5, 1002}, {kAclGroupObj, 5, 0}, {kAclMask, 5, 0}, {kAclOther, 0, 0}});
    // The source's access ACL says only what the mode says; its default ACL is a rule for new files.
    set_xattr(d + "/src", "system.posix_acl_access", minimal_acl(0750));
    set_xattr(d + "/src", "system.posix_acl_default", minimal_acl(0700));
    set_xattr(d + "/dst", "system.posix_acl_access", named);
    ASSERT_EQ(mirror(d + "/src", d + "/dst"), 0);
    EXPECT_EQ(attr(d + "/dst", "system.posix_acl_access"), "<No data available>");
    EXPECT_EQ(attr(d + "/dst", "system.posix_acl_default"), minimal_acl(0700));
    // A named entry is copied.
    set_xattr(d + "/src", "system.posix_acl_access", named);
    ASSERT_EQ(mirror(d + "/src", d + "/dst"), 0);
    EXPECT_EQ(attr(d + "/dst", "system.posix_acl_access"), named);
}

// The source on ramfs has no attributes or flags to report. The destination's user and trusted
// attributes and its nodump flag must stay as they were.
TEST_F(MirrorMetadata, WhatTheSourcesFileSystemCannotHoldIsKept) {
    // ramfs keeps no attributes and no inode flags.
    std::string ram = sandbox_scratch() + "/ram";
    put_dir(ram);
    ASSERT_EQ(mount("quil-test", ram.c_str(), "ramfs", 0, nullptr), 0);
    put_file(ram + "/src", "x");
    put_file(d + "/dst", "x");
    set_xattr(d + "/dst", "user.keep", "mine");
    set_xattr(d + "/dst", "trusted.keep", "mine too");
    ASSERT_EQ(set_flags(d + "/dst", FS_NODUMP_FL), 0);
    EXPECT_EQ(mirror(ram + "/src", d + "/dst"), 0);
    EXPECT_EQ(attr(d + "/dst", "user.keep"), "mine");
    EXPECT_EQ(attr(d + "/dst", "trusted.keep"), "mine too");
    unsigned flags = 0;
    ASSERT_EQ(get_flags(d + "/dst", &flags), 0);
    EXPECT_EQ(flags & 0xf0, unsigned(FS_NODUMP_FL));
    (void)umount2(ram.c_str(), MNT_DETACH);
}

// The destination keeps its own security.selinux value. The test is skipped where that attribute
// cannot be set.
TEST_F(MirrorMetadata, MachineLabelsAreNeverTouched) {
    put_file(d + "/src", "x");
    put_file(d + "/dst", "x");
    if (lsetxattr((d + "/dst").c_str(), "security.selinux", "label", 5, 0) < 0) GTEST_SKIP() << "no labels here";
    ASSERT_EQ(mirror(d + "/src", d + "/dst"), 0);
    EXPECT_EQ(attr(d + "/dst", "security.selinux"), "label");
}

// A 1 comes only for an access ACL holding just the base entries. A default ACL, a named user
// entry, a 3-byte value and a value cut to 9 bytes all give 0.
TEST(AclIsMinimal, ReadsTheEntryTags) {
    EXPECT_EQ(acl_is_minimal("system.posix_acl_access", minimal_acl(0644).data(), minimal_acl(0644).size()), 1);
    EXPECT_EQ(acl_is_minimal("system.posix_acl_default", minimal_acl(0644).data(), minimal_acl(0644).size()), 0);
    std::string named = acl_value({{kAclUserObj, 6, 0}, {kAclUser, 6, 7}, {kAclGroupObj, 4, 0}, {kAclMask, 6, 0}, {kAclOther, 4, 0}});
    EXPECT_EQ(acl_is_minimal("system.posix_acl_access", named.data(), named.size()), 0);
    EXPECT_EQ(acl_is_minimal("system.posix_acl_access", "\x02\0\0", 3), 0);
    EXPECT_EQ(acl_is_minimal("system.posix_acl_access", named.data(), 9), 0);
}

// remove_tree_beneath clears the append and immutable flags that block removal. It reports failure
// on the mount point's folder, but still removes everything else and leaves the mount's contents
// alone. Once unmounted, remove_entry_beneath removes t, and on a second call it treats a missing
// entry as success.
TEST(TreeHelpers, ProtectedEntriesAreRemovedAndMountPointsKept) {
    std::string d = sandbox_scratch();
    put_dir(d + "/t");
    put_dir(d + "/t/a");
    put_file(d + "/t/a/log", "appended");
    put_file(d + "/t/frozen", "frozen");
    put_dir(d + "/t/m");
    put_dir(d + "/t/gone");
    put_file(d + "/t/gone/x", "x");
    ASSERT_EQ(set_flags(d + "/t/a/log", FS_APPEND_FL), 0);
    ASSERT_EQ(set_flags(d + "/t/a", FS_APPEND_FL), 0);
    ASSERT_EQ(set_flags(d + "/t/frozen", FS_IMMUTABLE_FL), 0);
    ASSERT_EQ(mount_tmpfs(d + "/t/m", "size=1m"), 0);
    put_file(d + "/t/m/inside", "stays");
    unique_fd dir(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_LT(remove_tree_beneath(dir.get(), "t"), 0);  // the mount point's folder cannot go
    EXPECT_EQ(read_all(d + "/t/m/inside"), "stays");
    EXPECT_NE(access((d + "/t/a").c_str(), F_OK), 0);
    EXPECT_NE(access((d + "/t/frozen").c_str(), F_OK), 0);
    EXPECT_NE(access((d + "/t/gone").c_str(), F_OK), 0);
    ASSERT_EQ(umount2((d + "/t/m").c_str(), 0), 0);
    EXPECT_EQ(remove_entry_beneath(dir.get(), "t"), 0);
    EXPECT_NE(access((d + "/t").c_str(), F_OK), 0);
    EXPECT_EQ(remove_entry_beneath(dir.get(), "t"), 0);  // already gone
}

// The file is removed from an append-only folder, and the folder's append flag is set again
// afterwards.
TEST(TreeHelpers, UnlinkForcedRestoresTheFolderFlags) {
    std::string d = sandbox_scratch();
    put_dir(d + "/ao");
    put_file(d + "/ao/f", "x");
    ASSERT_EQ(set_flags(d + "/ao", FS_APPEND_FL), 0);
    unique_fd dir(open((d + "/ao").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(unlink_forced(dir.get(), "f", 0), 0);
    unsigned flags = 0;
    ASSERT_EQ(get_flags(d + "/ao", &flags), 0);
    EXPECT_EQ(flags & FS_APPEND_FL, unsigned(FS_APPEND_FL));
    (void)set_flags(d + "/ao", 0);
}

// Paths are resolved under the descriptor's tree. A symbolic link in a path gives -ENOTDIR,
// crossing into a mount gives -EXDEV, and a 256-byte component gives -ENAMETOOLONG. On success the
// parent's descriptor is returned and the last component is copied to leaf. stat_beneath reports a
// final link as a link rather than following it.
TEST(TreeHelpers, PathsBeneathADescriptorNeverLeaveTheTree) {
    std::string d = sandbox_scratch();
    put_dir(d + "/t");
    put_dir(d + "/t/sub");
    put_dir(d + "/outside");
    put_file(d + "/outside/secret", "x");
    ASSERT_EQ(symlink("../outside", (d + "/t/jump").c_str()), 0);
    put_dir(d + "/t/m");
    ASSERT_EQ(mount_tmpfs(d + "/t/m", "size=1m"), 0);
    unique_fd t(open((d + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char leaf[FOLD_NAME_MAX];
    EXPECT_EQ(open_parent_beneath(t.get(), "jump/secret", leaf), -ENOTDIR);
    EXPECT_EQ(open_parent_beneath(t.get(), "m/x", leaf), -EXDEV);
    EXPECT_EQ(open_parent_beneath(t.get(), (std::string(256, 'n') + "/x").c_str(), leaf), -ENAMETOOLONG);
    EXPECT_EQ(open_parent_beneath(t.get(), ("sub/" + std::string(256, 'n')).c_str(), leaf), -ENAMETOOLONG);
    int fd = open_parent_beneath(t.get(), "sub/leaf", leaf);
    EXPECT_GE(fd, 0);
    EXPECT_STREQ(leaf, "leaf");
    if (fd >= 0) close(fd);
    struct stat st;
    EXPECT_EQ(stat_beneath(t.get(), "m", &st), -EXDEV);
    ASSERT_EQ(stat_beneath(t.get(), "jump", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(open_dir_beneath(t.get(), "jump"), -ENOTDIR);
    (void)umount2((d + "/t/m").c_str(), MNT_DETACH);
}

// Inside the scope, unlinking in a folder owned by uid 1001 with mode 0755 fails with EACCES.
// After the scope ends, the test's own rights apply again and the unlink succeeds.
TEST(OwnerScope, FileRightsAreTheOwnersOnlyInside) {
    std::string d = sandbox_scratch();
    put_dir(d + "/theirs", 0755);
    set_owner(d + "/theirs", 1001, 1001);
    put_file(d + "/theirs/f", "x");
    owner_ids ids;
    owner_ids_of(1000, 1000, &ids);
    {
        owner_scope as(&ids);
        ASSERT_TRUE(as.active());
        EXPECT_NE(unlink((d + "/theirs/f").c_str()), 0);
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(unlink((d + "/theirs/f").c_str()), 0);
}

}  // namespace
