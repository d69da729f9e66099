// Sending and receiving whole frames on a Unix stream socket before a per-frame deadline.
//
// Results: 0 (or a positive count where stated) on success, a negative errno value on failure.
// The codes made here: -ETIMEDOUT (deadline passed), -ECONNRESET (peer closed before all bytes came),
// -EPROTO (wrong magic for the direction, or a version other than 5), -EMSGSIZE (announced payload
// above the receiver's capacity). Any other value is the errno of socket, connect, poll, send or read.
//
// A deadline is an absolute CLOCK_MONOTONIC time in milliseconds; 0 means none. One deadline covers
// a whole frame. The functions keep no state and are safe on any number of threads, each on its own
// descriptor.
#pragma once

#include "wire/frame.h"

#include <cstddef>
#include <cstdint>

#include <sys/time.h>

// Current CLOCK_MONOTONIC time in milliseconds.
int64_t wire_now_ms();

// Milliseconds of a time-out option: 0 for a zero option (no limit), else at least 1 (and at most
// INT64_MAX / 4, so that a deadline computed from it cannot overflow).
int64_t wire_timeout_ms(const struct timeval& option);

// Deadline from the socket's SO_RCVTIMEO or SO_SNDTIMEO: 0 when the option is zero (no limit),
// now + 600 s when it cannot be read, otherwise now + the time-out (at least 1 ms).
int64_t wire_deadline_ms(int sock, int option);

// Polls one descriptor for `events`: 1 ready; 0 woke without readiness (signal, poll's own time-out);
// -ETIMEDOUT when the deadline has already passed; -errno.
int wire_wait(int fd, short events, int64_t deadline);

// Sends all `length` bytes (MSG_NOSIGNAL). With a deadline, SO_SNDTIMEO is narrowed to the remaining
// time around each send and restored to its former value before returning, on every path.
int wire_send_all(int sock, const void* data, size_t length, int64_t deadline);

// Reads exactly `length` bytes; -ECONNRESET at end of stream. Leaves SO_RCVTIMEO alone.
int wire_read_all(int fd, void* buffer, size_t length, int64_t deadline);

// One frame with the request (or reply) magic, deadline from SO_SNDTIMEO. A null payload sends a
// header that announces no payload, whatever `length` says.
int wire_send_request(int sock, int32_t code, const void* payload, uint32_t length);
int wire_send_reply(int sock, int32_t status, const void* payload, uint32_t length);

// Reads one frame's header into `header` and its payload into `buffer` (up to `capacity` bytes),
// deadline from SO_RCVTIMEO. A payload above `capacity` gives -EMSGSIZE with the payload unread; with
// length 0 or a null buffer nothing beyond the header is read. Buffer bytes beyond the announced
// length are left as they were. On 0 from wire_recv_reply the reply's status is header->code.
int wire_recv_request(int fd, quil_frame_header* header, void* buffer, size_t capacity);
int wire_recv_reply(int fd, quil_frame_header* header, void* buffer, size_t capacity);

// Checks a received header against the magic expected for its direction: -EPROTO for another magic
// or a version other than 5, -EMSGSIZE for a payload above `capacity`, else 0.
int wire_check_header(const quil_frame_header& header, uint32_t magic, size_t capacity);

// Connects a close-on-exec stream socket to QUIL_SOCKET_PATH with 600 s receive and send time-outs.
// Returns the descriptor, or -ENOENT (no socket file), -ECONNREFUSED (nobody listens), -EACCES, ...
int wire_connect();
