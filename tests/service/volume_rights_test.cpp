// What one user may do to another's volumes and recipes, and to root's: the real quilmemd and the
// stand-in in the sandbox, driven by root and two ordinary users. After every refusal the other
// user's files, the configuration file and the mount table are as they were.
#include "tests/service/volume_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

using namespace quil::test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Every name below `dir` with its mode, owner and (for files) contents, sorted; links with their
// targets.
std::string tree_of(const std::string& dir) {
    std::vector<std::string> lines;
    std::vector<std::string> todo{dir};
    while (!todo.empty()) {
        std::string d = todo.back();
        todo.pop_back();
        DIR* h = opendir(d.c_str());
        if (!h) continue;
        while (dirent* e = readdir(h)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            std::string p = d + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) < 0) continue;
            char head[64];
            snprintf(head, sizeof head, " %o %u ", st.st_mode, st.st_uid);
            std::string line = p + head;
            if (S_ISDIR(st.st_mode)) {
                todo.push_back(p);
            } else if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n = readlink(p.c_str(), target, sizeof target);
                line += std::string(target, n > 0 ? size_t(n) : 0);
            } else {
                line += text_of(p);
            }
            lines.push_back(line);
        }
        closedir(h);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class VolumeRights : public VolumeService {
protected:
    // What a refusal must leave as it was: the configuration file, the mount table, and the files
    // below `folders` (the other user's, and the volumes').
    struct Witness {
        std::string config, mounts, files;
        bool operator==(const Witness&) const = default;
        friend void PrintTo(const Witness& w, std::ostream* os) { *os << w.config << w.mounts << w.files; }
    };
    Witness witness(const std::vector<std::string>& folders) const {
        Witness w{config(), volume_mounts(), ""};
        for (const auto& f : folders) w.files += tree_of(f);
        return w;
    }

    void make_dir_of(uint32_t uid, const std::string& path, mode_t mode = 0755) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
    }
    // A link `at` to `target`, made by `uid`.
    void link_as(uint32_t uid, const std::string& target, const std::string& at) {
        ASSERT_EQ(as_user(uid, [&] { return symlink(target.c_str(), at.c_str()); }), 0) << at;
    }
    // SIGHUP, and back once the reload pass logged `line`.
    void reload_until(const std::string& line) {
        service_.signal(SIGHUP);
        ASSERT_TRUE(wait_logged(line)) << log();
    }
    const quil_wire_volume_info* entry(const std::string& m) {
        entries_ = list();
        return find(entries_, m);
    }
    std::vector<quil_wire_volume_info> entries_;
};

quil_wire_volume_config stored(const std::string& m, const std::string& image = "", uint32_t mountable = 0) {
    quil_wire_volume_config c = volume(m, image);
    c.mountable = mountable;
    return c;
}

quil_resize_request resize_request(const std::string& m, uint64_t size) {
    quil_resize_request r{};
    set_text(r.mount_point, m);
    r.size = size;
    return r;
}

// Save-as binds a volume to another image: only its holder, or root, may do it, and root's save-as
// leaves the volume to its holder.
TEST_F(VolumeRights, SaveAsIsTheHoldersAlone) {
    start();
    // Root's volume from root's own recipe, with a file only root may read.
    make_dir_of(kRoot, "/tmp/rootimg", 0700);
    const auto roots = volume("/mnt/quil/rootvol", "/tmp/rootimg/root.qli");
    ASSERT_EQ(status(CMD_CONFIG_ADD, roots), 0);
    ASSERT_EQ(status(CMD_CREATE, roots), 0);
    ASSERT_EQ(write_file("/mnt/quil/rootvol/secret", "root's", 0600), 0);
    // The owner's volume without a recipe.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/bare", home(kOwner) + "/bare.qli", "", 64 * MiB), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/bare/data", "owner's"), 0);

    const std::string steal = home(kOther) + "/steal.qli";
    for (const std::string m : {"/mnt/quil/rootvol", "/mnt/quil/bare"}) {
        const Witness before = witness({home(kOwner), home(kOther), "/tmp/rootimg", m});
        EXPECT_EQ(status(CMD_SAVE, save_request(m, steal), kOther), -13) << m;
        EXPECT_EQ(witness({home(kOwner), home(kOther), "/tmp/rootimg", m}), before) << m;
        EXPECT_EQ(access(steal.c_str(), F_OK), -1) << m;
    }
    EXPECT_TRUE(logged("save-as [/mnt/quil/rootvol] refused: uid 1001 is not the owner of this volume's recipe"));
    EXPECT_TRUE(logged("save-as [/mnt/quil/bare] refused: the volume is held by uid 1000, caller is uid 1001"));
    // Their next saves go to their own images.
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/rootvol")), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/bare"), kOwner), 0);
    EXPECT_EQ(access(steal.c_str(), F_OK), -1);

    // Root's save-as of the owner's volume keeps the owner its holder.
    const auto owned = volume("/mnt/quil/owned", home(kOwner) + "/owned.qli", "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, owned, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, owned, kOwner), 0);
    ASSERT_EQ(status(CMD_SAVE, save_request("/mnt/quil/owned", "/tmp/rootimg/copy.qli")), 0);
    EXPECT_NE(config().find("[/mnt/quil/owned]\nsize = 64m\nimage = /tmp/rootimg/copy.qli\nowner = 1000\n"), std::string::npos)
        << config();
    EXPECT_EQ(status(CMD_RESIZE, resize_request("/mnt/quil/owned", 8 * MiB), kOwner), 0);
    EXPECT_EQ(status(CMD_RESIZE, resize_request("/mnt/quil/owned", 8 * MiB), kOther), -13);
}

// A user who owns a folder stores a recipe there ahead of another user's, then makes its name a link
// to the other's mount point: the other's volume is still found as the other's, at every request and
// at a reload.
TEST_F(VolumeRights, ARecipeIsFoundByTheTextItWasStoredUnder) {
    start();
    make_dir_of(kOther, "/mnt/quil/mine");
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/mine/x"), kOther), 0);
    const auto owners = volume("/mnt/quil/vol", home(kOwner) + "/vol.qli");
    ASSERT_EQ(status(CMD_CONFIG_ADD, owners, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, owners, kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/vol/data", "owner's"), 0);
    link_as(kOther, "/mnt/quil/vol", "/mnt/quil/mine/x");

    const Witness before = witness({home(kOwner), home(kOther), "/mnt/quil/vol"});
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/vol", home(kOther) + "/steal.qli"), kOther), -13);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/vol", QUIL_DESTROY_FORCE), kOther), -13);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/vol", QUIL_DESTROY_DISCARD), kOther), -13);
    EXPECT_EQ(status(CMD_RESIZE, resize_request("/mnt/quil/vol", 8 * MiB), kOther), -13);
    EXPECT_EQ(status(CMD_CONFIG_REMOVE, path_request("/mnt/quil/vol"), kOther), -13);
    EXPECT_EQ(witness({home(kOwner), home(kOther), "/mnt/quil/vol"}), before);
    // The listing shows the owner's volume with the owner's recipe, the other's recipe unmounted.
    ASSERT_NE(entry("/mnt/quil/vol"), nullptr);
    EXPECT_EQ(std::string(entry("/mnt/quil/vol")->image), home(kOwner) + "/vol.qli");
    ASSERT_NE(entry("/mnt/quil/mine/x"), nullptr);
    EXPECT_EQ(entry("/mnt/quil/mine/x")->mounted, 0u);

    // Root's recipe that is not to be mounted, with root's image, reached by a recipe stored after it
    // whose name then becomes a link: the reload mounts nothing for it.
    make_dir_of(kRoot, "/tmp/rootimg", 0700);
    const auto roots = stored("/mnt/quil/rootvol", "/tmp/rootimg/root.qli");
    ASSERT_EQ(status(CMD_CONFIG_ADD, roots), 0);
    ASSERT_EQ(status(CMD_CREATE, roots), 0);
    ASSERT_EQ(write_file("/mnt/quil/rootvol/secret", "root's", 0600), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/rootvol")), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/mine/y", "", 1), kOther), 0);
    link_as(kOther, "/mnt/quil/rootvol", "/mnt/quil/mine/y");
    const Witness reloaded = witness({home(kOther), "/tmp/rootimg"});
    reload_until("auto-mount [/mnt/quil/mine/y] failed: Too many levels of symbolic links");
    EXPECT_EQ(witness({home(kOther), "/tmp/rootimg"}), reloaded);
    EXPECT_EQ(entry("/mnt/quil/mine/y")->automount_error, -40);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/rootvol", home(kOther) + "/steal.qli"), kOther), -2);
}

// Root mounts stored recipes (at start, on SIGHUP, at its own create) where their stored text leads
// without a link, and a user renames only what it holds: no rename and no link put on the way later
// makes root mount over another user's folder.
TEST_F(VolumeRights, NoRenameOrLaterLinkMakesRootMountOverAnotherUsersFolder) {
    start();
    make_dir_of(kOther, "/mnt/quil/mine");
    make_dir_of(kOwner, home(kOwner) + "/bin");
    ASSERT_EQ(write_as(kOwner, home(kOwner) + "/bin/tool", "the owner's program"), 0);
    make_dir_of(kOwner, home(kOwner) + "/empty");
    const Witness before = witness({home(kOwner)});

    // Root's recipe, pinned to no one: another user may not rename it.
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/rootvol", "", 1)), 0);
    const std::string conf = config();
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/rootvol", "/mnt/quil/mine/r"), kOther), -13);
    EXPECT_EQ(config(), conf);
    link_as(kOther, home(kOwner) + "/bin", "/mnt/quil/mine/r");

    // Root's recipe in the user's folder, whose name the user then makes a link.
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/mine/s", "", 1)), 0);
    link_as(kOther, home(kOwner) + "/bin", "/mnt/quil/mine/s");
    // Root's deferred rename into the user's folder, whose new name the user then makes a link.
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/moving", "", 1)), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/moving")), 0);
    ASSERT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/moving", "/mnt/quil/mine/p")), 0);
    link_as(kOther, home(kOwner) + "/empty", "/mnt/quil/mine/p");
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/moving")), 0);

    reload_until("auto-mount [/mnt/quil/mine/s] failed: Too many levels of symbolic links");
    ASSERT_TRUE(wait_logged("auto-mounted [/mnt/quil/moving]")) << log();
    EXPECT_TRUE(logged("[/mnt/quil/moving]: pending rename to /mnt/quil/mine/p not applied; kept for the next mount"));
    EXPECT_EQ(mount_count(home(kOwner) + "/bin"), 0);
    EXPECT_EQ(mount_count(home(kOwner) + "/empty"), 0);
    EXPECT_EQ(mount_count("/mnt/quil/moving"), 1);
    EXPECT_EQ(mount_count("/mnt/quil/rootvol"), 1);
    EXPECT_EQ(witness({home(kOwner)}).files, before.files);
    // Root's own create of the stored recipe takes the same walk.
    const std::string mounts = volume_mounts();
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/mine/s")), -40);
    EXPECT_EQ(volume_mounts(), mounts);
}

// A live volume belongs to its holder whether or not it has a recipe, and the name another user's
// deferred rename will take is that rename's.
TEST_F(VolumeRights, ARecipeNeverOutranksTheLiveHolder) {
    start();
    // A volume open to all (not sticky): its own root is no obstacle to another user's recipe.
    auto bare = volume("/mnt/quil/bare", home(kOwner) + "/bare.qli", "", 64 * MiB);
    bare.mode = 0777;
    ASSERT_EQ(status(CMD_CREATE, bare, kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/bare/data", "owner's"), 0);
    const Witness before = witness({home(kOwner), "/mnt/quil/bare"});
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/bare"), kOther), -13);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/bare", QUIL_DESTROY_DISCARD), kOther), -13);
    EXPECT_EQ(witness({home(kOwner), "/mnt/quil/bare"}), before);
    EXPECT_TRUE(logged("config add [/mnt/quil/bare] refused: the volume is held by uid 1000, caller is uid 1001"));

    const auto named = volume("/mnt/quil/named", "", "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, named, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, named, kOwner), 0);
    ASSERT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/named", "/mnt/quil/next"), kOwner), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/theirs"), kOther), 0);
    const Witness renaming = witness({home(kOwner)});
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/next"), kOther), -17);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/theirs", "/mnt/quil/next"), kOther), -17);
    EXPECT_EQ(witness({home(kOwner)}), renaming);
    // The rename takes its name at the next mount.
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/named"), kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, named, kOwner), 0);
    EXPECT_EQ(mount_count("/mnt/quil/next"), 1);
}

// An unmount that saves nothing throws the volume's data away: another user's is refused.
TEST_F(VolumeRights, APlainUnmountThatSavesNothingIsTheHolders) {
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/plain", "", "", 64 * MiB), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/plain/data", "owner's"), 0);
    auto nosave = volume("/mnt/quil/nosave", home(kOwner) + "/nosave.qli", "", 64 * MiB);
    nosave.noautosave = 1;
    ASSERT_EQ(status(CMD_CONFIG_ADD, nosave, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, nosave, kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/nosave/data", "owner's"), 0);
    // Root's plain volume, too, is root's to throw away.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/roots")), 0);
    for (const std::string m : {"/mnt/quil/plain", "/mnt/quil/nosave", "/mnt/quil/roots"}) {
        const Witness before = witness({home(kOwner), m});
        EXPECT_EQ(status(CMD_DESTROY, destroy_request(m), kOther), -13) << m;
        EXPECT_EQ(witness({home(kOwner), m}), before) << m;
    }
    EXPECT_TRUE(logged("destroy [/mnt/quil/plain] refused: the volume is held by uid 1000, caller is uid 1001"));
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/plain"), kOwner), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/nosave")), 0);
    // A volume whose unmount saves it first stays anyone's to unmount.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/imaged", home(kOwner) + "/imaged.qli", "", 64 * MiB), kOwner), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/imaged"), kOther), 0);
}

// One user fills no more of the recipe table than of the live volumes: 8 recipes, and the last 8 of
// the 32 places are root's.
TEST_F(VolumeRights, RecipesAreBoundedPerUserAndRootKeepsTheLast) {
    start();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/o" + std::to_string(i)), kOwner), 0) << i;
    std::string conf = config();
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/o8"), kOwner), -122);
    EXPECT_TRUE(logged("config add [/mnt/quil/o8] refused: uid 1000 holds 8 recipes (at most 8)"));
    EXPECT_EQ(config(), conf);
    // A change of a recipe the user holds is no new one.
    EXPECT_EQ(status(CMD_CONFIG_ADD, volume("/mnt/quil/o0", "", "", 8 * MiB), kOwner), 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/t" + std::to_string(i)), kOther), 0) << i;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/r" + std::to_string(i))), 0) << i;
    ASSERT_EQ(status(CMD_CONFIG_REMOVE, path_request("/mnt/quil/o7"), kOwner), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/r8")), 0);
    conf = config();
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/o7"), kOwner), -28);
    EXPECT_TRUE(logged("config add [/mnt/quil/o7] refused for uid 1000: the last 8 recipes are kept for root"));
    EXPECT_EQ(config(), conf);
    for (int i = 9; i < 17; ++i) ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/r" + std::to_string(i))), 0) << i;
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/r17")), -28);
}

// The place of a mounted volume its holder edits is the folder the volume covers, checked when it was
// mounted: the holder's edits of its mounted volume are stored (what the desktop program's
// Properties, Resize and Save As send).
TEST_F(VolumeRights, AHoldersEditsOfItsMountedVolumeAreStored) {
    start();
    make_dir_of(kOwner, home(kOwner) + "/place");
    for (const std::string& m : {std::string("/mnt/quil/mine"), home(kOwner) + "/place"}) {
        const auto v = volume(m, home(kOwner) + "/m.qli", "", 64 * MiB);
        ASSERT_EQ(status(CMD_CREATE, v, kOwner), 0) << m;
        EXPECT_EQ(status(CMD_CONFIG_ADD, v, kOwner), 0) << m << log();
        EXPECT_EQ(status(CMD_CONFIG_ADD, v, kOwner), 0) << m;  // and again, now that it has a recipe
        EXPECT_EQ(status(CMD_RENAME, rename_request(m, m + "2"), kOwner), 0) << m;
        EXPECT_EQ(status(CMD_RESIZE, resize_request(m, 32 * MiB), kOwner), 0) << m;
        EXPECT_EQ(status(CMD_SAVE, save_request(m, home(kOwner) + "/m2.qli"), kOwner), 0) << m;
        EXPECT_NE(config().find("[" + m + "]\nsize = 64m\nimage = " + home(kOwner) + "/m2.qli\npending_mount = " + m +
                                "2\nowner = 1000\n"),
                  std::string::npos)
            << config();
        ASSERT_EQ(status(CMD_DESTROY, destroy_request(m), kOwner), 0);
        ASSERT_EQ(status(CMD_CONFIG_REMOVE, path_request(m), kOwner), 0);
    }
    // Another user's folder is not the holder's place by this way either.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/roots")), 0);
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/roots"), kOwner), -13);
}

// A recipe pinned to a user is mounted by that user or by root: another user's mount of it would bind
// the image that user names to the recipe, and the holder's next saves would land in that image.
TEST_F(VolumeRights, AnotherUsersRecipeIsNotMountedWithTheCallersImage) {
    start();
    make_dir_of(kRoot, "/tmp/rootimg", 0700);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/owners", home(kOwner) + "/owners.qli"), kOwner), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/roots", "/tmp/rootimg/root.qli")), 0);
    const std::string steal = home(kOther) + "/steal.qli";
    for (const std::string m : {"/mnt/quil/owners", "/mnt/quil/roots"}) {
        const Witness before = witness({home(kOwner), home(kOther), "/tmp/rootimg", "/mnt/quil"});
        EXPECT_EQ(status(CMD_CREATE, volume(m, steal, "", 64 * MiB), kOther), -13) << m;
        EXPECT_EQ(witness({home(kOwner), home(kOther), "/tmp/rootimg", "/mnt/quil"}), before) << m;
    }
    EXPECT_TRUE(logged("create [/mnt/quil/owners] refused: the volume is held by uid 1000, caller is uid 1001"));
    EXPECT_TRUE(logged("create [/mnt/quil/roots] refused: the volume is held by uid 0, caller is uid 1001"));
    // The holders mount them, and their saves go to their own images.
    ASSERT_EQ(status(CMD_CREATE, stored("/mnt/quil/owners", home(kOwner) + "/owners.qli"), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/owners/data", "owner's"), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/owners"), kOwner), 0);
    struct stat st {};
    EXPECT_EQ(stat((home(kOwner) + "/owners.qli").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(status(CMD_CREATE, stored("/mnt/quil/roots", "/tmp/rootimg/root.qli")), 0);
    EXPECT_EQ(access(steal.c_str(), F_OK), -1);
    // A recipe that no user holds (root's, without an image) stays anyone's to mount.
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/scratch")), 0);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/scratch", "", "", 64 * MiB), kOther), 0);
}

// An unmount unmounts the volume it was asked for: a user who owns the folder above its own volume's
// mount point renames it, and puts a link to another user's volume in its place, while the service
// waits for its volume's passing hold to end (a descriptor in flight between two programs).
TEST_F(VolumeRights, AnUnmountIsNotLedToAnotherVolumeByARenameAbove) {
    start();
    // The other user's folder below the mount folder, and its volume in a folder of its own there.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/a", "", "", 8 * MiB), kOther), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/a"), kOther), 0);
    ASSERT_EQ(as_user(kOther, [] { return mkdir("/mnt/quil/a/d", 0755); }), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/a/d/v", "", "", 8 * MiB), kOther), 0);
    // The owner's plain volume, whose data an unmount throws away.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/v", "", "", 8 * MiB), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/v/data", "owner's"), 0);
    const std::string owners = witness({home(kOwner), "/mnt/quil/v"}).files;

    // A descriptor of the other's volume in flight: a hold that no process shows.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int held = open("/mnt/quil/a/d/v/held", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(send_away(pair[0], held));

    pid_t asker = fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        close(pair[0]);
        close(pair[1]);
        if (setgid(kOther) < 0 || setuid(kOther) < 0) _exit(99);
        _exit(-request(CMD_DESTROY, destroy_request("/mnt/quil/a/d/v", QUIL_DESTROY_DISCARD)).status);
    }
    ASSERT_TRUE(wait_logged("destroy [/mnt/quil/a/d/v]: held by no process; waiting for the hold to end")) << log();
    EXPECT_EQ(as_user(kOther, [] {
                  if (rename("/mnt/quil/a/d", "/mnt/quil/a/moved") < 0) return 1;
                  return symlink("/mnt/quil", "/mnt/quil/a/d") < 0 ? 2 : 0;
              }),
              0);
    close(pair[0]);
    close(pair[1]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(asker, &wstatus, 0), asker);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    // The other's own volume went; the owner's is there with its files.
    EXPECT_EQ(mount_count("/mnt/quil/a/moved/v"), 0);
    EXPECT_EQ(mount_count("/mnt/quil/v"), 1);
    EXPECT_EQ(witness({home(kOwner), "/mnt/quil/v"}).files, owners);
}

// Where a user may mount is where it could get itself: a folder it may write, inside a folder it may
// not search, is no place of its (as for the user-mount helper, which walks the path as the user).
TEST_F(VolumeRights, AUserMountsOnlyOnFoldersItCanGetTo) {
    start();
    // The owner's home is its own (0700); a folder in it is open to all.
    const std::string drop = home(kOwner) + "/drop";
    make_dir_of(kOwner, drop, 0777);
    ASSERT_EQ(chmod(drop.c_str(), 0777), 0);
    ASSERT_EQ(write_as(kOwner, drop + "/note", "owner's"), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/mine"), kOther), 0);
    const Witness before = witness({home(kOwner), home(kOther)});
    EXPECT_EQ(status(CMD_CREATE, volume(drop, home(kOther) + "/steal.qli", "", 64 * MiB), kOther), -13);
    EXPECT_EQ(status(CMD_CREATE, volume(drop + "/new", "", "", 64 * MiB), kOther), -13);
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored(drop), kOther), -13);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/mine", drop), kOther), -13);
    EXPECT_EQ(witness({home(kOwner), home(kOther)}), before);
    EXPECT_TRUE(logged("create [" + drop + "] refused: uid 1001 may not change that folder"));
    // A home others may pass through makes the folder theirs to mount on, as the helper's rule has it.
    ASSERT_EQ(chmod(home(kOwner).c_str(), 0711), 0);
    EXPECT_EQ(status(CMD_CREATE, volume(drop, "", "", 64 * MiB), kOther), 0);
}

// A volume that a rename of a folder above it moved onto the place of another user's recipe is still
// the user's it was mounted for, also after a restart of the service.
TEST_F(VolumeRights, AVolumeMovedOntoAnotherRecipesPlaceKeepsItsHolder) {
    start();
    // The other user's folder, open to all, with the other's recipe in it.
    make_dir_of(kOther, "/mnt/quil/a", 0777);
    ASSERT_EQ(chmod("/mnt/quil/a", 0777), 0);
    ASSERT_EQ(as_user(kOther, [] { return mkdir("/mnt/quil/a/y", 0755); }), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/a/y/v"), kOther), 0);
    ASSERT_EQ(as_user(kOther, [] { return rmdir("/mnt/quil/a/y"); }), 0);
    // The owner's volume in a folder of the owner's own there, moved by the other onto that place.
    ASSERT_EQ(as_user(kOwner, [] { return mkdir("/mnt/quil/a/x", 0755); }), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/a/x/v", home(kOwner) + "/v.qli", "", 8 * MiB), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/a/x/v/data", "owner's"), 0);
    ASSERT_EQ(as_user(kOther, [] { return rename("/mnt/quil/a/x", "/mnt/quil/a/y"); }), 0);
    const std::string m = "/mnt/quil/a/y/v";
    for (bool restarted : {false, true}) {
        if (restarted) {
            ASSERT_EQ(stop(), 0);
            start();
        }
        const Witness before = witness({home(kOwner), home(kOther), m});
        EXPECT_EQ(status(CMD_DESTROY, destroy_request(m, QUIL_DESTROY_DISCARD), kOther), -13) << restarted;
        EXPECT_EQ(status(CMD_DESTROY, destroy_request(m, QUIL_DESTROY_FORCE), kOther), -13) << restarted;
        EXPECT_EQ(status(CMD_RESIZE, resize_request(m, 16 * MiB), kOther), -13) << restarted;
        EXPECT_EQ(status(CMD_SAVE, save_request(m, home(kOther) + "/steal.qli"), kOther), -13) << restarted;
        EXPECT_EQ(witness({home(kOwner), home(kOther), m}), before) << restarted;
    }
    EXPECT_EQ(status(CMD_RESIZE, resize_request(m, 16 * MiB), kOwner), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(m, QUIL_DESTROY_DISCARD), kOwner), 0);
}

// The other way round: a user's own volume moved onto the place of another user's recipe gives the
// user no right over that recipe, and its save-as leaves that recipe as it was.
TEST_F(VolumeRights, AVolumeMovedOntoAnotherUsersRecipeGivesNoRightOverIt) {
    start();
    make_dir_of(kOther, "/mnt/quil/a", 0777);
    ASSERT_EQ(chmod("/mnt/quil/a", 0777), 0);
    // The owner's recipe in a folder of the owner's own there.
    ASSERT_EQ(as_user(kOwner, [] { return mkdir("/mnt/quil/a/y", 0755); }), 0);
    const std::string m = "/mnt/quil/a/y/v";
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored(m, home(kOwner) + "/v.qli"), kOwner), 0);
    // The other's volume, moved onto it (the owner's empty folder gives way to the other's).
    ASSERT_EQ(as_user(kOther, [] { return mkdir("/mnt/quil/a/x", 0755); }), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/a/x/v", "", "", 8 * MiB), kOther), 0);
    ASSERT_EQ(as_user(kOther, [] { return rename("/mnt/quil/a/x", "/mnt/quil/a/y"); }), 0);

    const Witness before = witness({home(kOwner)});
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored(m, home(kOther) + "/mine.qli"), kOther), -13);
    EXPECT_EQ(status(CMD_CONFIG_REMOVE, path_request(m), kOther), -13);
    EXPECT_EQ(status(CMD_CONFIG_CLEAR, path_request(m), kOther), -13);
    EXPECT_EQ(status(CMD_RENAME, rename_request(m, "/mnt/quil/a/z"), kOther), -13);
    // Its own volume stays the other's to save elsewhere; the owner's recipe does not follow.
    EXPECT_EQ(status(CMD_SAVE, save_request(m, home(kOther) + "/mine.qli"), kOther), 0);
    EXPECT_EQ(witness({home(kOwner)}), before);
}

// A rename removes the recipe's leftover mount folder in the folder that holds it: a user who owns the
// folders on the way and swaps one of them for a link, again and again while renaming its own recipe,
// never makes root remove another user's folder.
TEST_F(VolumeRights, ARenameRemovesOnlyItsOwnLeftoverFolder) {
    start();
    // The owner's empty folder, left by a volume of its own.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/V", "", "", 8 * MiB), kOwner), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/V"), kOwner), 0);
    // The other's folders, and its recipe whose leftover folder has the same name.
    make_dir_of(kOther, "/mnt/quil/a");
    make_dir_of(kOther, "/mnt/quil/a/d");
    std::string from = "/mnt/quil/a/d/V", to = "/mnt/quil/a/d/W";
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored(from), kOther), 0);

    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (setgid(kOther) < 0 || setuid(kOther) < 0) _exit(1);
        for (;;) {
            (void)rename("/mnt/quil/a/d", "/mnt/quil/a/real");
            (void)symlink("/mnt/quil", "/mnt/quil/a/d");
            (void)unlink("/mnt/quil/a/d");
            (void)rename("/mnt/quil/a/real", "/mnt/quil/a/d");
        }
    }
    struct stat st {};
    for (int renamed = 0; renamed < 20 && stat("/mnt/quil/V", &st) == 0;) {
        (void)as_user(kOther, [&] { return mkdir(from.c_str(), 0755); });
        if (status(CMD_RENAME, rename_request(from, to), kOther) != 0) continue;
        ++renamed;
        std::swap(from, to);
    }
    kill(swapper, SIGKILL);
    ASSERT_EQ(waitpid(swapper, nullptr, 0), swapper);
    EXPECT_EQ(stat("/mnt/quil/V", &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
}

// Root's own create, recipe and rename of a place follow a link on the way only when root owns it: a
// folder a user owns leads root's volume onto no other user's folder, now or at a later mount.
TEST_F(VolumeRights, RootFollowsNoUsersLinkToANewPlace) {
    start();
    make_dir_of(kOther, "/mnt/quil/mine");
    make_dir_of(kOwner, home(kOwner) + "/bin");
    ASSERT_EQ(write_as(kOwner, home(kOwner) + "/bin/tool", "the owner's program"), 0);
    link_as(kOther, home(kOwner) + "/bin", "/mnt/quil/mine/x");
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/rootvol", "", 1)), 0);

    const Witness before = witness({home(kOwner), "/mnt/quil/mine"});
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/mine/x")), -40);
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/mine/x", "", 1)), -40);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/rootvol", "/mnt/quil/mine/x")), -40);
    EXPECT_EQ(witness({home(kOwner), "/mnt/quil/mine"}), before);
    EXPECT_EQ(mount_count(home(kOwner) + "/bin"), 0);
    EXPECT_TRUE(logged("security: refused to follow a link of uid 1001 in /mnt/quil/mine (a folder of uid 1001) for uid 0"))
        << log();

    // Root's own link is followed as before.
    ASSERT_EQ(mkdir("/mnt/quil/real", 0755), 0);
    ASSERT_EQ(symlink("/mnt/quil/real", "/mnt/quil/rootlink"), 0);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/rootlink")), 0);
    EXPECT_EQ(mount_count("/mnt/quil/real"), 1);
}

// One image is bound to one live volume, as the recipes name their images: a link a user puts on its
// own recipe's image path later makes no other user's image look bound.
TEST_F(VolumeRights, ALinkOnARecipesImagePathBindsNoOtherImage) {
    start();
    const auto theirs = volume("/mnt/quil/theirs", home(kOther) + "/t.qli", "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, theirs, kOther), 0);
    ASSERT_EQ(status(CMD_CREATE, theirs, kOther), 0);
    ASSERT_EQ(as_user(kOther, [&] {
                  return rename((home(kOther) + "/t.qli").c_str(), (home(kOther) + "/t.old").c_str()) ||
                         symlink((home(kOwner) + "/vol.qli").c_str(), (home(kOther) + "/t.qli").c_str());
              }),
              0);
    const auto owners = volume("/mnt/quil/vol", home(kOwner) + "/vol.qli", "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, owners, kOwner), 0);
    EXPECT_EQ(status(CMD_CREATE, owners, kOwner), 0);
    EXPECT_EQ(mount_count("/mnt/quil/vol"), 1);
}

// A recipe no user holds is root's: any user may mount it, and the volume is then the user's, but
// not the recipe: the user neither pins, changes, renames nor removes it, and the user's save-as of
// the volume leaves the recipe as it was.
TEST_F(VolumeRights, MountingARecipeNoUserHoldsGivesNoRightOverIt) {
    start();
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/shared")), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/shared", "", "", 64 * MiB), kOther), 0);
    ASSERT_EQ(write_as(kOther, "/mnt/quil/shared/data", "other's"), 0);

    const Witness before = witness({home(kOther)});
    EXPECT_EQ(status(CMD_CONFIG_ADD, volume("/mnt/quil/shared", home(kOther) + "/pin.qli", "", 64 * MiB), kOther), -13);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/shared", "/mnt/quil/elsewhere"), kOther), -13);
    EXPECT_EQ(status(CMD_CONFIG_REMOVE, path_request("/mnt/quil/shared"), kOther), -13);
    EXPECT_EQ(status_as(kOther, CMD_CONFIG_CLEAR, nullptr, 0), -13);
    EXPECT_EQ(witness({home(kOther)}), before);
    EXPECT_TRUE(logged("config remove [/mnt/quil/shared] refused: the volume is held by no user (it is root's), caller is uid 1001"));

    // The volume is the user's: saved to its own image, resized, thrown away.
    const std::string conf = config();
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/shared", home(kOther) + "/copy.qli"), kOther), 0);
    EXPECT_EQ(config(), conf);
    EXPECT_EQ(status(CMD_RESIZE, resize_request("/mnt/quil/shared", 8 * MiB), kOther), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/shared", QUIL_DESTROY_DISCARD), kOther), 0);
    EXPECT_EQ(config(), conf);
}

// The list and details replies say whose each recipe and live volume is, as the asking user sees it,
// by the rule the requests that change them apply: so a client offers only what its user may change.
TEST_F(VolumeRights, TheListSaysWhoseEachRecipeAndVolumeIs) {
    start();
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/shared")), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/shared", "", "", 64 * MiB), kOther), 0);
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/owned"), kOwner), 0);
    const auto live = volume("/mnt/quil/live", "", "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, live, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, live, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/roots", "", "", 64 * MiB)), 0);  // no recipe

    const auto field = [](uint32_t recipe, uint32_t volume) {
        return int32_t(recipe << QUIL_HOLDERS_RECIPE_SHIFT | volume << QUIL_HOLDERS_VOLUME_SHIFT);
    };
    const auto listed = [&](uint32_t uid, const std::string& m) {
        return as_user(uid, [&]() -> int32_t {
            for (const auto& i : list())
                if (m == i.mount_point) return int32_t(i.holders);
            return -1;
        });
    };
    struct Seen {
        const char* m;
        uint32_t uid;
        int32_t holders;
    };
    const Seen table[] = {
        {"/mnt/quil/shared", kOwner, field(QUIL_HELD_BY_ROOT, QUIL_HELD_BY_OTHER)},
        {"/mnt/quil/shared", kOther, field(QUIL_HELD_BY_ROOT, QUIL_HELD_BY_CALLER)},
        {"/mnt/quil/owned", kOwner, field(QUIL_HELD_BY_CALLER, QUIL_HELD_BY_CALLER)},
        {"/mnt/quil/owned", kOther, field(QUIL_HELD_BY_OTHER, QUIL_HELD_BY_CALLER)},
        {"/mnt/quil/live", kOwner, field(QUIL_HELD_BY_CALLER, QUIL_HELD_BY_CALLER)},
        {"/mnt/quil/live", kOther, field(QUIL_HELD_BY_OTHER, QUIL_HELD_BY_OTHER)},
        {"/mnt/quil/roots", kOther, field(QUIL_HELD_BY_CALLER, QUIL_HELD_BY_ROOT)},
    };
    for (const Seen& s : table) EXPECT_EQ(listed(s.uid, s.m), s.holders) << s.m << " as uid " << s.uid;
    // Root changes every one of them.
    for (const char* m : {"/mnt/quil/shared", "/mnt/quil/owned", "/mnt/quil/live", "/mnt/quil/roots"})
        EXPECT_EQ(listed(kRoot, m), 0) << m;
    // The details reply says the same.
    const quil_path_request p = path_request("/mnt/quil/live");
    const int32_t details = as_user(kOther, [&]() -> int32_t {
        Reply r = request(CMD_DETAILS, p);
        return r.status != 0 ? -1 : int32_t(r.as<quil_wire_volume_details>().info.holders);
    });
    EXPECT_EQ(details, field(QUIL_HELD_BY_OTHER, QUIL_HELD_BY_OTHER));
}

// A recipe another user's pin holds is refused with the words of the pin's refusal.
TEST_F(VolumeRights, AConfigurationAddOverAnotherUsersRecipeIsRefused) {
    start();
    ASSERT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/pinned", home(kOwner) + "/p.qli"), kOwner), 0);
    const std::string conf = config();
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/pinned", home(kOther) + "/mine.qli"), kOther), -13);
    EXPECT_EQ(config(), conf);
    EXPECT_TRUE(logged("config add [/mnt/quil/pinned] refused: recipe is owned by uid 1000, caller is uid 1001")) << log();
}

// A user's recipe names only an image the user could open or create itself: one below /root, in
// another user's closed folder, or a file of root's, is refused when the recipe is stored (it would
// fail every mount and hold one of the user's 8 places), and tells nothing about what such a folder
// holds. Root's recipes may name any image the path rules allow.
TEST_F(VolumeRights, AUsersRecipeNamesOnlyAnImageTheUserCouldOpen) {
    ASSERT_EQ(sandbox_fresh("/root"), 0);
    ASSERT_EQ(chmod("/root", 0700), 0);
    ASSERT_EQ(mkdir("/root/.ssh", 0700), 0);
    start();
    const std::string roots_file = home(kOwner) + "/roots.qli";
    ASSERT_EQ(write_file(roots_file, "", 0600), 0);
    struct Case {
        std::string image;
        int32_t status;
    };
    const Case cases[] = {
        {"/root/.ssh/authorized_keys", -13},
        {"/root/absent/x.qli", -13},  // not -2: whether it is there is none of the user's business
        {home(kOther) + "/x.qli", -13},
        {roots_file, -13},
        {home(kOwner) + "/mine.qli", 0},
    };
    const std::string conf = config();
    for (const Case& c : cases) {
        const std::string m = "/mnt/quil/r" + std::to_string(&c - cases);
        EXPECT_EQ(status(CMD_CONFIG_ADD, stored(m, c.image), kOwner), c.status) << c.image;
        if (c.status == 0) continue;
        EXPECT_EQ(config(), conf) << c.image;
        EXPECT_TRUE(logged("config add [" + m + "] refused: uid 1000 may not open or create the image " + c.image))
            << log();
    }
    EXPECT_EQ(access("/root/.ssh/authorized_keys", F_OK), -1);
    EXPECT_EQ(access((home(kOther) + "/x.qli").c_str(), F_OK), -1);
    // Root's own recipe is not held to this.
    EXPECT_EQ(status(CMD_CONFIG_ADD, stored("/mnt/quil/rootvol", "/root/.ssh/authorized_keys")), 0);
}

}  // namespace
