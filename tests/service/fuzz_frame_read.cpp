// Arbitrary bytes arriving on a waiting connection in arbitrary pieces: frame_read must never read
// beyond the buffer it sized, report a frame whole before all of it came, or change its mind after.
// Input: one byte per piece giving its length (0 ends the list), then the bytes themselves.
#include "service/base/connections.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t lengths = 0;
    while (lengths < size && data[lengths] != 0 && lengths < 64) ++lengths;
    const uint8_t* bytes = data + lengths + (lengths < size ? 1 : 0);
    size_t left = size - static_cast<size_t>(bytes - data);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    frame_reader r;
    int last = 0;
    size_t sent = 0;
    for (size_t i = 0; i <= lengths && last == 0; ++i) {
        size_t piece = i < lengths ? data[i] : left - sent;  // the rest goes last, then the stream ends
        if (piece > left - sent) piece = left - sent;
        if (piece > 0 && write(pair[1], bytes + sent, piece) != static_cast<ssize_t>(piece)) break;
        sent += piece;
        if (i == lengths) {
            close(pair[1]);
            pair[1] = -1;
        }
        last = frame_read(&r, pair[0]);
    }
    if (last == 1) {
        const size_t whole = sizeof r.header + r.header.length;
        if (sent < whole || r.header_got != sizeof r.header || r.payload_got != r.header.length) abort();
        if (r.header.length > QUIL_MAX_REQUEST_PAYLOAD) abort();
        if (r.header.length != 0 && memcmp(r.payload.get(), bytes + sizeof r.header, r.header.length) != 0) abort();
        if (frame_read(&r, pair[0]) != 1) abort();  // a whole frame stays whole
    }
    close(pair[0]);
    if (pair[1] >= 0) close(pair[1]);
    return 0;
}
