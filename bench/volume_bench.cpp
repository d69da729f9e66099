// Round trips to a running quilmemd: CMD_LIST against an unknown command (code 4, answered at once),
// after mounting `count` volumes with CMD_CREATE, taking turns. Prints the median of each and their
// ratio.
// Usage: volume_bench <count> <rounds>
#include "wire/protocol.h"
#include "wire/transport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

int round_trip(int32_t code, const void* payload, uint32_t length, std::vector<uint8_t>& buf, int32_t* status) {
    int fd = wire_connect();
    if (fd < 0) return fd;
    int rc = wire_send_request(fd, code, payload, length);
    quil_frame_header h{};
    if (rc == 0) rc = wire_recv_reply(fd, &h, buf.data(), buf.size());
    close(fd);
    *status = h.code;
    return rc;
}

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? atoi(argv[1]) : 32;
    int rounds = argc > 2 ? atoi(argv[2]) : 2000;
    std::vector<uint8_t> buf(QUIL_MAX_REQUEST_PAYLOAD);
    int32_t status = 0;
    for (int i = 0; i < count; ++i) {
        quil_wire_volume_config c{};
        snprintf(c.mount_point, sizeof c.mount_point, "/mnt/quil/bench%02d", i);
        snprintf(c.image, sizeof c.image, "/var/lib/quil-bench/bench%02d.qli", i);
        snprintf(c.folders, sizeof c.folders, "docs,cache/tmp");
        c.size = 64ull << 20;
        c.compress = 1;
        if (round_trip(CMD_CREATE, &c, sizeof c, buf, &status) < 0 || status != 0) {
            fprintf(stderr, "volume_bench: CMD_CREATE %s: %d\n", c.mount_point, status);
            return 1;
        }
    }
    // The configuration file was written just before the service started: until its change lies
    // 2 s back, the service parses it at every request. The figures are those of a settled file.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::vector<double> list, unknown;
    for (int i = 0; i < rounds; ++i) {
        for (int32_t code : {CMD_LIST, int32_t(4)}) {
            auto t0 = std::chrono::steady_clock::now();
            if (round_trip(code, nullptr, 0, buf, &status) < 0) {
                fprintf(stderr, "volume_bench: request %d failed\n", code);
                return 1;
            }
            double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            (code == CMD_LIST ? list : unknown).push_back(us);
        }
    }
    quil_list_reply* reply = reinterpret_cast<quil_list_reply*>(buf.data());
    round_trip(CMD_LIST, nullptr, 0, buf, &status);
    double l = median_us(list), u = median_us(unknown);
    printf("CMD_LIST with %u volumes listed: median %.1f us\n", reply->count, l);
    printf("unknown command (code 4): median %.1f us\n", u);
    printf("ratio LIST / unknown: %.2f (goal <= 3)\n", l / u);
    return l / u <= 3.0 ? 0 : 2;
}
