// A fixture for the folder mirror with the stand-in module: a folder is swapped to its guard, a volume
// mounted over it, and the two trees compared through manifests.
#pragma once

#include <gtest/gtest.h>  // ahead of the stand-in helpers, which use it

#include "service/mirror/foldsync.h"
#include "service/folder/guard.h"
#include "tests/module/standin.h"
#include "tests/service/fold_fixture.h"

#include <sys/mount.h>
#include <syslog.h>

#include <string>

namespace quil::test {

class FolderVolumeTest : public testing::Test {
protected:
    void SetUp() override {
        openlog("quilmemd", LOG_PERROR, LOG_DAEMON);  // the mirror's log lines explain a failure
        ASSERT_EQ(load_standin(), 0);
    }
    void TearDown() override {
        for (const std::string& m : mounted_) (void)umount2(m.c_str(), MNT_DETACH);
        kill_standin();
    }

    // Moves `folder` to its guard and mounts a volume over it.
    void swap_and_mount(const std::string& folder, const std::string& options = "zeroelide,synctrack") {
        ASSERT_EQ(guard_swap(folder.c_str()), 0) << folder;
        ASSERT_EQ(mount_volume(folder, options), 0) << folder;
        mounted_.push_back(folder);
    }
    // Swap, mount and copy in.
    void open_volume(const std::string& folder, const std::string& options = "zeroelide,synctrack") {
        swap_and_mount(folder, options);
        ASSERT_EQ(foldsync_populate(folder.c_str()), 0) << folder;
    }
    void unmount(const std::string& folder) {
        ASSERT_EQ(umount2(folder.c_str(), 0), 0) << strerror(errno);
        mounted_.erase(std::remove(mounted_.begin(), mounted_.end(), folder), mounted_.end());
    }
    static std::string guard_of(const std::string& folder) { return folder + ".quilmem"; }

    std::vector<std::string> mounted_;
};

}  // namespace quil::test
