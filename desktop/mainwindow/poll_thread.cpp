/*
 * Runs the poll thread and its GUI-side handle. The thread sleeps on `wakeup` until Wake sets
 * `wake`, makes three requests with the lock released, then stores them under the lock and posts
 * to the receiver. Stop sets `stop`, drops the receiver and cancels the thread's request until it
 * ends. Take hands the stored result to the GUI thread.
 */
#include "desktop/mainwindow/poll_thread.h"

#include <chrono>

void PollThreadMain(std::shared_ptr<PollShared> shared) {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // The id lets Stop cancel this thread's requests through svc_cancel_thread.
        shared->threadId = std::this_thread::get_id();
        shared->threadIdSet = true;
    }
    {
        // The client lives in an inner block, so it is gone before `ended` is set and Stop's join
        // follows.
        ServiceClient client;
        auto stopping = [&] {
            std::lock_guard<std::mutex> lock(shared->mutex);
            return shared->stop;
        };
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(shared->mutex);
                if (shared->stop) break;
                // The predicate catches a Wake that came before the wait, and several Wakes fold
                // into one poll.
                shared->wakeup.wait(lock, [&] { return shared->wake || shared->stop; });
                if (shared->stop) break;
                shared->wake = false;
                shared->inFlight = true;
            }
            PollResult result;
            client.ListVolumes(result.rows, &result.held);
            result.listStatus = client.lastStatus;
            // Checking between requests lets a stop skip the ones still to come.
            if (!stopping()) {
                client.GetStats(result.moduleStatus, result.ioCounters);
                result.statsStatus = client.lastStatus;
            }
            if (!stopping()) result.settingsOk = client.GetAllowStandardUsers(result.allowStandardUsers);

            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->inFlight = false;
            // A result finished after Stop is dropped, and the receiver, now null, is never
            // called.
            if (shared->stop || shared->frame == nullptr) break;
            shared->listStatus = result.listStatus;
            shared->rows = std::move(result.rows);
            shared->held = result.held;
            shared->statsStatus = result.statsStatus;
            shared->moduleStatus = result.moduleStatus;
            shared->ioCounters = result.ioCounters;
            shared->settingsOk = result.settingsOk;
            shared->allowStandardUsers = result.allowStandardUsers;
            // An earlier result not yet taken is overwritten here.
            shared->resultPending = true;
            shared->frame->PostPollResult();
        }
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->inFlight = false;
    shared->ended = true;
    // Wakes Stop out of its 10 ms wait so it stops resending the cancel at once.
    shared->wakeup.notify_all();
}

void Poller::Start(PollReceiver* receiver) {
    // A second Start is ignored; after Stop resets `shared`, Start creates a fresh block and
    // thread.
    if (shared) return;
    shared = std::make_shared<PollShared>();
    shared->frame = receiver;
    thread = std::thread(PollThreadMain, shared);
}

void Poller::Wake() {
    if (!shared) return;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->wake = true;
    }
    shared->wakeup.notify_one();
}

void Poller::Stop() {
    if (!shared) return;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->stop = true;
        shared->frame = nullptr;
        shared->wakeup.notify_all();
        // The client library registers a request only once its connection is open; a cancel before
        // that finds nothing to abort. Repeat it until the thread has ended.
        while (!shared->ended) {
            if (shared->inFlight && shared->threadIdSet) svc_cancel_thread(shared->threadId);
            shared->wakeup.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    if (thread.joinable()) thread.join();
    shared.reset();
}

bool Poller::Take(PollResult& result) {
    if (!shared) return false;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->resultPending) return false;
    result.listStatus = shared->listStatus;
    // The moved-from vector is cleared so it is known to be empty until the next poll fills it.
    result.rows = std::move(shared->rows);
    shared->rows.clear();
    result.held = shared->held;
    result.statsStatus = shared->statsStatus;
    result.moduleStatus = shared->moduleStatus;
    result.ioCounters = shared->ioCounters;
    result.settingsOk = shared->settingsOk;
    result.allowStandardUsers = shared->allowStandardUsers;
    shared->resultPending = false;
    return true;
}
