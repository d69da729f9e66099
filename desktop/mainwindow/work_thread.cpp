#include "desktop/mainwindow/work_thread.h"

#include <chrono>
#include <utility>

void WorkThreadMain(std::shared_ptr<WorkShared> shared, WorkJob job) {
    bool asked = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->threadId = std::this_thread::get_id();
        shared->threadIdSet = true;
        asked = !shared->stop;
        shared->inFlight = asked;
    }
    WorkDone done;
    if (asked) {
        ServiceClient client;
        const std::function<bool()> stopped = [&shared] {
            std::lock_guard<std::mutex> lock(shared->mutex);
            return shared->stop;
        };
        done = job(client, stopped);
    }
    job = nullptr;  // whatever it holds goes on this thread, not with the delivery

    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->inFlight = false;
    if (asked && !shared->stop && shared->deliver && done) shared->deliver(std::move(done));
    shared->deliver = nullptr;
    shared->ended = true;
    shared->changed.notify_all();
}

void StopWorkThread(WorkShared& shared) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.stop = true;
    shared.deliver = nullptr;
    // The client library registers a request only once its connection is open; a cancel before that
    // finds nothing to abort. Repeat it until the thread has ended.
    while (!shared.ended) {
        if (shared.inFlight && shared.threadIdSet) svc_cancel_thread(shared.threadId);
        shared.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

wxString StatusErrorText(svc_status status, uint32_t errnoDetail) {
    ServiceClient reader;  // holds no connection; only turns the status into words
    reader.lastStatus = status;
    reader.lastErrno = errnoDetail;
    return reader.LastErrorText();
}

RequestResult ResultOf(const ServiceClient& client, bool ok) {
    return RequestResult{ok, client.lastStatus, client.lastErrno};
}
