// Cancelling a thread's request in flight through the 8-slot table.
#include "client/client.h"
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using quil::test::FakeService;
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

// The public call and the table function behind it.
class EndsAHeldRequest : public testing::TestWithParam<void (*)(std::thread::id)> {};

TEST_P(EndsAHeldRequest, Promptly) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    fake.push_answer({.hold = true});
    Saver saver;
    ASSERT_TRUE(fake.wait_for_held(1, 5s));
    auto start = std::chrono::steady_clock::now();
    GetParam()(saver.thread.get_id());
    ASSERT_EQ(saver.result.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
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
    ASSERT_TRUE(fake.wait_for_held(1, 5s));
    svc_cancel_thread(std::this_thread::get_id());
    EXPECT_EQ(saver.result.wait_for(200ms), std::future_status::timeout);
    fake.release_held();
    ASSERT_EQ(saver.result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(saver.result.get(), SVC_OK);
    EXPECT_EQ(svc_config_clear(&handle), SVC_OK);
}

int ready_within(const std::vector<std::unique_ptr<Saver>>& savers, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = 0;
    for (const auto& s : savers) n += s->result.wait_until(deadline) == std::future_status::ready ? 1 : 0;
    return n;
}

TEST(Cancel, NinthConcurrentRequestWorksButCannotBeCancelled) {
    FakeService fake;
    ASSERT_EQ(fake.start(), 0);
    fake.set_default({.hold = true});
    std::vector<std::unique_ptr<Saver>> savers;
    for (int i = 0; i < 9; ++i) savers.push_back(std::make_unique<Saver>());
    ASSERT_TRUE(fake.wait_for_held(9, 5s));

    for (auto& s : savers) svc_cancel_thread(s->thread.get_id());
    // Eight were registered and end at once; the ninth runs unregistered and still waits.
    EXPECT_EQ(ready_within(savers, 300ms), 8);
    fake.release_held();
    EXPECT_EQ(ready_within(savers, 5s), 9);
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
