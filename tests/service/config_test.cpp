// The configuration file: written forms, read rules, every edit's results, and that a failed write
// leaves the old file whole.
#include "service/config.h"
#include "service/config_edit.h"

#include "tests/service/log_capture.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using quil::test::LogCapture;
using quil::test::read_file;
using quil::test::write_file;

namespace {

// Binary units, each 1024 times the one before, used to spell expected byte counts: for example
// 1536 * MiB is 1,610,612,736 bytes, which the writer must print as "1536m" because it is not a
// whole number of GiB.
constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
// Every test writes its configuration here, under the folder SetUp creates; the writer's temporary
// file is this path plus ".tmp", and many tests check that it is gone afterwards.
constexpr char kConf[] = "/mnt/conf/quilmem.conf";
// The global section exactly as the writer puts it at the head of a file when admin_only is 0;
// expected file texts are built on it.
constexpr char kHeader[] = "[global]\nadmin_only = no\n";

// Shared by all tests and zeroed again in SetUp, so no case sees what the one before it left;
// tests that need a second configuration use function-local statics for the same size reason.
daemon_config g_cfg;  // too large for a test's stack frame

// snprintf cuts the text to size - 1 bytes and always ends the field with a NUL, so a text longer
// than the field is stored cut, never overrun.
void set_text(char* field, size_t size, const std::string& text) {
    snprintf(field, size, "%s", text.c_str());
}
// sizeof(field) gives the field's length only when field is a char array; a pointer would pass the
// pointer's size instead.
#define SET(field, text) set_text(field, sizeof(field), text)

// An absent or unreadable file comes back as "<missing>", so a test can expect that no file exists
// by comparing against that marker.
std::string file_text(const char* path = kConf) {
    std::string text;
    return read_file(path, text) == 0 ? text : "<missing>";
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// SetUp requires both mkdir calls to succeed, and mkdir fails on a folder that already exists, so
// each test must begin where neither /mnt/conf nor /mnt/quil is present yet.
class ConfigFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("/mnt/conf", 0755), 0);
        ASSERT_EQ(mkdir("/mnt/quil", 0755), 0);
        // Zeroing the whole struct also clears the bytes past each string's terminator, which
        // later memcmp checks depend on.
        memset(&g_cfg, 0, sizeof g_cfg);
    }
};

// ---- Written forms

struct WriteCase {
    const char* name;
    // Called on a recipe that already has mount point /mnt/quil/a and mountable = 1; it sets only
    // the fields the case is about.
    std::function<void(recipe&)> fill;
    // The exact key lines expected after "[/mnt/quil/a]\n"; an empty string means the writer puts
    // no keys at all for these values.
    const char* keys;  // the section's lines after its header
};
// Lets gtest print a case by its name instead of dumping the bytes of a struct that holds a
// std::function.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// The cases pin the writer's choices: a size is written with g, m or t only when it divides
// exactly, otherwise in plain bytes (5,000,000 is no whole MiB; 4 KiB stays "4096" since k is
// never written), the owner is written only when owner_set is on, even for uid 0, and a value that
// could not be read is written back as the text it stood as.
const WriteCase kWriteCases[] = {
    {"Defaults", [](recipe&) {}, ""},
    {"ThreeGiB", [](recipe& r) { r.size = 3 * GiB; }, "size = 3g\n"},
    {"OneAndAHalfGiB", [](recipe& r) { r.size = 1536 * MiB; }, "size = 1536m\n"},
    {"TwoTiB", [](recipe& r) { r.size = 2 * TiB; }, "size = 2t\n"},
    {"PlainBytes", [](recipe& r) { r.size = 5000000; }, "size = 5000000\n"},
    {"KiBMultipleStaysBytes", [](recipe& r) { r.size = 4 * KiB; }, "size = 4096\n"},
    {"CompressFast", [](recipe& r) { r.compress = 1; }, "compress = fast\n"},
    {"CompressNormal", [](recipe& r) { r.compress = 2; }, "compress = normal\n"},
    {"CompressMax", [](recipe& r) { r.compress = 3; }, "compress = max\n"},
    {"NotMountable", [](recipe& r) { r.mountable = 0; }, "mountable = no\n"},
    {"OwnerRootIsWritten", [](recipe& r) { r.owner_set = 1; }, "owner = 0\n"},
    {"OwnerWithoutPinIsNot", [](recipe& r) { r.owner = 1000; }, ""},
    {"UnreadableSizeAsItStood",
     [](recipe& r) {
         // With the size marked unreadable, the stored text goes out in place of r.size, which
         // stays 0.
         r.unreadable = RECIPE_UNREADABLE_SIZE;
         SET(r.unread_size, "4 GB");
     },
     "size = 4 GB\n"},
    {"UnreadableModeAsItStood",
     [](recipe& r) {
         r.unreadable = RECIPE_UNREADABLE_MODE;
         SET(r.unread_mode, "rwx");
     },
     "mode = rwx\n"},
    {"EveryKeyInOrder",
     [](recipe& r) {
         // Every field is set so the expected text fixes the order of all keys: size, compress,
         // mode, folders, image, source, pending_mount, swapped, stranded, owner, autosave,
         // noautosave, wipe, notrash, mountable.
         r.size = 2 * GiB;
         r.compress = 2;
         r.mode = 0750;
         SET(r.folders, "docs,build/out");
         SET(r.image, "/var/lib/quil/a.qli");
         SET(r.source, "/srv/data");
         SET(r.pending_mount, "/mnt/quil/b");
         r.swapped = 1;
         r.stranded = 1;
         r.owner = 1000;
         r.owner_set = 1;
         r.autosave = 300;
         r.noautosave = 1;
         r.flags = RECIPE_FLAG_WIPE | RECIPE_FLAG_NOTRASH;
         r.mountable = 0;
     },
     "size = 2g\ncompress = normal\nmode = 750\nfolders = docs,build/out\nimage = /var/lib/quil/a.qli\n"
     "source = /srv/data\npending_mount = /mnt/quil/b\nswapped = yes\nstranded = yes\nowner = 1000\n"
     "autosave = 300\nnoautosave = yes\nwipe = yes\nnotrash = yes\nmountable = no\n"},
};

class WrittenForm : public ConfigFixture, public testing::WithParamInterface<WriteCase> {};

TEST_P(WrittenForm, Section) {
    recipe& r = g_cfg.recipes[0];
    // mountable = 1 is the default, so the base recipe adds no "mountable = no" line to the
    // expected text.
    SET(r.mount_point, "/mnt/quil/a");
    r.mountable = 1;
    GetParam().fill(r);
    g_cfg.count = 1;
    ASSERT_EQ(config_write(kConf, &g_cfg), 0);
    // The section follows the header after one blank line; a recipe with no keys set still gets
    // its header line.
    EXPECT_EQ(file_text(), std::string(kHeader) + "\n[/mnt/quil/a]\n" + GetParam().keys);
    EXPECT_FALSE(exists(std::string(kConf) + ".tmp"));
    struct stat st {};
    ASSERT_EQ(stat(kConf, &st), 0);
    // The permission bits are checked exactly, so the written file must come out as 0644 whatever
    // mode an older file had.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // What was written reads back as the same recipe (autosave with noautosave aside).
    static daemon_config back;
    ASSERT_EQ(config_read(kConf, &back), 0);
    ASSERT_EQ(back.count, 1);
    // What the reader is expected to give back: autosave is dropped when noautosave's low bit is
    // on, and an owner that was not pinned was never written, so it reads back as 0.
    recipe expected = r;
    if (expected.autosave && (expected.noautosave & 1)) expected.autosave = 0;
    if (!expected.owner_set) expected.owner = 0;
    // memcmp compares every byte of the recipe, including those past each string's terminator, so
    // any field the reader fills differently from the writer's input fails the case.
    EXPECT_EQ(memcmp(&back.recipes[0], &expected, sizeof expected), 0);
}

// gtest needs each generated test name to be made of letters, digits and underscores, which the
// case names are.
INSTANTIATE_TEST_SUITE_P(Config, WrittenForm, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// Three recipes stored as v3, v2, v1 must come out in that stored order, not sorted; admin_only =
// 1 is written as "yes" and each section, even one with no keys, is separated by a blank line.
TEST_F(ConfigFixture, GlobalSectionAndRecipeOrder) {
    g_cfg.admin_only = 1;
    for (int i = 0; i < 3; i++) {
        SET(g_cfg.recipes[i].mount_point, "/mnt/quil/v" + std::to_string(3 - i));
        g_cfg.recipes[i].mountable = 1;
    }
    g_cfg.count = 3;
    ASSERT_EQ(config_write(kConf, &g_cfg), 0);
    EXPECT_EQ(file_text(), "[global]\nadmin_only = yes\n\n[/mnt/quil/v3]\n\n[/mnt/quil/v2]\n\n[/mnt/quil/v1]\n");
}

// ---- Read rules

struct ReadCase {
    const char* name;
    std::string text;
    std::function<void(const daemon_config&)> check;
    // Each listed text must occur somewhere in the captured log; an empty list instead demands
    // that the read logs nothing at all.
    std::vector<std::string> logs;  // each must appear; none at all when empty
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// For example sections(2) gives "[/mnt/quil/v1]\nsize = 1m\n[/mnt/quil/v2]\nsize = 2m\n", so
// recipe i can be told apart by its size of i MiB.
std::string sections(int n) {
    std::string text;
    for (int i = 1; i <= n; i++) text += "[/mnt/quil/v" + std::to_string(i) + "]\nsize = " + std::to_string(i) + "m\n";
    return text;
}

// Uses EXPECT rather than ASSERT so a wrong count is reported but the caller still gets recipes[0]
// to check; the array is never empty, so the index stays in range.
const recipe& only(const daemon_config& c) {
    EXPECT_EQ(c.count, 1);
    return c.recipes[0];
}

std::vector<ReadCase> read_cases() {
    return {
        {"SizesAndSuffixes",
         "[/mnt/quil/a]\nsize = 1536M\n[/mnt/quil/b]\nsize = 4k\n[/mnt/quil/c]\nsize=  2T  \n",
         [](const daemon_config& c) {
             // Suffixes are read in either case, and blanks around '=' and after the value are
             // trimmed, as "size=  2T  " shows.
             ASSERT_EQ(c.count, 3);
             EXPECT_EQ(c.recipes[0].size, 1536 * MiB);
             EXPECT_EQ(c.recipes[1].size, 4 * KiB);
             EXPECT_EQ(c.recipes[2].size, 2 * TiB);
         },
         {}},
        {"BadSizesReadAsZeroAndAreNotMounted",
         "[/mnt/quil/a]\nsize = 0x10\n[/mnt/quil/b]\nsize = 10x\n[/mnt/quil/c]\nsize = 0\n"
         "[/mnt/quil/d]\nsize = 20000000t\n[/mnt/quil/e]\nsize = 5gb\n[/mnt/quil/f]\nsize = 4 GB\n"
         "[/mnt/quil/g]\nsize = -1\n[/mnt/quil/h]\nsize = 99999999999999999999\n[/mnt/quil/i]\nsize = 0k\n",
         [](const daemon_config& c) {
             // Nine ways a size can read as zero: a hex prefix, an unknown suffix, an overflow
             // (20,000,000 t is above 2^24 t, which is already 2^64 bytes), a two-letter suffix, a
             // blank before the unit, a sign and a number past UINT64_MAX.
             ASSERT_EQ(c.count, 9);
             for (int i = 0; i < 9; i++) EXPECT_EQ(c.recipes[i].size, 0u) << i;
             // An explicit zero is no limit; anything else that reads as zero is a size not understood.
             for (int i : {2, 8}) EXPECT_EQ(c.recipes[i].unreadable, 0u) << i;
             for (int i : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(c.recipes[i].unreadable, RECIPE_UNREADABLE_SIZE) << i;
             // The text that could not be read is kept as it stood so the writer can put it back
             // unchanged.
             EXPECT_STREQ(c.recipes[5].unread_size, "4 GB");
         },
         {"config: cannot read size = '0x10' in [/mnt/quil/a] (line 2); the volume is not mounted at start",
          "config: cannot read size = '5gb' in [/mnt/quil/e] (line 10)",
          "config: cannot read size = '4 GB' in [/mnt/quil/f] (line 12)",
          "config: cannot read size = '-1' in [/mnt/quil/g] (line 14)",
          "config: cannot read size = '99999999999999999999' in [/mnt/quil/h] (line 16)"}},
        {"ValuesNotUnderstoodFailClosed",
         "\xEF\xBB\xBF[global]\nadmin_only = on\n[/mnt/quil/a]\nwipe = enabled\nowner = alice\nmode = 0o750\n"
         "autosave = 5m\nmountable = off\n[/mnt/quil/b]\nmode = 1750\nsize = " + std::string(80, '9') + "x\n",
         [](const daemon_config& c) {
             // Each key that cannot be read falls to the side that grants less: admin_only "on" is
             // taken as yes, an unreadable owner as root with owner_set on, an unreadable mode
             // leaves the volume unmounted at start, an unreadable autosave is ignored and an
             // unreadable mountable reads as no.
             EXPECT_EQ(c.admin_only, 1u);
             ASSERT_EQ(c.count, 2);
             const recipe& a = c.recipes[0];
             EXPECT_EQ(a.flags, RECIPE_FLAG_WIPE);
             EXPECT_EQ(a.owner_set, 1u);
             EXPECT_EQ(a.owner, 0u);
             EXPECT_EQ(a.mode, 0u);
             EXPECT_EQ(a.unreadable, RECIPE_UNREADABLE_MODE);
             EXPECT_STREQ(a.unread_mode, "0o750");
             EXPECT_EQ(a.autosave, 0u);
             EXPECT_EQ(a.mountable, 0u);  // a switch that only changes what is mounted reads as no
             const recipe& b = c.recipes[1];
             // Mode text is octal, so "1750" with no leading 0 still reads as 01750.
             EXPECT_EQ(b.mode, 01750u);
             EXPECT_EQ(b.unreadable, RECIPE_UNREADABLE_SIZE);
             // The 81-character size value is not kept as text; the field holds the marker
             // "(unreadable)" instead.
             EXPECT_STREQ(b.unread_size, "(unreadable)");
         },
         {"config: cannot read admin_only = 'on' (line 2); taken as yes",
          "config: cannot read wipe = 'enabled' in [/mnt/quil/a] (line 4); taken as yes",
          "config: cannot read owner = 'alice' in [/mnt/quil/a] (line 5); taken as owned by root (uid 0)",
          "config: cannot read mode = '0o750' in [/mnt/quil/a] (line 6); the volume is not mounted at start",
          "config: cannot read autosave = '5m' in [/mnt/quil/a] (line 7); ignored",
          "config: cannot read mountable = 'off' in [/mnt/quil/a] (line 8); taken as no"}},
        {"ByteOrderMarkOnlyAtTheStart", "\xEF\xBB\xBF[global]\nadmin_only = yes\n\xEF\xBB\xBF[/mnt/quil/a]\n",
         [](const daemon_config& c) {
             // The leading byte order mark is skipped only before the first line; the same bytes
             // before a later section header make that line malformed, so no recipe is read.
             EXPECT_EQ(c.admin_only, 1u);
             EXPECT_EQ(c.count, 0);
         },
         {"config: malformed line: \xEF\xBB\xBF[/mnt/quil/a]"}},
        {"ControlCharactersDropValuesAndSections",
         "[/mnt/quil/a\tb]\nsize = 1g\n[/mnt/quil/c]\nimage = /mnt/x\x01y.qli\nfolders = a\x7f\n",
         [](const daemon_config& c) {
             // A tab in a section name drops the section; a control byte in a value drops only
             // that value. The logged position is zero-based: in "/mnt/x\x01y.qli" the byte sits
             // at index 6, and in "a\x7f" at index 1.
             EXPECT_STREQ(only(c).mount_point, "/mnt/quil/c");
             EXPECT_STREQ(only(c).image, "");
             EXPECT_STREQ(only(c).folders, "");
         },
         {"config: skipping section with invalid mountpoint [/mnt/quil/a\\tb]",
          "security: rejected INI-unsafe string (char 0x01 at 6)", "config: INI-unsafe value for 'image' ignored",
          "security: rejected INI-unsafe string (char 0x7f at 1)", "config: INI-unsafe value for 'folders' ignored"}},
        {"KeysAndBooleansIgnoreCase",
         "[/mnt/quil/a]\nMountable = NO\nWIPE = Yes\nNoTrash = TRUE\nSwapped = 1\nstranded = on\nCOMPRESS = Max\n",
         [](const daemon_config& c) {
             // Key names ignore case, and so do yes, true and 1, but "on" is not a word the reader
             // knows, so stranded is taken as no and logged.
             const recipe& r = only(c);
             EXPECT_EQ(r.mountable, 0u);
             EXPECT_EQ(r.flags, RECIPE_FLAG_WIPE | RECIPE_FLAG_NOTRASH);
             EXPECT_EQ(r.swapped, 1u);
             EXPECT_EQ(r.stranded, 0u);
             EXPECT_EQ(r.compress, 3u);
         },
         {"config: cannot read stranded = 'on' in [/mnt/quil/a] (line 6); taken as no"}},
        {"SectionWithoutMountableIsMountable", "[/mnt/quil/a]\n",
         [](const daemon_config& c) { EXPECT_EQ(only(c).mountable, 1u); }, {}},
        {"LaterKeyOverridesAndFlagsClear",
         "[/mnt/quil/a]\nsize = 1g\nwipe = yes\nnoautosave = yes\nsize = 2g\nwipe = no\nnoautosave = no\n",
         [](const daemon_config& c) {
             // A key given twice takes its later value, and "no" for wipe or noautosave clears
             // what the earlier "yes" set.
             const recipe& r = only(c);
             EXPECT_EQ(r.size, 2 * GiB);
             EXPECT_EQ(r.flags, 0u);
             EXPECT_EQ(r.noautosave, 0u);
         },
         {}},
        {"AllValueKeys",
         "  [ /mnt/quil/a ]  trailing words\n mode = 0750\nfolders = a, b/c\nimage = /var/a.qli\nsource = -\n"
         "pending_mount = /mnt/quil/b\nowner = 1000\nautosave = 600\n",
         [](const daemon_config& c) {
             const recipe& r = only(c);
             // Blanks inside the brackets and words after ']' are dropped from the section header,
             // and a key line may start with blanks.
             EXPECT_STREQ(r.mount_point, "/mnt/quil/a");
             EXPECT_EQ(r.mode, 0750u);
             EXPECT_STREQ(r.folders, "a, b/c");
             EXPECT_STREQ(r.image, "/var/a.qli");
             // "-" is stored as written, but config_value_set reports it as not set.
             EXPECT_STREQ(r.source, "-");
             EXPECT_FALSE(config_value_set(r.source));
             EXPECT_STREQ(r.pending_mount, "/mnt/quil/b");
             EXPECT_EQ(r.owner, 1000u);
             EXPECT_EQ(r.owner_set, 1u);
             EXPECT_EQ(r.autosave, 600u);
         },
         {}},
        {"GlobalTakesOnlyAdminOnly",
         "[GLOBAL]\nADMIN_ONLY = Yes\nsize = 1g\nwhatever = 1\n[/mnt/quil/a]\n",
         [](const daemon_config& c) {
             // The global section's name and key ignore case; only admin_only counts there, and
             // other keys in it go silently, since the case expects an empty log.
             EXPECT_EQ(c.admin_only, 1u);
             EXPECT_EQ(only(c).size, 0u);
         },
         {}},
        {"CommentsAndKeysOutsideSections",
         "size = 1g\n# [/mnt/quil/x]\n  ; comment\n\n[/mnt/quil/a]\n#size = 1g\n",
         [](const daemon_config& c) { EXPECT_EQ(only(c).size, 0u); }, {}},
        {"ThirtyThirdSectionSkippedWithItsKeys", sections(33),
         [](const daemon_config& c) {
             // The limit is 32 recipes; the 33rd section's size key is dropped too, so recipe 31
             // keeps v32's own 32 MiB.
             ASSERT_EQ(c.count, 32);
             EXPECT_STREQ(c.recipes[31].mount_point, "/mnt/quil/v32");
             EXPECT_EQ(c.recipes[31].size, 32 * MiB);
         },
         {"quilmemd: config: too many volumes, skipping [/mnt/quil/v33]\n"}},
        {"InvalidSectionsSkippedWithTheirKeys",
         "[relative/vol]\nsize = 1g\n[/etc/quil]\nsize = 1g\n[/mnt/quil/a/../b]\nsize = 1g\n[/mnt/quil/x[y]\nsize = 1g\n"
         "[/]\nsize = 1g\n[]\nsize = 1g\n[/mnt/quil/ok]\n",
         [](const daemon_config& c) {
             // Relative paths, paths outside /mnt/quil, "..", '[' inside the name, "/" and an
             // empty name each drop their section and its keys, so only the last, keyless section
             // remains. '[' is at index 11 of "/mnt/quil/x[y".
             EXPECT_STREQ(only(c).mount_point, "/mnt/quil/ok");
             EXPECT_EQ(only(c).size, 0u);
         },
         {"config: skipping section with invalid mountpoint [relative/vol]",
          "config: skipping section with invalid mountpoint [/etc/quil]",
          "config: skipping section with invalid mountpoint [/mnt/quil/a/../b]",
          "security: rejected INI-unsafe string (char 0x5b at 11)",
          "config: skipping section with invalid mountpoint [/mnt/quil/x[y]",
          "config: skipping section with invalid mountpoint [/]",
          "config: skipping section with invalid mountpoint []"}},
        {"SectionWithMissingParentIsKept", "[/mnt/quil/absent/vol]\nsize = 1g\n[/etc/absent/vol]\n",
         [](const daemon_config& c) {
             // A section under /mnt/quil whose parent folder does not exist is kept with its keys;
             // outside /mnt/quil the same shape is still refused.
             EXPECT_STREQ(only(c).mount_point, "/mnt/quil/absent/vol");
             EXPECT_EQ(only(c).size, GiB);
         },
         {"config: skipping section with invalid mountpoint [/etc/absent/vol]"}},
        {"UnsafeValueDropped", "[/mnt/quil/a]\nimage = /mnt/[x].qli\nfolders = ok\n",
         [](const daemon_config& c) {
             // An unsafe byte drops just that value ('[' at index 5 of "/mnt/[x].qli"); the next
             // key of the same section is still read.
             EXPECT_STREQ(only(c).image, "");
             EXPECT_STREQ(only(c).folders, "ok");
         },
         {"security: rejected INI-unsafe string (char 0x5b at 5)",
          "config: INI-unsafe value for 'image' ignored"}},
        {"AutosaveWithNoautosave", "[/mnt/quil/a]\nautosave = 300\nnoautosave = yes\n",
         [](const daemon_config& c) {
             // When both keys meet, autosave is set to 0 while noautosave stays 1, and the reader
             // logs that periodic saving is off.
             EXPECT_EQ(only(c).autosave, 0u);
             EXPECT_EQ(only(c).noautosave, 1u);
         },
         {"config: [/mnt/quil/a] has both noautosave and autosave; periodic saving disabled"}},
        {"MalformedLines", "[/mnt/quil/a\nsize = 1g\n[/mnt/quil/b]\njunk line\nsize = 2g\n",
         [](const daemon_config& c) {
             // An unclosed section header leaves no section open, so the size line after it goes
             // with it; a line with no '=' is skipped alone and the size after it is read.
             EXPECT_STREQ(only(c).mount_point, "/mnt/quil/b");
             EXPECT_EQ(only(c).size, 2 * GiB);
         },
         {"config: malformed section: [/mnt/quil/a (the keys that follow are ignored)",
          "config: malformed line: junk line"}},
        {"UnknownKeyAndBadCompress", "[/mnt/quil/a]\ncompress = fast\ncompress = turbo\ncolour = red\n",
         [](const daemon_config& c) { EXPECT_EQ(only(c).compress, 1u); },
         {"config: bad compress 'turbo' in [/mnt/quil/a]", "config: unknown key 'colour' in [/mnt/quil/a]"}},
        {"FoldersLimit",
         "[/mnt/quil/a]\nfolders = " + std::string(4095, 'f') + "\n[/mnt/quil/b]\nfolders = " + std::string(4096, 'f') + "\n",
         [](const daemon_config& c) {
             // Folders are not cut: 4,095 characters fit, while 4,096 drop the whole value.
             ASSERT_EQ(c.count, 2);
             EXPECT_EQ(strlen(c.recipes[0].folders), 4095u);
             EXPECT_STREQ(c.recipes[1].folders, "");
         },
         {"config: folders list too long (>= 4096) in [/mnt/quil/b], ignored"}},
        {"PathValuesCutTo255", "[/mnt/quil/a]\nimage = /" + std::string(300, 'i') + "\n",
         [](const daemon_config& c) { EXPECT_EQ(strlen(only(c).image), 255u); }, {}},
        {"CutPathValueLosesTheBlanksItEndsIn",
         "[/mnt/quil/a]\nsource = /" + std::string(252, 's') + "  xyz\n",
         [](const daemon_config& c) { EXPECT_EQ(std::string(only(c).source), "/" + std::string(252, 's')); }, {}},
        {"LineOf4222Accepted", "[/mnt/quil/a]\n#" + std::string(4221, 'c') + "\nsize = 1g\n",
         [](const daemon_config& c) { EXPECT_EQ(only(c).size, GiB); }, {}},
        {"LineOf4223RefusedWithTheKeysAfterIt",
         "[/mnt/quil/a]\n#" + std::string(4222, 'c') + "\nsize = 1g\n[/mnt/quil/b]\nsize = 2g\n",
         [](const daemon_config& c) {
             // The 4,223-character line and the size key after it are lost for section a, but the
             // next section header starts reading again, so b keeps its 2 GiB.
             ASSERT_EQ(c.count, 2);
             EXPECT_EQ(c.recipes[0].size, 0u);
             EXPECT_EQ(c.recipes[1].size, 2 * GiB);
         },
         {"config: line too long (> 4222), ignored (the keys that follow are ignored too)"}},
        {"SameMountPointTwice", "[/mnt/quil/a]\nsize = 1g\n[/mnt/quil/a]\nsize = 2g\n",
         [](const daemon_config& c) {
             // Two sections with the same mount point are both kept; finding one by its text
             // returns the first, as FindComparesTheStoredText shows.
             ASSERT_EQ(c.count, 2);
             EXPECT_EQ(c.recipes[1].size, 2 * GiB);
         },
         {}},
        {"LastLineWithoutNewline", "[/mnt/quil/a]\nsize = 3g",
         [](const daemon_config& c) { EXPECT_EQ(only(c).size, 3 * GiB); }, {}},
    };
}

class ReadRule : public ConfigFixture, public testing::WithParamInterface<ReadCase> {};

// Each case writes its own text to kConf, reads it into the freshly zeroed g_cfg, then checks the
// result before the log.
TEST_P(ReadRule, Case) {
    const ReadCase& c = GetParam();
    ASSERT_EQ(write_file(kConf, c.text), 0);
    // Capture starts just before config_read, so only what the read logs is compared.
    LogCapture log;
    ASSERT_EQ(config_read(kConf, &g_cfg), 0);
    std::string logged = log.take();
    c.check(g_cfg);
    if (c.logs.empty()) {
        EXPECT_EQ(logged, "");
    }
    // Each expected line is searched as a substring, so a case lists only the messages it cares
    // about.
    for (const std::string& line : c.logs) EXPECT_NE(logged.find(line), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Config, ReadRule, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST_F(ConfigFixture, MissingFileReadsAsEmpty) {
    // Filling with 0xff first shows that the failed read clears every byte of the struct, not just
    // count.
    memset(&g_cfg, 0xff, sizeof g_cfg);
    EXPECT_EQ(config_read("/mnt/conf/absent.conf", &g_cfg), -1);
    static const daemon_config zero{};
    EXPECT_EQ(memcmp(&g_cfg, &zero, sizeof zero), 0);
}

// A recipe is found by the text it was stored under, never by where a link on its path leads now:
// what a user can change in a folder may not make one recipe found for another.
TEST_F(ConfigFixture, FindComparesTheStoredText) {
    // /mnt/ql leads to /mnt/quil, so [/mnt/ql/a] and [/mnt/quil/a] name the same folder but are
    // different texts.
    ASSERT_EQ(symlink("/mnt/quil", "/mnt/ql"), 0);
    ASSERT_EQ(write_file(kConf, "[/mnt/quil/x]\n[/mnt/ql/a]\nsize = 1g\n[/mnt/quil/a]\n[/mnt/quil/a]\n[/mnt/quil//b/./]\n"),
              0);
    ASSERT_EQ(config_read(kConf, &g_cfg), 0);
    // Recipes are indexed as x, ql/a, quil/a, quil/a, quil/b; the search matches the text
    // /mnt/quil/a, finds recipe 2 before the duplicate 3 and never matches the linked spelling in
    // recipe 1.
    EXPECT_EQ(config_find(&g_cfg, "/mnt/quil/a"), &g_cfg.recipes[2]);  // the first of two
    EXPECT_EQ(config_find(&g_cfg, "/mnt/ql/a"), &g_cfg.recipes[1]);
    EXPECT_EQ(config_find(&g_cfg, "/mnt/quil"), nullptr);
    // The spelling of the text alone does not matter: repeated and trailing '/' and "." go.
    EXPECT_STREQ(g_cfg.recipes[4].mount_point, "/mnt/quil/b");
    // The stored "/mnt/quil//b/./" was read back as "/mnt/quil/b", and the search text loses its
    // trailing '/' the same way.
    EXPECT_EQ(config_find(&g_cfg, "/mnt/quil/b/"), &g_cfg.recipes[4]);
    // A link put on the way later neither drops the section nor moves it.
    ASSERT_EQ(symlink("/etc", "/mnt/quil/x"), 0);
    // config_reload is used so the file is parsed again, not taken from what was read before.
    ASSERT_EQ(config_reload(kConf, &g_cfg), 0);
    ASSERT_EQ(g_cfg.count, 5);
    // Section x still sits at index 0 under its text although the path now leads to /etc, which as
    // a section of its own would be refused.
    EXPECT_EQ(config_find(&g_cfg, "/mnt/quil/x"), &g_cfg.recipes[0]);
    EXPECT_EQ(config_find(&g_cfg, "/etc"), nullptr);
}

// ---- Reading a file again

// The clock config_read compares change times with: the real one, or one well past the change.
int64_t g_now_ns;
int64_t fake_clock() { return g_now_ns; }

// The three values compared to tell whether the file changed; the defaulted == compares all three.
struct Stamp {
    ino_t ino;
    off_t size;
    int64_t ctime_ns;
    bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const char* path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0);
    // Change time in nanoseconds: 2 s and 5 ns give 2,000,000,005. If stat fails, the EXPECT
    // reports it and the stamp is all zero.
    return {st.st_ino, st.st_size, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Reads as if the file had last changed long ago: from here on its stamp alone may tell.
void read_long_after_the_change() {
    // Ten settle periods past the file's last change puts the fake time well beyond the window in
    // which a change counts as recent.
    g_now_ns = stamp_of(kConf).ctime_ns + 10 * CONFIG_SETTLE_NS;
    // Stays in force for the rest of the test; Reread's TearDown puts back the real clock with
    // nullptr.
    config_set_clock(fake_clock);
}

class Reread : public ConfigFixture {
protected:
    // Without this, the fake clock would stay installed for every later test in the same process.
    void TearDown() override { config_set_clock(nullptr); }
};

struct RereadCase {
    const char* name;
    // When true, the clock is set before the first read, so a stamp that matches could on its own
    // decide that nothing changed.
    bool long_after;  // the first read comes long after the file changed
    std::function<void()> edit;
    const char* seen;  // the mount point the next read shows; null: the file is gone
};
void PrintTo(const RereadCase& c, std::ostream* os) { *os << c.name; }

// "[/mnt/quil/aaa]\n" and "[/mnt/quil/bbb]\n" have the same 16 bytes, so a same-size write leaves
// the size unchanged; the replaced case writes a new file and renames it over kConf.
const RereadCase kRereadCases[] = {
    {"SameSizeWrite", false, [] { ASSERT_EQ(write_file(kConf, "[/mnt/quil/bbb]\n"), 0); }, "/mnt/quil/bbb"},
    {"SameSizeWriteLater", true, [] { ASSERT_EQ(write_file(kConf, "[/mnt/quil/bbb]\n"), 0); }, "/mnt/quil/bbb"},
    {"ReplacedLater", true,
     [] {
         ASSERT_EQ(write_file("/mnt/conf/new", "[/mnt/quil/bbb]\n"), 0);
         ASSERT_EQ(rename("/mnt/conf/new", kConf), 0);
     },
     "/mnt/quil/bbb"},
    {"Removed", false, [] { ASSERT_EQ(unlink(kConf), 0); }, nullptr},
    {"RemovedLater", true, [] { ASSERT_EQ(unlink(kConf), 0); }, nullptr},
};

class RereadEdit : public Reread, public testing::WithParamInterface<RereadCase> {};

// Whatever the edit, the next read shows it, to config_read and to a record kept by config_refresh.
TEST_P(RereadEdit, NextReadSeesTheEdit) {
    const RereadCase& c = GetParam();
    // Static because the struct is large; the first config_refresh in each case fills it again
    // from the file.
    static daemon_config kept;
    // Passed by pointer to every config_refresh call in the case, so whatever it holds carries
    // from one call to the next.
    uint64_t held = 0;
    ASSERT_EQ(write_file(kConf, "[/mnt/quil/aaa]\n"), 0);
    if (c.long_after) read_long_after_the_change();
    ASSERT_EQ(config_read(kConf, &g_cfg), 0);
    ASSERT_EQ(g_cfg.count, 1);
    ASSERT_STREQ(g_cfg.recipes[0].mount_point, "/mnt/quil/aaa");
    ASSERT_EQ(config_refresh(kConf, &kept, &held), 0);
    // The record kept by config_refresh must match config_read's result byte for byte.
    ASSERT_EQ(memcmp(&kept, &g_cfg, sizeof kept), 0);

    c.edit();
    if (c.seen == nullptr) {
        static const daemon_config zero{};
        // With the file gone, both reads return -1 and clear their whole struct rather than keep
        // the old recipe.
        EXPECT_EQ(config_read(kConf, &g_cfg), -1);
        EXPECT_EQ(memcmp(&g_cfg, &zero, sizeof zero), 0);
        EXPECT_EQ(config_refresh(kConf, &kept, &held), -1);
        EXPECT_EQ(memcmp(&kept, &zero, sizeof zero), 0);
        return;
    }
    ASSERT_EQ(config_read(kConf, &g_cfg), 0);
    ASSERT_EQ(g_cfg.count, 1);
    EXPECT_STREQ(g_cfg.recipes[0].mount_point, c.seen);
    ASSERT_EQ(config_refresh(kConf, &kept, &held), 0);
    EXPECT_EQ(memcmp(&kept, &g_cfg, sizeof kept), 0);
}

INSTANTIATE_TEST_SUITE_P(Config, RereadEdit, testing::ValuesIn(kRereadCases),
                         [](const testing::TestParamInfo<RereadCase>& info) { return info.param.name; });

// A same-size edit within the time stamp granule of the change before it leaves the file's stamp
// (inode, size, change time) as it was. ramfs stamps with the coarse clock; the edit is tried again
// until it lands in the granule of the read before it.
TEST_F(Reread, SameSizeEditWithinOneTimeStampGranuleIsSeen) {
    // A ramfs mounted over /mnt/conf hides the folder beneath, and per the note above its coarse
    // change times make a same-stamp edit likely.
    ASSERT_EQ(mount("ramfs", "/mnt/conf", "ramfs", 0, "mode=0755"), 0);
    static daemon_config kept;
    uint64_t held = 0;
    bool same_stamp = false;
    // Each attempt must see the edit; the loop ends early once one edit leaves inode, size and
    // change time all as they were, and at most 200 attempts are made.
    for (int attempt = 0; attempt < 200 && !same_stamp; ++attempt) {
        ASSERT_EQ(write_file(kConf, "[/mnt/quil/aaa]\n"), 0);
        ASSERT_EQ(config_read(kConf, &g_cfg), 0);
        ASSERT_STREQ(g_cfg.recipes[0].mount_point, "/mnt/quil/aaa");
        ASSERT_EQ(config_refresh(kConf, &kept, &held), 0);
        ASSERT_STREQ(kept.recipes[0].mount_point, "/mnt/quil/aaa");
        const Stamp before = stamp_of(kConf);
        ASSERT_EQ(write_file(kConf, "[/mnt/quil/bbb]\n"), 0);
        // Read before config_read so the stamp compared is the one the next read sees.
        same_stamp = stamp_of(kConf) == before;
        ASSERT_EQ(config_read(kConf, &g_cfg), 0);
        ASSERT_EQ(g_cfg.count, 1);
        EXPECT_STREQ(g_cfg.recipes[0].mount_point, "/mnt/quil/bbb") << "attempt " << attempt;
        ASSERT_EQ(config_refresh(kConf, &kept, &held), 0);
        EXPECT_STREQ(kept.recipes[0].mount_point, "/mnt/quil/bbb") << "attempt " << attempt;
    }
    // Fails only if no attempt produced an unchanged stamp, in which case the test did not cover
    // the case it is about.
    EXPECT_TRUE(same_stamp) << "no edit landed in the granule of the one before";
}

// The reader's warnings show when a file is parsed: once its change lies far enough back, an
// unchanged file is copied, not parsed; SIGHUP's reload parses it all the same.
TEST_F(Reread, UnchangedFileIsParsedOnlyWhileItsChangeIsRecent) {
    // Four sections: a with an unknown key, whose warning marks a parse, then v1 to v3.
    ASSERT_EQ(write_file(kConf, "[/mnt/quil/a]\nsize = 1g\ncolour = red\n" + sections(3)), 0);
    const std::string warning = "config: unknown key 'colour' in [/mnt/quil/a]";
    // Takes config_read or config_reload, which share one signature, and reports whether the
    // warning was logged, that is, whether the file was parsed.
    auto read_logs = [&](int (*read)(const char*, daemon_config*)) {
        LogCapture log;
        EXPECT_EQ(read(kConf, &g_cfg), 0);
        return log.take().find(warning) != std::string::npos;
    };
    EXPECT_TRUE(read_logs(config_read));
    EXPECT_TRUE(read_logs(config_read));  // changed within the last moments: parsed every time

    read_long_after_the_change();
    // The first read under the fake clock still parses; only the read after it may copy.
    EXPECT_TRUE(read_logs(config_read));
    static daemon_config first;
    memcpy(&first, &g_cfg, sizeof first);
    // Spoiling g_cfg first proves the next, unparsed read writes the full result rather than
    // leaving the old bytes.
    memset(&g_cfg, 0xff, sizeof g_cfg);
    EXPECT_FALSE(read_logs(config_read));
    EXPECT_EQ(memcmp(&g_cfg, &first, sizeof first), 0);
    EXPECT_EQ(g_cfg.count, 4);
    EXPECT_EQ(g_cfg.recipes[0].size, GiB);
    // A reload parses the file every time, and the read after it is again a copy.
    EXPECT_TRUE(read_logs(config_reload));
    EXPECT_FALSE(read_logs(config_read));
}

// ---- Parsers

TEST(ConfigParsers, SizeBoolCompressTrim) {
    const struct {
        const char* text;
        uint64_t bytes;
    } sizes[] = {{"1", 1},        {"10K", 10 * KiB},  {"3g", 3 * GiB},  {"16777215t", 16777215 * TiB},
                 {"16777216t", 0}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
                 {"0", 0},        {"0k", 0},          {"", 0},          {" 1", 0},
                 {"-1", 0},       {"+1", 0},          {"1gg", 0},       {"1 g", 0},
                 {"1.5g", 0},     {"1p", 0}};
    // 16,777,215 t is 2^64 - 2^40 bytes and fits; 16,777,216 t is exactly 2^64 and gives 0, as
    // does UINT64_MAX + 1. Zero is also the answer for a blank, a sign, a decimal point, a blank
    // before the unit, a doubled or unknown unit.
    for (const auto& s : sizes) EXPECT_EQ(parse_size(s.text), s.bytes) << s.text;

    const struct {
        const char* text;
        int value;
    } bools[] = {{"yes", 1}, {"YES", 1}, {"True", 1}, {"1", 1},  {"01", 0},
                 {"no", 0},  {"on", 0},  {"", 0},     {"y", 0}, {"yes ", 0}};
    // Only yes, true and 1 in any case are true; "01", "on", "y" and a trailing blank are not, so
    // parse_bool does no trimming of its own.
    for (const auto& b : bools) EXPECT_EQ(parse_bool(b.text), b.value) << b.text;

    EXPECT_EQ(compress_level_from_name("None"), 0);
    EXPECT_EQ(compress_level_from_name("FAST"), 1);
    EXPECT_EQ(compress_level_from_name("normal"), 2);
    EXPECT_EQ(compress_level_from_name("max"), 3);
    // Names are taken in any case but must be whole: "maximum" and "" give -1, while the name for
    // a level is always lower case and "?" beyond 3.
    EXPECT_EQ(compress_level_from_name("maximum"), -1);
    EXPECT_EQ(compress_level_from_name(""), -1);
    EXPECT_STREQ(compress_level_name(0), "none");
    EXPECT_STREQ(compress_level_name(3), "max");
    EXPECT_STREQ(compress_level_name(4), "?");

    char a[] = " \t text with  spaces \r\n";
    // Blanks, tabs, CR and LF go from both ends; the double blank inside stays.
    EXPECT_STREQ(trim(a), "text with  spaces");
    char b[] = "   ";
    // A text of blanks alone trims to the empty string.
    EXPECT_STREQ(trim(b), "");
}

// ---- Edits

constexpr char kTwo[] =
    "[global]\nadmin_only = no\n\n[/mnt/quil/a]\nsize = 1g\nimage = /mnt/img/a.qli\nowner = 1000\nautosave = 600\n"
    "\n[/mnt/quil/b]\nsource = /mnt/src/b\nswapped = yes\n";

// A zeroed recipe with mountable on writes no keys, so each edit case sets only the fields it
// tests.
recipe make_recipe(const char* mount_point) {
    recipe r{};
    SET(r.mount_point, mount_point);
    r.mountable = 1;
    return r;
}

struct EditCase {
    const char* name;
    // An empty text means the case writes no file before the edit.
    std::string before;  // "" = no file
    std::function<int()> edit;
    int rc;
    // Besides "" for unchanged, "*" skips the check and "<missing>" expects no file to exist
    // afterwards.
    std::string after;  // "" = unchanged
    // Checked as a substring of the captured log; an empty text checks nothing.
    std::string log;    // expected part of the log on success
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// two_with(a_keys, b_keys) rebuilds kTwo exactly, so a case names only the key lines it changes.
std::string two_with(const std::string& a_keys, const std::string& b_keys) {
    return std::string(kHeader) + "\n[/mnt/quil/a]\n" + a_keys + "\n[/mnt/quil/b]\n" + b_keys;
}

// Edits return negated errno values: -2 (ENOENT) for an absent section, -16 (EBUSY), -17 (EEXIST)
// for a rename onto an existing section, -22 (EINVAL) for refused values, -28 (ENOSPC) at the
// 32-volume limit and -36 (ENAMETOOLONG). "/mnt/quil/" is 10 characters, so 245 more make 255,
// which fits, and 246 make 256, which is refused.
std::vector<EditCase> edit_cases() {
    // The key lines of kTwo's section a: a pinned owner, an image and an autosave that upserts may
    // keep.
    const std::string a_keys = "size = 1g\nimage = /mnt/img/a.qli\nowner = 1000\nautosave = 600\n";
    // Section b is folder-backed and swapped: set_image on it gives -22, and set_sync_state(...,
    // 0, 5) writes stranded = yes, drops swapped and logs stranded = 1.
    const std::string b_keys = "source = /mnt/src/b\nswapped = yes\n";
    return {
        {"UpsertAddsToMissingFile", "",
         [] {
             // On a missing file the upsert creates it with the global header in front of the new
             // section.
             recipe r = make_recipe("/mnt/quil/n");
             r.size = 3 * GiB;
             return config_upsert(kConf, &r);
         },
         0, std::string(kHeader) + "\n[/mnt/quil/n]\nsize = 3g\n", "config: added [/mnt/quil/n] in /mnt/conf/quilmem.conf"},
        {"UpsertUpdatesKeepingPinImageAndAutosave", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/a");
             r.size = 2 * GiB;
             // CONFIG_AUTOSAVE_KEEP keeps the stored 600; the image and owner pin, not set in the
             // request, are kept as well, while size and wipe come from the request.
             r.autosave = CONFIG_AUTOSAVE_KEEP;
             r.flags = RECIPE_FLAG_WIPE;
             return config_upsert(kConf, &r);
         },
         0, two_with("size = 2g\nimage = /mnt/img/a.qli\nowner = 1000\nautosave = 600\nwipe = yes\n", b_keys),
         "config: updated [/mnt/quil/a] in /mnt/conf/quilmem.conf"},
        {"UpsertZeroAutosaveClearsIt", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/a");
             // A plain 0 autosave in the request removes the stored line, while image and owner
             // are still kept.
             r.size = GiB;
             return config_upsert(kConf, &r);
         },
         0, two_with("size = 1g\nimage = /mnt/img/a.qli\nowner = 1000\n", b_keys), ""},
        {"UpsertNewPinReplacesOld", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/a");
             // owner_set with owner 0 replaces the stored 1000; since the request's size is 0, the
             // size line goes, but autosave 600 stays.
             r.owner_set = 1;
             r.owner = 0;
             r.autosave = CONFIG_AUTOSAVE_KEEP;
             SET(r.image, "/mnt/img/new.qli");
             return config_upsert(kConf, &r);
         },
         0, two_with("image = /mnt/img/new.qli\nowner = 0\nautosave = 600\n", b_keys), ""},
        {"UpsertSourceWithDashImageClearsImage", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/a");
             SET(r.source, "/mnt/src/a");
             // An image of "-" alongside a source drops the stored image; without it, as the next
             // case shows, a source next to a stored image is refused.
             SET(r.image, "-");
             return config_upsert(kConf, &r);
         },
         0, two_with("source = /mnt/src/a\nowner = 1000\n", b_keys), ""},
        {"UpsertSourceWithEmptyImageKeepsImageAndFails", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/a");
             SET(r.source, "/mnt/src/a");
             return config_upsert(kConf, &r);
         },
         -22, "", ""},
        {"UpsertSourceWithFolders", "",
         [] {
             recipe r = make_recipe("/mnt/quil/n");
             SET(r.source, "/mnt/src/n");
             // A source together with folders is refused before anything is written, so no file is
             // created.
             SET(r.folders, "docs");
             return config_upsert(kConf, &r);
         },
         -22, "<missing>", ""},
        {"UpsertAutosaveWithNoautosave", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/a");
             // Keeping an autosave while asking for noautosave is refused with -22 and leaves the
             // file as it was.
             r.autosave = CONFIG_AUTOSAVE_KEEP;  // the stored 600 stays
             r.noautosave = RECIPE_NOAUTOSAVE;
             return config_upsert(kConf, &r);
         },
         -22, "", ""},
        {"UpsertDashSourceOnSwappedRecipe", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/b");
             // Clearing the source of a swapped recipe is refused with -16.
             SET(r.source, "-");
             return config_upsert(kConf, &r);
         },
         -16, "", ""},
        {"UpsertSwappedKeepsSyncStateAndSource", kTwo,
         [] {
             recipe r = make_recipe("/mnt/quil/b");
             // The stored swapped = yes and source stay as they were; only mountable = no is
             // added.
             r.swapped = 0;  // never taken from the request
             r.mountable = 0;
             return config_upsert(kConf, &r);
         },
         0, two_with(a_keys, b_keys + "mountable = no\n"), ""},
        {"UpsertThirtyThirdVolume", std::string(kHeader) + sections(32),
         [] {
             // With 32 sections present, a new one is refused with -28 and the file stays
             // unchanged.
             recipe r = make_recipe("/mnt/quil/v33");
             return config_upsert(kConf, &r);
         },
         -28, "", ""},
        {"UpsertThirtyThirdIsAnUpdateWhenItExists", std::string(kHeader) + sections(32),
         [] {
             // An existing mount point is updated in place even at the limit; the expected text is
             // skipped with "*".
             recipe r = make_recipe("/mnt/quil/v32");
             r.size = GiB;
             return config_upsert(kConf, &r);
         },
         0, "*", "config: updated [/mnt/quil/v32]"},
        {"RemoveMovesLaterUp", kTwo, [] { return config_remove(kConf, "/mnt/quil/a"); }, 0,
         std::string(kHeader) + "\n[/mnt/quil/b]\n" + b_keys, "config: removed [/mnt/quil/a] from /mnt/conf/quilmem.conf"},
        {"RemoveAbsent", kTwo, [] { return config_remove(kConf, "/mnt/quil/c"); }, -2, "", ""},
        {"RemoveFromMissingFile", "", [] { return config_remove(kConf, "/mnt/quil/c"); }, -2, "<missing>", ""},
        {"RenameClearsPending",
         std::string(kHeader) + "\n[/mnt/quil/a]\npending_mount = /mnt/quil/z\n",
         [] { return config_rename(kConf, "/mnt/quil/a", "/mnt/quil/z"); }, 0,
         std::string(kHeader) + "\n[/mnt/quil/z]\n",
         "config: renamed [/mnt/quil/a] -> [/mnt/quil/z] in /mnt/conf/quilmem.conf"},
        {"RenameAbsent", kTwo, [] { return config_rename(kConf, "/mnt/quil/c", "/mnt/quil/d"); }, -2, "", ""},
        {"RenameOntoExisting", kTwo, [] { return config_rename(kConf, "/mnt/quil/a", "/mnt/quil/b"); }, -17, "", ""},
        // A new mount point that does not fit the field is refused rather than cut to another path.
        {"RenameTooLong", kTwo,
         [] { return config_rename(kConf, "/mnt/quil/a", ("/mnt/quil/" + std::string(246, 'n')).c_str()); }, -36, "", ""},
        {"RenameLongestFits", kTwo,
         [] { return config_rename(kConf, "/mnt/quil/a", ("/mnt/quil/" + std::string(245, 'n')).c_str()); }, 0,
         std::string(kHeader) + "\n[/mnt/quil/" + std::string(245, 'n') + "]\n" + a_keys + "\n[/mnt/quil/b]\n" + b_keys,
         "config: renamed [/mnt/quil/a] -> [/mnt/quil/nnn"},
        {"RenameToUnsafeText", kTwo, [] { return config_rename(kConf, "/mnt/quil/a", "/mnt/quil/[z"); }, -22, "",
         "config: refusing to write an INI-unsafe 'section' value"},
        {"PendingMountSet", kTwo, [] { return config_set_pending_mount(kConf, "/mnt/quil/a", "/mnt/quil/z"); }, 0,
         two_with("size = 1g\nimage = /mnt/img/a.qli\npending_mount = /mnt/quil/z\nowner = 1000\nautosave = 600\n", b_keys),
         "config: [/mnt/quil/a] pending_mount -> /mnt/quil/z"},
        {"PendingMountCleared",
         std::string(kHeader) + "\n[/mnt/quil/a]\npending_mount = /mnt/quil/z\n",
         [] { return config_set_pending_mount(kConf, "/mnt/quil/a", ""); }, 0,
         std::string(kHeader) + "\n[/mnt/quil/a]\n", "config: [/mnt/quil/a] pending_mount cleared\n"},
        {"PendingMountAbsent", kTwo, [] { return config_set_pending_mount(kConf, "/mnt/quil/c", ""); }, -2, "", ""},
        {"PendingMountTooLong", kTwo,
         [] { return config_set_pending_mount(kConf, "/mnt/quil/a", ("/mnt/quil/" + std::string(246, 'p')).c_str()); },
         -36, "", ""},
        {"ClearKeepsGlobal", "[global]\nadmin_only = yes\n[/mnt/quil/a]\n", [] { return config_clear(kConf); }, 0,
         "[global]\nadmin_only = yes\n", "config: cleared all volume sections from /mnt/conf/quilmem.conf"},
        {"AdminOnlyOn", kTwo, [] { return config_set_admin_only(kConf, 7); }, 0,
         "[global]\nadmin_only = yes\n" + two_with(a_keys, b_keys).substr(strlen(kHeader)),
         "config: admin_only = yes in /mnt/conf/quilmem.conf"},
        {"AdminOnlyOnMissingFile", "", [] { return config_set_admin_only(kConf, 0); }, 0, kHeader,
         "config: admin_only = no in"},
        {"SetImagePinsCaller", std::string(kHeader) + "\n[/mnt/quil/a]\n",
         [] { return config_set_image(kConf, "/mnt/quil/a", "/mnt/img/x.qli", 1001); }, 0,
         std::string(kHeader) + "\n[/mnt/quil/a]\nimage = /mnt/img/x.qli\nowner = 1001\n",
         "config: [/mnt/quil/a] image -> /mnt/img/x.qli"},
        {"SetImageKeepsPin", kTwo, [] { return config_set_image(kConf, "/mnt/quil/a", "/mnt/img/y.qli", CONFIG_NO_OWNER); },
         0, two_with("size = 1g\nimage = /mnt/img/y.qli\nowner = 1000\nautosave = 600\n", b_keys), ""},
        {"SetImageWithoutRecipeChangesNothing", kTwo,
         [] { return config_set_image(kConf, "/mnt/quil/c", "/mnt/img/y.qli", 0); }, 0, "", ""},
        {"SetImageOnFolderBacked", kTwo, [] { return config_set_image(kConf, "/mnt/quil/b", "/mnt/img/y.qli", 0); },
         -22, "", ""},
        {"SetImageTooLong", kTwo,
         [] { return config_set_image(kConf, "/mnt/quil/a", ("/mnt/" + std::string(251, 'i')).c_str(), 0); }, -36,
         "", ""},
        {"SyncStateReducedToBits", kTwo, [] { return config_set_sync_state(kConf, "/mnt/quil/b", 0, 5); }, 0,
         two_with(a_keys, "source = /mnt/src/b\nstranded = yes\n"), "config: [/mnt/quil/b] swapped = 0, stranded = 1"},
        {"SyncStateAbsent", kTwo, [] { return config_set_sync_state(kConf, "/mnt/quil/c", 1, 0); }, -2, "", ""},
        {"OtherEditsKeepWhatCouldNotBeRead", std::string(kHeader) + "\n[/mnt/quil/a]\nsize = 4 GB\nmode = 0o7\n",
         [] { return config_set_pending_mount(kConf, "/mnt/quil/a", "/mnt/quil/z"); }, 0,
         std::string(kHeader) + "\n[/mnt/quil/a]\nsize = 4 GB\nmode = 0o7\npending_mount = /mnt/quil/z\n", ""},
        {"UpsertReplacesWhatCouldNotBeRead", std::string(kHeader) + "\n[/mnt/quil/a]\nsize = 4 GB\nmode = 0o7\n",
         [] {
             // Upsert writes the request's fields, so the kept texts "4 GB" and "0o7" go, while
             // other edits such as set_pending_mount above write them back unchanged.
             recipe r = make_recipe("/mnt/quil/a");
             r.size = 2 * GiB;
             return config_upsert(kConf, &r);
         },
         0, std::string(kHeader) + "\n[/mnt/quil/a]\nsize = 2g\n", "config: updated [/mnt/quil/a]"},
    };
}

class Edit : public ConfigFixture, public testing::WithParamInterface<EditCase> {};

TEST_P(Edit, Case) {
    const EditCase& c = GetParam();
    // An empty before-text writes nothing, so the edit meets a missing file.
    if (!c.before.empty()) {
        ASSERT_EQ(write_file(kConf, c.before), 0);
    }
    // Taken after the setup write so an unchanged-file check compares with what the edit actually
    // saw.
    std::string before = file_text();
    LogCapture log;
    EXPECT_EQ(c.edit(), c.rc);
    std::string logged = log.take();
    if (c.after.empty()) {
        EXPECT_EQ(file_text(), before);
    } else if (c.after != "*") {
        EXPECT_EQ(file_text(), c.after);
    }
    if (!c.log.empty()) {
        EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    }
    if (c.rc != 0) {
        // A failed edit must not log that it added a section.
        EXPECT_EQ(logged.find("config: added"), std::string::npos);
    }
    // Whether it succeeded or failed, an edit must leave no temporary file behind.
    EXPECT_FALSE(exists(std::string(kConf) + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Config, Edit, testing::ValuesIn(edit_cases()),
                         [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST_F(ConfigFixture, EditsFindTheRecipeByItsStoredText) {
    // The link makes [/mnt/ql/a] name the same folder as /mnt/quil/a; the second section's text
    // ends in '/'.
    ASSERT_EQ(symlink("/mnt/quil", "/mnt/ql"), 0);
    ASSERT_EQ(write_file(kConf, "[/mnt/ql/a]\nsize = 1g\n[/mnt/quil/b/]\nsize = 1g\n"), 0);
    recipe r = make_recipe("/mnt/quil/a");
    r.size = 2 * GiB;
    // No section has the text /mnt/quil/a, so this upsert appends a new section at the end rather
    // than change [/mnt/ql/a].
    ASSERT_EQ(config_upsert(kConf, &r), 0);
    recipe b = make_recipe("/mnt/quil/b");
    b.size = 2 * GiB;
    // [/mnt/quil/b/] matches once its trailing '/' goes, so it is updated in place and written
    // back as [/mnt/quil/b]; the header is added because the file had none.
    ASSERT_EQ(config_upsert(kConf, &b), 0);
    EXPECT_EQ(file_text(),
              std::string(kHeader) + "\n[/mnt/ql/a]\nsize = 1g\n\n[/mnt/quil/b]\nsize = 2g\n\n[/mnt/quil/a]\nsize = 2g\n");
}

TEST_F(ConfigFixture, FolderBackedLogLine) {
    ASSERT_EQ(write_file(kConf, kTwo), 0);
    LogCapture log;
    // The refusal returns -22 and names the image it would not bind.
    EXPECT_EQ(config_set_image(kConf, "/mnt/quil/b", "/mnt/img/y.qli", 0), -22);
    EXPECT_NE(log.take().find("config: [/mnt/quil/b] is folder-backed — not binding image /mnt/img/y.qli to its recipe"),
              std::string::npos);
}

TEST_F(ConfigFixture, EditKeepsSectionWhoseParentIsNotThereYet) {
    ASSERT_EQ(write_file(kConf, "[/mnt/quil/later/vol]\nsize = 1g\n"), 0);
    recipe r = make_recipe("/mnt/quil/n");
    // A section whose parent folder does not exist yet survives the rewrite with its keys.
    ASSERT_EQ(config_upsert(kConf, &r), 0);
    EXPECT_EQ(file_text(), std::string(kHeader) + "\n[/mnt/quil/later/vol]\nsize = 1g\n\n[/mnt/quil/n]\n");
}

// ---- Refusals and atomicity

TEST_F(ConfigFixture, WriterRefusesUnwritableRecipes) {
    ASSERT_EQ(write_file(kConf, kTwo), 0);
    const struct {
        const char* field;
        std::function<void(recipe&)> spoil;
        const char* log;
    } cases[] = {
        {"no mount", [](recipe& r) { r.mount_point[0] = '\0'; }, "config: refusing to write a recipe with no mount"},
        {"section", [](recipe& r) { SET(r.mount_point, "/mnt/quil/[x"); }, "config: refusing to write an INI-unsafe 'section' value"},
        {"folders", [](recipe& r) { SET(r.folders, "a\nb"); }, "config: refusing to write an INI-unsafe 'folders' value"},
        {"image", [](recipe& r) { SET(r.image, "/x]"); }, "config: refusing to write an INI-unsafe 'image' value"},
        {"source", [](recipe& r) { SET(r.source, "/x\r"); }, "config: refusing to write an INI-unsafe 'source' value"},
        {"pending_mount", [](recipe& r) { SET(r.pending_mount, "[/y"); },
         "config: refusing to write an INI-unsafe 'pending_mount' value"},
        {"image ending in a blank", [](recipe& r) { SET(r.image, "/x.qli "); }, "config: refusing to write an INI-unsafe 'image' value"},
        {"folders with a tab", [](recipe& r) { SET(r.folders, "a\tb"); }, "config: refusing to write an INI-unsafe 'folders' value"},
    };
    // For each field in turn, an acceptable first recipe and one spoiled second recipe must make
    // the whole write fail with -22.
    for (const auto& c : cases) {
        memset(&g_cfg, 0, sizeof g_cfg);
        // Spoiling the second of two recipes shows that one bad recipe blocks the write of the
        // good one too.
        g_cfg.recipes[0] = make_recipe("/mnt/quil/ok");
        g_cfg.recipes[1] = make_recipe("/mnt/quil/bad");
        c.spoil(g_cfg.recipes[1]);
        g_cfg.count = 2;
        LogCapture log;
        EXPECT_EQ(config_write(kConf, &g_cfg), -22) << c.field;
        EXPECT_NE(log.take().find(c.log), std::string::npos) << c.field;
        // The old kTwo file must stay whole after each refused write.
        EXPECT_EQ(file_text(), kTwo) << c.field;
        EXPECT_FALSE(exists(std::string(kConf) + ".tmp")) << c.field;
    }
}

// Every text the writer takes reads back byte for byte, and the writer takes every text that does:
// each byte value at the start, in the middle and at the end of each text field of a recipe.
TEST_F(ConfigFixture, EveryTextTheWriterTakesReadsBackAsWritten) {
    struct Field {
        const char* name;
        // Returns a pointer to the field inside the given recipe, so one loop can fill and read
        // back each field alike.
        char* (*of)(recipe&);
        size_t size;
        // Path fields need a leading '/', so the byte under test follows a valid path start;
        // folders has no prefix.
        const char* head;  // what comes before the byte (a path starts with '/')
        // When true, the value read back loses a trailing '/', as sections and pending_mount
        // values do.
        bool mount_point;  // read in its lexical form
    };
    const Field fields[] = {
        {"section", [](recipe& r) { return r.mount_point; }, sizeof(recipe::mount_point), "/mnt/quil/x", true},
        {"folders", [](recipe& r) { return r.folders; }, sizeof(recipe::folders), "", false},
        {"image", [](recipe& r) { return r.image; }, sizeof(recipe::image), "/mnt/x", false},
        {"source", [](recipe& r) { return r.source; }, sizeof(recipe::source), "/mnt/x", false},
        {"pending_mount", [](recipe& r) { return r.pending_mount; }, sizeof(recipe::pending_mount), "/mnt/quil/x", true},
    };
    setlogmask(LOG_UPTO(LOG_EMERG));  // the refusals log each byte
    int taken = 0, refused = 0;
    for (const Field& f : fields) {
        // Byte 0 is left out because it would end the C string before the byte could be tested.
        for (int byte = 1; byte < 256; ++byte) {
            const char b = static_cast<char>(byte);
            // Three texts: the byte followed by 'y', the byte at the end, and one starting with
            // 'q'. For folders, with an empty head, the first text puts the byte at the very
            // start.
            for (const std::string& text : {f.head + std::string(1, b) + "y", f.head + std::string(1, b),
                                            "q" + std::string(f.head) + b + "y"}) {
                // The 'q' text has no leading '/', so only folders tries it; 4 path fields × 2
                // texts × 255 bytes plus 3 × 255 for folders gives 2,805 attempts.
                if (f.name != std::string("folders") && text[0] != '/') continue;
                memset(&g_cfg, 0, sizeof g_cfg);
                g_cfg.recipes[0] = make_recipe("/mnt/quil/r");
                set_text(f.of(g_cfg.recipes[0]), f.size, text);
                g_cfg.count = 1;
                // The writer must agree with config_text_exact on every text: 0 when it says
                // exact, -22 otherwise.
                const bool exact = config_text_exact(text.c_str());
                const int rc = config_write(kConf, &g_cfg);
                ASSERT_EQ(rc, exact ? 0 : -22) << f.name << " byte " << byte;
                if (rc != 0) {
                    ++refused;
                    continue;
                }
                ++taken;
                static daemon_config back;
                ASSERT_EQ(config_read(kConf, &back), 0);
                ASSERT_EQ(back.count, 1) << f.name << " byte " << byte << ": " << file_text();
                // Mount points read back in their lexical form: a '/' at the end goes.
                std::string expected = text;
                // For example byte '/' at the end writes "/mnt/quil/x/" and reads back
                // "/mnt/quil/x".
                if (f.mount_point && expected.back() == '/') expected.pop_back();
                EXPECT_EQ(std::string(f.of(back.recipes[0])), expected) << f.name << " byte " << byte;
            }
        }
    }
    setlogmask(LOG_UPTO(LOG_DEBUG));
    // The counts go into the test's recorded properties; more than 2,000 of the 2,805 attempts
    // must be taken.
    RecordProperty("taken", taken);
    RecordProperty("refused", refused);
    EXPECT_GT(taken, 2000);
}

TEST_F(ConfigFixture, TemporaryNameTooLong) {
    std::string path = "/mnt/conf/" + std::string(4098, 'c');  // 4,108 characters, 4,112 with ".tmp"
    // g_cfg is the empty configuration from SetUp; both calls return -36, which is -ENAMETOOLONG.
    EXPECT_EQ(config_write(path.c_str(), &g_cfg), -36);
    path.pop_back();  // 4,111 with ".tmp": the open itself refuses the long component
    EXPECT_EQ(config_write(path.c_str(), &g_cfg), -ENAMETOOLONG);
}

// An edit that cannot write leaves the old file and no temporary file.
void expect_failed_edit_keeps_file(const char* conf, int expected_rc) {
    std::string before = file_text(conf);
    recipe r = make_recipe("/mnt/quil/new");
    // A 4,000-character folders list makes the upsert's file larger than the old one.
    SET(r.folders, std::string(4000, 'f'));
    // Upsert, admin_only and remove must each fail with the same errno and leave the file as it
    // was.
    EXPECT_EQ(config_upsert(conf, &r), expected_rc);
    EXPECT_EQ(config_set_admin_only(conf, 1), expected_rc);
    EXPECT_EQ(config_remove(conf, "/mnt/quil/a"), expected_rc);
    EXPECT_EQ(file_text(conf), before);
    EXPECT_FALSE(exists(std::string(conf) + ".tmp"));
}

TEST_F(ConfigFixture, ReadOnlyFolderLeavesOldFile) {
    ASSERT_EQ(write_file(kConf, kTwo), 0);
    // Binding the folder onto itself makes a mount that can be made read-only alone without
    // touching the file system beneath.
    ASSERT_EQ(mount("/mnt/conf", "/mnt/conf", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/mnt/conf", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    expect_failed_edit_keeps_file(kConf, -EROFS);
    // The detach undoes the read-only bind so later work in the folder is not blocked.
    umount2("/mnt/conf", MNT_DETACH);
}

TEST_F(ConfigFixture, FullDiskLeavesOldFile) {
    ASSERT_EQ(mkdir("/mnt/small", 0755), 0);
    // A 16 KiB tmpfs, small enough to fill quickly.
    ASSERT_EQ(mount("quil-small", "/mnt/small", "tmpfs", 0, "size=16k"), 0);
    const char* conf = "/mnt/small/quilmem.conf";
    ASSERT_EQ(write_file(conf, kTwo), 0);
    // Fill what is left of the disk.
    int fd = open("/mnt/small/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    char block[4096];
    memset(block, 'x', sizeof block);
    // Whole blocks until one fails, then single bytes until not one byte is left.
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
    // With no space left, every edit fails with -ENOSPC and leaves the old file whole.
    expect_failed_edit_keeps_file(conf, -ENOSPC);
    umount2("/mnt/small", MNT_DETACH);
}

// A file that opens but cannot be read to its end (here a folder in its place) reads as empty, but
// an edit refuses to write what it did not see.
TEST_F(ConfigFixture, FileThatCannotBeReadInFullFailsTheEdit) {
    // A folder in the file's place can be opened but not read.
    ASSERT_EQ(mkdir(kConf, 0755), 0);
    EXPECT_EQ(config_read(kConf, &g_cfg), 0);
    EXPECT_EQ(g_cfg.count, 0);
    recipe r = make_recipe("/mnt/quil/n");
    // Each edit returns -EIO rather than write a file built from the empty read.
    EXPECT_EQ(config_upsert(kConf, &r), -EIO);
    EXPECT_EQ(config_clear(kConf), -EIO);
    EXPECT_EQ(config_set_image(kConf, "/mnt/quil/n", "/mnt/img/n.qli", 0), -EIO);
    struct stat st {};
    ASSERT_EQ(stat(kConf, &st), 0);
    // The folder is still in place, so no edit replaced it.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(exists(std::string(kConf) + ".tmp"));
}

TEST_F(ConfigFixture, UnreadableFileIsNotTakenForEmpty) {
    // A folder anyone may write, so user 1000 could create the temporary file and rename it over
    // kConf.
    ASSERT_EQ(chmod("/mnt/conf", 0777), 0);
    // Mode 0600 hides the file's content from user 1000.
    ASSERT_EQ(write_file(kConf, kTwo, 0600), 0);
    // A user who may write the folder but not read the file: an edit must not replace the file
    // with one that lacks the volumes it could not see.
    int rc = quil::test::run_as_user(1000, 1000, [] {
        recipe r = make_recipe("/mnt/quil/n");
        // Negated so the lambda returns the positive errno, which is what rc is compared against.
        return -config_upsert(kConf, &r);
    });
    EXPECT_EQ(rc, EACCES);
    EXPECT_EQ(file_text(), kTwo);
    EXPECT_FALSE(exists(std::string(kConf) + ".tmp"));
}

}  // namespace
