// The groups a caller acts with are those its own process holds, not those the group database lists
// for the user: the real quilmemd and the stand-in, a user listed in a group its session does not hold.
#include "tests/service/volume_service.h"

#include <grp.h>

using namespace quil::test;

namespace {

constexpr gid_t kPool = 2000;  // the group database lists kOther in it

// The status of one request sent by kOther from a process that holds `groups` besides its own group.
int32_t status_with_groups(const std::vector<gid_t>& groups, const quil_wire_volume_config& c, int32_t code) {
    void* shared = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 9999;
    auto* out = static_cast<int32_t*>(shared);
    *out = 9999;
    (void)run_in_child([&] {
        if (setgroups(groups.size(), groups.data()) < 0 || setresgid(kOther, kOther, kOther) < 0 ||
            setresuid(kOther, kOther, kOther) < 0)
            return 125;
        Reply r = request(code, c);
        *out = r.rc < 0 ? 9998 : r.status;
        return 0;
    });
    int32_t result = *out;
    munmap(shared, sizeof(int32_t));
    return result;
}

struct GroupCase {
    const char* name;
    int32_t code;
    quil_wire_volume_config request;
};

const GroupCase kCases[] = {
    {"an image in the group's folder", CMD_CREATE, volume("/mnt/quil/g", "/tmp/pool/g.qli")},
    {"a mount point in the group's folder", CMD_CREATE, volume("/tmp/pool/v")},
    {"a recipe in the group's folder", CMD_CONFIG_ADD, volume("/tmp/pool/r")},
};

class CallerGroups : public VolumeService, public testing::WithParamInterface<GroupCase> {};

TEST_P(CallerGroups, CountOnlyWhenTheCallersProcessHoldsThem) {
    const GroupCase& c = GetParam();
    ASSERT_EQ(sandbox_bind_file("/etc/group", "root:x:0:\nowner:x:1000:\nother:x:1001:\npool:x:2000:other\n"), 0);
    ASSERT_EQ(mkdir("/tmp/pool", 0770), 0);
    ASSERT_EQ(chown("/tmp/pool", 0, kPool), 0);
    ASSERT_EQ(chmod("/tmp/pool", 0770), 0);
    start();
    auto snapshot = [&] { return config() + "|" + volume_mounts() + "|" + names_in("/tmp/pool") + "|" + names_in("/mnt/quil"); };

    const std::string before = snapshot();
    EXPECT_EQ(status_with_groups({}, c.request, c.code), -EACCES);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(status_with_groups({kPool}, c.request, c.code), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallerGroups, testing::ValuesIn(kCases), case_name<GroupCase>);

}  // namespace
