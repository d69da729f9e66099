// The folder mirror end to end with the stand-in: copy-in, changes in the volume, write-back and the
// move back, on tmpfs and on ext4; the report file; the bytes a write-back writes.
#include "service/foldwalk.h"
#include "tests/service/foldvolume.h"

#include <sys/stat.h>

using namespace quil::test;

namespace {

constexpr off_t kMiB = 1 << 20;

// A tree with every kind of entry and metadata the mirror keeps (and two it cannot keep).
void build_tree(const std::string& f) {
    // The root's owner and mode are part of the manifest and must come back after the round trip.
    put_dir(f, 0755);
    set_owner(f, 1000, 1000);
    put_file(f + "/plain.txt", "hello, world\n");
    set_owner(f + "/plain.txt", 1000, 1000);
    // The trusted. attribute may need privilege to set.
    set_xattr(f + "/plain.txt", "user.comment", "kept in user space");
    set_xattr(f + "/plain.txt", "trusted.origin", "root only");
    // Setuid here, setgid on a folder and the sticky bit below each need to survive the copy.
    put_file(f + "/setuid-bin", "#!/bin/sh\nexit 0\n", 04755);
    put_dir(f + "/shared", 02775);
    set_owner(f + "/shared", 1000, 100);
    put_file(f + "/shared/notes", "shared notes\n", 0664);
    set_owner(f + "/shared/notes", 1001, 100);
    put_dir(f + "/public", 01777);
    put_file(f + "/public/drop", "dropped\n", 0600);
    set_owner(f + "/public/drop", 1000, 1000);
    put_dir(f + "/sub");
    put_dir(f + "/sub/deeper", 0750);
    // 300 KiB of letters: byte i is 'a' plus 7i modulo 26, so bytes 0, 1 and 2 read a, h and o,
    // and the pattern repeats every 26 bytes.
    std::string data(300 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7) % 26);
    put_file(f + "/sub/deeper/leaf.dat", data);
    // A folder carries its own extended attribute, not only files.
    set_xattr(f + "/sub", "user.dir", "a folder's attribute");
    ASSERT_EQ(symlink("plain.txt", (f + "/link-rel").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (f + "/link-abs").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (f + "/link-dangling").c_str()), 0);
    ASSERT_EQ(symlink("../plain.txt", (f + "/sub/link-up").c_str()), 0);
    set_owner(f + "/link-rel", 1000, 1000);
    // One inode under three names in three folders; the copy must keep them one file.
    put_file(f + "/hl-a", "one inode, three names\n");
    ASSERT_EQ(link((f + "/hl-a").c_str(), (f + "/sub/hl-b").c_str()), 0);
    ASSERT_EQ(link((f + "/hl-a").c_str(), (f + "/shared/hl-c").c_str()), 0);
    put_file(f + "/acl-file", "acl\n", 0640);
    // An access ACL with a named user and a mask, more than the mode bits can express.
    set_xattr(f + "/acl-file", "system.posix_acl_access",
              acl_value({{kAclUserObj, 6, 0}, {kAclUser, 7, 1002}, {kAclGroupObj, 4, 0}, {kAclMask, 7, 0}, {kAclOther, 0, 0}}));
    put_dir(f + "/acl-dir", 0750);
    set_xattr(f + "/acl-dir", "system.posix_acl_default", minimal_acl(0750));
    put_file(f + "/frozen", "cannot change\n");
    put_file(f + "/log", "line 1\n");
    put_file(f + "/nodump-file", "not for backups\n");
    {
        // A 64 MiB file holding 4 bytes at offset 0 and 6 at 32 MiB, with holes everywhere else.
        int fd = open((f + "/sparse.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "middle", 6, 32 * kMiB), 6);
        ASSERT_EQ(ftruncate(fd, 64 * kMiB), 0);
        close(fd);
    }
    // The two entries the mirror cannot keep.
    ASSERT_EQ(mkfifo((f + "/pipe").c_str(), 0644), 0);
    make_socket(f + "/sock");
    // Times last (nanoseconds included), folders after their entries, flags at the very end.
    long ns = 123456789;
    for (const char* p : {"/plain.txt", "/setuid-bin", "/shared/notes", "/public/drop", "/sub/deeper/leaf.dat",
                          "/link-rel", "/link-abs", "/link-dangling", "/sub/link-up", "/hl-a", "/acl-file",
                          "/frozen", "/log", "/nodump-file", "/sparse.img", "/pipe"}) {
        // Seconds and nanoseconds differ per entry: the first gets 1600000789 s and 123456789 ns,
        // the next 1600000900 s and 123457900 ns.
        set_mtime(f + p, 1600000000 + ns % 1000, ns);
        ns += 1111;
    }
    // Folders' times are set once their contents are complete, since adding an entry changes a
    // folder's mtime; the empty name is the folder itself.
    for (const char* p : {"/sub/deeper", "/sub", "/shared", "/public", "/acl-dir", ""}) set_mtime(f + p, 1500000000, 42);
    // The immutable flag would refuse any later change to the file, its times included.
    ASSERT_EQ(set_flags(f + "/frozen", FS_IMMUTABLE_FL), 0);
    ASSERT_EQ(set_flags(f + "/log", FS_APPEND_FL), 0);
    ASSERT_EQ(set_flags(f + "/nodump-file", FS_NODUMP_FL), 0);
    ASSERT_EQ(set_flags(f + "/sub", FS_NOATIME_FL), 0);
}

// What a user does inside a mounted volume.
void change_volume(const std::string& v) {
    // A single byte overwritten inside the large file.
    write_at(v + "/sub/deeper/leaf.dat", 1000, "X");
    {
        // The log is append-only, so it can be written only through O_APPEND.
        int fd = open((v + "/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "line 2\n", 7), 7);
        close(fd);
    }
    // Moved across folders, keeping its inode and attributes.
    ASSERT_EQ(rename((v + "/plain.txt").c_str(), (v + "/sub/moved.txt").c_str()), 0);
    ASSERT_EQ(unlink((v + "/shared/notes").c_str()), 0);
    ASSERT_EQ(unlink((v + "/public/drop").c_str()), 0);
    // The folder can be removed only after its one entry is gone.
    ASSERT_EQ(rmdir((v + "/public").c_str()), 0);
    put_file(v + "/new.txt", "brand new\n");
    put_dir(v + "/newdir");
    put_file(v + "/newdir/inner", std::string(200000, 'z'));
    ASSERT_EQ(symlink("../new.txt", (v + "/newdir/l").c_str()), 0);
    ASSERT_EQ(chmod((v + "/setuid-bin").c_str(), 04711), 0);
    set_owner(v + "/sub/deeper/leaf.dat", 1001, 1001);
    set_xattr(v + "/sub/moved.txt", "user.comment", "changed in the volume");
    ASSERT_EQ(removexattr((v + "/sub/moved.txt").c_str(), "trusted.origin"), 0);
    // Removing the access ACL must also reach the guard.
    ASSERT_EQ(removexattr((v + "/acl-file").c_str(), "system.posix_acl_access"), 0);
    // hl-a gains a fourth name while hl-b becomes an unrelated file of its own.
    ASSERT_EQ(link((v + "/hl-a").c_str(), (v + "/newdir/hl-d").c_str()), 0);
    ASSERT_EQ(unlink((v + "/sub/hl-b").c_str()), 0);
    put_file(v + "/sub/hl-b", "no longer linked\n");
    // Immutability is lifted for the write and set again afterwards.
    ASSERT_EQ(set_flags(v + "/frozen", 0), 0);
    write_at(v + "/frozen", 0, "CAN");
    ASSERT_EQ(set_flags(v + "/frozen", FS_IMMUTABLE_FL), 0);
    ASSERT_EQ(set_flags(v + "/new.txt", FS_NODUMP_FL), 0);
    // A write into a hole of the sparse file, at 60 MiB.
    write_at(v + "/sparse.img", 60 * kMiB, "tail");
    set_mtime(v + "/new.txt", 1700000000, 5);
}

// The fifo and socket stay in the guard, so manifests compared against the volume leave out
// special files.
ManifestOptions without_special() {
    ManifestOptions o;
    o.with_special = false;
    return o;
}

class RoundTrip : public FolderVolumeTest, public testing::WithParamInterface<const char*> {};

TEST_P(RoundTrip, EveryEntryAndItsMetadataGoInAndComeBack) {
    std::string base = sandbox_scratch() + "/fs";
    // The same steps run once on ext4 and once on tmpfs.
    if (std::string(GetParam()) == "ext4") {
        ASSERT_EQ(mount_ext4(base, 256), 0);
    } else {
        ASSERT_EQ(mount_tmpfs(base, "size=512m"), 0);
    }
    std::string f = base + "/folder";
    build_tree(f);
    // An ASSERT inside a helper returns only from the helper; HasFailure stops the test here too.
    if (HasFailure()) return;
    std::string before = manifest(f, without_special());

    open_volume(f);
    if (HasFailure()) return;
    // The copied-in volume matches the source tree entry for entry.
    EXPECT_EQ(manifest(f, without_special()), before);
    // The two special files stay in the guard and are listed in the report.
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find("2 entries could not be mirrored:"), std::string::npos) << report;
    EXPECT_NE(report.find("  pipe: special file (socket/fifo/device): not representable\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  sock: special file (socket/fifo/device): not representable\n"), std::string::npos) << report;

    change_volume(f);
    if (HasFailure()) return;
    std::string after = manifest(f, without_special());
    uint64_t bytes = 0;
    // Write-back brings the guard to the volume's changed state.
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(manifest(guard_of(f), without_special()), after);

    unmount(f);
    // After unmounting, the guard is renamed back and the folder shows the changed tree.
    ASSERT_EQ(guard_unswap(f.c_str()), 0);
    EXPECT_EQ(manifest(f, without_special()), after);
    struct stat st;
    // The fifo and socket never left the guard, so they come back with it.
    EXPECT_EQ(lstat((f + "/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(lstat((f + "/sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RoundTrip, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

using ReportFile = FolderVolumeTest;

TEST_F(ReportFile, OneSocketIsOneEntry) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    put_file(f + "/a", "a");
    make_socket(f + "/s");
    open_volume(f);
    // The whole report: a title, the count with a singular noun, a blank line and one indented
    // entry.
    EXPECT_EQ(read_all(f + "/QUIL-SYNC-ERRORS.txt"),
              "Orvelline Quillory \xe2\x80\x94 folder sync report\n1 entry could not be mirrored:\n\n"
              "  s: special file (socket/fifo/device): not representable\n");
    struct stat st;
    ASSERT_EQ(stat((f + "/QUIL-SYNC-ERRORS.txt").c_str(), &st), 0);
    // The report is readable by all with mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_all(f + "/a"), "a");
}

TEST_F(ReportFile, SixtyFiveEntriesListSixtyFourAndTheRest) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    put_dir(f + "/d");
    // 65 fifos, one more than the report lists.
    for (int i = 0; i < 65; ++i) ASSERT_EQ(mkfifo((f + "/d/p" + std::to_string(i)).c_str(), 0600), 0);
    open_volume(f);
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find("\n65 entries could not be mirrored:\n\n"), std::string::npos) << report;
    // Three header lines (title, count, blank), 64 entries and the closing line give 68 newlines.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3 + 64 + 1) << report;
    EXPECT_NE(report.find("  d/p"), std::string::npos) << report;
    // The 65th entry appears only as a count in the closing line.
    EXPECT_TRUE(report.ends_with("\n  ... and 1 more (see syslog)\n")) << report;
}

// What a write-back costs: nothing for nothing, one block for one byte, no data for a rename.
TEST_F(FolderVolumeTest, WriteBackWritesOnlyWhatChanged) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    // 10 MiB, each 4096-byte block starting with its own index as a byte.
    std::string big(10 * kMiB, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i / 4096);
    put_file(f + "/big.bin", big);
    put_file(f + "/small", "small\n");
    open_volume(f);
    // Starts at 99 so a zero afterwards shows write-back set it.
    uint64_t bytes = 99;
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    // Nothing changed since copy-in, so nothing is written.
    EXPECT_EQ(bytes, 0u);

    // One byte at 5 MiB + 17 is expected to cost exactly one FOLD_COPY_BLOCK of written bytes.
    write_at(f + "/big.bin", 5 * kMiB + 17, "!");
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, FOLD_COPY_BLOCK);
    big[5 * kMiB + 17] = '!';
    EXPECT_EQ(read_all(guard_of(f) + "/big.bin"), big);

    struct stat before, after;
    ASSERT_EQ(stat((guard_of(f) + "/big.bin").c_str(), &before), 0);
    // A rename moves no data: zero bytes, the guard keeps the same inode under the new name, and
    // the old name is gone.
    ASSERT_EQ(rename((f + "/big.bin").c_str(), (f + "/renamed.bin").c_str()), 0);
    ASSERT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(stat((guard_of(f) + "/renamed.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(access((guard_of(f) + "/big.bin").c_str(), F_OK), 0);
    EXPECT_EQ(manifest(guard_of(f)), manifest(f));
}

// Deeper than 64 levels: left in the guard on copy-in; on write-back a failure, since the data would
// never reach the guard.
TEST_F(FolderVolumeTest, SubtreesDeeperThanTheLimit) {
    std::string f = sandbox_scratch() + "/f";
    put_dir(f);
    std::string p = f;
    // 66 levels, two beyond the 64 the mirror enters.
    for (int i = 0; i < 66; ++i) {
        p += "/d";
        put_dir(p);
    }
    put_file(p + "/bottom", "deep");
    open_volume(f);
    std::string level64 = f;
    for (int i = 0; i < 64; ++i) level64 += "/d";
    struct stat st;
    EXPECT_EQ(stat(level64.c_str(), &st), 0);
    // Copy-in stops at level 64; level 65 stays in the guard and is named in the report.
    EXPECT_NE(stat((level64 + "/d").c_str(), &st), 0);
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find(": subtree deeper than the volume limit: not representable"), std::string::npos) << report;

    uint64_t bytes = 0;
    // Write-back succeeds and leaves the uncopied levels in the guard.
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), 0);
    EXPECT_EQ(read_all(guard_of(f) + p.substr(f.size()) + "/bottom"), "deep");  // never pruned

    put_dir(level64 + "/new");
    // A new folder at level 65 in the volume could never be written back, so write-back fails with
    // -ELOOP and the guard keeps its deep file.
    EXPECT_EQ(foldsync_writeback(f.c_str(), &bytes), -ELOOP);
    EXPECT_EQ(read_all(guard_of(f) + p.substr(f.size()) + "/bottom"), "deep");
}

}  // namespace
