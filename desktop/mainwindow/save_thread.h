// The background save: one thread per save, with a client of its own, that asks the service to save a
// volume and hands the outcome to the window through a delivery function. The window can end a save
// at any time (when it closes): the request in flight is cancelled, again and again until the thread
// has ended, so a cancel that came before the request was registered is not lost, and no outcome is
// delivered after the stop. The service finishes a save it has begun on its own.
#pragma once

#include "client/client.h"

#include <wx/string.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// What a save came to.
struct SaveOutcome {
    wxString mountPoint;
    wxString newImagePath;  // empty for a save in place
    bool success = false;
    svc_status status = SVC_OK;  // the client's status and errno detail after the request
    uint32_t errnoDetail = 0;
};

// Shared by the window and the save thread; every field only under `mutex`.
struct SaveShared {
    std::mutex mutex;
    std::condition_variable changed;
    // Called by the thread with `mutex` held, at most once; must only queue a call to the GUI thread.
    std::function<void(SaveOutcome)> deliver;
    std::thread::id threadId;
    bool threadIdSet = false;
    bool inFlight = false;
    bool stop = false;   // never cleared
    bool ended = false;  // set last by the thread
};

// The save thread's body.
void SaveThreadMain(std::shared_ptr<SaveShared> shared, wxString mountPoint, wxString newImagePath);

// Stops delivery and cancels the thread's request until the thread has ended; the caller then joins.
void StopSaveThread(SaveShared& shared);

// The client's text for a status and errno detail ("access denied (error 13)").
wxString SaveErrorText(svc_status status, uint32_t errnoDetail);
