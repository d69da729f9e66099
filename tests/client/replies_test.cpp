// Unpacking of the service's replies into the client's records, against byte images of the replies.
#include "client/client.h"
#include "tests/client/bytes.h"
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using quil::test::FakeService;

namespace {

class Replies : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fake.start(), 0); }
    void answer(std::string payload) { fake.push_answer({.status = 0, .payload = std::move(payload)}); }

    FakeService fake;
    svc_handle handle{0};
};

// One list entry whose every field holds a value that names the entry and the field.
void put_info(Bytes& b, size_t at, uint32_t i) {
    b.str(at + 0, "/mnt/quil/v" + std::to_string(i))
        .u64(at + 256, 1000 + i)
        .u64(at + 264, 2000 + i)
        .u32(at + 272, 4)
        .u32(at + 276, 2)
        .u32(at + 280, 1)
        .u32(at + 284, 1)
        .u32(at + 288, 1)
        .u32(at + 292, 0700 + i)
        .u32(at + 296, 3)
        .u32(at + 300, 2)
        .u32(at + 304, 3000 + i)
        .u32(at + 308, 1)
        .u32(at + 312, static_cast<uint32_t>(-28))
        .u32(at + 316, 1)
        .str(at + 320, "/img/v" + std::to_string(i) + ".quil")
        .u64(at + 576, 4000 + i)
        .u64(at + 584, 5000 + i)
        .u32(at + 592, 1)
        .str(at + 600, "/mnt/quil/pending" + std::to_string(i));
}

void expect_info(const quil_volume_info& v, uint32_t i) {
    EXPECT_EQ(std::string(v.mountPoint), "/mnt/quil/v" + std::to_string(i));
    EXPECT_EQ(v.sizeBytes, 1000u + i);
    EXPECT_EQ(v.usedBytes, 2000u + i);
    EXPECT_EQ(v.algorithm, 4u);
    EXPECT_EQ(v.compression, 2u);
    EXPECT_EQ(v.mounted, 1u);
    EXPECT_EQ(v.hasConfig, 1u);
    EXPECT_EQ(v.mountable, 1u);
    EXPECT_EQ(v.mode, 0700u + i);
    EXPECT_EQ(v.flags, 3u);
    EXPECT_EQ(v.syncState, 2u);
    EXPECT_EQ(v.autoSavePeriodSec, 3000u + i);
    EXPECT_EQ(v.dirty, 1u);
    EXPECT_EQ(v.automountError, -28);
    EXPECT_EQ(v.folderBacked, 1u);
    EXPECT_EQ(std::string(v.imagePath), "/img/v" + std::to_string(i) + ".quil");
    EXPECT_EQ(v.lastSaveTime, 4000u + i);
    EXPECT_EQ(v.ramUsed, 5000u + i);
    EXPECT_EQ(v.noAutoSave, 1u);
    EXPECT_EQ(std::string(v.pendingMountPoint), "/mnt/quil/pending" + std::to_string(i));
}

TEST_F(Replies, ListOfThirtyTwo) {
    Bytes b(8 + 856 * 32);
    b.u32(0, 40);  // a count beyond the table is clamped to what the reply can hold
    for (uint32_t i = 0; i < 32; ++i) put_info(b, 8 + 856 * i, i);
    answer(b.b);
    static quil_volume_info volumes[QUIL_MAX_VOLUMES];
    uint32_t count = 0;
    ASSERT_EQ(svc_list_volumes(&handle, volumes, &count), SVC_OK);
    ASSERT_EQ(count, 32u);
    for (uint32_t i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        expect_info(volumes[i], i);
    }
}

TEST_F(Replies, EmptyListAfterAFullOne) {
    Bytes full(8 + 856);
    full.u32(0, 1);
    put_info(full, 8, 0);
    answer(full.b);
    answer(Bytes(8).b);
    static quil_volume_info volumes[QUIL_MAX_VOLUMES];
    uint32_t count = 0;
    ASSERT_EQ(svc_list_volumes(&handle, volumes, &count), SVC_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(svc_list_volumes(&handle, volumes, &count), SVC_OK);
    EXPECT_EQ(count, 0u);
}

std::string details_bytes(std::string_view folders) {
    Bytes b(1200 + folders.size() + 1);
    put_info(b, 0, 7);
    b.u64(856, 11).u64(864, 12).u64(872, 13).u64(880, 14).u64(888, 15);
    b.u32(896, static_cast<uint32_t>(-997)).u64(904, 17).u64(912, 18).u32(920, 2).u32(924, 1);
    b.str(944, "/home/u/src").str(1200, folders);
    return b.b;
}

TEST_F(Replies, DetailsWithAndWithoutFolders) {
    ASSERT_EQ(details_bytes("").size(), 1201u);
    answer(details_bytes("a,b/c"));
    answer(details_bytes(""));
    quil_volume_details d;
    for (const char* folders : {"a,b/c", ""}) {
        SCOPED_TRACE(folders);
        memset(&d, 0x5a, sizeof d);
        ASSERT_EQ(svc_volume_details(&handle, "/mnt/quil/v7", &d), SVC_OK);
        expect_info(d.info, 7);
        EXPECT_EQ(std::string(d.folders), folders);
        EXPECT_EQ(d.generation, 11u);
        EXPECT_EQ(d.savedGeneration, 12u);
        EXPECT_EQ(d.lastSaveGeneration, 13u);
        EXPECT_EQ(d.lastSaveTime, 14u);
        EXPECT_EQ(d.lastSaveBytes, 15u);
        EXPECT_EQ(d.lastSaveResult, -997);
        EXPECT_EQ(d.reserved, 0u);
        EXPECT_EQ(d.ramUsed, 17u);
        EXPECT_EQ(d.configSize, 18u);
        EXPECT_EQ(d.configFlags, 2u);
        EXPECT_EQ(d.configNoAutoSave, 1u);
        EXPECT_EQ(std::string(d.sourcePath), "/home/u/src");
    }
}

TEST_F(Replies, DetailsWithUnterminatedFoldersAreCut) {
    std::string b = details_bytes("");
    b.pop_back();
    b += std::string(4096, 'f');  // the longest reply, without a NUL anywhere in the list
    ASSERT_EQ(b.size(), 5296u);
    answer(b);
    quil_volume_details d;
    ASSERT_EQ(svc_volume_details(&handle, "/mnt/quil/v7", &d), SVC_OK);
    EXPECT_EQ(std::string(d.folders), std::string(4095, 'f'));
}

TEST_F(Replies, CompressLevelLiveWhenMountedElseStored) {
    Bytes mounted(1201);
    mounted.u32(272, QUIL_ALGO_ZSTD).u32(276, 1).u32(280, 1);
    Bytes unmounted(1201);
    unmounted.u32(272, QUIL_ALGO_ZSTD).u32(276, 2).u32(280, 0);
    answer(mounted.b);
    answer(unmounted.b);
    uint32_t level = 9;
    ASSERT_EQ(svc_get_compress_level(&handle, "/mnt/quil/a", &level), SVC_OK);
    EXPECT_EQ(level, 3u);
    ASSERT_EQ(svc_get_compress_level(&handle, "/mnt/quil/a", &level), SVC_OK);
    EXPECT_EQ(level, 2u);
}

struct UsersCase {
    const char* name;
    uint32_t capacity;
    uint32_t reply_count;
    uint32_t reply_truncated;
    uint32_t expected_count;
    uint32_t expected_truncated;
};
void PrintTo(const UsersCase& c, std::ostream* os) { *os << c.name; }

const UsersCase kUsersCases[] = {
    {"CutByCapacity", 10, 20, 0, 10, 1},
    {"AllFit", 30, 20, 0, 20, 0},
    {"ServiceTruncated", 30, 20, 1, 20, 1},
    {"CountBeyondTable", 100, 70, 0, 64, 1},
};

class Users : public Replies, public testing::WithParamInterface<UsersCase> {};

TEST_P(Users, CountAndTruncation) {
    const UsersCase& c = GetParam();
    uint32_t records = std::min(c.reply_count, 64u);
    Bytes b(8 + 68 * records);
    b.u32(0, c.reply_count).u32(4, c.reply_truncated);
    for (uint32_t i = 0; i < records; ++i) {
        b.u32(8 + 68 * i, 100 + i);
        // A name that fills its whole field: the last byte is forced to NUL.
        b.str(8 + 68 * i + 4, std::string(64, static_cast<char>('a' + i % 26)));
    }
    answer(b.b);
    std::vector<quil_proc_user> users(c.capacity + 1);
    users[c.capacity].pid = -42;
    uint32_t count = 0, truncated = 9;
    ASSERT_EQ(svc_list_users(&handle, "/mnt/quil/a", users.data(), c.capacity, &count, &truncated), SVC_OK);
    EXPECT_EQ(count, c.expected_count);
    EXPECT_EQ(truncated, c.expected_truncated);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(users[i].pid, static_cast<int32_t>(100 + i));
        EXPECT_EQ(std::string(users[i].name), std::string(63, static_cast<char>('a' + i % 26)));
    }
    EXPECT_EQ(users[c.capacity].pid, -42);  // nothing written beyond the capacity
}

INSTANTIATE_TEST_SUITE_P(Client, Users, testing::ValuesIn(kUsersCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replies, StatsOffsets) {
    Bytes b(112);
    b.u32(0, 0xA1).u32(4, 0xB2).u64(8, 0xC3).u64(16, 0xD4).str(24, "0123456789abcdef").u64(40, 0xE5);
    for (uint32_t i = 0; i < 8; ++i) b.u64(48 + 8 * i, 0x100 + i);
    answer(b.b);
    answer(b.b);
    quil_module_status status;
    quil_io_counters io;
    quil_lifetime_stats life;
    ASSERT_EQ(svc_get_stats(&handle, &status, &io, &life), SVC_OK);
    EXPECT_EQ(status.statA, 0xA1u);
    EXPECT_EQ(status.statB, 0xB2u);
    EXPECT_EQ(status.statC, 0xC3u);
    EXPECT_EQ(status.ramHeld, 0xD4u);
    EXPECT_EQ(std::string(status.moduleVersion), "0123456789abcde");
    EXPECT_EQ(status.bytesWrittenToDisk, 0xE5u);
    EXPECT_EQ(io.readBytes, 0x100u);
    EXPECT_EQ(io.writeBytes, 0x101u);
    EXPECT_EQ(io.readOps, 0x102u);
    EXPECT_EQ(io.writeOps, 0x103u);
    EXPECT_EQ(life.bytesRead, 0x104u);
    EXPECT_EQ(life.bytesWritten, 0x105u);
    EXPECT_EQ(life.maxReadSpeed, 0x106u);
    EXPECT_EQ(life.maxWriteSpeed, 0x107u);
    EXPECT_EQ(life.bytesWrittenToDisk, 0xE5u);

    quil_lifetime_stats alone{};
    ASSERT_EQ(svc_get_lifetime_stats(&handle, &alone), SVC_OK);
    EXPECT_EQ(alone.bytesWrittenToDisk, 0xE5u);
    EXPECT_EQ(alone.maxWriteSpeed, 0x107u);
}

TEST_F(Replies, SaveResultRenameDeferredAndAdminOnly) {
    answer(Bytes(32).u64(0, 5).u64(8, 6).u64(16, 7).u64(24, 8).b);
    answer(Bytes(4).u32(0, 1).b);
    answer(Bytes(16).u32(0, 1).b);

    quil_save_result result{};
    ASSERT_EQ(svc_save_volume(&handle, "/mnt/quil/a", "", &result), SVC_OK);
    EXPECT_EQ(result.generation, 5u);
    EXPECT_EQ(result.bytes, 6u);
    EXPECT_EQ(result.written, 7u);
    EXPECT_EQ(result.reused, 8u);

    uint32_t deferred = 0;
    ASSERT_EQ(svc_rename_volume(&handle, "/mnt/quil/a", "/mnt/quil/b", &deferred), SVC_OK);
    EXPECT_EQ(deferred, 1u);

    uint32_t admin_only = 0;
    ASSERT_EQ(svc_get_admin_only(&handle, &admin_only), SVC_OK);
    EXPECT_EQ(admin_only, 1u);
}

}  // namespace
