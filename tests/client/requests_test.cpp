// The client library against the scripted fake service on /run/quilmemd.sock: exact request bytes,
// checks made before any connection, reply unpacking and status mapping end to end.
#include "client/client.h"
#include "tests/client/bytes.h"
#include "tests/support/child.h"
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

using quil::test::FakeAnswer;
using quil::test::FakeService;

namespace {

constexpr auto kWait = std::chrono::seconds(5);

const std::string kLongPath = "/" + std::string(254, 'p');  // 255 characters: the longest path

quil_volume_config sample_config() {
    quil_volume_config c{};
    strcpy(c.mountPoint, "/mnt/quil/a");
    c.sizeBytes = 4u << 20;
    c.compression = 2;
    c.mode = 0750;
    c.flags = 3;
    c.mountable = 7;
    c.autoSavePeriodSec = 300;
    strcpy(c.imagePath, "/img/a.quil");
    strcpy(c.folders, "a,b/c");
    strcpy(c.pendingMountPoint, "/mnt/quil/never-sent");
    return c;
}

quil_volume_config folder_config() {
    quil_volume_config c{};
    strcpy(c.mountPoint, "/home/u/src");
    strcpy(c.sourcePath, "/home/u/src");
    strcpy(c.imagePath, "-");
    c.noAutoSave = 1;
    c.autoSavePeriodSec = QUIL_AUTOSAVE_KEEP;
    return c;
}

std::string sample_config_bytes() {
    return Bytes(4896)
        .str(0, "/mnt/quil/a")
        .u64(256, 4u << 20)
        .u32(264, 2)
        .u32(268, 0750)
        .str(272, "a,b/c")
        .u32(4368, 1)
        .u32(4372, 300)
        .u32(4376, 3)
        .u32(4380, 0)
        .str(4384, "/img/a.quil")
        .b;
}

std::string path_bytes(std::string_view path) { return Bytes(256).str(0, path).b; }

// ---- One table: every request function, the command it sends and the exact payload bytes.

struct RequestCase {
    const char* name;
    svc_status (*call)(svc_handle*);
    int32_t code;
    std::string (*payload)();
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

const RequestCase kRequestCases[] = {
    {"VetFolder", [](svc_handle* h) { return svc_vet_folder(h, "/home/u/src"); }, CMD_VET_FOLDER,
     [] { return path_bytes("/home/u/src"); }},
    {"CreateVolume",
     [](svc_handle* h) {
         quil_volume_config c = sample_config();
         return svc_create_volume(h, &c);
     },
     CMD_CREATE, sample_config_bytes},
    {"ConfigAdd",
     [](svc_handle* h) {
         quil_volume_config c = sample_config();
         return svc_config_add(h, &c);
     },
     CMD_CONFIG_ADD, sample_config_bytes},
    {"ConfigAddFolderBacked",
     [](svc_handle* h) {
         quil_volume_config c = folder_config();
         return svc_config_add(h, &c);
     },
     CMD_CONFIG_ADD,
     [] {
         return Bytes(4896)
             .str(0, "/home/u/src")
             .u32(4372, 0xFFFFFFFF)
             .u32(4380, 1)
             .str(4384, "-")
             .str(4640, "/home/u/src")
             .b;
     }},
    {"ConfigRemove", [](svc_handle* h) { return svc_config_remove(h, kLongPath.c_str()); }, CMD_CONFIG_REMOVE,
     [] { return path_bytes(kLongPath); }},
    {"ConfigClear", [](svc_handle* h) { return svc_config_clear(h); }, CMD_CONFIG_CLEAR, [] { return std::string(); }},
    {"DestroyForceDiscard", [](svc_handle* h) { return svc_destroy_volume(h, "/mnt/quil/a", 3); }, CMD_DESTROY,
     [] { return Bytes(260).str(0, "/mnt/quil/a").u32(256, 3).b; }},
    {"ResizeToNoLimit", [](svc_handle* h) { return svc_resize_volume(h, "/mnt/quil/a", 0); }, CMD_RESIZE,
     [] { return Bytes(264).str(0, "/mnt/quil/a").b; }},
    {"ResizeToTwoMiB", [](svc_handle* h) { return svc_resize_volume(h, "/mnt/quil/a", 2097152); }, CMD_RESIZE,
     [] { return Bytes(264).str(0, "/mnt/quil/a").u64(256, 2097152).b; }},
    {"Rename", [](svc_handle* h) { return svc_rename_volume(h, "/mnt/quil/a", "/mnt/quil/b"); }, CMD_RENAME,
     [] { return Bytes(512).str(0, "/mnt/quil/a").str(256, "/mnt/quil/b").b; }},
    {"Save", [](svc_handle* h) { return svc_save_volume(h, "/mnt/quil/a"); }, CMD_SAVE,
     [] { return Bytes(1280).str(0, "/mnt/quil/a").b; }},
    {"SaveAs",
     [](svc_handle* h) {
         std::string image = "/" + std::string(1022, 'i');  // 1,023 characters: the longest
         return svc_save_volume(h, "/mnt/quil/a", image.c_str());
     },
     CMD_SAVE, [] { return Bytes(1280).str(0, "/mnt/quil/a").str(256, "/" + std::string(1022, 'i')).b; }},
    {"ListUsers",
     [](svc_handle* h) {
         quil_proc_user users[4];
         uint32_t count;
         return svc_list_users(h, "/mnt/quil/a", users, 4, &count);
     },
     CMD_USERS, [] { return path_bytes("/mnt/quil/a"); }},
    {"SetCompress", [](svc_handle* h) { return svc_set_compress(h, "/mnt/quil/a", 3); }, CMD_SET_COMPRESS,
     [] { return Bytes(260).str(0, "/mnt/quil/a").u32(256, 3).b; }},
    {"ListVolumes",
     [](svc_handle* h) {
         static quil_volume_info volumes[QUIL_MAX_VOLUMES];
         uint32_t count;
         return svc_list_volumes(h, volumes, &count);
     },
     CMD_LIST, [] { return std::string(); }},
    {"Details",
     [](svc_handle* h) {
         static quil_volume_details details;
         return svc_volume_details(h, "/mnt/quil/a", &details);
     },
     CMD_DETAILS, [] { return path_bytes("/mnt/quil/a"); }},
    {"CompressLevel",
     [](svc_handle* h) {
         uint32_t level;
         return svc_get_compress_level(h, "/mnt/quil/a", &level);
     },
     CMD_DETAILS, [] { return path_bytes("/mnt/quil/a"); }},
    {"Status",
     [](svc_handle* h) {
         quil_module_status s;
         return svc_get_status(h, &s);
     },
     CMD_STATS, [] { return std::string(); }},
    {"IoCounters",
     [](svc_handle* h) {
         quil_io_counters c;
         return svc_get_io_counters(h, &c);
     },
     CMD_STATS, [] { return std::string(); }},
    {"LifetimeStats",
     [](svc_handle* h) {
         quil_lifetime_stats s;
         return svc_get_lifetime_stats(h, &s);
     },
     CMD_STATS, [] { return std::string(); }},
    {"Stats",
     [](svc_handle* h) {
         quil_io_counters c;
         return svc_get_stats(h, nullptr, &c, nullptr);
     },
     CMD_STATS, [] { return std::string(); }},
    {"ResetLifetime", [](svc_handle* h) { return svc_reset_lifetime(h); }, CMD_LIFETIME_RESET,
     [] { return std::string(); }},
    {"GetAdminOnly",
     [](svc_handle* h) {
         uint32_t v;
         return svc_get_admin_only(h, &v);
     },
     CMD_GET_SETTINGS, [] { return std::string(); }},
    {"SetAdminOnlyNonZeroIsOne",
     [](svc_handle* h) {
         const uint32_t v = 5;
         return svc_set_admin_only(h, &v);
     },
     CMD_SET_SETTINGS, [] { return Bytes(16).u32(0, 1).b; }},
    {"SetAdminOnlyOff",
     [](svc_handle* h) {
         const uint32_t v = 0;
         return svc_set_admin_only(h, &v);
     },
     CMD_SET_SETTINGS, [] { return Bytes(16).b; }},
};

class Request : public testing::TestWithParam<RequestCase> {
protected:
    FakeService fake;
    svc_handle handle{77};
};

TEST_P(Request, SendsTheExactRecord) {
    ASSERT_EQ(fake.start(), 0);
    EXPECT_EQ(GetParam().call(&handle), SVC_OK);
    EXPECT_EQ(handle.last_errno, 0u);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, GetParam().code);
    EXPECT_EQ(requests[0].payload, GetParam().payload());
}

TEST_P(Request, NullHandleIsRefusedWithoutConnecting) {
    ASSERT_EQ(fake.start(), 0);
    EXPECT_EQ(GetParam().call(nullptr), SVC_INVALID_ARGUMENT);
    fake.stop();
    EXPECT_TRUE(fake.requests().empty());
}

TEST_P(Request, WithoutServiceIsDaemonNotRunning) {
    EXPECT_EQ(GetParam().call(&handle), SVC_DAEMON_NOT_RUNNING);
    EXPECT_EQ(handle.last_errno, static_cast<uint32_t>(ENOENT));
}

TEST_P(Request, ServiceStatusReachesTheCaller) {
    ASSERT_EQ(fake.start(), 0);
    fake.set_default({.status = -16});
    EXPECT_EQ(GetParam().call(&handle), SVC_BUSY);
    EXPECT_EQ(handle.last_errno, 16u);
}

INSTANTIATE_TEST_SUITE_P(Client, Request, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Checks made before any connection

struct RefusedCase {
    const char* name;
    svc_status (*call)(svc_handle*);
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const std::string kPath256 = "/" + std::string(255, 'p');

const RefusedCase kRefusedCases[] = {
    {"RootAsPath", [](svc_handle* h) { return svc_config_remove(h, "/"); }},
    {"PathOf256", [](svc_handle* h) { return svc_vet_folder(h, kPath256.c_str()); }},
    {"RelativePath", [](svc_handle* h) { return svc_vet_folder(h, "mnt/quil"); }},
    {"NullPath", [](svc_handle* h) { return svc_destroy_volume(h, nullptr, 0); }},
    {"CreateAtRoot",
     [](svc_handle* h) {
         quil_volume_config c = sample_config();
         strcpy(c.mountPoint, "/");
         return svc_create_volume(h, &c);
     }},
    {"CreateNullConfig", [](svc_handle* h) { return svc_create_volume(h, nullptr); }},
    {"ConfigAddBadSize",
     [](svc_handle* h) {
         quil_volume_config c = sample_config();
         c.sizeBytes = 1048576;
         return svc_config_add(h, &c);
     }},
    {"DestroyFlagsFour", [](svc_handle* h) { return svc_destroy_volume(h, "/mnt/quil/a", 4); }},
    {"ResizeOneMiB", [](svc_handle* h) { return svc_resize_volume(h, "/mnt/quil/a", 1048576); }},
    {"SetCompressFour", [](svc_handle* h) { return svc_set_compress(h, "/mnt/quil/a", 4); }},
    {"RenameToRoot", [](svc_handle* h) { return svc_rename_volume(h, "/mnt/quil/a", "/"); }},
    {"SaveAsRelative", [](svc_handle* h) { return svc_save_volume(h, "/mnt/quil/a", "img.quil"); }},
    {"SaveAsOf1024",
     [](svc_handle* h) {
         std::string image = "/" + std::string(1023, 'i');
         return svc_save_volume(h, "/mnt/quil/a", image.c_str());
     }},
    {"UsersCapacityZero",
     [](svc_handle* h) {
         quil_proc_user users[1];
         uint32_t count;
         return svc_list_users(h, "/mnt/quil/a", users, 0, &count);
     }},
    {"UsersNullArray",
     [](svc_handle* h) {
         uint32_t count;
         return svc_list_users(h, "/mnt/quil/a", nullptr, 4, &count);
     }},
    {"UsersNullCount",
     [](svc_handle* h) {
         quil_proc_user users[1];
         return svc_list_users(h, "/mnt/quil/a", users, 1, nullptr);
     }},
    {"ListNullArray",
     [](svc_handle* h) {
         uint32_t count;
         return svc_list_volumes(h, nullptr, &count);
     }},
    {"ListNullCount",
     [](svc_handle* h) {
         static quil_volume_info volumes[QUIL_MAX_VOLUMES];
         return svc_list_volumes(h, volumes, nullptr);
     }},
    {"DetailsNullOut", [](svc_handle* h) { return svc_volume_details(h, "/mnt/quil/a", nullptr); }},
    {"CompressLevelNullOut", [](svc_handle* h) { return svc_get_compress_level(h, "/mnt/quil/a", nullptr); }},
    {"CompressLevelRootPath",
     [](svc_handle* h) {
         uint32_t level;
         return svc_get_compress_level(h, "/", &level);
     }},
    {"StatsAllNull", [](svc_handle* h) { return svc_get_stats(h, nullptr, nullptr, nullptr); }},
    {"StatusNull", [](svc_handle* h) { return svc_get_status(h, nullptr); }},
    {"IoCountersNull", [](svc_handle* h) { return svc_get_io_counters(h, nullptr); }},
    {"LifetimeNull", [](svc_handle* h) { return svc_get_lifetime_stats(h, nullptr); }},
    {"GetAdminOnlyNull", [](svc_handle* h) { return svc_get_admin_only(h, nullptr); }},
    {"SetAdminOnlyNull", [](svc_handle* h) { return svc_set_admin_only(h, nullptr); }},
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, BeforeAnyConnection) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    svc_handle handle{99};
    EXPECT_EQ(GetParam().call(&handle), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(handle.last_errno, 0u);
    fake.stop();
    EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Client, Refused, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, NullHandleChangesNoOutput) {
    uint32_t count = 5, truncated = 6, deferred = 7, level = 8;
    quil_proc_user users[2];
    EXPECT_EQ(svc_list_users(nullptr, "/mnt/quil/a", users, 2, &count, &truncated), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(svc_rename_volume(nullptr, "/mnt/a", "/mnt/b", &deferred), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(svc_get_compress_level(nullptr, "/mnt/a", &level), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(truncated, 6u);
    EXPECT_EQ(deferred, 7u);
    EXPECT_EQ(level, 8u);
    EXPECT_EQ(svc_last_errno(nullptr), 0u);
}

// ---- Failures on the way back

struct FailureCase {
    const char* name;
    FakeAnswer answer;
    svc_status status;
    uint32_t detail;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"SyncFailed", {.status = ERR_SYNC_FAILED}, SVC_SYNC_FAILED, 0},
    {"ProtectedPath", {.status = ERR_PROTECTED_PATH}, SVC_PROTECTED_PATH, 0},
    {"UnknownCommand", {.status = -38}, SVC_NOT_SUPPORTED, 38},
    {"IoError", {.status = -5}, SVC_TRANSPORT_ERROR, 5},
    {"ClosedWithoutReply", {.raw = true}, SVC_TRANSPORT_ERROR, ECONNRESET},
    {"ReplyAboveCapacity", {.payload = std::string(17, 'x')}, SVC_TRANSPORT_ERROR, EMSGSIZE},
    {"RequestMagicInReply",
     {.payload = Bytes(16).u32(0, QUIL_REQUEST_MAGIC).u32(4, 5).b, .raw = true},
     SVC_TRANSPORT_ERROR,
     EPROTO},
    {"HalfAReply", {.payload = "RMlQ", .raw = true}, SVC_TRANSPORT_ERROR, ECONNRESET},
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, MapsToStatusAndDetailAndKeepsTheOutput) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    fake.push_answer(GetParam().answer);
    svc_handle handle{99};
    uint32_t admin_only = 42;
    EXPECT_EQ(svc_get_admin_only(&handle, &admin_only), GetParam().status);
    EXPECT_EQ(handle.last_errno, GetParam().detail);
    EXPECT_EQ(svc_last_errno(&handle), GetParam().detail);
    EXPECT_EQ(admin_only, 42u);
}

INSTANTIATE_TEST_SUITE_P(Client, Failure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Opening a handle

TEST(Client, OpenWithoutServiceCreatesNoHandle) {
    svc_handle* handle = reinterpret_cast<svc_handle*>(0x1);
    uint32_t detail = 0;
    EXPECT_EQ(svc_open(&handle, &detail), SVC_DAEMON_NOT_RUNNING);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(detail, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(svc_open(nullptr, &detail), SVC_INVALID_ARGUMENT);
}

TEST(Client, OpenWithStaleSocketIsDaemonNotRunning) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, QUIL_SOCKET_PATH);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    svc_handle* handle = nullptr;
    uint32_t detail = 0;
    EXPECT_EQ(svc_open(&handle, &detail), SVC_DAEMON_NOT_RUNNING);
    EXPECT_EQ(detail, static_cast<uint32_t>(ECONNREFUSED));
}

TEST(Client, OpenWithServiceGivesAHandleAndSendsNothing) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    svc_handle* handle = nullptr;
    uint32_t detail = 9;
    ASSERT_EQ(svc_open(&handle, &detail), SVC_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(detail, 0u);
    EXPECT_EQ(svc_last_errno(handle), 0u);
    EXPECT_EQ(svc_config_clear(handle), SVC_OK);
    svc_close(handle);
    fake.stop();
    ASSERT_EQ(fake.requests().size(), 1u);  // the probe connection carried no request
    EXPECT_EQ(fake.requests()[0].code, CMD_CONFIG_CLEAR);
}

TEST(Client, OpenAsUserWithoutSocketAccessIsAccessDenied) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    ASSERT_EQ(chmod(QUIL_SOCKET_PATH, 0700), 0);
    int rc = quil::test::run_as_user(65534, 65534, [] {
        svc_handle* handle = nullptr;
        uint32_t detail = 0;
        svc_status status = svc_open(&handle, &detail);
        return status == SVC_ACCESS_DENIED && detail == EACCES && handle == nullptr ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
