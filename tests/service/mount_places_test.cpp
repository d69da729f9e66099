// Where a user other than root may have a volume mounted, by every way a volume gets a place: mounted
// now (CREATE), stored and mounted by root at the next reload (CONFIG_ADD + SIGHUP), or moved there
// (RENAME). The real quilmemd and the stand-in, with root and two ordinary users.
#include "tests/service/volume_service.h"

#include <grp.h>
#include <sys/mount.h>

#include <algorithm>

using namespace quil::test;

namespace {

// What a refused request could have hidden or changed.
struct Snapshot {
    std::string config;
    std::string mounts;
    std::string place;   // names in the place and in its parent, with their owners and modes
    bool operator==(const Snapshot&) const = default;
};
void PrintTo(const Snapshot& s, std::ostream* os) { *os << s.config << s.mounts << s.place; }

std::string describe(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) return path + " missing\n";
    char line[64];
    snprintf(line, sizeof line, " %o %u:%u\n", st.st_mode, st.st_uid, st.st_gid);
    return path + line;
}

std::string folder_state(const std::string& dir) {
    std::string out = describe(dir);
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out += describe(dir + "/" + n);
    }
    return out;
}

std::string parent_of(const std::string& path) { return path.substr(0, std::max<size_t>(1, path.rfind('/'))); }

struct Place {
    const char* name;
    std::string path;
    std::function<void()> prepare;  // as root, in a fresh sandbox with the service running
    int32_t expected;               // for CREATE, CONFIG_ADD and RENAME alike
};

void make_dir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void make_file(const std::string& path, uid_t uid = 0) {
    ASSERT_EQ(write_file(path, "hidden?", 0600), 0);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
}

const Place kPlaces[] = {
    {"the shared temporary folder", "/tmp", [] { make_file("/tmp/root-file"); }, -13},
    {"a shared sticky folder", "/tmp/shared", [] { make_dir("/tmp/shared", 01777); make_file("/tmp/shared/f", kOther); }, -13},
    {"a sticky folder of the user's group", "/tmp/team", [] { make_dir("/tmp/team", 01775, 0, kOwner); make_file("/tmp/team/f"); }, -13},
    {"a group-writable folder of another group", "/tmp/crew", [] { make_dir("/tmp/crew", 0775, 0, kOther); make_file("/tmp/crew/f"); }, -13},
    {"another user's folder below the mount folder", "/mnt/quil/theirs", [] { make_dir("/mnt/quil/theirs", 0700, kOther, kOther); make_file("/mnt/quil/theirs/f", kOther); }, -13},
    {"a new folder in another user's folder below the mount folder", "/mnt/quil/theirs/new", [] { make_dir("/mnt/quil/theirs", 0700, kOther, kOther); }, -13},
    {"another user's home", "/tmp/home1001", [] { make_file("/tmp/home1001/f", kOther); }, -13},
    {"a new folder in another user's home", "/tmp/home1001/new", [] {}, -13},
    {"a root-only folder inside a root volume", "/mnt/quil/rootvol/private", [] {
         ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/rootvol")), 0);
         make_dir("/mnt/quil/rootvol/private", 0700);
         make_file("/mnt/quil/rootvol/private/f");
     }, -13},
    {"the default mount folder itself", "/mnt/quil", [] {}, -13},
    // Allowed: the service makes the folder for the user, or the user may change the folder itself.
    {"a new folder below the mount folder", "/mnt/quil/new", [] {}, 0},
    {"a new folder in the user's home", "/tmp/home1000/new", [] {}, 0},
    {"an empty folder the user owns", "/tmp/home1000/empty", [] { make_dir("/tmp/home1000/empty", 0755, kOwner, kOwner); }, 0},
    {"a new folder in a root volume open to all", "/mnt/quil/rootvol/new", [] {
         ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/rootvol")), 0);
     }, 0},
    // The rule of the user-mount helper: write access to the folder itself, which the members of a
    // group have to a group-writable folder that is not sticky.
    {"a group-writable folder of the user's group", "/tmp/crew", [] { make_dir("/tmp/crew", 0775, 0, kOwner); }, 0},
};

class MountPlaces : public VolumeService, public testing::WithParamInterface<Place> {
protected:
    Snapshot snapshot(const std::string& p) {
        return Snapshot{config(), volume_mounts(), folder_state(parent_of(p)) + folder_state(p)};
    }

    // SIGHUP, and back once the reload pass went past every recipe stored before it.
    void reload() {
        // The name is this process's own: the unmount's scan for programs using a volume reads the
        // paths of every process on the machine, and other tests' sandboxes run the same table.
        static int round = 0;
        const std::string marker = "/mnt/quil/marker-" + std::to_string(getpid()) + "-" + std::to_string(++round);
        ASSERT_EQ(status(CMD_CONFIG_ADD, volume(marker)), 0);
        service_.signal(SIGHUP);
        ASSERT_TRUE(wait_logged("auto-mounted [" + marker + "]", 60)) << log();
        ASSERT_EQ(status(CMD_DESTROY, destroy_request(marker)), 0);
        ASSERT_EQ(status(CMD_CONFIG_REMOVE, path_request(marker)), 0);
        ASSERT_EQ(rmdir(marker.c_str()), 0);
    }

    // After an allowed mount: the volume is there, on a folder that is the user's when the service
    // made it; then it goes again, and so does that folder.
    void check_mounted_and_clear(const std::string& p, bool existed, const char* column) {
        EXPECT_EQ(mount_count(p), 1) << column;
        ASSERT_EQ(status(CMD_DESTROY, destroy_request(p), kOwner), 0) << column;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << column;
        EXPECT_EQ(st.st_uid, existed ? st.st_uid : kOwner) << column << ": the folder made for the user is the user's";
        if (!existed) ASSERT_EQ(rmdir(p.c_str()), 0);
    }
};

TEST_P(MountPlaces, CreateStoreAndRenameFollowOneRule) {
    const Place& c = GetParam();
    start();
    c.prepare();
    const bool existed = access(c.path.c_str(), F_OK) == 0;
    const Snapshot before = snapshot(c.path);

    // CREATE.
    EXPECT_EQ(status(CMD_CREATE, volume(c.path), kOwner), c.expected) << "CREATE";
    if (c.expected == 0) {
        check_mounted_and_clear(c.path, existed, "CREATE");
    } else {
        EXPECT_EQ(snapshot(c.path), before) << "CREATE";
    }

    // CONFIG_ADD, mounted by root at the reload.
    EXPECT_EQ(status(CMD_CONFIG_ADD, volume(c.path), kOwner), c.expected) << "CONFIG_ADD";
    reload();
    if (c.expected == 0) {
        check_mounted_and_clear(c.path, existed, "CONFIG_ADD + SIGHUP");
        ASSERT_EQ(status(CMD_CONFIG_REMOVE, path_request(c.path), kOwner), 0);
    } else {
        EXPECT_EQ(snapshot(c.path), before) << "CONFIG_ADD + SIGHUP";
    }

    // RENAME of the user's recipe to there.
    auto stored = volume("/mnt/quil/ren");
    stored.mountable = 0;
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored, kOwner), 0);
    const Snapshot renaming = snapshot(c.path);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/ren", c.path), kOwner), c.expected) << "RENAME";
    if (c.expected == 0) {
        EXPECT_NE(config().find("[" + c.path + "]"), std::string::npos) << config();
    } else {
        EXPECT_EQ(snapshot(c.path), renaming) << "RENAME";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MountPlaces, testing::ValuesIn(kPlaces), case_name<Place>);

// A recipe that names a user is mounted for that user whoever stored it and however it got into the
// file: root's reload checks the place again, as that user.
TEST_F(MountPlaces, RootMountsAUsersRecipeOnlyWhereTheUserMay) {
    make_dir("/tmp/theirs", 0700, kOther, kOther);
    make_file("/tmp/theirs/f", kOther);
    // A hand edit, or a recipe stored before the rule: the blank after the name is not part of it.
    write_config("\n[/tmp]\nowner = 1000\n\n[/tmp/theirs ]\nowner = 1000\n\n[/tmp/home1000/ok]\nowner = 1000\n");
    start();
    EXPECT_TRUE(logged("auto-mount [/tmp] failed: Permission denied")) << log();
    EXPECT_TRUE(logged("auto-mount [/tmp/theirs] failed: Permission denied"));
    EXPECT_TRUE(logged("auto-mounted [/tmp/home1000/ok]"));
    EXPECT_EQ(mount_count("/tmp"), 0);
    EXPECT_EQ(mount_count("/tmp/theirs"), 0);
    EXPECT_EQ(text_of("/tmp/theirs/f"), "hidden?");
    auto entries = list();
    ASSERT_NE(find(entries, "/tmp/theirs"), nullptr);
    EXPECT_EQ(find(entries, "/tmp/theirs")->automount_error, -13);
    // The folder made for the user is the user's, although root mounted the volume.
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/tmp/home1000/ok")), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/home1000/ok", &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
}

}  // namespace
