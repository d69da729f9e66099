/*
 * Reads request frames piece by piece from non-blocking sockets and manages the fixed table of
 * connections that are still waiting for one. frame_read keeps its progress in the slot's
 * frame_reader, so the event loop can call it on every readiness until it returns 1. A slot is
 * free while its socket is not valid. pending_add numbers each connection from the table's
 * counter, and that number ranks age when pending_victim and pending_oldest_of choose a
 * connection.
 */
#include "service/base/connections.h"

#include "wire/transport.h"

#include <errno.h>
#include <unistd.h>

#include <new>

namespace {

// Reads into [at, at + want) without blocking: the count read, 0 when nothing is there yet, -ECONNRESET
// at end of stream, or -errno.
ssize_t read_some(int fd, uint8_t* at, size_t want) {
    for (;;) {
        ssize_t n = read(fd, at, want);
        if (n > 0) return n;
        if (n == 0) return -ECONNRESET;
        // A read interrupted by a signal is tried again at once; EAGAIN only means the socket
        // holds nothing yet, so the caller waits for the next readiness.
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        return -errno;
    }
}

}  // namespace

int frame_read(frame_reader* r, int fd) {
    constexpr uint32_t kHeaderSize = sizeof r->header;
    while (r->header_got < kHeaderSize) {
        // Header bytes collect in place across calls, and header_got marks where the next read
        // resumes.
        ssize_t n = read_some(fd, reinterpret_cast<uint8_t*>(&r->header) + r->header_got, kHeaderSize - r->header_got);
        if (n <= 0) return static_cast<int>(n);
        r->header_got += static_cast<uint32_t>(n);
        if (r->header_got < kHeaderSize) continue;
        // The header is checked only once all of it is in, and only then is the buffer allocated,
        // exactly header.length bytes; a zero length allocates nothing and the payload loop below
        // does nothing.
        int rc = wire_check_header(r->header, QUIL_REQUEST_MAGIC, QUIL_MAX_REQUEST_PAYLOAD);
        if (rc < 0) return rc;
        if (r->header.length > 0) {
            r->payload.reset(new (std::nothrow) uint8_t[r->header.length]);
            if (!r->payload) return -ENOMEM;
        }
    }
    // Later calls, with the header already whole, come straight here and resume at payload_got.
    while (r->payload_got < r->header.length) {
        ssize_t n = read_some(fd, r->payload.get() + r->payload_got, r->header.length - r->payload_got);
        if (n <= 0) return static_cast<int>(n);
        r->payload_got += static_cast<uint32_t>(n);
    }
    return 1;
}

pending_conn* pending_find(pending_table& t, int fd) {
    for (pending_conn& c : t.slots) {
        if (c.sock.valid() && c.sock.get() == fd) return &c;
    }
    return nullptr;
}

pending_conn* pending_add(pending_table& t, pending_conn&& fresh) {
    for (pending_conn& c : t.slots) {
        if (c.sock.valid()) continue;
        c = std::move(fresh);
        // The counter only grows, so each connection gets a distinct order and a smaller value is
        // always an earlier accept.
        c.order = ++t.accepted;
        return &c;
    }
    return nullptr;
}

unsigned pending_count(const pending_table& t) {
    unsigned n = 0;
    for (const pending_conn& c : t.slots) n += c.sock.valid() ? 1 : 0;
    return n;
}

unsigned pending_count_of(const pending_table& t, uint32_t uid) {
    unsigned n = 0;
    for (const pending_conn& c : t.slots) n += c.sock.valid() && c.uid == uid ? 1 : 0;
    return n;
}

pending_conn* pending_oldest_of(pending_table& t, uint32_t uid) {
    pending_conn* oldest = nullptr;
    for (pending_conn& c : t.slots) {
        if (c.sock.valid() && c.uid == uid && (oldest == nullptr || c.order < oldest->order)) oldest = &c;
    }
    return oldest;
}

pending_conn* pending_victim(pending_table& t) {
    pending_conn* victim = nullptr;
    unsigned most = 0;
    for (pending_conn& c : t.slots) {
        if (!c.sock.valid() || c.uid == 0) continue;
        pending_conn* oldest = pending_oldest_of(t, c.uid);
        if (oldest != &c) continue;  // each user id once, at its oldest connection
        unsigned held = pending_count_of(t, c.uid);
        // A tie between two user ids holding 3 each goes to the one whose oldest connection has
        // the smaller order; victim is already set by then, because held is at least 1 while most
        // starts at 0.
        if (held > most || (held == most && c.order < victim->order)) {
            victim = &c;
            most = held;
        }
    }
    return victim;
}

int64_t pending_next_deadline(const pending_table& t) {
    int64_t next = 0;
    for (const pending_conn& c : t.slots) {
        // A next value of 0 means nothing has been taken yet, so the first valid slot always sets
        // it.
        if (c.sock.valid() && (next == 0 || c.deadline < next)) next = c.deadline;
    }
    return next;
}

void pending_release(pending_conn& c) {
    c.sock.reset();
    // A fresh reader frees the payload buffer and zeroes the counts, so the slot's next connection
    // starts a new frame.
    c.frame = frame_reader{};
}
