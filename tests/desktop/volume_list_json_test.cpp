// The volume list document: the export byte for byte, and the import's checks and read rules.
#include "desktop/foundation/volume_list_json.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Configs = std::vector<quil_volume_config>;
using Folders = std::vector<wxString>;

// Converts to UTF-8 bytes so the export can be compared with the golden text byte for byte.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// Sets every field the export writes. The folders text in the record is left out of the export:
// the golden takes folders only from the separate list passed beside the records.
quil_volume_config WorkVolume() {
    quil_volume_config c{};
    strcpy(c.mountPoint, "/mnt/quil/Work");
    c.sizeBytes = 536870912;
    c.compression = 2;
    c.mode = 01777;
    c.flags = QUIL_VOLUME_WIPE | QUIL_VOLUME_NOTRASH;
    c.mountable = 1;
    c.autoSavePeriodSec = 300;
    strcpy(c.imagePath, "/home/u/work.qli");
    strcpy(c.folders, "ignored,here");
    strcpy(c.pendingMountPoint, "/mnt/quil/Projects");
    return c;
}

// Size, mode, mountable, period and image stay zero, so the golden's second entry shows how each
// zero or false value is written, and an empty pending mount point is left out altogether.
// Compression 7 is exported as "none".
quil_volume_config CafeVolume() {
    quil_volume_config c{};
    strcpy(c.mountPoint, "/mnt/quil/Caf\xC3\xA9");
    c.compression = 7;
    c.noAutoSave = 1;
    strcpy(c.sourcePath, "/home/u/src\xFF");  // not UTF-8: the bad byte becomes U+FFFD
    return c;
}

// Keys are sorted, indented by two spaces, with no trailing newline. Mode is written as octal
// text, the flag bits as wipeMemory and noTrash, compression 2 as "normal". Folder text
// "docs\n\nsrc/x\r\n" becomes ["docs", "src/x\r"]: it is split on "\n", empty lines are dropped
// and "\r" is kept.
const char kGolden[] = R"({
  "platform": "linux",
  "version": 1,
  "volumes": [
    {
      "autoSavePeriodSec": 300,
      "compression": "normal",
      "folders": [
        "docs",
        "src/x\r"
      ],
      "imagePath": "/home/u/work.qli",
      "mode": "1777",
      "mountPoint": "/mnt/quil/Work",
      "mountable": true,
      "noAutoSave": false,
      "noTrash": true,
      "pendingMountPoint": "/mnt/quil/Projects",
      "sizeBytes": 536870912,
      "sourcePath": "",
      "wipeMemory": true
    },
    {
      "autoSavePeriodSec": 0,
      "compression": "none",
      "folders": [],
      "imagePath": "",
      "mode": "0",
      "mountPoint": "/mnt/quil/Café",
      "mountable": false,
      "noAutoSave": true,
      "noTrash": false,
      "sizeBytes": 0,
      "sourcePath": "/home/u/src�",
      "wipeMemory": false
    }
  ]
})";

TEST(ExportVolumesJson, GoldenDocument) {
    wxString out;
    // One folder text for two records: the second volume, which has no entry in the list, is
    // written with an empty folders array.
    ASSERT_TRUE(ExportVolumesJson({WorkVolume(), CafeVolume()}, {"docs\n\nsrc/x\r\n"}, out));
    EXPECT_EQ(U(out), kGolden);
}

TEST(ExportVolumesJson, EmptyList) {
    wxString out;
    ASSERT_TRUE(ExportVolumesJson({}, {}, out));
    // An empty list still carries the platform and version members.
    EXPECT_EQ(U(out), "{\n  \"platform\": \"linux\",\n  \"version\": 1,\n  \"volumes\": []\n}");
}

TEST(ExportVolumesJson, ImportGivesTheRecordsBack) {
    wxString out;
    quil_volume_config work = WorkVolume();
    // Round trip: the import gives back every record field exactly, with folders returned in the
    // separate list.
    ASSERT_TRUE(ExportVolumesJson({work}, {"docs\nsrc"}, out));
    Configs configs;
    Folders folders;
    ASSERT_TRUE(ImportVolumesJson(out, configs, folders));
    ASSERT_EQ(configs.size(), 1u);
    // The import leaves the record's own folders field empty, so it is zeroed here before the byte
    // comparison.
    memset(work.folders, 0, sizeof work.folders);  // the folders travel beside the record
    EXPECT_EQ(memcmp(&configs[0], &work, sizeof work), 0);
    EXPECT_EQ(folders, Folders{"docs\nsrc"});
}

// Wraps the given elements in a valid linux, version 1 document.
std::string Doc(const std::string& volumes) {
    return R"({"platform": "linux", "version": 1, "volumes": [)" + volumes + "]}";
}

// A volume element with a mount point and no other member.
std::string Bare(const std::string& members) {
    return R"({"mountPoint": "/mnt/quil/V")" + (members.empty() ? "" : ", " + members) + "}";
}

// A volume element with a mount point and a size: the least a sound entry has.
std::string Volume(const std::string& members) {
    return Bare(R"("sizeBytes": 67108864)" + (members.empty() ? "" : ", " + members));
}

// ok is the expected return value; count is the size both output lists must have afterwards, even
// on failure; check holds extra assertions; skipped is the count expected through the out
// parameter, checked only on success.
struct ImportCase {
    const char* name;
    std::string document;
    bool ok;
    size_t count;
    std::function<void(const Configs&, const Folders&)> check = nullptr;
    size_t skipped = 0;
};

// Lets gtest name a failing row by its case name.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

// With the leading "/" these make paths of 301 and 255 bytes, on either side of the 255-byte
// limit.
const std::string k300(300, 'p');
const std::string k254(254, 'p');

// Whole-document rules traced by row: text that does not parse, a non-object, a missing or
// non-string platform, a platform other than linux, version 2, a missing or non-array volumes list
// and a comment all fail. Platform is matched regardless of case. Version 0, "2" as text, -3 and
// 1.5 are accepted. Unknown keys are ignored. After that, element rules: unqualified elements are
// skipped and counted rather than failing the import, and a NUL inside a path is counted as too
// long.
const ImportCase kImportCases[] = {
    // The document.
    {"not_json", "{\"platform\": \"linux\",", false, 0},
    {"not_object", "[]", false, 0},
    {"empty_text", "", false, 0},
    {"no_platform", R"({"volumes": []})", false, 0},
    {"other_platform", R"({"platform": "windows", "volumes": []})", false, 0},
    {"platform_not_string", R"({"platform": 1, "volumes": []})", false, 0},
    {"platform_in_capitals", R"({"platform": "LINUX", "volumes": []})", true, 0},
    {"version_2", R"({"platform": "linux", "version": 2, "volumes": []})", false, 0},
    {"version_0", R"({"platform": "linux", "version": 0, "volumes": []})", true, 0},
    {"version_as_text", R"({"platform": "linux", "version": "2", "volumes": []})", true, 0},
    {"version_negative", R"({"platform": "linux", "version": -3, "volumes": []})", true, 0},
    {"version_fraction", R"({"platform": "linux", "version": 1.5, "volumes": []})", true, 0},
    {"no_volumes", R"({"platform": "linux"})", false, 0},
    {"volumes_not_array", R"({"platform": "linux", "volumes": {}})", false, 0},
    {"comment", "/* list */" + Doc(""), false, 0},
    {"unknown_keys", R"({"platform": "linux", "extra": [1], "volumes": [{"mountPoint": "/a", "sizeBytes": 0, "x": 1}]})",
     true, 1},
    {"empty_volumes", Doc(""), true, 0},
    // Elements that do not qualify.
    {"elements_skipped",
     Doc(R"(1, "x", [], {}, {"mountPoint": ""}, {"mountPoint": "rel/a"}, {"mountPoint": 5},
            {"mountPoint": "/ok", "sizeBytes": 0})"),
     true, 1, [](const Configs& c, const Folders&) { EXPECT_STREQ(c[0].mountPoint, "/ok"); }, 7},
    {"mount_point_too_long", Doc(R"({"mountPoint": "/)" + k300 + R"(", "sizeBytes": 0},)" + Volume("")), true, 1,
     [](const Configs& c, const Folders&) { EXPECT_STREQ(c[0].mountPoint, "/mnt/quil/V"); }, 1},
    {"mount_point_fits", Doc(R"({"mountPoint": "/)" + k254 + R"(", "sizeBytes": 0})"), true, 1,
     [](const Configs& c, const Folders&) { EXPECT_EQ(strlen(c[0].mountPoint), 255u); }},
    {"image_too_long", Doc(Volume(R"("imagePath": "/)" + k300 + R"(")")), true, 0, nullptr, 1},
    {"source_too_long", Doc(Volume(R"("sourcePath": "/)" + k300 + R"(")")), true, 0, nullptr, 1},
    {"pending_too_long", Doc(Volume(R"("pendingMountPoint": "/)" + k300 + R"(")")), true, 0, nullptr, 1},
    {"nul_in_path", Doc(Volume(R"("imagePath": "/home/u/a\u0000/../../etc/x")")), true, 0, nullptr, 1},
    {"paths_that_fit", Doc(Volume(R"("imagePath": "/)" + k254 + R"(", "sourcePath": "-", "pendingMountPoint": "/p")")),
     true, 1, [](const Configs& c, const Folders&) {
         // A 255-byte path is the longest accepted and is kept whole.
         EXPECT_EQ(strlen(c[0].imagePath), 255u);
         EXPECT_STREQ(c[0].sourcePath, "-");
         EXPECT_STREQ(c[0].pendingMountPoint, "/p");
     }},
    {"first_32", Doc([] {
         // Forty sound elements, /v0 to /v39: the first 32 are kept and the other 8 are counted as
         // skipped.
         std::string v;
         for (int i = 0; i < 40; ++i)
             v += std::string(i ? "," : "") + R"({"sizeBytes": 0, "mountPoint": "/v)" + std::to_string(i) + "\"}";
         return v;
     }()),
     true, 32, [](const Configs& c, const Folders& f) {
         // Entry 31 is /v31, so the kept entries are the first 32 in document order, each with its
         // own folder text.
         EXPECT_STREQ(c[31].mountPoint, "/v31");
         EXPECT_EQ(f.size(), 32u);
     },
     8},
    // Read rules of the members.
    {"defaults", Doc(Volume("")), true, 1, [](const Configs& c, const Folders& f) {
         // An entry with only a mount point and a size reads as a record with every other field
         // zero and an empty folder text.
         quil_volume_config expected{};
         strcpy(expected.mountPoint, "/mnt/quil/V");
         expected.sizeBytes = 67108864;
         EXPECT_EQ(memcmp(&c[0], &expected, sizeof expected), 0);
         EXPECT_EQ(f[0], "");
     }},
    {"flags_and_booleans",
     Doc(Bare(R"("mountable": true, "wipeMemory": true, "noTrash": true, "noAutoSave": true, "sizeBytes": 18446744073709551615)") +
         "," + Bare(R"("mountable": false, "wipeMemory": false, "noTrash": false, "noAutoSave": false, "sizeBytes": 0)")),
     true, 2, [](const Configs& c, const Folders&) {
         // Both flag booleans true give flags 3 and both false give 0; the largest 64-bit size is
         // accepted.
         EXPECT_EQ(c[0].mountable, 1u);
         EXPECT_EQ(c[0].flags, 3u);
         EXPECT_EQ(c[0].noAutoSave, 1u);
         EXPECT_EQ(c[0].sizeBytes, UINT64_MAX);
         EXPECT_EQ(c[1].mountable, 0u);
         EXPECT_EQ(c[1].flags, 0u);
         EXPECT_EQ(c[1].noAutoSave, 0u);
         EXPECT_EQ(c[1].sizeBytes, 0u);
     }},
    {"compression",
     Doc(Volume(R"("compression": "Normal")") + "," + Volume(R"("compression": 2)") + "," +
         Volume(R"("compression": "none")") + "," + Volume(R"("compression": "MAX")") + "," +
         Volume(R"("compression": "fast")") + "," + Volume(R"("compression": 0)")),
     true, 6, [](const Configs& c, const Folders&) {
         // Names are matched regardless of case ("Normal" gives 2, "MAX" gives 3, "fast" gives 1);
         // the numbers 0 and 2 are read as they are.
         const uint32_t expected[] = {2, 2, 0, 3, 1, 0};
         for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c[i].compression, expected[i]) << i;
     }},
    {"mode",
     Doc(Volume(R"("mode": "01777")") + "," + Volume(R"("mode": "0000000755")") + "," + Volume(R"("mode": "7777")") +
         "," + Volume(R"("mode": "0")")),
     true, 4, [](const Configs& c, const Folders&) {
         // Mode is octal text; leading zeros beyond four digits are allowed, and 7777 is still
         // accepted.
         const uint32_t expected[] = {01777, 0755, 07777, 0};
         for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c[i].mode, expected[i]) << i;
     }},
    {"auto_save_period",
     Doc(Volume(R"("autoSavePeriodSec": 4294967295)") + "," + Volume(R"("autoSavePeriodSec": 4294967294)") + "," +
         Volume(R"("autoSavePeriodSec": 0)")),
     true, 3, [](const Configs& c, const Folders&) {
         // 4294967295, the largest 32-bit value, reads as 0, while 4294967294 is kept as it is.
         const uint32_t expected[] = {0, 4294967294u, 0};
         for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].autoSavePeriodSec, expected[i]) << i;
     }},
    {"folders",
     Doc(Volume(R"("folders": ["a", "", "b", "c/d"])") + "," + Volume(R"("folders": [])") + "," +
         Volume(R"("folders": ["caf\u00e9"])")),
     true, 3, [](const Configs& c, const Folders& f) {
         // The array is joined with "\n" and empty elements are dropped; the record's own folders
         // field stays empty.
         EXPECT_EQ(f[0], "a\nb\nc/d");
         EXPECT_EQ(f[1], "");
         EXPECT_EQ(U(f[2]), "caf\xC3\xA9");
         EXPECT_STREQ(c[0].folders, "");
     }},
};

class ImportVolumesJsonTable : public testing::TestWithParam<ImportCase> {};

TEST_P(ImportVolumesJsonTable, Reads) {
    const ImportCase& c = GetParam();
    // Outputs start with 3 elements and skipped starts at 99, so each row shows that the import
    // replaces them, and that a failed import leaves both lists empty.
    Configs configs(3);
    Folders folders(3);
    size_t skipped = 99;
    EXPECT_EQ(ImportVolumesJson(wxString::FromUTF8(c.document.c_str()), configs, folders, &skipped), c.ok);
    ASSERT_EQ(configs.size(), c.count);
    ASSERT_EQ(folders.size(), c.count);
    if (c.ok) {
        EXPECT_EQ(skipped, c.skipped);
    }
    if (c.check) c.check(configs, folders);
}

INSTANTIATE_TEST_SUITE_P(Table, ImportVolumesJsonTable, testing::ValuesIn(kImportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A value the format does not define is refused with the entry, never read as a default, and the entry
// is named by its mount point (or its place in the list) with the reason.
struct RefusedCase {
    // The refused element is always the second in the list, so an entry without a usable mount
    // point is labelled "Entry 2".
    const char* name;
    std::string element;
    // Expected label for the refused entry; nullptr skips the label check.
    const char* label;
    const char* problem;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Values are quoted in the message as JSON text: strings in quotes, numbers as written (2.0 stays
// 2.0), null and arrays as is. Mode must be octal text, so the number 755 is refused. A NUL in a
// path gives the too-long message. A long value is cut to a prefix, followed by a marker in place
// of its closing quote.
const RefusedCase kRefusedCases[] = {
    {"not_an_object", "7", "Entry 2", "This entry does not describe a volume."},
    {"no_mount_point", R"({"sizeBytes": 0})", "Entry 2", "No mount point (\"mountPoint\") is given."},
    {"mount_point_number", R"({"mountPoint": 5, "sizeBytes": 0})", "Entry 2", "No mount point (\"mountPoint\") is given."},
    {"relative_mount_point", R"({"mountPoint": "rel/a", "sizeBytes": 0})", "rel/a", "Must be an absolute path."},
    {"mount_point_too_long", R"({"mountPoint": "/)" + k300 + R"(", "sizeBytes": 0})", nullptr,
     "\"mountPoint\" is too long (at most 255 bytes)."},
    {"no_size", Bare(""), "/mnt/quil/V", "No size (\"sizeBytes\") is given."},
    {"negative_size", Bare(R"("sizeBytes": -1)"), "/mnt/quil/V", "Unknown value -1 for \"sizeBytes\"."},
    {"size_as_text", Bare(R"("sizeBytes": "64m")"), "/mnt/quil/V", "Unknown value \"64m\" for \"sizeBytes\"."},
    {"unknown_compression", Volume(R"("compression": "bogus")"), "/mnt/quil/V",
     "Unknown value \"bogus\" for \"compression\"."},
    {"compression_9", Volume(R"("compression": 9)"), "/mnt/quil/V", "Unknown value 9 for \"compression\"."},
    {"compression_fraction", Volume(R"("compression": 2.0)"), "/mnt/quil/V", "Unknown value 2.0 for \"compression\"."},
    {"mode_too_big", Volume(R"("mode": "17777")"), "/mnt/quil/V", "Unknown value \"17777\" for \"mode\"."},
    {"mode_letter", Volume(R"("mode": "7a")"), "/mnt/quil/V", "Unknown value \"7a\" for \"mode\"."},
    {"mode_number", Volume(R"("mode": 755)"), "/mnt/quil/V", "Unknown value 755 for \"mode\"."},
    {"mode_empty", Volume(R"("mode": "")"), "/mnt/quil/V", "Unknown value \"\" for \"mode\"."},
    {"boolean_as_text", Volume(R"("mountable": "true")"), "/mnt/quil/V", "Unknown value \"true\" for \"mountable\"."},
    {"boolean_null", Volume(R"("noAutoSave": null)"), "/mnt/quil/V", "Unknown value null for \"noAutoSave\"."},
    {"boolean_number", Volume(R"("wipeMemory": 1)"), "/mnt/quil/V", "Unknown value 1 for \"wipeMemory\"."},
    {"period_too_big", Volume(R"("autoSavePeriodSec": 99999999999)"), "/mnt/quil/V",
     "Unknown value 99999999999 for \"autoSavePeriodSec\"."},
    {"period_negative", Volume(R"("autoSavePeriodSec": -5)"), "/mnt/quil/V",
     "Unknown value -5 for \"autoSavePeriodSec\"."},
    {"folders_not_a_list", Volume(R"("folders": "a")"), "/mnt/quil/V", "Unknown value \"a\" for \"folders\"."},
    {"folder_not_a_text", Volume(R"("folders": ["a", 5])"), "/mnt/quil/V", "Unknown value 5 for \"folders\"."},
    {"image_not_a_text", Volume(R"("imagePath": ["/a"])"), "/mnt/quil/V", "Unknown value [\"/a\"] for \"imagePath\"."},
    {"image_too_long", Volume(R"("imagePath": "/)" + k300 + R"(")"), "/mnt/quil/V",
     "\"imagePath\" is too long (at most 255 bytes)."},
    {"nul_in_source", Volume(R"("sourcePath": "/home/u/a\u0000/../../etc")"), "/mnt/quil/V",
     "\"sourcePath\" is too long (at most 255 bytes)."},
    {"long_value_shortened", Volume(R"("compression": ")" + std::string(60, 'x') + R"(")"), "/mnt/quil/V",
     "Unknown value \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xE2\x80\xA6 for \"compression\"."},
};

class RefusedEntries : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedEntries, AreListedWithTheirReason) {
    const RefusedCase& c = GetParam();
    std::vector<ImportedVolume> volumes;
    // The refused element sits between two sound entries. The read still succeeds and lists all
    // three, each with its problem text, so one refusal does not affect its neighbours.
    ASSERT_TRUE(ReadVolumeList(wxString::FromUTF8(Doc(Volume("") + "," + c.element + "," + Volume("")).c_str()), volumes));
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].problem, "");
    EXPECT_EQ(volumes[2].problem, "");
    EXPECT_EQ(U(volumes[1].problem), c.problem);
    if (c.label) {
        EXPECT_EQ(U(volumes[1].label), c.label);
    }
    // Nothing of a refused entry is left to be stored by mistake.
    const quil_volume_config zero{};
    EXPECT_EQ(memcmp(&volumes[1].config, &zero, sizeof zero), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedEntries, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Past the 32nd sound entry every element is refused by name, so the entries of the file all show up.
TEST(RefusedEntries, BeyondThe32ndSoundEntry) {
    // A refused first element, then 34 sound ones (/v0 to /v33), then a non-object: 36 elements in
    // all.
    std::string elements = R"({"mountPoint": "rel"})";
    for (int i = 0; i < 34; ++i) elements += R"(, {"sizeBytes": 0, "mountPoint": "/v)" + std::to_string(i) + "\"}";
    elements += ", 7";
    std::vector<ImportedVolume> volumes;
    ASSERT_TRUE(ReadVolumeList(wxString::FromUTF8(Doc(elements).c_str()), volumes));
    ASSERT_EQ(volumes.size(), 36u);
    EXPECT_EQ(U(volumes[0].problem), "Must be an absolute path.");
    // The refused first entry does not count toward the 32, so /v31 at index 32 is kept and /v32
    // at index 33 is the first entry refused for the limit.
    EXPECT_EQ(volumes[32].problem, "");
    EXPECT_EQ(U(volumes[33].label), "/v32");
    EXPECT_EQ(U(volumes[33].problem), "A list holds at most 32 volumes.");
    // An element that is not an object is labelled by its 1-based place in the list.
    EXPECT_EQ(U(volumes[35].label), "Entry 36");
    EXPECT_EQ(U(volumes[35].problem), "A list holds at most 32 volumes.");
}

TEST(ImportVolumesJsonBytes, ReadsUpToTheFirstNul) {
    Configs configs;
    Folders folders;
    // Built with an explicit length of 20 so the embedded NUL and the bytes after it stay in the
    // string.
    std::string bytes = Doc(Volume("")) + std::string("\0 trailing garbage {", 20);
    EXPECT_TRUE(ImportVolumesJsonBytes(bytes, configs, folders));
    EXPECT_EQ(configs.size(), 1u);
    // With a NUL first the text read is empty, which fails to parse and leaves the output cleared.
    EXPECT_FALSE(ImportVolumesJsonBytes(std::string("\0", 1) + Doc(""), configs, folders));
    EXPECT_TRUE(configs.empty());
}

TEST(JsonHelpers, TypedLookUps) {
    const nlohmann::json object = nlohmann::json::parse(R"({"s": "x", "n": 5, "neg": -5, "f": 1.0, "b": true})");
    std::string text = "keep";
    // On a type mismatch each look-up returns false and leaves the output unchanged.
    EXPECT_FALSE(JsonGetString(object, "n", text));
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(JsonGetString(object, "s", text));
    EXPECT_EQ(text, "x");
    uint64_t number = 7;
    EXPECT_FALSE(JsonGetU64(object, "neg", number));
    // Negative numbers and floating numbers, 1.0 included, are not read as unsigned.
    EXPECT_FALSE(JsonGetU64(object, "f", number));
    EXPECT_EQ(number, 7u);
    EXPECT_TRUE(JsonGetU64(object, "n", number));
    EXPECT_EQ(number, 5u);
    EXPECT_TRUE(JsonGetBool(object, "b"));
    EXPECT_FALSE(JsonGetBool(object, "s"));
    // A key on something that is not an object gives false rather than an error.
    EXPECT_FALSE(JsonGetBool(nlohmann::json::array({true}), "0"));

    // The length is given explicitly; only ASCII letters are folded, and one extra byte, such as a
    // trailing space, fails the match.
    EXPECT_TRUE(EqualsNoCaseAscii("LiNuX", 5, "linux"));
    EXPECT_FALSE(EqualsNoCaseAscii("linux ", 6, "linux"));
    // Bytes above the ASCII range in place of a letter do not match.
    EXPECT_FALSE(EqualsNoCaseAscii("l\xC4\xB0nux", 6, "linux"));

    char field[QUIL_PATH_FIELD];
    // Longer input is cut to 255 bytes and terminated; the return value is the number of bytes
    // copied.
    EXPECT_EQ(CopyToField(field, k300.data(), k300.size()), 255u);
    EXPECT_EQ(strlen(field), 255u);
    EXPECT_EQ(CopyToField(field, "/a", 2), 2u);
    EXPECT_STREQ(field, "/a");
}

}  // namespace
