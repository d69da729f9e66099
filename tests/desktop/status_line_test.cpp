// The status line's texts and the rates from two statistics samples.
#include "desktop/mainwindow/status_line.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

constexpr uint64_t kKiB = 1024, kMiB = 1ull << 20, kGiB = 1ull << 30;

// RateOf takes the earlier counter, the later counter and the elapsed milliseconds, and returns
// bytes per second; for example, 3 MiB over 2000 ms gives 3 MiB / 2 per second.
TEST(StatusRates, BytesPerSecondBetweenTwoSamples) {
    EXPECT_EQ(RateOf(0, 3 * kMiB, 1000), 3 * kMiB);
    EXPECT_EQ(RateOf(10 * kMiB, 13 * kMiB, 2000), 3 * kMiB / 2);
    EXPECT_EQ(RateOf(0, 999, 1000), 999u);
    EXPECT_EQ(RateOf(5 * kMiB, 4 * kMiB, 1000), 0u);  // the counter went down (a service restart)
    EXPECT_EQ(RateOf(0, kMiB, 0), 0u);                // no time passed
    EXPECT_EQ(RateOf(0, kMiB, -5), 0u);
    // The difference multiplied by 1000 does not fit in 64 bits, yet the result stays exact over
    // 1000 ms and is capped at UINT64_MAX over 1 ms.
    EXPECT_EQ(RateOf(0, UINT64_MAX, 1000), UINT64_MAX);  // no overflow in x 1,000
    EXPECT_EQ(RateOf(0, UINT64_MAX, 1), UINT64_MAX);
}

TEST(StatusRates, SteadyClockNeverGoesBack) {
    const int64_t a = SteadyMs(), b = SteadyMs();
    // Two back-to-back readings may be equal but never decrease.
    EXPECT_LE(a, b);
}

struct LineCase {
    const char* name;
    bool speed;
    uint64_t readRate, writeRate;
    // Only the first two counter fields are set in these cases; the expected texts show them as
    // read and written totals.
    quil_io_counters totals;
    const char* text;
};

// In speed mode a rate appears only from 1 MiB per second, and when neither reaches it the line
// says below 1 MB/s; in totals mode the rates are ignored, and once either total is non-zero both
// are shown, even as 0 MB.
const LineCase kLines[] = {
    {"speed_only_write_above_threshold", true, 512 * kKiB, 3 * kMiB, {}, "\xE2\x9A\xA1 RAM:  \xE2\x96\xBC" "3 MB/s"},
    {"speed_both", true, 2 * kMiB, 3 * kMiB, {}, "\xE2\x9A\xA1 RAM:  \xE2\x96\xB2" "2 MB/s  \xE2\x96\xBC" "3 MB/s"},
    {"speed_only_read", true, kMiB, kMiB - 1, {}, "\xE2\x9A\xA1 RAM:  \xE2\x96\xB2" "1 MB/s"},
    {"speed_idle", true, 0, 0, {}, "\xE2\x9A\xA1 RAM:  below 1 MB/s"},
    {"speed_below_threshold", true, kMiB - 1, kMiB - 1, {}, "\xE2\x9A\xA1 RAM:  below 1 MB/s"},
    {"totals_zero", false, 5 * kMiB, 5 * kMiB, {}, "\xF0\x9F\x93\x88 RAM:  nothing read or written yet"},
    {"totals", false, 0, 0, {kGiB, 512 * kMiB, 0, 0},
     "\xF0\x9F\x93\x88 RAM:  \xE2\x96\xB2" "1 GB  \xE2\x96\xBC" "512 MB"},
    {"totals_only_written", false, 0, 0, {0, 2 * kMiB, 0, 0},
     "\xF0\x9F\x93\x88 RAM:  \xE2\x96\xB2" "0 MB  \xE2\x96\xBC" "2 MB"},
};

class RamLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(RamLineTest, Text) {
    const LineCase& c = GetParam();
    EXPECT_EQ(U(RamStatusLine(c.speed, c.readRate, c.writeRate, c.totals)), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RamLineTest, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusTexts, CountdownAndNotRunning) {
    EXPECT_EQ(U(ConnectingText(60)), "Connecting to the Quillory service... (60s)");
    EXPECT_EQ(U(ConnectingText(1)), "Connecting to the Quillory service... (1s)");
    EXPECT_EQ(U(NotRunningText()), "The Quillory service is not running");
    EXPECT_EQ(U(StatusLineTip(true)), "Read and write speed of the volumes.\nClick to show the totals of this session.");
    EXPECT_EQ(U(StatusLineTip(false)), "Bytes read and written in this session.\nClick to show the current speed.");
    // Only a service that is not running or a transport failure counts as unreachable; a denied
    // request or a malformed reply means the service answered.
    EXPECT_TRUE(IsServiceUnreachable(SVC_DAEMON_NOT_RUNNING));
    EXPECT_TRUE(IsServiceUnreachable(SVC_TRANSPORT_ERROR));
    EXPECT_FALSE(IsServiceUnreachable(SVC_OK));
    EXPECT_FALSE(IsServiceUnreachable(SVC_ACCESS_DENIED));
    EXPECT_FALSE(IsServiceUnreachable(SVC_MALFORMED_REPLY));
}

}  // namespace
