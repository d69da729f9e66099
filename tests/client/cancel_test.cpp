// Cancelling a thread's request in flight through the 8-slot table.
#include "client/client.h"
#include "tests/support/child.h"
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using quil::test::FakeService;
using quil::test::kPatience;
using namespace std::chrono_literals;

namespace {

// A thread that saves a volume and reports the status through a future.
struct Saver {
    std::promise<svc_status> promise;
    std::future<svc_status> result = promise.get_future();
    std::thread thread;
    Saver() {
        thread = std::thread([this] {
            svc_handle handle{0};
            promise.set_value(svc_save_volume(&handle, "/mnt/quil/a"));
        });
    }
    ~Saver() {
        if (thread.joinable()) thread.join();
    }
};

// The fake service holds a request until it is released: a request that ends while it is held was
// ended by the cancel, however long a busy machine took to get there.

// The public call and the table function behind it.
class EndsAHeldRequest : public testing::TestWithParam<void (*)(std::thread::id)> {};

TEST_P(EndsAHeldRequest, WhileTheServiceStillHoldsIt) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    fake.push_answer({.hold = true});
    Saver saver;
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    GetParam()(saver.thread.get_id());
    ASSERT_EQ(saver.result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(saver.result.get(), SVC_TRANSPORT_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Cancel, EndsAHeldRequest, testing::Values(&svc_cancel_thread, &svc_transact_cancel),
                         [](const auto& info) {
                             return std::string(info.param == &svc_cancel_thread ? "CancelThread" : "TransactCancel");
                         });

TEST(Cancel, OtherThreadsAndFinishedRequestsAreUntouched) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    svc_handle handle{0};
    ASSERT_EQ(svc_config_clear(&handle), SVC_OK);
    svc_cancel_thread(std::this_thread::get_id());  // nothing in flight: no effect on later calls
    fake.push_answer({.hold = true});
    Saver saver;
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    svc_cancel_thread(std::this_thread::get_id());
    EXPECT_EQ(saver.result.wait_for(200ms), std::future_status::timeout);
    fake.release_held();
    ASSERT_EQ(saver.result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(saver.result.get(), SVC_OK);
    EXPECT_EQ(svc_config_clear(&handle), SVC_OK);
}

int ready(const std::vector<std::unique_ptr<Saver>>& savers) {
    int n = 0;
    for (const auto& s : savers) n += s->result.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
}

// Waits until `count` of the savers have their result (at most kPatience); how many have it then.
int wait_ready(const std::vector<std::unique_ptr<Saver>>& savers, int count) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (ready(savers) < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return ready(savers);
}

TEST(Cancel, NinthConcurrentRequestWorksButCannotBeCancelled) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    fake.set_default({.hold = true});
    std::vector<std::unique_ptr<Saver>> savers;
    for (int i = 0; i < 9; ++i) savers.push_back(std::make_unique<Saver>());
    ASSERT_TRUE(fake.wait_for_held(9, kPatience));

    for (auto& s : savers) svc_cancel_thread(s->thread.get_id());
    // Eight were registered and end; the ninth runs unregistered and waits for the held answer.
    EXPECT_EQ(wait_ready(savers, 8), 8);
    fake.release_held();
    EXPECT_EQ(wait_ready(savers, 9), 9);
    int ok = 0, transport = 0;
    for (auto& s : savers) {
        svc_status st = s->result.get();
        ok += st == SVC_OK;
        transport += st == SVC_TRANSPORT_ERROR;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(transport, 8);
}

}  // namespace
