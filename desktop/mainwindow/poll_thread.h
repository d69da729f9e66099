// The background poll of the service: a thread that, each time it is woken, asks the service for the
// volume list, the statistics and the standard-users setting on a connection of its own, stores the
// result and tells the receiver (the main window) to take it. At most one result waits; a newer one
// replaces it.
#pragma once

#include "desktop/foundation/service_client.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The receiving side: PostPollResult is called by the poll thread with the shared lock held and must
// only queue a call to the GUI thread (it never touches a window itself).
class PollReceiver {
public:
    virtual void PostPollResult() = 0;

protected:
    ~PollReceiver() = default;
};

// The GUI thread's copy of one result.
struct PollResult {
    int listStatus = SVC_OK;
    std::vector<VolumeRow> rows;
    HeldVolumes held;  // the live volumes the user holds
    int statsStatus = SVC_OK;
    quil_module_status moduleStatus{};
    quil_io_counters ioCounters{};
    bool settingsOk = false;
    bool allowStandardUsers = false;
};

// Shared by the GUI thread and the poll thread; every field only under `mutex`.
struct PollShared {
    std::mutex mutex;
    std::condition_variable wakeup;
    bool wake = false;
    bool stop = false;  // never cleared
    bool inFlight = false;
    std::thread::id threadId;
    bool threadIdSet = false;
    bool ended = false;  // the thread left its loop; set last, so stopping can stop repeating the cancel
    PollReceiver* frame = nullptr;

    int listStatus = SVC_OK;
    std::vector<VolumeRow> rows;
    HeldVolumes held;
    int statsStatus = SVC_OK;
    quil_module_status moduleStatus{};
    quil_io_counters ioCounters{};
    bool settingsOk = false;
    bool allowStandardUsers = false;
    bool resultPending = false;
};

void PollThreadMain(std::shared_ptr<PollShared> shared);

// The GUI thread's handle of the poll thread.
class Poller {
public:
    Poller() = default;
    ~Poller() { Stop(); }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Creates the shared block and starts the thread; results go to `receiver`.
    void Start(PollReceiver* receiver);
    // Requests one poll; nothing once stopped.
    void Wake();
    // Ends the thread and waits for it: its request in flight is cancelled, again and again until
    // the thread has ended, so a cancel that came before the request was registered is not lost.
    // Idempotent.
    void Stop();
    // Moves a pending result into `result`; false when none waits (or stopped).
    bool Take(PollResult& result);
    bool Running() const { return shared != nullptr; }

private:
    std::shared_ptr<PollShared> shared;
    std::thread thread;
};
