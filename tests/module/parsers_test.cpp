// The stand-in's text formats: mount options, the bindings record, mountinfo lines and the shared
// mappings of a process.
#include "module/bindings.h"
#include "module/mapped_files.h"
#include "module/mount_options.h"
#include "module/mountinfo.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

// One mount-option case: the text, the return code expected from parse_mount_options, and the
// fields expected when that code is 0. On failure only size is checked, against the value preset
// in the test.
struct OptionCase {
    const char* text;
    int rc;
    uint64_t size;
    uint32_t level;
    int imagefd;
    bool wipe, notrash, synctrack;
};

// Levels map fast, normal and max to 1, 2 and 3, and an absent compress leaves 0. An empty string
// parses, while leading or trailing commas, units, signs, unknown keys and a key in other case are
// refused. size accepts up to 1125899906842623, and one more is refused.
constexpr OptionCase kOptionCases[] = {
    {"zeroelide", 0, 0, 0, -1, false, false, false},
    {"", 0, 0, 0, -1, false, false, false},
    {"zeroelide,size=2097152,compress=normal,wipe,imagefd=7", 0, 2097152, 2, 7, true, false, false},
    {"zeroelide,compress=fast,notrash,synctrack", 0, 0, 1, -1, false, true, true},
    {"compress=max,size=0", 0, 0, 3, -1, false, false, false},
    {"zeroelide,", -EINVAL, 0, 0, -1, false, false, false},
    {",zeroelide", -EINVAL, 0, 0, -1, false, false, false},
    {"size=", -EINVAL, 0, 0, -1, false, false, false},
    {"size=-1", -EINVAL, 0, 0, -1, false, false, false},
    {"size=18446744073709551616", -EINVAL, 0, 0, -1, false, false, false},
    {"size=1125899906842623", 0, 1125899906842623, 0, -1, false, false, false},  // 1 PiB - 1: the largest
    {"size=1125899906842624", -EINVAL, 0, 0, -1, false, false, false},
    {"size=18446744073709551615", -EINVAL, 0, 0, -1, false, false, false},
    {"size=1M", -EINVAL, 0, 0, -1, false, false, false},
    {"compress=off", -EINVAL, 0, 0, -1, false, false, false},
    {"imagefd=+3", -EINVAL, 0, 0, -1, false, false, false},
    {"imagefd=99999999999", -EINVAL, 0, 0, -1, false, false, false},
    {"mode=0755", -EINVAL, 0, 0, -1, false, false, false},
    {"Wipe", -EINVAL, 0, 0, -1, false, false, false},
};

// Lets googletest show each case by its quoted text in failure messages.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MountOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(MountOptions, Parse) {
    const OptionCase& c = GetParam();
    mount_options o;
    // A value no case yields, so a failed parse is seen to leave the struct's size untouched.
    o.size = 77;  // left alone on failure
    ASSERT_EQ(parse_mount_options(c.text, &o), c.rc);
    if (c.rc < 0) {
        EXPECT_EQ(o.size, 77u);
        return;
    }
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.level, c.level);
    EXPECT_EQ(o.imagefd, c.imagefd);
    EXPECT_EQ(o.wipe, c.wipe);
    EXPECT_EQ(o.notrash, c.notrash);
    EXPECT_EQ(o.synctrack, c.synctrack);
}

INSTANTIATE_TEST_SUITE_P(Standin, MountOptions, testing::ValuesIn(kOptionCases));

// The target holds a space, a newline, a backslash, a tab and a non-ASCII letter; the formatter
// must escape these so that each binding stays one line.
TEST(Bindings, RoundTripKeepsAnyPathAndSkipsDamagedLines) {
    binding a;
    a.id = 0xea53ed060e5dda87;
    a.size = 64 << 20;
    a.flags = 3;
    a.level = 2;
    a.nosave = true;
    a.zeroelide = true;
    a.target = "/mnt/with space/and\nnewline\\and\ttab/é";
    a.image = "/home/u/vol .img";
    a.image_id.dev = 0x10302;
    a.image_id.ino = 0xfedcba9876543210;
    a.image_id.generation = 0xdeadbeef;
    a.image_id.generation_known = true;
    a.image_id.birth_sec = 1700000000;
    a.image_id.birth_nsec = 5;
    a.image_id.birth_known = true;
    binding b;
    b.id = 1;
    b.target = "/mnt/plain";
    std::vector<binding> list{a, b};
    std::string text = format_bindings(list);
    // Two bindings give two newlines, so the newline inside a's target was escaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    // Damaged: a bad number, a missing field, a bad birth time, a line cut short. A line of an earlier
    // daemon, without the generation and birth time, is read with both unknown.
    std::string damaged = "garbage line\n" + text + "v2 zz 0 0 0 0 0 0 0 /x - .\n" + "v2 1 0 0 0 0 0 0 /x - .\n" +
                          "v3 1 0 0 0 0 0 0 0 - 5 /x - .\n" + "v2 7 0 0 0 0 0 2 9 /old /old.img .\n" +
                          "v2 1 0 0 0 0 0 0 0 /x - .";
    // Only a's and b's formatted lines and the "v2 7" line survive. The final "v2 1" line has the
    // same fields as the accepted "v2 7" line but no closing newline, and it is dropped.
    std::vector<binding> back = parse_bindings(damaged);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].id, a.id);
    EXPECT_EQ(back[0].size, a.size);
    EXPECT_EQ(back[0].flags, a.flags);
    EXPECT_EQ(back[0].level, a.level);
    EXPECT_TRUE(back[0].nosave);
    EXPECT_TRUE(back[0].zeroelide);
    EXPECT_EQ(back[0].target, a.target);
    EXPECT_EQ(back[0].image, a.image);
    EXPECT_EQ(back[0].image_id.dev, a.image_id.dev);
    EXPECT_EQ(back[0].image_id.ino, a.image_id.ino);
    EXPECT_EQ(back[0].image_id.generation, a.image_id.generation);
    EXPECT_TRUE(back[0].image_id.generation_known);
    EXPECT_EQ(back[0].image_id.birth_sec, a.image_id.birth_sec);
    EXPECT_EQ(back[0].image_id.birth_nsec, a.image_id.birth_nsec);
    EXPECT_TRUE(back[0].image_id.birth_known);
    EXPECT_EQ(back[1].target, "/mnt/plain");
    EXPECT_EQ(back[1].image, "");
    // b set no image and no identity, so the empty image path comes back as "" and neither known
    // flag is set.
    EXPECT_FALSE(back[1].image_id.generation_known || back[1].image_id.birth_known);
    EXPECT_EQ(back[2].image, "/old.img");
    EXPECT_EQ(back[2].image_id.ino, 9u);
    // The older line's ninth field lands in the inode, while generation and birth time stay
    // unknown.
    EXPECT_FALSE(back[2].image_id.generation_known || back[2].image_id.birth_known);
}

// The octal escape \040 decodes to a space. The optional fields between the mount options and "-"
// are skipped. The major:minor field becomes dev through makedev.
TEST(Mountinfo, FieldsEscapesAndOptionalFields) {
    const std::string text =
        "36 35 98:0 / /mnt/my\\040vol rw,noatime master:1 shared:7 - tmpfs quilmem rw,size=4096k\n"
        "37 35 0:41 / /run rw - tmpfs tmpfs rw\n"
        "bad line\n"
        "38 35 0:42 / /x rw - fuse.quilmem_ctl quilmem_ctl rw";
    // The unparseable line is dropped, but the last line counts even without a closing newline, so
    // three entries remain.
    std::vector<mount_entry> m = parse_mountinfo(text);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].mount_point, "/mnt/my vol");
    EXPECT_EQ(m[0].fstype, "tmpfs");
    EXPECT_EQ(m[0].source, "quilmem");
    EXPECT_EQ(m[0].dev, makedev(98, 0));
    EXPECT_EQ(m[0].id, 36);
    EXPECT_EQ(m[1].mount_point, "/run");
    EXPECT_EQ(m[2].fstype, "fuse.quilmem_ctl");
    EXPECT_EQ(m[2].dev, makedev(0, 42));
}

// Only shared mappings of files on the volume's device count, whatever else a maps text holds.
TEST(SharedMaps, FileMappingsOfOneDevice) {
    // Only 77 and 78 pass: shared ("s") mappings on device 00:2a with an inode, and a " (deleted)"
    // suffix does not exclude one. A private mapping, another device, /dev/zero, the stack,
    // garbage and the line cut before its inode are all skipped.
    const char* text =
        "55d0c0a00000-55d0c0a21000 r--p 00000000 fd:01 1234                       /usr/bin/prog\n"
        "7f0000000000-7f0000002000 rw-s 00000000 00:2a 77                         /mnt/quil/v/db\n"
        "7f0000002000-7f0000003000 r--s 00001000 00:2a 78                         /mnt/quil/v/ro (deleted)\n"
        "7f0000003000-7f0000004000 rw-p 00000000 00:2a 79                         /mnt/quil/v/private\n"
        "7f0000004000-7f0000005000 rw-s 00000000 00:2b 80                         /other/volume\n"
        "7f0000005000-7f0000006000 rw-s 00000000 00:01 4096                       /dev/zero (deleted)\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "garbage line\n"
        "7f0000006000-7f0000007000 rw-s 00000000 00:2a";
    std::vector<uint64_t> inodes;
    // The maps text writes the device in hex, so "00:2a" matches makedev(0, 0x2a).
    parse_shared_maps(text, makedev(0, 0x2a), &inodes);
    EXPECT_EQ(inodes, (std::vector<uint64_t>{77, 78}));
}

}  // namespace
