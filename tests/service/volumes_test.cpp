// The volume commands end to end: the real quilmemd and the stand-in in the sandbox, as root and as
// ordinary users.
#include "tests/service/volume_service.h"

#include "service/config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

class VolumeCommands : public VolumeService {};

// A process whose working folder is `dir`, until it is killed.
struct Resident {
    pid_t pid = -1;
    explicit Resident(const std::string& dir) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0) return;
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) < 0) _exit(1);
            (void)!write(ready[1], "1", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char byte;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
    }
    ~Resident() {
        if (pid <= 0) return;  // never started: kill(-1, ...) would reach every process
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(VolumeCommands, PlainVolumeThroughEveryHandler) {
    start();
    auto req = volume("/mnt/quil/plain", "", " a , ,b/c,../x");
    EXPECT_EQ(status(CMD_CREATE, req), 0);
    EXPECT_TRUE(logged("created volume at /mnt/quil/plain (size 0, compress 0, root 1777)")) << log();
    EXPECT_TRUE(logged("rejecting folder token: ../x"));
    EXPECT_EQ(mount_count("/mnt/quil/plain"), 1);
    struct stat st;
    ASSERT_EQ(stat("/mnt/quil/plain", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat("/mnt/quil/plain/b/c", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(stat("/mnt/quil/plain/a", &st), 0);
    EXPECT_NE(stat("/mnt/quil/x", &st), 0);
    // A second create of a mounted mount point changes nothing.
    EXPECT_EQ(status(CMD_CREATE, req), -17);
    EXPECT_EQ(mount_count("/mnt/quil/plain"), 1);

    auto entries = list();
    const quil_wire_volume_info* e = find(entries, "/mnt/quil/plain");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mounted, 1u);
    EXPECT_EQ(e->has_config, 0u);

    quil_resize_request resize{};
    set_text(resize.mount_point, "/mnt/quil/plain");
    resize.size = 8 * MiB;
    EXPECT_EQ(status(CMD_RESIZE, resize), 0);
    EXPECT_TRUE(logged("resized /mnt/quil/plain to 8388608"));
    quil_compress_request level{};
    set_text(level.mount_point, "/mnt/quil/plain");
    level.level = 2;
    EXPECT_EQ(status(CMD_SET_COMPRESS, level), 0);
    EXPECT_TRUE(logged("set compression level 2 on /mnt/quil/plain"));
    level.level = 4;
    EXPECT_EQ(status(CMD_SET_COMPRESS, level), -22);

    auto path = path_request("/mnt/quil/plain");
    Reply d = transact(CMD_DETAILS, &path, sizeof path);
    ASSERT_EQ(d.status, 0);
    ASSERT_EQ(d.payload.size(), quil_details_reply_size(0));
    EXPECT_EQ(d.as<quil_wire_volume_details>().info.size, 8 * MiB);
    EXPECT_EQ(d.as<quil_wire_volume_details>().info.algorithm, QUIL_ALGO_LZ4HC);

    {
        Resident shell("/mnt/quil/plain/b");
        Reply u = transact(CMD_USERS, &path, sizeof path);
        ASSERT_EQ(u.status, 0);
        const auto users = u.as<quil_users_reply>();
        ASSERT_EQ(users.count, 1u);
        EXPECT_EQ(users.processes[0].pid, shell.pid);
        auto busy = destroy_request("/mnt/quil/plain");
        EXPECT_EQ(status(CMD_DESTROY, busy), -16);
        EXPECT_EQ(mount_count("/mnt/quil/plain"), 1);
    }
    auto destroy = destroy_request("/mnt/quil/plain");
    EXPECT_EQ(status(CMD_DESTROY, destroy), 0);
    EXPECT_TRUE(logged("destroy [/mnt/quil/plain]: no image bound (or not a regular file), nothing saved"));
    EXPECT_TRUE(logged("destroyed volume at /mnt/quil/plain\n")) << log();
    EXPECT_EQ(mount_count("/mnt/quil/plain"), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy), -2);
    EXPECT_EQ(transact(CMD_DETAILS, &path, sizeof path).status, -2);
}

TEST_F(VolumeCommands, BusyVolumeNeedsForce) {
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/busy")), 0);
    Resident shell("/mnt/quil/busy");
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/busy")), -16);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/busy", QUIL_DESTROY_FORCE)), 0);
    EXPECT_EQ(mount_count("/mnt/quil/busy"), 0);
}

TEST_F(VolumeCommands, ImageVolumeOfAUserIsSavedAndComesBack) {
    start();
    const std::string image = home(kOwner) + "/v.qli";
    auto req = volume("/mnt/quil/u", image);
    EXPECT_EQ(status(CMD_CREATE, req, kOwner), 0);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(write_as(kOwner, "/mnt/quil/u/notes", "first"), 0);

    Reply saved = request(CMD_SAVE, save_request("/mnt/quil/u"));
    ASSERT_EQ(saved.status, 0);
    EXPECT_EQ(saved.as<quil_save_result>().generation, 1u);
    EXPECT_TRUE(logged("saved /mnt/quil/u (gen 1,"));
    // Another user may read the volume (mode 1777) and save it to its bound image.
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/u"), kOther), 0);

    EXPECT_EQ(write_as(kOwner, "/mnt/quil/u/notes", "second"), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/u"), kOwner), 0);
    EXPECT_TRUE(logged("destroy [/mnt/quil/u]: saved gen 3")) << log();
    EXPECT_EQ(mount_count("/mnt/quil/u"), 0);

    EXPECT_EQ(status(CMD_CREATE, req, kOwner), 0);
    // A user's volume asked for without a limit has the one of the shared-memory folder.
    EXPECT_TRUE(logged("created volume at /mnt/quil/u (size " + std::to_string(user_share()) +
                       ", compress 0, root as restored)")) << log();
    EXPECT_EQ(text_of("/mnt/quil/u/notes"), "second");
    // The owner's image cannot be opened by another user.
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/u")), 0);
    EXPECT_EQ(status(CMD_CREATE, req, kOther), -13);
    EXPECT_EQ(mount_count("/mnt/quil/u"), 0);
}

TEST_F(VolumeCommands, SaveAsRebindsTheVolumeAndTheRecipe) {
    start();
    const std::string old_image = home(kOwner) + "/old.qli";
    const std::string new_image = home(kOwner) + "/new.qli";
    auto req = volume("/mnt/quil/s", old_image, "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, req, kOwner), 0);
    EXPECT_NE(config().find("owner = 1000\n"), std::string::npos) << config();
    ASSERT_EQ(status(CMD_CREATE, req, kOwner), 0);
    EXPECT_EQ(write_as(kOwner, "/mnt/quil/s/a", "before"), 0);
    // Save-as by another user: refused (pinned recipe).
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/s", home(kOther) + "/steal.qli"), kOther), -13);
    EXPECT_TRUE(logged("save-as [/mnt/quil/s] refused: uid 1001 is not the owner of this volume's recipe"));
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/s", "relative.qli"), kOwner), -22);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/s", new_image), kOwner), 0);
    EXPECT_NE(config().find("image = " + new_image + "\n"), std::string::npos) << config();
    struct stat st;
    ASSERT_EQ(stat(new_image.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);

    EXPECT_EQ(write_as(kOwner, "/mnt/quil/s/b", "after"), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/s"), kOwner), 0);
    // Mounted again from what the recipe names now.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/s", new_image, "", 64 * MiB), kOwner), 0);
    EXPECT_EQ(text_of("/mnt/quil/s/a"), "before");
    EXPECT_EQ(text_of("/mnt/quil/s/b"), "after");
    // The old image cannot be bound to a second volume while... it is free; the new one is not.
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/s2", new_image, "", 64 * MiB), kOwner), -16);
    EXPECT_EQ(mount_count("/mnt/quil/s2"), 0);
    EXPECT_EQ(access("/mnt/quil/s2", F_OK), -1);  // the mount point it made is gone again
}

TEST_F(VolumeCommands, RenameOfAMountedVolumeWaitsForItsNextMount) {
    start();
    auto req = volume("/mnt/quil/r1");
    ASSERT_EQ(status(CMD_CONFIG_ADD, req), 0);
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    Reply r = request(CMD_RENAME, rename_request("/mnt/quil/r1", "/mnt/quil/r2"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.as<quil_rename_reply>().deferred, 1u);
    EXPECT_TRUE(logged("rename /mnt/quil/r1 -> /mnt/quil/r2 deferred (volume is mounted; applies at its next mount)"));
    EXPECT_NE(config().find("pending_mount = /mnt/quil/r2\n"), std::string::npos);
    // Renaming back to the current name cancels it.
    r = request(CMD_RENAME, rename_request("/mnt/quil/r1", "/mnt/quil/r1/"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.as<quil_rename_reply>().deferred, 0u);
    EXPECT_EQ(config().find("pending_mount"), std::string::npos);
    ASSERT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/r1", "/mnt/quil/r2")), 0);
    // While it is mounted, a create of its mount point does not apply the rename (nor mount twice).
    EXPECT_EQ(status(CMD_CREATE, req), -17);
    EXPECT_EQ(mount_count("/mnt/quil/r2"), 0);

    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/r1")), 0);
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    EXPECT_TRUE(logged("renamed volume /mnt/quil/r1 -> /mnt/quil/r2 (config re-key)")) << log();
    EXPECT_EQ(mount_count("/mnt/quil/r2"), 1);
    EXPECT_EQ(mount_count("/mnt/quil/r1"), 0);
    EXPECT_NE(config().find("[/mnt/quil/r2]"), std::string::npos);
    EXPECT_EQ(config().find("[/mnt/quil/r1]"), std::string::npos);
    EXPECT_EQ(access("/mnt/quil/r1", F_OK), -1);  // the leftover folder is removed
    // An unmounted recipe is renamed at once; onto a configured one it is refused.
    ASSERT_EQ(status(CMD_CONFIG_ADD, volume("/mnt/quil/r3")), 0);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/r3", "/mnt/quil/r2")), -17);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/r3", "/mnt/quil/r4")), 0);
    EXPECT_NE(config().find("[/mnt/quil/r4]"), std::string::npos);
    EXPECT_EQ(status(CMD_RENAME, rename_request("/mnt/quil/none", "/mnt/quil/r5")), -2);
}

TEST_F(VolumeCommands, FolderListNeverLeavesTheVolume) {
    start();
    ASSERT_EQ(mkdir("/tmp/outside", 0755), 0);
    const std::string image = "/tmp/linked.qli";
    auto req = volume("/mnt/quil/l", image);
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    // Links inside the volume, saved into its image.
    ASSERT_EQ(symlink("/tmp/outside", "/mnt/quil/l/a"), 0);
    ASSERT_EQ(symlink("/tmp/outside", "/mnt/quil/l/leaf"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/l")), 0);
    // Mounted again from the image, with folders that would lead through the links.
    req = volume("/mnt/quil/l", image, "a/b,leaf,ok/x");
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    EXPECT_TRUE(logged("root as restored"));
    EXPECT_TRUE(logged("failed to create folder /mnt/quil/l/a/b: ")) << log();
    EXPECT_TRUE(logged("failed to create folder /mnt/quil/l/leaf: "));
    struct stat st;
    EXPECT_NE(stat("/tmp/outside/b", &st), 0);
    ASSERT_EQ(stat("/tmp/outside", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat("/mnt/quil/l/ok/x", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(VolumeCommands, AMountPointSwappedForALinkNeverGetsTheVolume) {
    start();
    // The owner flips a folder of its own between a real folder and a link to a folder it may not
    // change, while asking for volumes there: no volume may ever land on the other folder.
    ASSERT_EQ(mkdir("/tmp/victim", 0755), 0);
    const std::string m = home(kOwner) + "/m";
    pid_t flipper = fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        if (setresgid(kOwner, kOwner, kOwner) < 0 || setresuid(kOwner, kOwner, kOwner) < 0) _exit(1);
        for (;;) {
            (void)rmdir(m.c_str());
            (void)symlink("/tmp/victim", m.c_str());
            usleep(50);
            (void)unlink(m.c_str());
            (void)mkdir(m.c_str(), 0755);
            usleep(50);
        }
    }
    int mounted = 0, refused = 0;
    for (int i = 0; i < 150; ++i) {
        int32_t rc = status(CMD_CREATE, volume(m), kOwner);
        EXPECT_EQ(mount_count("/tmp/victim"), 0) << "round " << i;
        if (rc == 0) {
            ++mounted;
            EXPECT_EQ(status(CMD_DESTROY, destroy_request(m, QUIL_DESTROY_FORCE), kOwner), 0);
        } else {
            ++refused;
            EXPECT_TRUE(rc == -13 || rc == -40 || rc == -2 || rc == -20 || rc == -17) << rc;
        }
    }
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    EXPECT_EQ(mount_count("/tmp/victim"), 0);
    EXPECT_EQ(entries_in("/tmp/victim"), 0);
    RecordProperty("mounted", mounted);
    RecordProperty("refused", refused);
}

// An image path is opened in one step below its resolved folder. A link on the way is followed only
// when it is the opener's own or the own of the folder that holds it: a link another user planted in
// a shared folder leads nowhere, whoever asks.
TEST_F(VolumeCommands, ALinkAnotherUserPlantedIsNeverFollowedToAnImage) {
    start();
    ASSERT_EQ(mkdir("/tmp/pool", 0777), 0);
    ASSERT_EQ(chmod("/tmp/pool", 0777), 0);
    ASSERT_EQ(write_file("/tmp/rootfile", "", 0600), 0);
    ASSERT_EQ(as_user(kOther, [] { return symlink("/tmp/rootfile", "/tmp/pool/trap.qli"); }), 0);
    ASSERT_EQ(as_user(kOther, [] { return symlink("/tmp", "/tmp/pool/up"); }), 0);

    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/t", "/tmp/pool/trap.qli")), -40);
    EXPECT_TRUE(logged("security: refused to follow a link of uid 1001 in /tmp/pool (a folder of uid 0) for uid 0"))
        << log();
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/t", "/tmp/pool/up/rootfile")), -40);  // a link in the middle
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/t", "/tmp/pool/trap.qli"), kOwner), -40);
    EXPECT_EQ(status(CMD_CONFIG_ADD, volume("/mnt/quil/t", "/tmp/pool/trap.qli"), kOwner), -40);
    EXPECT_EQ(mount_count("/mnt/quil/t"), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/t")), 0);
    ASSERT_EQ(write_file("/mnt/quil/t/x", "data"), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/t", "/tmp/pool/trap.qli")), -40);
    EXPECT_EQ(text_of("/tmp/rootfile"), "");

    // The user's own link, and one of the folder's owner, are followed, and the volume is bound to
    // what they name.
    const std::string real = home(kOwner) + "/real.qli";
    ASSERT_EQ(as_user(kOwner, [&] { return symlink(real.c_str(), (home(kOwner) + "/link.qli").c_str()); }), 0);
    auto own = volume("/mnt/quil/own", home(kOwner) + "/link.qli", "", 64 * MiB);
    ASSERT_EQ(status(CMD_CONFIG_ADD, own, kOwner), 0);
    EXPECT_NE(config().find("image = " + real + "\n"), std::string::npos) << config();
    EXPECT_EQ(status(CMD_CREATE, own, kOwner), 0);
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    ASSERT_EQ(symlink("/tmp/rootimage.qli", "/tmp/pool/roots.qli"), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/t", "/tmp/pool/roots.qli")), 0);
    EXPECT_EQ(access("/tmp/rootimage.qli", F_OK), 0);
}

// One user other than root holds at most 8 live volumes whose limits add up to at most half the
// memory (a volume asked for without a limit gets that half), and never one of the last 8 volumes:
// root's requests still succeed.
TEST_F(VolumeCommands, AUserHoldsItsShareAndRootKeepsTheLastVolumes) {
    start();
    const uint64_t share = user_share();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/a"), kOwner), 0);
    auto a = path_request("/mnt/quil/a");
    EXPECT_EQ(request(CMD_DETAILS, a).as<quil_wire_volume_details>().info.size, share);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/b", "", "", 2 * MiB), kOwner), -122);
    EXPECT_TRUE(logged("create [/mnt/quil/b] refused: uid 1000 would hold volumes of " + std::to_string(share + 2 * MiB) +
                       " bytes in all (at most " + std::to_string(share) + ")")) << log();
    EXPECT_EQ(access("/mnt/quil/b", F_OK), -1);
    quil_resize_request resize{};
    set_text(resize.mount_point, "/mnt/quil/a");
    resize.size = share - 2 * MiB;
    ASSERT_EQ(status(CMD_RESIZE, resize, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/b", "", "", 2 * MiB), kOwner), 0);
    resize.size = 0;  // no limit: for a user, the share
    EXPECT_EQ(status(CMD_RESIZE, resize, kOwner), -122);
    EXPECT_EQ(status(CMD_RESIZE, resize), 0);  // root's resize is root's business
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/c", "", "", 2 * MiB), kOwner), -122);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/a"), kOwner), 0);

    for (int i = 2; i < 8; ++i)
        ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/u" + std::to_string(i), "", "", 2 * MiB), kOwner), 0) << i;
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/u8", "", "", 2 * MiB), kOwner), 0);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/u9", "", "", 2 * MiB), kOwner), -122);
    EXPECT_TRUE(logged("create [/mnt/quil/u9] refused: uid 1000 holds 8 live volumes (at most 8)"));

    // 8 of the owner's, 16 of root's: the other user finds no room, root does, up to the last one.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/r" + std::to_string(i))), 0) << i;
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/o", "", "", 2 * MiB), kOther), -28);
    EXPECT_TRUE(logged("create [/mnt/quil/o] refused for uid 1001: the last 8 volumes are kept for root"));
    for (int i = 16; i < 24; ++i) ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/r" + std::to_string(i))), 0) << i;
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/r24")), -28);
    EXPECT_EQ(list().size(), 32u);
}

TEST_F(VolumeCommands, DestroyKeepsAVolumeWhoseSaveFails) {
    start();
    // An image on a small file system: the save of a volume that grew fails with -28.
    ASSERT_EQ(mkdir("/tmp/small", 0755), 0);
    ASSERT_EQ(mount("small", "/tmp/small", "tmpfs", 0, "size=256k"), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/f", "/tmp/small/f.qli")), 0);
    std::string big(2 * MiB, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
    ASSERT_EQ(write_file("/mnt/quil/f/big", big), 0);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/f")), -28);
    EXPECT_TRUE(logged("destroy [/mnt/quil/f] save failed: No space left on device (delta lost; prior image generation intact)"));
    EXPECT_EQ(mount_count("/mnt/quil/f"), 1);
    EXPECT_EQ(text_of("/mnt/quil/f/big").size(), big.size());
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/f", QUIL_DESTROY_FORCE)), 0);
    EXPECT_TRUE(logged("destroy [/mnt/quil/f]: forced detach after a failed save"));
    EXPECT_EQ(mount_count("/mnt/quil/f"), 0);
    (void)umount2("/tmp/small", MNT_DETACH);
}

TEST_F(VolumeCommands, WritesThroughSharedMapsAreSavedAtUnmount) {
    start();
    auto req = volume("/mnt/quil/map", "/tmp/map.qli");
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    ASSERT_EQ(write_file("/mnt/quil/map/data", std::string(4096, 'a')), 0);
    ASSERT_EQ(status(CMD_SAVE, save_request("/mnt/quil/map")), 0);
    int fd = open("/mnt/quil/map/data", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 'b', 4096);
    munmap(p, 4096);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/map")), 0);
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    EXPECT_EQ(text_of("/mnt/quil/map/data"), std::string(4096, 'b'));
    // With discard nothing is saved.
    ASSERT_EQ(write_file("/mnt/quil/map/data", "dropped"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/map", QUIL_DESTROY_DISCARD)), 0);
    EXPECT_TRUE(logged("destroyed volume at /mnt/quil/map (discarded)"));
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    EXPECT_EQ(text_of("/mnt/quil/map/data"), std::string(4096, 'b'));
}

// A volume restored from its image at mount is unmounted right after: nothing of the restore holds it
// any more. A hold that no process shows and that ends by itself (another program's look through the
// new mount; here a descriptor in flight) is waited out instead of answering busy.
TEST_F(VolumeCommands, AnUnmountRightAfterARestoreIsNotRefusedForAPassingHold) {
    start();
    auto req = volume("/mnt/quil/r", "/tmp/r.qli");
    ASSERT_EQ(status(CMD_CREATE, req), 0);
    for (int d = 0; d < 8; ++d) {
        std::string dir = "/mnt/quil/r/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(write_file(dir + "/f" + std::to_string(i), std::string(3000 + i, char('a' + d))), 0);
    }
    ASSERT_EQ(write_file("/mnt/quil/r/big", std::string(3 * MiB, 'B')), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/r")), 0);
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(status(CMD_CREATE, req), 0) << log();
        ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/r", QUIL_DESTROY_DISCARD)), 0) << "cycle " << cycle;
    }

    ASSERT_EQ(status(CMD_CREATE, req), 0);
    EXPECT_EQ(text_of("/mnt/quil/r/d3/f7"), std::string(3007, 'd'));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(send_away(pair[0], open("/mnt/quil/r", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    std::atomic<bool> answered{false};
    std::thread holder([&] {
        // The hold ends once the service waits for it (or has answered).
        while (!answered && !logged("destroy [/mnt/quil/r]: held by no process")) std::this_thread::sleep_for(5ms);
        close(pair[0]);
        close(pair[1]);
    });
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/r", QUIL_DESTROY_DISCARD)), 0) << log();
    answered = true;
    holder.join();
    EXPECT_EQ(mount_count("/mnt/quil/r"), 0);
}

TEST_F(VolumeCommands, ThirtyTwoLiveVolumesAreListedAndAThirtyThirdRefused) {
    std::string recipes;
    for (int i = 0; i < 4; ++i) recipes += "\n[/mnt/quil/cfg" + std::to_string(i) + "]\nmountable = no\n";
    write_config(recipes);
    start();
    for (int i = 0; i < 32; ++i) ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/v" + std::to_string(i))), 0) << i;
    auto entries = list();
    ASSERT_EQ(entries.size(), 32u);
    for (const auto& e : entries) EXPECT_EQ(e.mounted, 1u);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/v32")), -28);
    EXPECT_EQ(access("/mnt/quil/v32", F_OK), -1);
    // A 33rd volume mounted by other means is still found by the handlers.
    ASSERT_EQ(mount_volume("/mnt/quil/extra", "zeroelide"), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/extra")), -22);  // found, no image bound
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/extra")), 0);
    EXPECT_EQ(mount_count("/mnt/quil/extra"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/v0")), 0);
    entries = list();
    ASSERT_EQ(entries.size(), 32u);  // 31 live volumes, then the first recipe
    EXPECT_STREQ(entries[31].mount_point, "/mnt/quil/cfg0");
    EXPECT_EQ(entries[31].has_config, 1u);
    EXPECT_EQ(entries[31].mounted, 0u);
}

// The listing as the service answers it: the mount points of its entries, in order.
std::vector<std::string> listed(const std::vector<quil_wire_volume_info>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(std::string(e.mount_point) + (e.mounted ? " mounted" : ""));
    return out;
}

// The service re-reads its configuration after every request: a hand edit shows at the next one,
// also once the file has been unchanged long enough for the service to stop parsing it.
TEST_F(VolumeCommands, HandEditsOfTheConfigurationShowAtTheNextRequest) {
    using list_t = std::vector<std::string>;
    write_config("\n[/mnt/quil/aaa]\nmountable = no\n");
    start();
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/aaa"});
    write_config("\n[/mnt/quil/bbb]\nmountable = no\n");  // same size, same file
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/bbb"});

    std::this_thread::sleep_for(std::chrono::nanoseconds(CONFIG_SETTLE_NS) + 200ms);
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/bbb"});
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/bbb"});
    write_config("\n[/mnt/quil/ccc]\nmountable = no\n");
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/ccc"});

    const std::string replacement = sandbox_scratch() + "/new.conf";
    ASSERT_EQ(write_file(replacement, "[global]\nadmin_only = no\n\n[/mnt/quil/ddd]\nmountable = no\n"), 0);
    ASSERT_EQ(rename(replacement.c_str(), conf_.c_str()), 0);
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/ddd"});
    ASSERT_EQ(unlink(conf_.c_str()), 0);
    EXPECT_EQ(listed(list()), list_t{});
}

// The listing keeps the mount table between requests: a mount or unmount shows at once, and so does
// a volume whose mount point moved with a renamed folder above it (no mount changed).
TEST_F(VolumeCommands, ListingFollowsTheMountTable) {
    using list_t = std::vector<std::string>;
    start();
    ASSERT_EQ(mkdir("/mnt/quil/dir", 0755), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/dir/vol")), 0);
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/dir/vol mounted"});
    ASSERT_EQ(mount_volume("/mnt/quil/other", "zeroelide"), 0);
    EXPECT_EQ(listed(list()), (list_t{"/mnt/quil/dir/vol mounted", "/mnt/quil/other mounted"}));
    ASSERT_EQ(rename("/mnt/quil/dir", "/mnt/quil/moved"), 0);
    EXPECT_EQ(listed(list()), (list_t{"/mnt/quil/moved/vol mounted", "/mnt/quil/other mounted"}));
    ASSERT_EQ(umount2("/mnt/quil/other", 0), 0);
    EXPECT_EQ(listed(list()), list_t{"/mnt/quil/moved/vol mounted"});
}

TEST_F(VolumeCommands, ADeadStandInIsLoadedAgainAndTheRequestAnswered) {
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/d", "/tmp/d.qli")), 0);
    ASSERT_EQ(write_file("/mnt/quil/d/x", "kept"), 0);
    kill_standin();
    Reply r = transact(CMD_LIST);
    ASSERT_EQ(r.status, 0);
    auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mounted, 1u);
    EXPECT_TRUE(logged("loading the module again")) << log();
    // The stand-in lost the volume's image, and no recipe names its path: a save fails rather than
    // answer 0, an unmount keeps the volume, and a save-as binds it again.
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/d")), -ENOLINK);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/d")), -ENOLINK);
    EXPECT_EQ(mount_count("/mnt/quil/d"), 1);
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/d", "/tmp/d.qli")), 0) << log();
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/d")), 0);
}

}  // namespace
