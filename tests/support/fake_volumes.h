// The fake service's volume side: reply payloads built from the wire records, and a scripted state
// (volumes, statistics, the admin-only setting) that answers the list, statistics, settings and
// details requests for as long as it lives, so a polling client sees whatever the test puts there.
//
//     FakeService fake;
//     FakeVolumes volumes(fake);
//     volumes.set_volumes({FakeVolume("/mnt/quil/Work").mounted(true).size(1 << 30)});
//     volumes.set_admin_only(true);
//     ASSERT_EQ(fake.start(), 0);
#pragma once

#include "tests/support/fake_service.h"
#include "wire/protocol.h"

#include <mutex>
#include <string>
#include <vector>

namespace quil::test {

// One listed volume, filled field by field: FakeVolume("/mnt/quil/A").mounted(true).used(5 << 20).
struct FakeVolume {
    explicit FakeVolume(const std::string& mountPoint);
    FakeVolume& mounted(bool on = true);
    FakeVolume& size(uint64_t bytes);
    FakeVolume& used(uint64_t bytes);
    FakeVolume& ram(uint64_t bytes);
    FakeVolume& image(const std::string& path);
    FakeVolume& folderBacked(bool on = true);
    FakeVolume& compression(uint32_t level);  // the stored level, and the live algorithm when mounted
    FakeVolume& flags(uint32_t bits);
    FakeVolume& mountable(bool on = true);
    FakeVolume& autosave(uint32_t seconds);
    FakeVolume& noAutoSave(bool on = true);
    FakeVolume& automountError(int32_t error);
    FakeVolume& lastSave(uint64_t secondsSinceEpoch);
    // What only the details reply carries: the stored source folder and the folders list (comma form).
    FakeVolume& source(const std::string& path);
    FakeVolume& folders(const std::string& commaList);

    quil_wire_volume_info info{};
    std::string sourcePath;
    std::string folderList;
};

// CMD_LIST reply payload; at most QUIL_MAX_VOLUMES entries are sent.
std::string ListReply(const std::vector<FakeVolume>& volumes);
std::string StatsReply(const quil_stats_reply& stats);
std::string SettingsReply(bool adminOnly);
// CMD_DETAILS reply of a volume: its record, and its stored size, flags and no-autosave setting as
// the record has them.
std::string DetailsReply(const FakeVolume& volume);
// CMD_USERS reply: one process per name, with process ids from 1000 up.
std::string UsersReply(const std::vector<std::string>& names);

class FakeVolumes {
public:
    // Installs the responders of CMD_LIST, CMD_STATS, CMD_GET_SETTINGS and CMD_DETAILS on `fake`
    // (details of a volume not listed: -ENOENT).
    explicit FakeVolumes(FakeService& fake);
    ~FakeVolumes();
    FakeVolumes(const FakeVolumes&) = delete;
    FakeVolumes& operator=(const FakeVolumes&) = delete;

    void set_volumes(std::vector<FakeVolume> volumes);
    void set_stats(const quil_stats_reply& stats);
    void set_admin_only(bool on);
    // Makes every request of `code` fail with `status` (0 answers normally again).
    void fail(int32_t code, int32_t status);

private:
    FakeAnswer answer(const FakeRequest& request);

    FakeService& fake_;
    std::mutex mutex_;
    std::vector<FakeVolume> volumes_;
    quil_stats_reply stats_{};
    bool adminOnly_ = false;
    int32_t listStatus_ = 0, statsStatus_ = 0, settingsStatus_ = 0, detailsStatus_ = 0;
};

}  // namespace quil::test
