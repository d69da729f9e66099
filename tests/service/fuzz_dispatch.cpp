// One whole request through the admin_only filter and the dispatcher: arbitrary code, peer and payload.
// Input: i32 code, u32 peer uid, u8 admin_only, then the payload. The state has no control device,
// and the configuration and lifetime files live below /proc, where nothing can be created: every
// handler runs its checks and answers, and nothing outside memory changes.
#include "service/dispatch.h"
#include "service/lifetime.h"
#include "service/state.h"
#include "wire/unique_fd.h"
#include "wire/frame.h"
#include "wire/protocol.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr char kConfigPath[] = "/proc/self/quil-fuzz/quilmem.conf";

struct harness {
    unique_fd service_end;
    unique_fd client_end;
    uint8_t request[QUIL_MAX_REQUEST_PAYLOAD];

    harness() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0) abort();
        service_end.reset(pair[0]);
        client_end.reset(pair[1]);
        lifetime_set_state_dir("/proc/self/quil-fuzz");
        (void)setlogmask(LOG_MASK(LOG_EMERG));
    }

    // Reads and checks the one reply frame.
    void drain() {
        uint8_t buf[QUIL_MAX_REQUEST_PAYLOAD];
        ssize_t total = 0;
        for (;;) {
            ssize_t n = read(client_end.get(), buf + total, sizeof buf - static_cast<size_t>(total));
            if (n <= 0) break;
            total += n;
        }
        if (total < static_cast<ssize_t>(sizeof(quil_frame_header))) abort();
        quil_frame_header h;
        memcpy(&h, buf, sizeof h);
        if (h.magic != QUIL_REPLY_MAGIC || h.code > 0) abort();
        if (h.length + sizeof h != static_cast<size_t>(total)) abort();
        if (h.code != 0 && h.length != 0) abort();  // a failure never carries a record
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness* h = new harness;
    if (size < 9) return 0;
    int32_t code;
    uint32_t uid;
    memcpy(&code, data, 4);
    memcpy(&uid, data + 4, 4);
    uint8_t admin_only = data[8] & 1;
    size_t length = size - 9;
    if (length > sizeof h->request) length = sizeof h->request;
    memcpy(h->request, data + 9, length);
    service_state state{-1, kConfigPath, admin_only};
    request_context ctx{&state, h->service_end.get(), h->request, static_cast<uint32_t>(length), uid, uid};
    (void)dispatch_request(ctx, code);
    h->drain();
    return 0;
}
