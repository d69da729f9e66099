// Whose a live volume is, across restarts of the service and of the module: the real quilmemd and the
// stand-in, driven by two users; and the file the holders are kept in between two runs.
#include "service/holder_store.h"
#include "service/volume_holders.h"
#include "tests/service/volume_service.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace quil::test;

namespace {

const std::string kMine = "/mnt/quil/mine";  // the owner's volume, without a recipe

quil_resize_request resize_request(const std::string& path, uint64_t size) {
    quil_resize_request r{};
    set_text(r.mount_point, path);
    r.size = size;
    return r;
}

// How the service (or the module under it) goes away and comes back between a mount and a change.
enum class Restart { stop, kill, module, both };

struct RestartCase {
    const char* name;
    Restart how;
};

const RestartCase kRestarts[] = {
    {"service stopped (SIGTERM) and started", Restart::stop},
    {"service killed (SIGKILL) and started", Restart::kill},
    {"module killed and loaded again by the service", Restart::module},
    {"service and module killed, service started", Restart::both},
};

class VolumeHolders : public VolumeService {
protected:
    void restart(Restart how) {
        if (how == Restart::stop) ASSERT_EQ(stop(), 0);
        if (how == Restart::kill || how == Restart::both) {
            service_.signal(SIGKILL);
            ASSERT_EQ(service_.wait(kPatience), 128 + SIGKILL);
        }
        if (how == Restart::module || how == Restart::both) kill_standin();
        if (how != Restart::module) start();
    }

    // What a refused request must leave as it was: the configuration, the mount table, the folders
    // of /mnt/quil and the owner's files in its volume.
    std::string snapshot() const {
        return config() + "|" + volume_mounts() + "|" + names_in("/mnt/quil") + "|" + names_in(kMine) + "|" +
               text_of(kMine + "/data");
    }

    // A volume at kMine that the service did not mount.
    void mount_by_hand() {
        ASSERT_EQ(load_standin(), 0);
        ASSERT_EQ(mkdir("/mnt/quil", 0755), 0);
        ASSERT_EQ(mount_volume(kMine, "size=8388608"), 0);
    }

    // Writes the holder file with one entry, as a service would have left it.
    void leave_holder_file(const holder_entry& entry) {
        ASSERT_EQ(holder_store_write(&entry, 1), 0);
    }
};

class HoldersAcrossRestarts : public VolumeHolders, public testing::WithParamInterface<RestartCase> {};

// A user's volume that has no recipe stays the user's, however the service and the module went away
// meanwhile: the user may still resize and discard it, another user may do neither.
TEST_P(HoldersAcrossRestarts, TheHolderKeepsTheVolumeAndNoOtherUserMayChangeIt) {
    start();
    ASSERT_EQ(status(CMD_CREATE, volume(kMine, "", "", 8 << 20), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, kMine + "/data", "the owner's"), 0);
    restart(GetParam().how);

    const std::string before = snapshot();
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kOther), -EACCES);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(kMine, QUIL_DESTROY_DISCARD), kOther), -EACCES);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(kMine, QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD), kOther), -EACCES);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(text_of(kMine + "/data"), "the owner's");
    EXPECT_EQ(mount_count(kMine), 1);

    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kOwner), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(kMine, QUIL_DESTROY_DISCARD), kOwner), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldersAcrossRestarts, testing::ValuesIn(kRestarts), case_name<RestartCase>);

// The volumes a user mounted before a restart count against the user's bound of 8 after it.
TEST_F(VolumeHolders, VolumesFromBeforeARestartCountAgainstTheirHolder) {
    start();
    for (int i = 0; i < int(USER_VOLUMES_MAX); ++i)
        ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/v" + std::to_string(i), "", "", 4 << 20), kOwner), 0) << i;
    restart(Restart::kill);
    const std::string before = snapshot();
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/v8", "", "", 4 << 20), kOwner), -EDQUOT);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(logged("refused: uid 1000 holds 8 live volumes (at most 8)")) << log();
    // The bound is the user's own: another user still has all of it.
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/w0", "", "", 4 << 20), kOther), 0);
    // One the holder unmounts frees its place.
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/v0"), kOwner), 0);
    restart(Restart::stop);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/v8", "", "", 4 << 20), kOwner), 0);
}

// The state the service leaves when it dies between the mount and noting the holder: the mount under
// way is noted first, and the volume found live there at the next start is the user's.
TEST_F(VolumeHolders, AMountCutShortByAKillKeepsItsHolder) {
    mount_by_hand();
    ASSERT_EQ(write_file(kMine + "/data", "the owner's"), 0);
    holder_entry under_way{};
    under_way.uid = kOwner;
    set_text(under_way.mount_point, kMine);
    leave_holder_file(under_way);
    start();

    const std::string before = snapshot();
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(kMine, QUIL_DESTROY_DISCARD), kOther), -EACCES);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kOwner), 0);
    // Noted again with the volume's id: it holds after the next restart too.
    restart(Restart::kill);
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 8 << 20), kOther), -EACCES);
}

// A holder file that could name the wrong user is not believed: a volume it would give to another user
// counts as root's (nobody but root may change it) until it is mounted again.
struct DoubtCase {
    const char* name;
    bool same_birth;  // the entry's birth time is the live volume's
    mode_t mode;
    uid_t file_owner;
};

const DoubtCase kDoubts[] = {
    {"an earlier volume that had the same id", false, 0600, 0},
    {"a file other users may write", true, 0666, 0},
    {"a file another user owns", true, 0600, kOther},
};

class DoubtfulHolders : public VolumeHolders, public testing::WithParamInterface<DoubtCase> {};

TEST_P(DoubtfulHolders, AreNotBelieved) {
    const DoubtCase& c = GetParam();
    mount_by_hand();
    ASSERT_EQ(write_file(kMine + "/data", "root's"), 0);
    holder_entry claim{};
    claim.volume_id = volume_id_of(kMine);
    holder_birth(kMine.c_str(), &claim);
    ASSERT_NE(claim.birth_sec, 0);
    if (!c.same_birth) claim.birth_sec -= 1;
    claim.uid = kOther;
    set_text(claim.mount_point, kMine);
    leave_holder_file(claim);
    const std::string file = std::string(HOLDER_STORE_DIR) + "/" + HOLDER_STORE_NAME;
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.file_owner, c.file_owner), 0);
    start();

    const std::string before = snapshot();
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kOther), -EACCES);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(kMine, QUIL_DESTROY_DISCARD), kOther), -EACCES);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kRoot), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoubtfulHolders, testing::ValuesIn(kDoubts), case_name<DoubtCase>);

// A folder for the holders that is not root's alone, found at start, is made so (or replaced, when it
// is a link): the holders noted from then on outlive the next restart.
struct RunFolderCase {
    const char* name;
    std::function<void()> leave;  // makes the folder as a start finds it
    const char* line;             // what the start logs
};

const RunFolderCase kRunFolders[] = {
    {"open to all",
     [] {
         ASSERT_EQ(mkdir(HOLDER_STORE_DIR, 0700), 0);
         ASSERT_EQ(chmod(HOLDER_STORE_DIR, 0777), 0);
     },
     "holders: /run/quilmemd was owned by uid 0, group 0, with mode 0777; made root's alone (mode 0700)"},
    {"a users own",
     [] {
         ASSERT_EQ(mkdir(HOLDER_STORE_DIR, 0755), 0);
         ASSERT_EQ(chown(HOLDER_STORE_DIR, kOwner, kOwner), 0);
     },
     "holders: /run/quilmemd was owned by uid 1000, group 1000, with mode 0755; made root's alone (mode 0700)"},
    {"a link to a folder of roots",
     [] {
         ASSERT_EQ(mkdir("/run/elsewhere", 0700), 0);
         ASSERT_EQ(symlink("/run/elsewhere", HOLDER_STORE_DIR), 0);
     },
     "holders: /run/quilmemd was a link or no folder; replaced by a folder of root's alone (mode 0700)"},
};

class HolderFolderAtStart : public VolumeHolders, public testing::WithParamInterface<RunFolderCase> {};

TEST_P(HolderFolderAtStart, IsMadeRootsAloneAndKeepsTheHolders) {
    GetParam().leave();
    start();
    EXPECT_TRUE(logged(GetParam().line)) << log();
    struct stat st {};
    ASSERT_EQ(lstat(HOLDER_STORE_DIR, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_EQ(status(CMD_CREATE, volume(kMine, "", "", 8 << 20), kOwner), 0);
    restart(Restart::stop);
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kOther), -EACCES);
    EXPECT_EQ(status(CMD_RESIZE, resize_request(kMine, 16 << 20), kOwner), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, HolderFolderAtStart, testing::ValuesIn(kRunFolders), case_name<RunFolderCase>);

// ---- The file itself, read directly.

struct StoreCase {
    const char* name;
    std::function<void()> spoil;  // applied to a good file in a good folder
    int read;
};

const std::string kFile = std::string(HOLDER_STORE_DIR) + "/" + HOLDER_STORE_NAME;

void truncate_to(off_t size) { ASSERT_EQ(truncate(kFile.c_str(), size), 0); }

const StoreCase kStoreCases[] = {
    {"as written", [] {}, 0},
    {"no file", [] { ASSERT_EQ(unlink(kFile.c_str()), 0); }, -ENOENT},
    {"a file others may read", [] { ASSERT_EQ(chmod(kFile.c_str(), 0604), 0); }, -EPERM},
    {"a file its group may write", [] { ASSERT_EQ(chmod(kFile.c_str(), 0620), 0); }, -EPERM},
    {"a file a user owns", [] { ASSERT_EQ(chown(kFile.c_str(), kOwner, 0), 0); }, -EPERM},
    {"a link to a good file",
     [] {
         ASSERT_EQ(rename(kFile.c_str(), "/run/elsewhere"), 0);
         ASSERT_EQ(symlink("/run/elsewhere", kFile.c_str()), 0);
     },
     -EPERM},
    {"a folder others may write", [] { ASSERT_EQ(chmod(HOLDER_STORE_DIR, 0777), 0); }, -EPERM},
    {"a folder a user owns", [] { ASSERT_EQ(chown(HOLDER_STORE_DIR, kOwner, kOwner), 0); }, -EPERM},
    {"a folder that is a link",
     [] {
         ASSERT_EQ(rename(HOLDER_STORE_DIR, "/run/otherdir"), 0);
         ASSERT_EQ(symlink("/run/otherdir", HOLDER_STORE_DIR), 0);
     },
     -EPERM},
    {"one byte short", [] { truncate_to(sizeof(holder_store_head) + 2 * sizeof(holder_entry) - 1); }, -EINVAL},
    {"one entry short", [] { truncate_to(sizeof(holder_store_head) + sizeof(holder_entry)); }, -EINVAL},
    {"only a head", [] { truncate_to(sizeof(holder_store_head) - 1); }, -EINVAL},
    {"another magic",
     [] {
         int fd = open(kFile.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
         close(fd);
     },
     -EINVAL},
};

class HolderStore : public testing::TestWithParam<StoreCase> {};

TEST_P(HolderStore, ReadsOnlyAWholeFileThatIsRootsAlone) {
    holder_entry written[2]{};
    written[0].volume_id = 7;
    written[0].uid = 1000;
    written[0].birth_sec = 1234;
    set_text(written[0].mount_point, "/mnt/quil/a");
    written[1].uid = NO_HOLDER;
    set_text(written[1].mount_point, "/mnt/quil/under way");
    ASSERT_EQ(holder_store_write(written, 2), 0);
    struct stat st;
    ASSERT_EQ(stat(kFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    GetParam().spoil();

    holder_entry read[HOLDER_STORE_MAX]{};
    unsigned count = 99;
    EXPECT_EQ(holder_store_read(read, &count), GetParam().read);
    if (GetParam().read == 0) {
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(memcmp(read, written, sizeof written), 0);
    } else {
        EXPECT_EQ(count, 99u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HolderStore, testing::ValuesIn(kStoreCases), case_name<StoreCase>);

}  // namespace
