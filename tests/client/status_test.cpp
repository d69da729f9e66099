// Status mapping, status names, compression levels and the volume configuration record: no socket.
#include "client/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct MappingCase {
    const char* name;
    int raw;
    svc_status status;
    uint32_t detail;
};
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

const MappingCase kMappingCases[] = {
    {"Ok", 0, SVC_OK, 0},
    {"NoSocketFile", -1002, SVC_DAEMON_NOT_RUNNING, 2},
    {"Refused", -1111, SVC_DAEMON_NOT_RUNNING, 111},
    {"ConnectEPERM", -1001, SVC_ACCESS_DENIED, 1},
    {"ConnectEACCES", -1013, SVC_ACCESS_DENIED, 13},
    {"ReplyTooLarge", -1090, SVC_TRANSPORT_ERROR, 90},
    {"ConnectionClosed", -1104, SVC_TRANSPORT_ERROR, 104},
    {"TransportTimeOut", -1110, SVC_TRANSPORT_ERROR, 110},
    {"TransportZeroErrno", -1000, SVC_TRANSPORT_ERROR, 0},
    {"ProtectedPath", -996, SVC_PROTECTED_PATH, 0},
    {"SyncFailed", -997, SVC_SYNC_FAILED, 0},
    {"TimedOut", -110, SVC_BUSY, 110},
    {"QuotaExceeded", -122, SVC_OUT_OF_SPACE, 122},
    {"OperationNotSupported", -95, SVC_NOT_SUPPORTED, 95},
    {"UnknownCommand", -38, SVC_NOT_SUPPORTED, 38},
    {"NameTooLong", -36, SVC_INVALID_ARGUMENT, 36},
    {"Invalid", -22, SVC_INVALID_ARGUMENT, 22},
    {"NoSpace", -28, SVC_OUT_OF_SPACE, 28},
    {"Exists", -17, SVC_ALREADY_EXISTS, 17},
    {"Busy", -16, SVC_BUSY, 16},
    {"AccessDenied", -13, SVC_ACCESS_DENIED, 13},
    {"NotPermitted", -1, SVC_ACCESS_DENIED, 1},
    {"NoMemory", -12, SVC_OUT_OF_MEMORY, 12},
    {"NotFound", -2, SVC_NOT_FOUND, 2},
    {"IoError", -5, SVC_TRANSPORT_ERROR, 5},
    {"OtherOwnStatus", -998, SVC_TRANSPORT_ERROR, 998},
    {"PositiveStatus", 7, SVC_TRANSPORT_ERROR, 0},
};

class StatusMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(StatusMapping, GivesStatusAndErrnoDetail) {
    const MappingCase& c = GetParam();
    uint32_t detail = 12345;
    EXPECT_EQ(svc_status_from_rc(c.raw, &detail), c.status);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(svc_status_from_rc(c.raw, nullptr), c.status);
}

INSTANTIATE_TEST_SUITE_P(Client, StatusMapping, testing::ValuesIn(kMappingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, StatusNames) {
    const char* const kNames[] = {
        "ok",           "daemon not running", "access denied",   "busy",          "not found",
        "already exists", "invalid argument", "no image bound",  "out of space",  "out of memory",
        "malformed reply", "not supported",   "transport error", "sync failed",   "protected path",
    };
    for (int i = 0; i < 15; ++i) EXPECT_STREQ(svc_status_name(static_cast<svc_status>(i)), kNames[i]) << i;
    EXPECT_STREQ(svc_status_name(static_cast<svc_status>(15)), "unknown error");
    EXPECT_STREQ(svc_status_name(static_cast<svc_status>(-1)), "unknown error");
}

TEST(Client, CompressLevelOfLiveAlgorithm) {
    const uint32_t kLevels[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {0xFFFFFFFF, 0}};
    for (const auto& row : kLevels) EXPECT_EQ(svc_compress_level(row[0]), row[1]) << row[0];
}

// ---- The volume configuration record

quil_volume_config valid_config() {
    quil_volume_config c{};
    strcpy(c.mountPoint, "/mnt/quil/a");
    c.sizeBytes = 8u << 20;
    c.compression = 2;
    c.mode = 0750;
    c.flags = 3;
    c.mountable = 1;
    c.autoSavePeriodSec = 600;
    strcpy(c.imagePath, "/var/img/a.quil");
    strcpy(c.folders, "a,b/c");
    return c;
}

struct ConfigCase {
    const char* name;
    void (*change)(quil_volume_config&);
    svc_status expected;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const ConfigCase kConfigCases[] = {
    {"Valid", [](quil_volume_config&) {}, SVC_OK},
    {"NoLimit", [](quil_volume_config& c) { c.sizeBytes = 0; }, SVC_OK},
    {"SmallestSize", [](quil_volume_config& c) { c.sizeBytes = 2097152; }, SVC_OK},
    {"SizeBelowTwoMiB", [](quil_volume_config& c) { c.sizeBytes = 2097151; }, SVC_INVALID_ARGUMENT},
    {"CompressionFour", [](quil_volume_config& c) { c.compression = 4; }, SVC_INVALID_ARGUMENT},
    {"FlagsFour", [](quil_volume_config& c) { c.flags = 4; }, SVC_INVALID_ARGUMENT},
    {"ModeFull", [](quil_volume_config& c) { c.mode = 07777; }, SVC_OK},
    {"ModeTooLarge", [](quil_volume_config& c) { c.mode = 010000; }, SVC_INVALID_ARGUMENT},
    {"ImageDash", [](quil_volume_config& c) { strcpy(c.imagePath, "-"); }, SVC_OK},
    {"ImageEmpty", [](quil_volume_config& c) { c.imagePath[0] = '\0'; }, SVC_OK},
    {"ImageRelative", [](quil_volume_config& c) { strcpy(c.imagePath, "img.quil"); }, SVC_INVALID_ARGUMENT},
    {"ImageDashDash", [](quil_volume_config& c) { strcpy(c.imagePath, "--"); }, SVC_INVALID_ARGUMENT},
    {"ImageUnterminated", [](quil_volume_config& c) { memset(c.imagePath, '/', sizeof c.imagePath); },
     SVC_INVALID_ARGUMENT},
    {"FoldersUnterminated", [](quil_volume_config& c) { memset(c.folders, 'a', sizeof c.folders); },
     SVC_INVALID_ARGUMENT},
    {"SourceUnterminated", [](quil_volume_config& c) { memset(c.sourcePath, '/', sizeof c.sourcePath); },
     SVC_INVALID_ARGUMENT},
    {"SourceRelative", [](quil_volume_config& c) { strcpy(c.sourcePath, "src"); }, SVC_INVALID_ARGUMENT},
    {"SourceDashWithImage", [](quil_volume_config& c) { strcpy(c.sourcePath, "-"); }, SVC_OK},
    {"SourceWithImage", [](quil_volume_config& c) { strcpy(c.sourcePath, "/mnt/quil/a"); }, SVC_INVALID_ARGUMENT},
    {"SourceWithFolders",
     [](quil_volume_config& c) {
         strcpy(c.sourcePath, "/mnt/quil/a");
         strcpy(c.imagePath, "-");
     },
     SVC_INVALID_ARGUMENT},
    {"SourceAlone",
     [](quil_volume_config& c) {
         strcpy(c.sourcePath, "/mnt/quil/a");
         c.imagePath[0] = '\0';
         c.folders[0] = '\0';
     },
     SVC_OK},
    {"NoAutoSaveTwo", [](quil_volume_config& c) { c.noAutoSave = 2; }, SVC_INVALID_ARGUMENT},
    {"NoAutoSaveWithPeriod", [](quil_volume_config& c) { c.noAutoSave = 1; }, SVC_INVALID_ARGUMENT},
    {"NoAutoSaveWithoutPeriod",
     [](quil_volume_config& c) {
         c.noAutoSave = 1;
         c.autoSavePeriodSec = 0;
     },
     SVC_OK},
    {"NoAutoSaveKeepingPeriod",
     [](quil_volume_config& c) {
         c.noAutoSave = 1;
         c.autoSavePeriodSec = QUIL_AUTOSAVE_KEEP;
     },
     SVC_OK},
};

class ConfigCheck : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigCheck, AcceptsOnlyWhatTheServiceCanStore) {
    quil_volume_config c = valid_config();
    GetParam().change(c);
    EXPECT_EQ(svc_check_volume_config(&c), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Client, ConfigCheck, testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, PackBoundsTextsAndNormalisesMountable) {
    quil_volume_config c = valid_config();
    memset(c.mountPoint, 'm', sizeof c.mountPoint);  // unterminated: at most 255 characters go out
    c.mountable = 42;
    strcpy(c.pendingMountPoint, "/mnt/quil/new");
    quil_wire_volume_config wire;
    memset(&wire, 0x5a, sizeof wire);
    svc_pack_volume_config(&c, &wire);
    EXPECT_EQ(std::string(wire.mount_point), std::string(255, 'm'));
    EXPECT_EQ(wire.mountable, 1u);
    EXPECT_EQ(wire.size, 8u << 20);
    EXPECT_EQ(wire.compress, 2u);
    EXPECT_EQ(wire.mode, 0750u);
    EXPECT_EQ(wire.flags, 3u);
    EXPECT_EQ(wire.autosave, 600u);
    EXPECT_STREQ(wire.folders, "a,b/c");
    EXPECT_STREQ(wire.image, "/var/img/a.quil");
    EXPECT_STREQ(wire.source, "");
    // Every byte behind a text is zero, so nothing of the caller's memory travels.
    EXPECT_EQ(wire.folders[sizeof wire.folders - 1], '\0');
    EXPECT_EQ(wire.source[sizeof wire.source - 1], '\0');
}

}  // namespace
