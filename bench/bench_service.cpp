// A stand-in service for the desktop program's idle measurement: serves /run/quilmemd.sock with 32
// volumes, statistics and the settings until it receives SIGTERM or SIGINT, then prints how many
// volume lists it served.
#include "tests/support/fake_service.h"
#include "tests/support/fake_volumes.h"

#include <signal.h>
#include <stdio.h>

#include <string>

using quil::test::FakeService;
using quil::test::FakeVolume;
using quil::test::FakeVolumes;

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FakeService fake;
    FakeVolumes volumes(fake);
    std::vector<FakeVolume> list;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "/mnt/quil/vol" + std::to_string(i + 1);
        FakeVolume v(name);
        v.mounted(i % 4 != 0).compression(static_cast<uint32_t>(i % 4)).size(64ull << 20).used((i % 10) << 20);
        if (i % 2 == 0) v.image("/var/lib/quil-bench/vol" + std::to_string(i + 1) + ".qli").lastSave(1700000000);
        list.push_back(v);
    }
    volumes.set_volumes(list);
    quil_stats_reply stats{};
    stats.ram_held = 200ull << 20;
    volumes.set_stats(stats);
    if (int rc = fake.start(); rc < 0) {
        fprintf(stderr, "bench_service: cannot serve the socket: %d\n", rc);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    printf("lists served: %zu\n", fake.count(CMD_LIST));
    fake.stop();
    return 0;
}
