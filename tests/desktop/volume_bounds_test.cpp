// The service's bounds of what one user may hold, in the words the desktop program gives a refused
// mount, resize or store: the user's share of the memory and of the configurations (122) and the places
// kept for the administrator (28), with the figures the program knows; any other answer keeps the
// client's text. And what is left of a user's share.
#include "desktop/foundation/volume_bounds.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// The share rule with the figure for the 24 GiB of memory most cases give: half of it, 12 GB.
const char kShareRule[] =
    "A user other than the administrator may have at most 8 volumes mounted, whose sizes add up to at most half of "
    "the memory: 12 GB.";

struct BoundCase {
    const char* name;
    svc_status status;
    uint32_t errnoDetail;
    bool newVolume;
    bool isRoot;
    uint64_t memoryTotal;
    uint64_t requested;
    std::string text;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// Errno 122 on a mount or resize gives the share rule plus a second sentence chosen by the
// request. Above the whole share it names this volume alone; otherwise it names the total, and a
// new volume also names the count of 8. A requested size of 0 counts as the whole 12 GB share, and
// unknown memory drops every figure. Errno 28 is worded only for a new volume, and every other
// answer keeps the client's text.
const BoundCase kBoundCases[] = {
    {"ResizeBeyondTheShareAlone", SVC_OUT_OF_SPACE, 122, false, false, 24 * kGiB, 20 * kGiB,
     std::string(kShareRule) + " This volume alone asks for 20 GB."},
    {"ResizeWithinTheShare", SVC_OUT_OF_SPACE, 122, false, false, 24 * kGiB, 8 * kGiB,
     std::string(kShareRule) + " With 8 GB for this volume, the same user's mounted volumes would together "
                               "exceed that."},
    {"MountCountsTheVolumesToo", SVC_OUT_OF_SPACE, 122, true, false, 24 * kGiB, 64 * kMiB,
     std::string(kShareRule) + " With 64 MB for this volume, the same user's mounted volumes would together "
                               "exceed that, or 8 of them are mounted already."},
    {"MountWithoutALimitTakesTheShare", SVC_OUT_OF_SPACE, 122, true, false, 24 * kGiB, 0,
     std::string(kShareRule) + " With 12 GB for this volume, the same user's mounted volumes would together "
                               "exceed that, or 8 of them are mounted already."},
    {"MemoryUnknown", SVC_OUT_OF_SPACE, 122, true, false, 0, 20 * kGiB,
     "A user other than the administrator may have at most 8 volumes mounted, whose sizes add up to at most half "
     "of the memory."},
    {"AdministratorMountsAUsersVolume", SVC_OUT_OF_SPACE, 122, true, true, 24 * kGiB, 20 * kGiB,
     std::string("This volume belongs to another user. ") + kShareRule + " This volume alone asks for 20 GB."},
    {"PlacesKeptForTheAdministrator", SVC_OUT_OF_SPACE, 28, true, false, 24 * kGiB, 64 * kMiB,
     "At most 32 volumes can be mounted at once, and the last 8 places are kept for the administrator: other users "
     "can mount a volume only while fewer than 24 are mounted."},
    {"AdministratorMeetsTheLastPlace", SVC_OUT_OF_SPACE, 28, true, true, 24 * kGiB, 64 * kMiB,
     "At most 32 volumes can be mounted at once."},
    {"ResizeOutOfSpaceIsNoPlace", SVC_OUT_OF_SPACE, 28, false, false, 24 * kGiB, 64 * kMiB, "CLIENT TEXT"},
    {"OtherErrno", SVC_OUT_OF_SPACE, 5, true, false, 24 * kGiB, 64 * kMiB, "CLIENT TEXT"},
    {"OtherStatus", SVC_ACCESS_DENIED, 122, true, false, 24 * kGiB, 64 * kMiB, "CLIENT TEXT"},
};

class ServiceBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(ServiceBounds, WordedByTheRuleWithTheKnownFigures) {
    const BoundCase& c = GetParam();
    // Only these three facts shape the text; the administrator case adds the sentence saying the
    // volume belongs to another user.
    BoundFacts facts;
    facts.isRoot = c.isRoot;
    facts.memoryTotal = c.memoryTotal;
    facts.requestedSize = c.requested;
    EXPECT_EQ(U(BoundOrErrorText(c.status, c.errnoDetail, c.newVolume, facts, "CLIENT TEXT")), c.text);
    // MeetsServiceBound is true exactly for the answers that get their own wording, which are
    // those whose expected text is not the client's.
    EXPECT_EQ(MeetsServiceBound(c.status, c.errnoDetail, c.newVolume), c.text != "CLIENT TEXT");
}

INSTANTIATE_TEST_SUITE_P(Answers, ServiceBounds, testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceBounds, ShareIsHalfTheMemory) {
    // The share is half the memory, and 0 when the memory is unknown.
    EXPECT_EQ(UserMemoryShare(24 * kGiB), 12 * kGiB);
    EXPECT_EQ(UserMemoryShare(0), 0u);
}

struct StoreCase {
    const char* name;
    svc_status status;
    uint32_t errnoDetail;
    bool isRoot;
    const char* text;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// Configurations are bounded by the same two errno values, without memory figures, and errno 28
// again drops the kept-places clause for the administrator.
const StoreCase kStoreCases[] = {
    {"EightConfigurationsOfOneUser", SVC_OUT_OF_SPACE, 122, false,
     "A user other than the administrator may have at most 8 volumes configured. Delete one of them to add another."},
    {"PlacesKeptForTheAdministrator", SVC_OUT_OF_SPACE, 28, false,
     "At most 32 volumes can be configured, and the last 8 places are kept for the administrator: other users can "
     "add a volume only while fewer than 24 are configured."},
    {"AdministratorMeetsTheLastPlace", SVC_OUT_OF_SPACE, 28, true, "At most 32 volumes can be configured."},
    {"OtherErrno", SVC_OUT_OF_SPACE, 5, false, "CLIENT TEXT"},
    {"OtherStatus", SVC_ACCESS_DENIED, 122, false, "CLIENT TEXT"},
};

class StoreBounds : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreBounds, WordedByTheRule) {
    const StoreCase& c = GetParam();
    // Only isRoot, besides status and errno, is passed here; it decides between the two wordings
    // of the kept-places answer.
    EXPECT_EQ(U(StoreBoundOrErrorText(c.status, c.errnoDetail, c.isRoot, "CLIENT TEXT")), c.text);
}

INSTANTIATE_TEST_SUITE_P(Answers, StoreBounds, testing::ValuesIn(kStoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceBounds, ShareLeftIsTheShareLessTheLimitsHeld) {
    // The share less the bytes held, never below 0: 20 GiB held against a 12 GiB share gives 0.
    EXPECT_EQ(UserShareLeft(24 * kGiB, HeldVolumes{}), 12 * kGiB);
    EXPECT_EQ(UserShareLeft(24 * kGiB, HeldVolumes{512 * kMiB, 0}), 12 * kGiB - 512 * kMiB);
    EXPECT_EQ(UserShareLeft(24 * kGiB, HeldVolumes{12 * kGiB, 0}), 0u);
    EXPECT_EQ(UserShareLeft(24 * kGiB, HeldVolumes{20 * kGiB, 0}), 0u);
    EXPECT_EQ(UserShareLeft(24 * kGiB, HeldVolumes{0, 1}), 0u);  // no limit: the whole share
    // Unknown memory leaves no share at all.
    EXPECT_EQ(UserShareLeft(0, HeldVolumes{}), 0u);
}

}  // namespace
