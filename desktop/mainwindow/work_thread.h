// The window's background job: one thread at a time, with a client of its own, that sends a volume's
// slow requests (a save, a mount, an unmount) while the window stays responsive, and hands what they
// came to to the GUI thread through a delivery function. A job never touches a window: it returns
// what the GUI thread is to do with its results, built from plain values.
//
// The window can end a job at any time (when it closes): the request in flight is cancelled, again
// and again until the thread has ended, so a cancel that came before the request was registered is
// not lost, and nothing is delivered after the stop. The service finishes a request it has begun on
// its own.
#pragma once

#include "client/client.h"
#include "desktop/foundation/service_client.h"

#include <wx/string.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// What the GUI thread does with a job's results; run there only, and only while the window lives.
using WorkDone = std::function<void()>;

// A job: runs on the work thread with the thread's own client. `stopped` tells a job that sends
// several requests whether the window has ended it meanwhile.
using WorkJob = std::function<WorkDone(ServiceClient& client, const std::function<bool()>& stopped)>;

// Shared by the window and the work thread; every field only under `mutex`.
struct WorkShared {
    std::mutex mutex;
    std::condition_variable changed;
    // Called by the thread with `mutex` held, at most once; must only queue a call to the GUI thread.
    std::function<void(WorkDone)> deliver;
    std::thread::id threadId;
    bool threadIdSet = false;
    bool inFlight = false;
    bool stop = false;   // never cleared
    bool ended = false;  // set last by the thread
};

// The work thread's body.
void WorkThreadMain(std::shared_ptr<WorkShared> shared, WorkJob job);

// Stops delivery and cancels the thread's requests until the thread has ended; the caller then joins.
void StopWorkThread(WorkShared& shared);

// The client's text for a status and errno detail ("access denied (error 13)").
wxString StatusErrorText(svc_status status, uint32_t errnoDetail);

// One request's result, as a job hands it to the GUI thread.
struct RequestResult {
    bool ok = false;
    svc_status status = SVC_OK;
    uint32_t errnoDetail = 0;
    wxString ErrorText() const { return StatusErrorText(status, errnoDetail); }
};
// The result of the client's last request; `ok` as the request method returned.
RequestResult ResultOf(const ServiceClient& client, bool ok);
