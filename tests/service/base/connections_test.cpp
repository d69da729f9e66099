// The waiting connections of the service socket: a request frame read in whatever pieces it comes,
// and which connection a full table gives up.
#include "service/base/connections.h"
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Packs the four header fields in declaration order and appends the payload. The length field is
// written as given, whatever the payload's real size, so a case can announce more bytes than it
// sends.
std::string frame(uint32_t magic, uint32_t version, int32_t code, uint32_t length, const std::string& payload) {
    quil_frame_header h{magic, version, code, length};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

// One scripted exchange: the bytes go out piece by piece, and the reader is polled after each
// write.
struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<size_t> pieces;  // sent one after another, each followed by a read
    bool end;                    // the client then ends the stream
    std::vector<int> results;    // of frame_read after each piece (and after the end)
};

// Gives each parameterized instance its case name in the test output.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const std::string kPayload = "0123456789abcdef";
// The header is four 4-byte fields, so 16 bytes. In byte_by_byte, pieces 1+7+8 fill the header; 15
// leaves one payload byte missing, so the result is 0; the last byte completes the frame and gives
// 1. The 64 KiB case is accepted but incomplete after 18 bytes, so it gives 0.
const ReadCase kReadCases[] = {
    {"whole_at_once", frame(QUIL_REQUEST_MAGIC, 5, CMD_SET_SETTINGS, 16, kPayload), {32}, false, {1}},
    {"byte_by_byte_header_then_payload",
     frame(QUIL_REQUEST_MAGIC, 5, CMD_SET_SETTINGS, 16, kPayload),
     {1, 7, 8, 15, 1},
     false,
     {0, 0, 0, 0, 1}},
    {"no_payload", frame(QUIL_REQUEST_MAGIC, 5, CMD_STATS, 0, ""), {10, 6}, false, {0, 1}},
    {"nothing_yet", "", {}, false, {0}},
    {"ended_inside_the_header", frame(QUIL_REQUEST_MAGIC, 5, CMD_STATS, 0, ""), {9}, true, {0, -ECONNRESET}},
    {"ended_inside_the_payload",
     frame(QUIL_REQUEST_MAGIC, 5, CMD_SET_SETTINGS, 16, kPayload),
     {24},
     true,
     {0, -ECONNRESET}},
    {"reply_magic", frame(QUIL_REPLY_MAGIC, 5, 0, 0, ""), {16}, false, {-EPROTO}},
    {"old_version", frame(QUIL_REQUEST_MAGIC, 4, CMD_STATS, 0, ""), {16}, false, {-EPROTO}},
    {"payload_above_64_KiB", frame(QUIL_REQUEST_MAGIC, 5, CMD_CREATE, 65537, ""), {16}, false, {-EMSGSIZE}},
    {"payload_of_64_KiB_announced", frame(QUIL_REQUEST_MAGIC, 5, CMD_CREATE, 65536, "xy"), {18}, false, {0}},
};

class FrameRead : public testing::TestWithParam<ReadCase> {};

TEST_P(FrameRead, TakesWhatHasArrived) {
    const ReadCase& c = GetParam();
    int pair[2];
    // Nonblocking, so a read with nothing waiting returns instead of stalling the test;
    // nothing_yet expects 0 from such a read.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    frame_reader r;
    size_t sent = 0;
    std::vector<int> results;
    for (size_t piece : c.pieces) {
        ASSERT_EQ(write(pair[1], c.bytes.data() + sent, piece), ssize_t(piece));
        sent += piece;
        results.push_back(frame_read(&r, pair[0]));
    }
    // A case with no pieces still reads once, on an empty open socket. An ended stream reads once
    // more after the close, expecting -ECONNRESET.
    if (c.end || c.pieces.empty()) {
        if (c.end) close(pair[1]);
        results.push_back(frame_read(&r, pair[0]));
    }
    EXPECT_EQ(results, c.results);
    // A complete frame must carry the sent code and exactly header.length payload bytes.
    if (results.back() == 1) {
        EXPECT_EQ(r.header.code, reinterpret_cast<const quil_frame_header*>(c.bytes.data())->code);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload.get()), r.header.length),
                  c.bytes.substr(sizeof(quil_frame_header)));
    }
    // Only the 65536-byte announcement reaches here; its reader must have counted the two payload
    // bytes that arrived.
    if (r.header_got == sizeof r.header && r.header.length == 65536) {
        EXPECT_EQ(r.payload_got, 2u);
    }
    close(pair[0]);
    // An ended case already closed pair[1], so it is closed here only otherwise.
    if (!c.end) close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Connections, FrameRead, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills the table with connections of the given user ids, oldest first.
void fill(pending_table& t, const std::vector<uint32_t>& uids) {
    for (uint32_t uid : uids) {
        pending_conn c;
        c.sock.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        c.uid = uid;
        // The first connection's deadline is 1000, and each later one is a step higher, so index 0
        // keeps the earliest deadline.
        c.deadline = 1000 + int64_t(t.accepted);
        ASSERT_NE(pending_add(t, std::move(c)), nullptr);
    }
}

TEST(PendingTable, AFullTableGivesUpTheOldestOfWhoeverHoldsMost) {
    struct Case {
        const char* name;
        std::vector<uint32_t> uids;  // in accept order
        int victim;                  // index into uids, -1 for none
    };
    std::vector<uint32_t> all_root(QUIL_MAX_PENDING, 0);
    std::vector<uint32_t> mixed = all_root;
    mixed[3] = 1000;  // oldest of 1000
    mixed[9] = 1001;  // oldest of 1001, which holds three
    mixed[10] = 1001;
    mixed[20] = 1000;
    mixed[31] = 1001;
    std::vector<uint32_t> tie = all_root;
    tie[5] = 1001;
    tie[6] = 1000;
    tie[7] = 1001;
    tie[8] = 1000;
    // In mixed, 1001 holds three slots to 1000's two, so 1001's oldest, index 9, is chosen. In
    // tie, both hold two, and the older first entry, index 5, wins. A table held wholly by uid 0
    // yields none.
    const Case kCases[] = {{"only_root", all_root, -1}, {"most_held", mixed, 9}, {"tie_goes_to_the_older", tie, 5}};
    for (const Case& c : kCases) {
        pending_table t;
        fill(t, c.uids);
        ASSERT_EQ(pending_count(t), QUIL_MAX_PENDING) << c.name;
        // A full table refuses a further entry, leaving the choice of a victim to pending_victim.
        EXPECT_EQ(pending_add(t, pending_conn{}), nullptr) << c.name;
        pending_conn* victim = pending_victim(t);
        if (c.victim < 0) {
            EXPECT_EQ(victim, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(victim, nullptr) << c.name;
        // Order counts accepts from 1, so index i has order i + 1.
        EXPECT_EQ(victim->order, uint64_t(c.victim) + 1) << c.name;
        // No case picks index 0, so its deadline of 1000 is still the nearest.
        EXPECT_EQ(pending_next_deadline(t), 1000) << c.name;
        // Releasing the victim frees its slot, and the count drops by one.
        pending_release(*victim);
        EXPECT_EQ(pending_count(t), QUIL_MAX_PENDING - 1) << c.name;
    }
}

}  // namespace
