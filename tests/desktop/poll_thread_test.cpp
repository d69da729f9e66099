// The background poll against the scripted service: one result per wake with the three requests,
// the newest result replacing an untaken one, and stopping with a request held by the service.
#include "desktop/mainwindow/poll_thread.h"

#include "tests/support/child.h"
#include "tests/support/fake_service.h"
#include "tests/support/fake_volumes.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using quil::test::FakeAnswer;
using quil::test::FakeService;
using quil::test::kPatience;
using quil::test::FakeVolume;
using quil::test::FakeVolumes;

namespace {

// A stop that waited for the held request would never end (the fake service holds it until released);
// one that polls for the stop now and then would take its period. A busy machine delays a prompt stop
// by far less.
constexpr auto kStopped = 10s;

class CountingReceiver : public PollReceiver {
public:
    void PostPollResult() override { ++posts; }
    std::atomic<int> posts{0};
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class PollThreadTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fake.start(), 0); }

    FakeService fake;
    FakeVolumes volumes{fake};
    CountingReceiver receiver;
};

TEST_F(PollThreadTest, EachWakeAsksForListStatsAndSettingsAndPostsOneResult) {
    volumes.set_volumes({FakeVolume("/mnt/quil/A").mounted(), FakeVolume("/mnt/quil/B")});
    quil_stats_reply stats{};
    stats.ram_held = 12345;
    stats.io_read_bytes = 777;
    volumes.set_stats(stats);
    volumes.set_admin_only(false);

    Poller poller;
    poller.Start(&receiver);
    PollResult result;
    EXPECT_FALSE(poller.Take(result));  // nothing until woken
    poller.Wake();
    ASSERT_TRUE(WaitFor([&] { return receiver.posts == 1; }, kPatience));
    ASSERT_TRUE(poller.Take(result));
    EXPECT_EQ(result.listStatus, SVC_OK);
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.rows[0].mountPoint, "/mnt/quil/A");
    EXPECT_TRUE(result.rows[0].mounted);
    EXPECT_EQ(result.statsStatus, SVC_OK);
    EXPECT_EQ(result.moduleStatus.ramHeld, 12345u);
    EXPECT_EQ(result.ioCounters.readBytes, 777u);
    EXPECT_TRUE(result.settingsOk);
    EXPECT_TRUE(result.allowStandardUsers);
    EXPECT_FALSE(poller.Take(result));  // taken once

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].code, CMD_LIST);
    EXPECT_EQ(requests[1].code, CMD_STATS);
    EXPECT_EQ(requests[2].code, CMD_GET_SETTINGS);
    poller.Stop();
    poller.Stop();  // idempotent
    EXPECT_FALSE(poller.Running());
}

TEST_F(PollThreadTest, NewerResultReplacesAnUntakenOne) {
    Poller poller;
    poller.Start(&receiver);
    volumes.set_volumes({FakeVolume("/mnt/quil/Old")});
    poller.Wake();
    ASSERT_TRUE(WaitFor([&] { return receiver.posts == 1; }, kPatience));
    volumes.set_volumes({FakeVolume("/mnt/quil/New1"), FakeVolume("/mnt/quil/New2")});
    poller.Wake();
    ASSERT_TRUE(WaitFor([&] { return receiver.posts == 2; }, kPatience));
    PollResult result;
    ASSERT_TRUE(poller.Take(result));
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.rows[0].mountPoint, "/mnt/quil/New1");
    EXPECT_FALSE(poller.Take(result));
}

TEST_F(PollThreadTest, FailuresArriveAsStatuses) {
    volumes.fail(CMD_LIST, -EACCES);
    volumes.fail(CMD_GET_SETTINGS, -EIO);
    Poller poller;
    poller.Start(&receiver);
    poller.Wake();
    ASSERT_TRUE(WaitFor([&] { return receiver.posts == 1; }, kPatience));
    PollResult result;
    ASSERT_TRUE(poller.Take(result));
    EXPECT_EQ(result.listStatus, SVC_ACCESS_DENIED);
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(result.statsStatus, SVC_OK);
    EXPECT_FALSE(result.settingsOk);

    fake.stop();  // the service goes away
    poller.Wake();
    ASSERT_TRUE(WaitFor([&] { return receiver.posts == 2; }, kPatience));
    ASSERT_TRUE(poller.Take(result));
    EXPECT_EQ(result.listStatus, SVC_DAEMON_NOT_RUNNING);
    EXPECT_EQ(result.statsStatus, SVC_DAEMON_NOT_RUNNING);
}

// The service holds the list request: stopping cancels it and ends at once, and no result is
// posted afterwards.
TEST_F(PollThreadTest, StopEndsPromptlyWhileTheServiceHoldsTheRequest) {
    fake.set_answer_for(CMD_LIST, FakeAnswer{.hold = true});
    Poller poller;
    poller.Start(&receiver);
    poller.Wake();
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    const auto start = std::chrono::steady_clock::now();
    poller.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopped);
    EXPECT_EQ(receiver.posts, 0);
    EXPECT_EQ(fake.count(CMD_STATS), 0u);  // no further request after the stop
}

// Stops that land at any moment of a poll, including before the request is registered for
// cancelling, all end at once.
TEST_F(PollThreadTest, StopAtAnyMomentEndsPromptly) {
    fake.set_answer_for(CMD_LIST, FakeAnswer{.hold = true});
    for (int i = 0; i < 40; ++i) {
        Poller poller;
        poller.Start(&receiver);
        poller.Wake();
        std::this_thread::sleep_for(std::chrono::microseconds(i * 50));
        const auto start = std::chrono::steady_clock::now();
        poller.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kStopped) << "round " << i;
        fake.release_held();
    }
}

TEST_F(PollThreadTest, StopBeforeAnyWakeAndWakeAfterStopDoNothing) {
    Poller poller;
    poller.Stop();
    poller.Start(&receiver);
    poller.Stop();
    poller.Wake();
    PollResult result;
    EXPECT_FALSE(poller.Take(result));
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
