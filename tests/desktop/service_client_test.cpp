// ServiceClient against the scripted service: status and handle rules, the list rows, the details
// based methods, the configuration markers, the users list and the folders list conversions.
#include "desktop/foundation/service_client.h"

#include "tests/support/fake_service.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

using quil::test::FakeAnswer;
using quil::test::FakeService;

namespace {

// Gives the raw bytes of a record. The optional size cuts it to the variable-length prefix the
// service sends, for example a list reply holding only `count` entries.
template <typename T>
std::string Bytes(const T& record, size_t size = sizeof(T)) {
    return std::string(reinterpret_cast<const char*>(&record), size);
}

// Copies the payload of the index-th recorded request into a zeroed T. A size mismatch is
// reported, but at most sizeof(T) bytes are copied, so a short payload leaves the rest zero.
template <typename T>
T RequestAs(const FakeService& fake, size_t index) {
    T record{};
    const std::string payload = fake.requests().at(index).payload;
    EXPECT_EQ(payload.size(), sizeof(T));
    memcpy(&record, payload.data(), std::min(payload.size(), sizeof(T)));
    return record;
}

// Builds a list entry with only the mount point and the two flags set; every other field stays
// zero.
quil_wire_volume_info WireVolume(const char* mountPoint, bool configured, bool mounted) {
    quil_wire_volume_info info{};
    strcpy(info.mount_point, mountPoint);
    info.has_config = configured ? 1 : 0;
    info.mounted = mounted ? 1 : 0;
    return info;
}

// Cuts the details record after the used part of its folders text, as the reply on the wire is
// sized.
std::string DetailsReply(const quil_wire_volume_details& details) {
    return Bytes(details, quil_details_reply_size(strlen(details.folders)));
}

// A text with an unpaired surrogate, or a code above U+10FFFF: neither has a UTF-8 form.
wxString Unencodable(const wxString& prefix, wxUint32 code = 0xD800) {
    wxString text = prefix;
    text += wxUniChar(code);
    return text;
}

// A fresh scripted service is started for each test. The client connects only when its first
// request needs to.
class ServiceClientTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fake.start(), 0); }
    FakeService fake;
    ServiceClient client;
};

// The status of a request and whether the handle survives it: only "not running" (1) and transport
// errors (12) drop it. A kept handle lets Open() succeed with the service gone; a dropped one does not.
struct StatusCase {
    const char* name;
    FakeAnswer answer;
    svc_status status;
    // The positive errno the client records. It is 0 where the service's status is not an errno,
    // as with -997.
    uint32_t errnoDetail;
    // Whether Open() still succeeds after the service has stopped. That happens only when the
    // client kept its existing connection.
    bool handleKept;
};

// -997 maps to a status of its own and carries no errno. -EIO has no mapping and counts as a
// transport error. A raw answer closes the connection unanswered and is recorded as ECONNRESET.
const StatusCase kStatusCases[] = {
    {"ok", {.status = 0}, SVC_OK, 0, true},
    {"not_found", {.status = -ENOENT}, SVC_NOT_FOUND, ENOENT, true},
    {"access_denied", {.status = -EACCES}, SVC_ACCESS_DENIED, EACCES, true},
    {"busy", {.status = -EBUSY}, SVC_BUSY, EBUSY, true},
    {"sync_failed", {.status = -997}, SVC_SYNC_FAILED, 0, true},
    {"unmapped_status", {.status = -EIO}, SVC_TRANSPORT_ERROR, EIO, false},
    {"closed_unanswered", {.raw = true}, SVC_TRANSPORT_ERROR, ECONNRESET, false},
};

// Gives each parameterized case its name in gtest's failure output.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ServiceClientStatus : public ServiceClientTest, public testing::WithParamInterface<StatusCase> {};

// Resize reports true only for SVC_OK. After the fake stops, a kept handle still lets Open()
// succeed. A dropped one makes Open() try to connect again, which fails with "not running" and
// ENOENT.
TEST_P(ServiceClientStatus, RecordsStatusAndKeepsOrDropsHandle) {
    const StatusCase& c = GetParam();
    fake.push_answer(c.answer);
    EXPECT_EQ(client.Resize("/mnt/quil/Work", 0), c.status == SVC_OK);
    EXPECT_EQ(client.lastStatus, c.status);
    EXPECT_EQ(client.lastErrno, c.errnoDetail);

    fake.stop();
    EXPECT_EQ(client.Open(), c.handleKept);
    if (!c.handleKept) {
        EXPECT_EQ(client.lastStatus, SVC_DAEMON_NOT_RUNNING);
        EXPECT_EQ(client.lastErrno, static_cast<uint32_t>(ENOENT));
    }
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Table, ServiceClientStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a service, each call tries to open again and records "not running" with ENOENT. Once the
// service is up, the same client connects on its next call with no reset, and exactly one request
// arrives.
TEST(ServiceClientStopped, FailsWithoutSendingAndTriesToOpenEveryTime) {
    ServiceClient client;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(client.ResetLifetimeStats());
        EXPECT_EQ(client.lastStatus, SVC_DAEMON_NOT_RUNNING);
        EXPECT_EQ(client.lastErrno, static_cast<uint32_t>(ENOENT));
    }
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    EXPECT_TRUE(client.ResetLifetimeStats());
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(client.LastErrorText(), "ok");
}

// A service that goes away between two calls: the failing call reports "not running" and drops the
// handle, and the next call tests the connection again before it sends.
TEST(ServiceClientStopped, ServiceGoneBetweenCallsDropsTheHandle) {
    // The inner block destroys the fake, so the service is gone before Resize runs.
    ServiceClient client;
    {
        FakeService fake;
        ASSERT_EQ(fake.start(), 0);
        ASSERT_TRUE(client.ResetLifetimeStats());
    }
    EXPECT_FALSE(client.Resize("/mnt/quil/Work", 0));
    EXPECT_EQ(client.lastStatus, SVC_DAEMON_NOT_RUNNING);
    EXPECT_EQ(client.lastErrno, static_cast<uint32_t>(ENOENT));
    EXPECT_FALSE(client.Open());  // dropped: opening tests the connection again

    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    EXPECT_TRUE(client.Resize("/mnt/quil/Work", 0));
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Opening comes first: with the service stopped every method reports "not running", even for a text
// it would refuse, and the users list records that status too.
TEST(ServiceClientStopped, OpeningFailsBeforeTextsAreLookedAt) {
    // The image text has no UTF-8 form, yet the status is "not running": opening is tried before
    // the texts are encoded.
    ServiceClient client;
    EXPECT_FALSE(client.Save("/mnt/quil/Work", Unencodable("/home/u/new")));
    EXPECT_EQ(client.lastStatus, SVC_DAEMON_NOT_RUNNING);
    client.lastStatus = SVC_OK;
    client.lastErrno = 0;
    // When opening fails the users list does record a status; a refusal from the service does not
    // (see the users test below).
    EXPECT_TRUE(client.GetVolumeUsers("/mnt/quil/Work").empty());
    EXPECT_EQ(client.lastStatus, SVC_DAEMON_NOT_RUNNING);
    EXPECT_EQ(client.lastErrno, static_cast<uint32_t>(ENOENT));
    // With the service unreachable a folder counts as acceptable, whatever its text.
    EXPECT_EQ(ProbeSourceFolder(Unencodable("/home/u/src"), ""), SVC_OK);
}

// The unconfigured "Loose" row is dropped, and the vector given with 5 rows comes back holding
// just the 2 kept ones. A pending mount adds an arrow and its last folder name to the display
// name; its trailing slash is ignored. The automount error makes only the unmounted row warn.
TEST_F(ServiceClientTest, ListVolumesKeepsConfiguredRowsWithDisplayNames) {
    quil_list_reply reply{};
    reply.count = 3;
    reply.entries[0] = WireVolume("/mnt/quil/Work", true, false);
    strcpy(reply.entries[0].pending_mount, "/mnt/quil/Projects/");
    reply.entries[0].automount_error = -5;
    reply.entries[0].last_save_time = 1700000000;
    reply.entries[1] = WireVolume("/mnt/quil/Loose", false, true);  // mounted without configuration
    reply.entries[2] = WireVolume("/mnt/quil/Fast", true, true);
    reply.entries[2].automount_error = -5;
    reply.entries[2].algorithm = QUIL_ALGO_ZSTD;
    reply.entries[2].compress = 1;
    fake.push_answer({.status = 0, .payload = Bytes(reply, quil_list_reply_size(3))});

    std::vector<VolumeRow> rows(5);
    ASSERT_TRUE(client.ListVolumes(rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].mountPoint, "/mnt/quil/Work");
    EXPECT_EQ(rows[0].displayName, wxString::FromUTF8("Work \xE2\x86\x92 Projects"));
    EXPECT_FALSE(rows[0].mounted);
    EXPECT_TRUE(rows[0].warning);
    EXPECT_EQ(rows[0].lastSaveTime, 1700000000u);
    EXPECT_EQ(rows[1].displayName, "Fast");
    EXPECT_TRUE(rows[1].mounted);
    EXPECT_FALSE(rows[1].warning);  // a mounted volume never warns
    // A mounted row reports the live compression level for its algorithm (3 for zstd here), not
    // the configured value 1.
    EXPECT_EQ(rows[1].GetCompressionLevel(), 3);  // live zstd, not the configured level 1
    EXPECT_EQ(fake.requests().at(0).code, CMD_LIST);

    // A failed list leaves `rows` empty, not holding the previous rows.
    fake.push_answer({.status = -EIO});
    EXPECT_FALSE(client.ListVolumes(rows));
    EXPECT_TRUE(rows.empty());
}

// A volume the service does not know counts as a success: mounted is false and the status is
// SVC_OK. Any other refusal fails, but still sets `mounted` to false.
TEST_F(ServiceClientTest, IsMountedCountsAnUnknownVolumeAsNotMounted) {
    fake.push_answer({.status = -ENOENT});
    bool mounted = true;
    EXPECT_TRUE(client.IsMounted("/mnt/quil/Gone", mounted));
    EXPECT_FALSE(mounted);
    EXPECT_EQ(client.lastStatus, SVC_OK);

    quil_wire_volume_details details{};
    details.info = WireVolume("/mnt/quil/Work", true, true);
    fake.push_answer({.status = 0, .payload = DetailsReply(details)});
    EXPECT_TRUE(client.IsMounted("/mnt/quil/Work", mounted));
    EXPECT_TRUE(mounted);

    fake.push_answer({.status = -EACCES});
    EXPECT_FALSE(client.IsMounted("/mnt/quil/Work", mounted));
    EXPECT_FALSE(mounted);
    EXPECT_EQ(client.lastStatus, SVC_ACCESS_DENIED);
}

// The 0x5a fill shows that `config` is zeroed even though the call fails. A details answer with
// has_config 0 is reported as SVC_NOT_FOUND.
TEST_F(ServiceClientTest, GetConfigRefusesAVolumeWithoutStoredConfiguration) {
    quil_wire_volume_details details{};
    details.info = WireVolume("/mnt/quil/Loose", false, true);
    details.info.size = 1 << 30;
    fake.push_answer({.status = 0, .payload = DetailsReply(details)});
    quil_volume_config config;
    memset(&config, 0x5a, sizeof config);
    EXPECT_FALSE(client.GetConfig("/mnt/quil/Loose", config));
    EXPECT_EQ(client.lastStatus, SVC_NOT_FOUND);
    const quil_volume_config zero{};
    EXPECT_EQ(memcmp(&config, &zero, sizeof config), 0);
}

// sizeBytes comes from config_size (4 MiB), not from the live limit (8 MiB). FoldersFromConfig
// turns the stored commas into line breaks.
TEST_F(ServiceClientTest, GetConfigTakesTheStoredValues) {
    quil_wire_volume_details details{};
    details.info = WireVolume("/mnt/quil/Work", true, true);
    details.info.size = 8u << 20;  // live limit
    details.info.compress = 2;
    details.info.algorithm = QUIL_ALGO_LZ4;
    details.info.mode = 01777;
    details.info.mountable = 1;
    details.info.autosave = 300;
    strcpy(details.info.image, "/home/u/work.qli");
    strcpy(details.info.pending_mount, "/mnt/quil/Next");
    details.config_size = 4u << 20;
    details.config_flags = QUIL_VOLUME_NOTRASH;
    details.config_noautosave = 1;
    strcpy(details.source, "-");
    strcpy(details.folders, "a,b/c");
    fake.push_answer({.status = 0, .payload = DetailsReply(details)});

    quil_volume_config config;
    ASSERT_TRUE(client.GetConfig("/mnt/quil/Work", config));
    EXPECT_STREQ(config.mountPoint, "/mnt/quil/Work");
    EXPECT_STREQ(config.imagePath, "/home/u/work.qli");
    EXPECT_STREQ(config.folders, "a,b/c");
    EXPECT_STREQ(config.sourcePath, "-");
    EXPECT_STREQ(config.pendingMountPoint, "/mnt/quil/Next");
    EXPECT_EQ(config.sizeBytes, 4u << 20);
    EXPECT_EQ(config.flags, QUIL_VOLUME_NOTRASH);
    EXPECT_EQ(config.noAutoSave, 1u);
    EXPECT_EQ(config.compression, 2u);
    EXPECT_EQ(config.mode, 01777u);
    EXPECT_EQ(config.mountable, 1u);
    EXPECT_EQ(config.autoSavePeriodSec, 300u);
    EXPECT_EQ(FoldersFromConfig(config), "a\nb/c");
}

// Asked to mark, StoreConfig writes "-" into the caller's empty path fields and sends those marks.
// Without the request the fields stay empty both locally and on the wire. The first request is
// CMD_CONFIG_ADD.
TEST_F(ServiceClientTest, StoreConfigMarksEmptyPathsOnlyWhenAsked) {
    quil_volume_config config{};
    strcpy(config.mountPoint, "/mnt/quil/Work");
    ASSERT_TRUE(client.StoreConfig(config, true));
    EXPECT_STREQ(config.imagePath, "-");
    EXPECT_STREQ(config.sourcePath, "-");
    auto sent = RequestAs<quil_wire_volume_config>(fake, 0);
    EXPECT_EQ(fake.requests().at(0).code, CMD_CONFIG_ADD);
    EXPECT_STREQ(sent.image, "-");
    EXPECT_STREQ(sent.source, "-");

    quil_volume_config plain{};
    strcpy(plain.mountPoint, "/mnt/quil/Work");
    ASSERT_TRUE(client.StoreConfig(plain, false));
    EXPECT_STREQ(plain.imagePath, "");
    sent = RequestAs<quil_wire_volume_config>(fake, 1);
    EXPECT_STREQ(sent.image, "");
    EXPECT_STREQ(sent.source, "");
}

// Request 0 fetches the details. Request 1 sends the caller's config, but with the stored folders
// in place of "other". When the details request fails, nothing more is sent: 2 earlier requests
// plus 1 make 3.
TEST_F(ServiceClientTest, SaveConfigKeepFoldersSendsTheStoredFolders) {
    quil_wire_volume_details details{};
    details.info = WireVolume("/mnt/quil/Work", true, false);
    strcpy(details.folders, "keep,these");
    fake.push_answer({.status = 0, .payload = DetailsReply(details)});
    quil_volume_config config{};
    strcpy(config.mountPoint, "/mnt/quil/Work");
    strcpy(config.folders, "other");
    config.sizeBytes = 16u << 20;
    ASSERT_TRUE(client.SaveConfigKeepFolders(config));
    auto sent = RequestAs<quil_wire_volume_config>(fake, 1);
    EXPECT_STREQ(sent.folders, "keep,these");
    EXPECT_EQ(sent.size, 16u << 20);
    EXPECT_STREQ(sent.image, "");  // no "-" marks here

    fake.push_answer({.status = -ENOENT});
    EXPECT_FALSE(client.SaveConfigKeepFolders(config));
    EXPECT_EQ(client.lastStatus, SVC_NOT_FOUND);
    EXPECT_EQ(fake.requests().size(), 3u);  // the details request only
}

// The list leaves out this process's own pid, pids of 0 or below, empty names and repeated names.
// Names keep their order of first appearance. A refusal returns an empty list and leaves the
// previous lastStatus and lastErrno as they were.
TEST_F(ServiceClientTest, GetVolumeUsersListsOtherProgramsOnceAndRecordsNoStatus) {
    quil_users_reply reply{};
    const std::pair<int32_t, const char*> users[] = {
        {getpid(), "quil-manager"}, {0, "kernel"}, {-4, "ghost"}, {101, "bash"},
        {102, ""},                  {103, "vim"},  {104, "bash"}, {105, "rsync"},
    };
    reply.count = std::size(users);
    for (size_t i = 0; i < std::size(users); ++i) {
        reply.processes[i].pid = users[i].first;
        strcpy(reply.processes[i].name, users[i].second);
    }
    fake.push_answer({.status = 0, .payload = Bytes(reply, quil_users_reply_size(reply.count))});
    std::vector<wxString> names = client.GetVolumeUsers("/mnt/quil/Work");
    EXPECT_EQ(names, (std::vector<wxString>{"bash", "vim", "rsync"}));

    fake.push_answer({.status = -EACCES});
    client.lastStatus = SVC_BUSY;
    client.lastErrno = 7;
    EXPECT_TRUE(client.GetVolumeUsers("/mnt/quil/Work").empty());
    EXPECT_EQ(client.lastStatus, SVC_BUSY);
    EXPECT_EQ(client.lastErrno, 7u);
}

// GetDetails is asked while another request's failure is being judged: whatever it meets, that
// failure stays the recorded one. A lost connection is still dropped and opened again on the next call.
TEST_F(ServiceClientTest, GetDetailsRecordsNoStatus) {
    // The status and errno set here must survive every GetDetails call below, whatever each one
    // meets.
    client.lastStatus = SVC_BUSY;
    client.lastErrno = 7;
    auto details = std::make_unique<quil_volume_details>();
    auto expectUnchanged = [&](const char* step) {
        EXPECT_EQ(client.lastStatus, SVC_BUSY) << step;
        EXPECT_EQ(client.lastErrno, 7u) << step;
    };
    quil_wire_volume_details reply{};
    reply.info = WireVolume("/mnt/quil/Work", true, true);
    fake.push_answer({.status = 0, .payload = DetailsReply(reply)});
    ASSERT_TRUE(client.GetDetails("/mnt/quil/Work", *details));
    EXPECT_STREQ(details->info.mountPoint, "/mnt/quil/Work");
    expectUnchanged("answered");

    fake.push_answer({.status = -EACCES});
    EXPECT_FALSE(client.GetDetails("/mnt/quil/Work", *details));
    // A failed call clears `details`, so the old mount point does not remain.
    EXPECT_EQ(details->info.mountPoint[0], '\0');
    expectUnchanged("refused");

    const size_t sent = fake.requests().size();
    // A mount point without a UTF-8 form is refused before anything is sent.
    EXPECT_FALSE(client.GetDetails(Unencodable("/mnt/quil/"), *details));
    EXPECT_EQ(fake.requests().size(), sent);
    expectUnchanged("unencodable");

    // -EIO is a transport error, so the handle is dropped; the next call connects again and
    // succeeds.
    fake.push_answer({.status = -EIO});  // a transport error: the handle is dropped
    EXPECT_FALSE(client.GetDetails("/mnt/quil/Work", *details));
    expectUnchanged("transport error");
    fake.push_answer({.status = 0, .payload = DetailsReply(reply)});
    EXPECT_TRUE(client.GetDetails("/mnt/quil/Work", *details));  // opened again

    // The first call after the stop fails on the kept handle and drops it. The second then cannot
    // open at all.
    fake.stop();
    EXPECT_FALSE(client.GetDetails("/mnt/quil/Work", *details));  // on the kept handle
    expectUnchanged("stopped");
    EXPECT_FALSE(client.GetDetails("/mnt/quil/Work", *details));  // cannot open
    expectUnchanged("cannot open");
}

// `deferred` is taken from the reply on success and set to false on failure.
TEST_F(ServiceClientTest, RenameReportsDeferredOnlyOnSuccess) {
    quil_rename_reply reply{1};
    fake.push_answer({.status = 0, .payload = Bytes(reply)});
    bool deferred = false;
    EXPECT_TRUE(client.Rename("/mnt/quil/A", "/mnt/quil/B", deferred));
    EXPECT_TRUE(deferred);
    fake.push_answer({.status = -EEXIST});
    EXPECT_FALSE(client.Rename("/mnt/quil/A", "/mnt/quil/B", deferred));
    EXPECT_FALSE(deferred);
    EXPECT_EQ(client.lastStatus, SVC_ALREADY_EXISTS);
}

// admin_only 1 reads as "standard users not allowed". Setting allow=true sends admin_only 0 as
// request 1, right after the settings request. The 14 copied bytes include the version text's
// terminating NUL. A failed stats request gives an empty version.
TEST_F(ServiceClientTest, SettingsAndVersion) {
    quil_settings settings{};
    settings.admin_only = 1;
    fake.push_answer({.status = 0, .payload = Bytes(settings)});
    bool allow = true;
    EXPECT_TRUE(client.GetAllowStandardUsers(allow));
    EXPECT_FALSE(allow);
    EXPECT_TRUE(client.SetAllowStandardUsers(true));
    EXPECT_EQ(RequestAs<quil_settings>(fake, 1).admin_only, 0u);

    quil_stats_reply stats{};
    memcpy(stats.module_version, "0.9.4-standin", 14);
    fake.push_answer({.status = 0, .payload = Bytes(stats)});
    EXPECT_EQ(client.GetModuleVersion(), "0.9.4-standin");
    fake.push_answer({.status = -EIO});
    EXPECT_EQ(client.GetModuleVersion(), "");
}

// Each case fails DeleteConfig with the given status and checks the detail text. EPERM and EACCES
// read the same, as do ENOSYS and EOPNOTSUPP, and ENOSPC and EDQUOT. -996 and -997 carry no errno
// number.
TEST_F(ServiceClientTest, LastErrorTextNamesStatusAndErrno) {
    // Every status the service answers, as the detail line of an error box shows it: the library's
    // name where it stands for the errno, the system's message where it does not; never "transport
    // error" for an answer of the service.
    struct Case {
        int32_t status;
        const char* text;
    };
    const Case cases[] = {
        {-EPERM, "access denied (error 1)"},
        {-ENOENT, "not found (error 2)"},
        {-ENOMEM, "out of memory (error 12)"},
        {-EACCES, "access denied (error 13)"},
        {-EBUSY, "busy (error 16)"},
        {-EEXIST, "already exists (error 17)"},
        {-EINVAL, "invalid argument (error 22)"},
        {-ENOSPC, "out of space (error 28)"},
        {-ENAMETOOLONG, "File name too long (error 36)"},
        {-ENOSYS, "not supported (error 38)"},
        {-EOPNOTSUPP, "not supported (error 95)"},
        {-ETIMEDOUT, "Connection timed out (error 110)"},
        {-EDQUOT, "out of space (error 122)"},
        {-996, "protected path"},
        {-997, "sync failed"},
        // Any other errno a system call on the service's way returns.
        {-EISDIR, "Is a directory (error 21)"},
        {-EIO, "Input/output error (error 5)"},
        {-ENOTDIR, "Not a directory (error 20)"},
    };
    for (const Case& c : cases) {
        fake.push_answer({.status = c.status});
        EXPECT_FALSE(client.DeleteConfig("/mnt/quil/Work"));
        EXPECT_EQ(client.LastErrorText(), c.text) << c.status;
    }
    // A connection that ends without an answer is named by what happened to it.
    fake.push_answer({.raw = true});
    EXPECT_FALSE(client.DeleteConfig("/mnt/quil/Work"));
    EXPECT_EQ(client.lastStatus, SVC_TRANSPORT_ERROR);
    EXPECT_EQ(client.LastErrorText(), "Connection reset by peer (error 104)");
    // A failed check of the client itself carries no errno.
    EXPECT_FALSE(client.Resize("/mnt/quil/Work", 1));
    EXPECT_EQ(client.LastErrorText(), "invalid argument");
}

// A text without a UTF-8 form must never go out as the empty text: for a save that would mean "save
// to the bound image", for folders "erase the stored list".
TEST_F(ServiceClientTest, UnencodableTextsFailWithoutSending) {
    // Each unencodable text fails with SVC_INVALID_ARGUMENT, and no request at all reaches the
    // service. A truly empty image text, by contrast, is sent as it is.
    EXPECT_FALSE(client.Save("/mnt/quil/Work", Unencodable("/home/u/new")));
    EXPECT_EQ(client.lastStatus, SVC_INVALID_ARGUMENT);
    EXPECT_FALSE(client.Unmount(Unencodable("/mnt/quil/"), 0));
    EXPECT_EQ(client.lastStatus, SVC_INVALID_ARGUMENT);

    quil_volume_config config{};
    strcpy(config.mountPoint, "/mnt/quil/Work");
    strcpy(config.folders, "stored");
    EXPECT_FALSE(client.SaveConfig(config, Unencodable("docs\n")));
    EXPECT_EQ(client.lastStatus, SVC_INVALID_ARGUMENT);
    // A comma inside a folder line cannot be told apart from the wire separator, so "a,b" is
    // refused.
    EXPECT_FALSE(client.MountWithFolders(config, "a,b"));
    EXPECT_EQ(client.lastStatus, SVC_INVALID_ARGUMENT);
    EXPECT_TRUE(fake.requests().empty());

    EXPECT_TRUE(client.Save("/mnt/quil/Work", ""));
    auto sent = RequestAs<quil_save_request>(fake, 0);
    EXPECT_STREQ(sent.image, "");
}

// When the new path equals the current one, the answer is OK without a request. A trailing slash
// counts as different, and the path in the request is the first argument as given. With the
// service stopped the folder counts as acceptable.
TEST_F(ServiceClientTest, ProbeSourceFolder) {
    EXPECT_EQ(ProbeSourceFolder("/home/u/src", "/home/u/src"), SVC_OK);
    EXPECT_TRUE(fake.requests().empty());
    fake.push_answer({.status = -EEXIST});
    EXPECT_EQ(ProbeSourceFolder("/home/u/src", "/home/u/src/"), SVC_ALREADY_EXISTS);
    EXPECT_EQ(fake.requests().at(0).code, CMD_VET_FOLDER);
    EXPECT_STREQ(RequestAs<quil_path_request>(fake, 0).path, "/home/u/src");
    // A folder without a UTF-8 form is refused without a request.
    EXPECT_EQ(ProbeSourceFolder(Unencodable("/home/u/src"), ""), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(fake.requests().size(), 1u);
    fake.stop();
    EXPECT_EQ(ProbeSourceFolder("/home/u/src", ""), SVC_OK);
}

// One conversion of a folders text, one folder per line, to the comma-separated field.
struct FoldersCase {
    const char* name;
    wxString text;
    bool ok;
    std::string field;  // expected field content when ok
};

// Line breaks become commas. A "\r" and an empty line are kept as written. A comma, a NUL or a
// text without a UTF-8 form is refused. 4095 ASCII characters fit and 4096 do not. 2048 copies of
// é are 4096 bytes in UTF-8, so they are refused as well.
const FoldersCase kFoldersCases[] = {
    {"two_lines", "a\nb", true, "a,b"},
    {"empty", "", true, ""},
    {"kept_as_written", "a\r\n\nb c", true, "a\r,,b c"},
    {"comma", "a,b", false, ""},
    {"nul", wxString("a\nb\0c\nd", 7), false, ""},
    {"unencodable", Unencodable("a\n"), false, ""},
    {"beyond_unicode", Unencodable("a\n", 0x110000), false, ""},
    {"fits", wxString('x', 4095), true, std::string(4095, 'x')},
    {"too_long", wxString('x', 4096), false, ""},
    {"too_long_in_utf8", wxString(wxUniChar(0xE9), 2048), false, ""},
};

void PrintTo(const FoldersCase& c, std::ostream* os) { *os << c.name; }

class FoldersToWireTable : public testing::TestWithParam<FoldersCase> {};

// A refused text must leave the field exactly as it was ("stored"). An accepted one must convert
// back to the same text.
TEST_P(FoldersToWireTable, ConvertsOrLeavesTheFieldAlone) {
    const FoldersCase& c = GetParam();
    char field[QUIL_FOLDERS_FIELD];
    strcpy(field, "stored");
    EXPECT_EQ(FoldersToWire(c.text, field), c.ok);
    EXPECT_EQ(std::string(field), c.ok ? c.field : "stored");
    if (c.ok) {
        EXPECT_EQ(FoldersFromWire(field), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FoldersToWireTable, testing::ValuesIn(kFoldersCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the empty text and the single "-" mark count as naming no path; "--", "-x" and "/-" all
// name one.
TEST(StoredPathIsSet, OnlyEmptyAndTheNoneMarkNameNothing) {
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"-", false}, {"--", true}, {"-x", true}, {"/home/ada/w.qli", true}, {"/-", true},
    };
    for (const auto& [text, set] : cases) {
        char field[QUIL_PATH_FIELD] = {};
        strcpy(field, text);
        EXPECT_EQ(StoredPathIsSet(field), set) << '"' << text << '"';
    }
}

// A list that is not valid UTF-8 gives the empty text. A valid one turns its commas into line
// breaks and keeps é.
TEST(FoldersFromWire, UndecodableListGivesEmptyText) {
    EXPECT_EQ(FoldersFromWire("a,\xff"), "");
    EXPECT_EQ(FoldersFromWire(wxString::FromUTF8("caf\xC3\xA9,b").utf8_str()), wxString::FromUTF8("caf\xC3\xA9\nb"));
}

}  // namespace
