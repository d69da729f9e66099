// The Save command without a display: what Save does for each kind of volume, how a save-as records
// its image path, and the window's background job against the scripted service (a save's outcome, a
// stop while the service holds the request, a stop between the requests of a longer job).
#include "desktop/mainwindow/save_rules.h"
#include "desktop/mainwindow/work_thread.h"
#include "tests/desktop/wx_asserts.h"
#include "tests/support/child.h"
#include "tests/support/fake_service.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quil::test::FakeAnswer;
using quil::test::FakeService;
using quil::test::kPatience;

namespace {

// A stop that waited for the held request would never end (the fake service holds it until released);
// one that polls for the stop now and then would take its period. A busy machine delays a prompt stop
// by far less.
constexpr auto kStopped = 10s;

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

VolumeRow Row(bool folderBacked, const char* image, bool noAutoSave) {
    VolumeRow row;
    row.mountPoint = "/mnt/quil/Work";
    row.mounted = true;
    row.info.folderBacked = folderBacked ? 1 : 0;
    strcpy(row.info.imagePath, image);
    row.info.noAutoSave = noAutoSave ? 1 : 0;
    return row;
}

TEST(SaveRules, ActionByKindOfVolume) {
    EXPECT_EQ(SaveActionFor(Row(false, "", false)), SaveAction::ChooseImage);
    EXPECT_EQ(SaveActionFor(Row(false, "", true)), SaveAction::ChooseImage);
    EXPECT_EQ(SaveActionFor(Row(false, "/home/ada/w.qli", false)), SaveAction::SaveNow);
    EXPECT_EQ(SaveActionFor(Row(false, "/home/ada/w.qli", true)), SaveAction::Confirm);
    EXPECT_EQ(SaveActionFor(Row(true, "", false)), SaveAction::SaveNow);
    EXPECT_EQ(SaveActionFor(Row(true, "", true)), SaveAction::Confirm);
    EXPECT_EQ(U(SaveConfirmQuestion(true).headline), "Save the volume contents to its source folder?");
    EXPECT_EQ(U(SaveConfirmQuestion(false).headline), "Save the volume contents to its image file?");
    EXPECT_EQ(SaveConfirmQuestion(false).style, 0x80A);
    EXPECT_EQ(U(SaveAsDefaultName("/mnt/quil/Work")), "Work.qli");
    EXPECT_EQ(U(SavingStatusText("/mnt/quil/Work")), "Saving Work...");
    EXPECT_EQ(U(SavedStatusText("/mnt/quil/Work")), "Volume Work saved.");
    const CommandMessage failed = SaveFailedMessage("/mnt/quil/Work", "out of space (error 28)");
    EXPECT_EQ(U(failed.headline), "Saving volume Work failed.");
    EXPECT_EQ(U(failed.detail), "out of space (error 28)");
    EXPECT_EQ(failed.style, 0x204);
}

// The service's -11 for a write-back the volume kept changing under is worded as such, for a
// folder-backed volume only; every other failure keeps the client's text.
TEST(SaveRules, AWritebackTheVolumeKeptChangingUnder) {
    const std::string kept = "The volume kept changing during the write-back; it will be written back again.";
    EXPECT_EQ(U(WritebackFailureText(true, SVC_TRANSPORT_ERROR, EAGAIN, "other")), kept);
    EXPECT_EQ(U(WritebackFailureText(false, SVC_TRANSPORT_ERROR, EAGAIN, "other")), "other");
    EXPECT_EQ(U(WritebackFailureText(true, SVC_SYNC_FAILED, 0, "other")), "other");
    EXPECT_EQ(U(WritebackFailureText(true, SVC_OUT_OF_SPACE, ENOSPC, "other")), "other");
    EXPECT_EQ(U(WritebackFailureText(true, SVC_TRANSPORT_ERROR, EIO, "other")), "other");
}

TEST(SaveRules, ImagePathRecordIsStoredOrShownNeverSwallowed) {
    EXPECT_EQ(ImagePathRecordOf(true, SVC_OK, true, true), ImagePathRecord::Stored);
    EXPECT_EQ(ImagePathRecordOf(false, SVC_NOT_FOUND, false, false), ImagePathRecord::NoConfiguration);
    EXPECT_EQ(ImagePathRecordOf(false, SVC_DAEMON_NOT_RUNNING, false, false), ImagePathRecord::NotStored);
    EXPECT_EQ(ImagePathRecordOf(true, SVC_OK, false, false), ImagePathRecord::NotStored);  // too long
    EXPECT_EQ(ImagePathRecordOf(true, SVC_OK, true, false), ImagePathRecord::NotStored);   // store refused
    const CommandMessage warning = ImagePathNotStoredMessage();
    EXPECT_EQ(U(warning.headline), "The volume was saved");
    EXPECT_EQ(warning.style, 0x104);
}

// ---- The background job

// What a save job hands back.
struct SaveOutcome {
    RequestResult result;
    std::thread::id thread;  // where the request ran
};

class WorkThreadTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fake.start(), 0); }

    // Starts a job whose results land in `outcomes` when its WorkDone runs (here on the thread that
    // delivers, in the window on the GUI thread).
    void Start(WorkJob job) {
        shared = std::make_shared<WorkShared>();
        shared->deliver = [this](WorkDone done) {
            done();
            ++delivered;
        };
        thread = std::thread(WorkThreadMain, shared, std::move(job));
    }

    // A save of `mountPoint` to `image` as a job.
    WorkJob SaveJob(const wxString& mountPoint, const wxString& image) {
        return [this, mountPoint, image](ServiceClient& c, const auto&) -> WorkDone {
            const SaveOutcome outcome{ResultOf(c, c.Save(mountPoint, image)), std::this_thread::get_id()};
            return [this, outcome] { outcomes.push_back(outcome); };
        };
    }

    bool WaitDelivered(int count) {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (delivered < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    void TearDown() override {
        if (shared) StopWorkThread(*shared);
        if (thread.joinable()) thread.join();
        fake.stop();
    }

    FakeService fake;
    std::shared_ptr<WorkShared> shared;
    std::thread thread;
    std::vector<SaveOutcome> outcomes;
    std::atomic<int> delivered{0};
};

TEST_F(WorkThreadTest, DeliversSuccessWithTheRequestSentFromItsOwnThread) {
    fake.push_answer({.payload = std::string(sizeof(quil_save_result), '\0')});
    Start(SaveJob("/mnt/quil/Work", "/home/ada/w.qli"));
    ASSERT_TRUE(WaitDelivered(1));
    thread.join();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].result.ok);
    EXPECT_NE(outcomes[0].thread, std::this_thread::get_id());
    const std::vector<quil::test::FakeRequest> requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, CMD_SAVE);
    quil_save_request request{};
    ASSERT_EQ(requests[0].payload.size(), sizeof request);
    memcpy(&request, requests[0].payload.data(), sizeof request);
    EXPECT_STREQ(request.mount_point, "/mnt/quil/Work");
    EXPECT_STREQ(request.image, "/home/ada/w.qli");
}

TEST_F(WorkThreadTest, DeliversTheFailureWithItsStatus) {
    fake.push_answer({.status = -28});
    Start(SaveJob("/mnt/quil/Work", ""));
    ASSERT_TRUE(WaitDelivered(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].result.ok);
    EXPECT_EQ(outcomes[0].result.status, SVC_OUT_OF_SPACE);
    EXPECT_EQ(U(outcomes[0].result.ErrorText()), "out of space (error 28)");
}

TEST_F(WorkThreadTest, StopWhileTheServiceHoldsTheRequestEndsAtOnceAndDeliversNothing) {
    fake.push_answer({.hold = true});
    Start(SaveJob("/mnt/quil/Work", ""));
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    const auto start = std::chrono::steady_clock::now();
    StopWorkThread(*shared);
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopped);
    fake.release_held();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delivered, 0);
}

TEST_F(WorkThreadTest, StopBeforeTheRequestSendsNothing) {
    shared = std::make_shared<WorkShared>();
    shared->deliver = [this](WorkDone) { ++delivered; };
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stop = true;
    }
    thread = std::thread(WorkThreadMain, shared, SaveJob("/mnt/quil/Work", ""));
    StopWorkThread(*shared);
    thread.join();
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(fake.requests().size(), 0u);
}

// A job of several requests (Mount All, Unmount All) that the window stops while the service holds
// one of them sends no further request: the cancel ends the one in flight, the job sees the stop.
TEST_F(WorkThreadTest, StopBetweenRequestsOfALongerJobEndsIt) {
    fake.push_answer({.hold = true});
    std::atomic<int> sent{0};
    Start([&sent](ServiceClient& c, const std::function<bool()>& stopped) -> WorkDone {
        for (int i = 0; i < 3 && !stopped(); ++i) {
            ++sent;
            (void)c.Unmount("/mnt/quil/Work", 0);
        }
        return [] {};
    });
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    StopWorkThread(*shared);
    thread.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(delivered, 0);
    fake.release_held();
}

}  // namespace
