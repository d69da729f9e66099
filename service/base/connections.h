// Connections of the service socket whose request frame is still arriving. The event loop reads each
// one whenever it is readable, into a buffer of its own sized by the payload length its header
// announces, and dispatches the request once the frame is whole; a connection whose frame is not
// whole by its deadline is dropped. A fixed table bounds them in all and per user id, so that no
// local user can hold the loop.
#pragma once

#include "wire/frame.h"
#include "wire/unique_fd.h"

#include <cstdint>
#include <memory>

// At most 32 connections wait for their frame at a time (at most 2 MiB of payload buffers), at most 8
// of one user id other than root: as many as one program of the client library keeps in flight.
inline constexpr unsigned QUIL_MAX_PENDING = 32;
inline constexpr unsigned QUIL_MAX_PENDING_PER_USER = 8;
static_assert(QUIL_MAX_PENDING_PER_USER < QUIL_MAX_PENDING);

// Each request frame must be whole this long after its connection was accepted.
inline constexpr int64_t QUIL_FRAME_DEADLINE_MS = 10000;

// One request frame read piece by piece.
struct frame_reader {
    quil_frame_header header{};
    uint32_t header_got = 0;
    std::unique_ptr<uint8_t[]> payload;  // header.length bytes, allocated once the header is in
    uint32_t payload_got = 0;
};

// Reads what `fd` holds without blocking. 1: the frame is whole; 0: more is to come. Failures:
// -ECONNRESET (the peer ended the stream first), -EPROTO (wrong magic or version), -EMSGSIZE (a payload
// above QUIL_MAX_REQUEST_PAYLOAD announced), -ENOMEM, or the -errno of read.
int frame_read(frame_reader* r, int fd);

struct pending_conn {
    unique_fd sock;  // not valid: a free slot
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t deadline = 0;  // CLOCK_MONOTONIC milliseconds by which the frame must be whole
    uint64_t order = 0;    // accept order: the smaller, the older
    frame_reader frame;
};

struct pending_table {
    pending_conn slots[QUIL_MAX_PENDING];
    uint64_t accepted = 0;
};

// The connection on `fd`, or null.
pending_conn* pending_find(pending_table& t, int fd);

// Moves a fresh connection (its frame begun or not) into a free slot and numbers it; null when the
// table is full (`fresh` is then left as it was).
pending_conn* pending_add(pending_table& t, pending_conn&& fresh);

unsigned pending_count(const pending_table& t);
unsigned pending_count_of(const pending_table& t, uint32_t uid);

// The oldest connection of `uid`, or null.
pending_conn* pending_oldest_of(pending_table& t, uint32_t uid);

// What to drop when the table is full: the oldest connection of the user id other than root that
// holds the most (on a tie, the one whose oldest is older); null when only root's are left.
pending_conn* pending_victim(pending_table& t);

// The earliest deadline, or 0 when nothing is pending.
int64_t pending_next_deadline(const pending_table& t);

// Closes the connection and frees its slot and buffer.
void pending_release(pending_conn& c);
