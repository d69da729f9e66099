// Arbitrary bytes as the incoming side of a connection: the receivers must never read beyond their
// buffer, block, or crash. The first byte picks the receiver and its capacity.
#include "wire/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // Write what fits without blocking, then end the stream: the receiver sees end of stream there.
    (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    (void)shutdown(fds[1], SHUT_WR);
    timeval tv{0, 100000};
    (void)setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    static const size_t kCapacities[] = {0, 1, 16, 256, 4096, 65536};
    const size_t capacity = kCapacities[(selector >> 1) % (sizeof kCapacities / sizeof kCapacities[0])];
    std::vector<uint8_t> buffer(capacity);
    void* out = capacity != 0 ? buffer.data() : nullptr;
    quil_frame_header header{};
    if (selector & 1) (void)wire_recv_reply(fds[0], &header, out, capacity);
    else (void)wire_recv_request(fds[0], &header, out, capacity);

    close(fds[0]);
    close(fds[1]);
    return 0;
}
