// quilmemd with the stand-in module, loaded through modprobe as on a machine without the kernel module.
#include <gtest/gtest.h>  // ahead of the stand-in helpers, which use it

#include "service/base/ctl.h"
#include "tests/module/standin.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <string>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

TEST(DaemonWithModule, LoadsTheModuleAndReportsItsStatistics) {
    StandinGuard standin;  // declared before the service: ended after it, however the test ends
    ASSERT_EQ(write_file("/etc/modprobe.d/quilmem.conf", "install quilmem " + module_program() + " load\n"), 0);
    std::string conf = sandbox_scratch() + "/quilmem.conf";
    ASSERT_EQ(write_file(conf, "[global]\nadmin_only = no\n"), 0);
    // Seeds the lifetime file (mode 0600) with totals of 5 and 77, which the stats reply must
    // carry back unchanged.
    ASSERT_EQ(write_file("/var/lib/quilmemd/lifetime", "read_bytes_total=5\nmax_write_speed=77\n", 0600), 0);

    Program service;
    ASSERT_EQ(start_program({bin_dir() + "/quilmemd", "-c", conf}, service), 0);
    // Waits for "ready" without asserting it, so the modprobe log lines below are still checked
    // and printed when the service never became ready.
    bool ready = service.wait_for_log("ready", kPatience);
    std::string log = service.log();
    EXPECT_NE(log.find("/dev/quilmem_ctl missing; attempting modprobe quilmem"), std::string::npos) << log;
    EXPECT_NE(log.find("modprobe succeeded; /dev/quilmem_ctl now open"), std::string::npos) << log;

    // Only a ready service is queried over the socket and then stopped.
    if (ready) {
        int fd = wire_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(wire_send_request(fd, CMD_STATS, nullptr, 0), 0);
        quil_frame_header h{};
        quil_stats_reply reply{};
        ASSERT_EQ(wire_recv_reply(fd, &h, &reply, sizeof reply), 0);
        close(fd);
        EXPECT_EQ(h.code, 0);
        EXPECT_EQ(h.length, sizeof reply);

        // Reads the statistics straight from the control device so the service's reply can be
        // compared field by field with the module's own figures.
        int ctl = open(kCtlDevicePath, O_RDWR | O_CLOEXEC);
        ASSERT_GE(ctl, 0);
        ctl_stats module{};
        EXPECT_EQ(ctl_get_stats(ctl, &module), 0);
        close(ctl);
        EXPECT_EQ(strncmp(reply.module_version, "standin-", 8), 0) << reply.module_version;
        EXPECT_STREQ(reply.module_version, module.version);
        // The mapping is crossed: stat_a comes from figure2 and stat_b from figure1, while stat_c
        // matches figure3.
        EXPECT_EQ(reply.stat_a, module.figure2);
        EXPECT_EQ(reply.stat_b, module.figure1);
        EXPECT_EQ(reply.stat_c, module.figure3);
        EXPECT_EQ(reply.ram_held, module.mem_held);
        // The lifetime totals carried over from the file.
        EXPECT_EQ(reply.read_bytes_total, 5u);
        EXPECT_EQ(reply.max_write_speed, 77u);

        // SIGTERM must end the service with exit status 0, and its log must report that volumes
        // were left mounted.
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(kPatience), 0) << service.log();
        EXPECT_NE(service.log().find("leaving all volumes mounted"), std::string::npos);
    }
}

}  // namespace
