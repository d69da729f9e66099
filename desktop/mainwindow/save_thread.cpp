#include "desktop/mainwindow/save_thread.h"

#include "desktop/foundation/service_client.h"

#include <chrono>
#include <utility>

void SaveThreadMain(std::shared_ptr<SaveShared> shared, wxString mountPoint, wxString newImagePath) {
    bool asked = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->threadId = std::this_thread::get_id();
        shared->threadIdSet = true;
        asked = !shared->stop;
        shared->inFlight = asked;
    }
    SaveOutcome outcome;
    if (asked) {
        ServiceClient client;
        outcome.success = client.Save(mountPoint, newImagePath);
        outcome.status = client.lastStatus;
        outcome.errnoDetail = client.lastErrno;
    }
    outcome.mountPoint = std::move(mountPoint);
    outcome.newImagePath = std::move(newImagePath);

    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->inFlight = false;
    if (asked && !shared->stop && shared->deliver) shared->deliver(std::move(outcome));
    shared->deliver = nullptr;
    shared->ended = true;
    shared->changed.notify_all();
}

void StopSaveThread(SaveShared& shared) {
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

wxString SaveErrorText(svc_status status, uint32_t errnoDetail) {
    ServiceClient reader;  // holds no connection; only turns the status into words
    reader.lastStatus = status;
    reader.lastErrno = errnoDetail;
    return reader.LastErrorText();
}
