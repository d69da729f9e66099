// Round trips of an unknown command (code 4, answered at once) to a running quilmemd while its
// configuration file holds no recipes, 32 recipes, and 128 sections (32 taken, 96 skipped), for
// service_config.sh. The service re-reads the file after every connection, so the round trip carries
// that cost. The variants take turns in blocks: each block replaces the file, measures up to `rounds`
// round trips at once (the file changed less than 2 s before: the service parses it on every read),
// then waits until the change is older than 2 s and measures `rounds` more (it is not parsed again). Prints
// the median of each variant in both states and the ratios to the empty file.
//
// Usage: config_bench <configuration path> <rounds> <blocks>
#include "wire/protocol.h"
#include "wire/transport.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string config_text(int sections) {
    std::string text = "[global]\nadmin_only = no\n";
    char buf[512];
    for (int i = 0; i < sections; ++i) {
        snprintf(buf, sizeof buf,
                 "\n[/mnt/quil/bench%03d]\nsize = 64m\ncompress = fast\nfolders = docs,cache/tmp\n"
                 "image = /var/lib/quil-bench/bench%03d.qli\nautosave = 300\nmountable = no\n",
                 i, i);
        text += buf;
    }
    return text;
}

// Replaces the file the way an editor that writes a new file does.
bool replace_file(const std::string& path, const std::string& text) {
    const std::string temp = path + ".bench";
    FILE* f = fopen(temp.c_str(), "we");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// One round trip of the unknown command, in microseconds; negative when it failed.
double round_trip_us(std::vector<uint8_t>& buf) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = wire_connect();
    if (fd < 0) return -1;
    int rc = wire_send_request(fd, 4, nullptr, 0);
    quil_frame_header h{};
    if (rc == 0) rc = wire_recv_reply(fd, &h, buf.data(), buf.size());
    close(fd);
    if (rc != 0 || h.code != -38) return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct variant {
    int sections;
    std::string text;
    std::vector<double> fresh;    // within 2 s of the change
    std::vector<double> settled;  // later
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <configuration path> <rounds> <blocks>\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = atoi(argv[2]);
    const int blocks = atoi(argv[3]);
    std::vector<uint8_t> buf(QUIL_MAX_REQUEST_PAYLOAD);
    std::vector<variant> variants;
    for (int sections : {0, 32, 128}) variants.push_back({sections, config_text(sections), {}, {}});

    for (int b = 0; b < blocks; ++b) {
        for (variant& v : variants) {
            if (!replace_file(path, v.text)) {
                fprintf(stderr, "config_bench: cannot replace %s\n", path.c_str());
                return 1;
            }
            const auto changed = std::chrono::steady_clock::now();
            for (auto* into : {&v.fresh, &v.settled}) {
                if (into == &v.settled) std::this_thread::sleep_until(changed + std::chrono::milliseconds(2500));
                for (int i = 0; i < rounds; ++i) {
                    if (into == &v.fresh && std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(1800))
                        break;
                    double us = round_trip_us(buf);
                    if (us < 0) {
                        fprintf(stderr, "config_bench: request failed\n");
                        return 1;
                    }
                    into->push_back(us);
                }
            }
        }
    }
    const double none = median(variants[0].settled);
    const double none_fresh = median(variants[0].fresh);
    for (const variant& v : variants) {
        printf("unknown command with %3d sections: median %7.1f us (%.2f x none); within 2 s of an edit %7.1f us (%.2f x)\n",
               v.sections, median(v.settled), median(v.settled) / none, median(v.fresh), median(v.fresh) / none_fresh);
    }
    const double ratio = median(variants[1].settled) / none;
    printf("ratio 32 recipes / none: %.2f (goal <= 1.5)\n", ratio);
    return ratio <= 1.5 ? 0 : 2;
}
