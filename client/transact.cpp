// The one request path, the in-flight table that lets one thread cancel another's request, and the
// handle.
#include "client/client.h"
#include "wire/transport.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace {

// Moves transport failures down by this amount so svc_status_from_rc can tell them apart from the
// service's own negative statuses.
constexpr int kTransportBase = 1000;
// At most this many requests can be registered for cancelling at once.
constexpr size_t kInFlightSlots = 8;

struct InFlight {
    std::thread::id thread;
    int sock = -1;  // -1: free slot
};

// Guards g_in_flight. Registering, unregistering and cancelling all take it.
std::mutex g_in_flight_mutex;
InFlight g_in_flight[kInFlightSlots];

// Takes the first free slot for the calling thread.
void register_in_flight(int sock) {
    std::lock_guard<std::mutex> lock(g_in_flight_mutex);
    for (InFlight& slot : g_in_flight) {
        if (slot.sock < 0) {
            slot.thread = std::this_thread::get_id();
            slot.sock = sock;
            return;
        }
    }
    // All slots taken: this request runs unregistered and cannot be cancelled.
}

// A socket that was never registered finds no slot and changes nothing.
void unregister_in_flight(int sock) {
    std::lock_guard<std::mutex> lock(g_in_flight_mutex);
    for (InFlight& slot : g_in_flight) {
        if (slot.sock == sock) {
            slot.sock = -1;
            slot.thread = std::thread::id();
            return;
        }
    }
}

}  // namespace

// Returns the reply header's code when the exchange succeeds; a failing connect, send or receive
// returns its negative result minus kTransportBase.
int svc_transact(int32_t command, const void* payload, size_t length, void* reply, size_t capacity) {
    // The reply is zeroed first, so after a failure the caller finds zeros, not stale bytes.
    if (reply != nullptr && capacity != 0) memset(reply, 0, capacity);
    int sock = wire_connect();
    if (sock < 0) return sock - kTransportBase;
    register_in_flight(sock);
    int rc = wire_send_request(sock, command, payload, static_cast<uint32_t>(length));
    quil_frame_header header{};
    // The reply is read only if the send succeeded; a null reply is read with capacity 0.
    if (rc == 0) rc = wire_recv_reply(sock, &header, reply, reply != nullptr ? capacity : 0);
    // The slot is cleared under the mutex before close, so a cancel cannot shut down a descriptor
    // number that close has already released.
    unregister_in_flight(sock);
    close(sock);
    if (rc < 0) return rc - kTransportBase;
    return header.code;
}

// Shuts down the first registered socket of that thread, which makes its blocked send or receive
// return. A thread with no registered request is left alone.
void svc_transact_cancel(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(g_in_flight_mutex);
    for (InFlight& slot : g_in_flight) {
        if (slot.sock >= 0 && slot.thread == thread) {
            // Only shut down: the owning thread still closes its descriptor itself.
            (void)shutdown(slot.sock, SHUT_RDWR);
            return;
        }
    }
}

void svc_cancel_thread(std::thread::id thread) { svc_transact_cancel(thread); }

// Only checks that a connection can be made; no request is sent.
int svc_ping() {
    int sock = wire_connect();
    if (sock < 0) return sock - kTransportBase;
    close(sock);
    return 0;
}

// On a failed ping, the transport result is turned into a status and its errno through
// svc_status_from_rc, and *out stays null.
svc_status svc_open(svc_handle** out, uint32_t* errno_out) {
    if (errno_out != nullptr) *errno_out = 0;
    if (out == nullptr) return SVC_INVALID_ARGUMENT;
    *out = nullptr;
    int rc = svc_ping();
    if (rc != 0) return svc_status_from_rc(rc, errno_out);
    svc_handle* handle = new (std::nothrow) svc_handle{0};
    if (handle == nullptr) return SVC_OUT_OF_MEMORY;
    *out = handle;
    return SVC_OK;
}

void svc_close(svc_handle* handle) { delete handle; }

uint32_t svc_last_errno(const svc_handle* handle) { return handle != nullptr ? handle->last_errno : 0; }
