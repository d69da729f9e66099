// quilmemd's own volume work over its life: auto-mount at start and on SIGHUP, adoption after a
// restart, periodic saves, the saves at SIGTERM, and kill -9 during saves and creations.
#include "tests/service/volume_service.h"

#include <sys/mount.h>
#include <sys/wait.h>

#include <random>
#include <regex>
#include <thread>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

class VolumeLifecycle : public VolumeService {
protected:
    // The power goes: the service and the stand-in die without a word, the volumes and /run go with
    // them; then the service starts again and mounts its recipes from their images.
    void reboot(const std::vector<std::string>& volumes) {
        service_.stop();
        kill_standin();
        for (const std::string& m : volumes) (void)umount2(m.c_str(), MNT_DETACH);
        ASSERT_EQ(sandbox_fresh("/run"), 0);
        start();
    }
};

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(VolumeLifecycle, StartUpAndReloadMountRecipesAndARestartAdoptsThem) {
    ASSERT_EQ(mkdir("/tmp/closed", 0700), 0);
    write_config("\n[/mnt/quil/plain]\nfolders = docs\n"
                 "\n[/mnt/quil/img]\nimage = " + home(kOwner) + "/img.qli\nowner = 1000\nsize = 64m\n"
                 "\n[/mnt/quil/off]\nmountable = no\n"
                 "\n[/mnt/quil/fails]\nimage = /tmp/closed/x.qli\nowner = 1000\nsize = 64m\n");
    start();
    EXPECT_TRUE(logged("auto-mounted [/mnt/quil/plain]")) << log();
    EXPECT_TRUE(logged("auto-mounted [/mnt/quil/img]"));
    EXPECT_TRUE(logged("auto-mount [/mnt/quil/fails] failed: Permission denied"));
    EXPECT_FALSE(logged("[/mnt/quil/off]"));
    EXPECT_EQ(mount_count("/mnt/quil/plain"), 1);
    EXPECT_EQ(mount_count("/mnt/quil/img"), 1);
    EXPECT_EQ(mount_count("/mnt/quil/off"), 0);
    EXPECT_EQ(access("/mnt/quil/plain/docs", F_OK), 0);
    // Opened as the pinned owner.
    struct stat st;
    ASSERT_EQ(stat((home(kOwner) + "/img.qli").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    auto entries = list();
    ASSERT_NE(find(entries, "/mnt/quil/fails"), nullptr);
    EXPECT_EQ(find(entries, "/mnt/quil/fails")->automount_error, -13);
    EXPECT_EQ(find(entries, "/mnt/quil/plain")->automount_error, 0);
    EXPECT_EQ(find(entries, "/mnt/quil/off")->mounted, 0u);

    // SIGHUP: a new recipe is mounted, the others are not mounted twice; the failure stays shown.
    ASSERT_EQ(write_file(conf_, config() + "\n[/mnt/quil/added]\n"), 0);
    service_.signal(SIGHUP);
    ASSERT_TRUE(wait_logged("auto-mounted [/mnt/quil/added]")) << log();
    EXPECT_EQ(mount_count("/mnt/quil/plain"), 1);
    EXPECT_EQ(mount_count("/mnt/quil/img"), 1);
    EXPECT_EQ(occurrences(log(), "auto-mounted [/mnt/quil/plain]"), 1);
    EXPECT_EQ(find(list(), "/mnt/quil/fails")->automount_error, -13);

    // A restart adopts what is mounted.
    ASSERT_EQ(write_file("/mnt/quil/img/kept", "across restarts"), 0);
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(mount_count("/mnt/quil/img"), 1);
    start();
    EXPECT_TRUE(logged("adopted live volume at /mnt/quil/img")) << log();
    EXPECT_TRUE(logged("adopted live volume at /mnt/quil/plain"));
    EXPECT_FALSE(logged("auto-mounted [/mnt/quil/img]"));
    EXPECT_EQ(mount_count("/mnt/quil/img"), 1);
    EXPECT_EQ(mount_count("/mnt/quil/added"), 1);
    EXPECT_EQ(text_of("/mnt/quil/img/kept"), "across restarts");
}

// A hand-edited file fails closed: a byte-order mark is skipped, a security setting that cannot be
// read counts as on, a recipe whose size cannot be read is not mounted; the service's own edits keep
// what they could not read as it stands.
TEST_F(VolumeLifecycle, HandEditedSettingsFailClosed) {
    ASSERT_EQ(write_file(conf_, "\xEF\xBB\xBF[global]\nadmin_only = enabled\n\n[/mnt/quil/big]\nsize = 4 GB\n\n"
                                "[/mnt/quil/ok]\nsize = 4g\nwipe = on\n"),
              0);
    start();
    EXPECT_TRUE(logged("config: cannot read admin_only = 'enabled' (line 2); taken as yes")) << log();
    EXPECT_TRUE(logged("config: cannot read size = '4 GB' in [/mnt/quil/big] (line 5); the volume is not mounted at start"));
    EXPECT_TRUE(logged("config: cannot read wipe = 'on' in [/mnt/quil/ok] (line 9); taken as yes"));
    EXPECT_TRUE(logged("auto-mount [/mnt/quil/big] skipped: its size cannot be read"));
    EXPECT_EQ(mount_count("/mnt/quil/big"), 0);
    EXPECT_EQ(mount_count("/mnt/quil/ok"), 1);
    auto entries = list();
    ASSERT_NE(find(entries, "/mnt/quil/big"), nullptr);
    EXPECT_EQ(find(entries, "/mnt/quil/big")->automount_error, -22);
    EXPECT_EQ(find(entries, "/mnt/quil/ok")->flags & QUIL_VOLUME_WIPE, QUIL_VOLUME_WIPE);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/mine"), kOwner), -13);  // admin_only is on

    ASSERT_EQ(status(CMD_CONFIG_ADD, volume("/mnt/quil/more")), 0);
    EXPECT_NE(config().find("[/mnt/quil/big]\nsize = 4 GB\n"), std::string::npos) << config();
    EXPECT_NE(config().find("admin_only = yes\n"), std::string::npos);
}

TEST_F(VolumeLifecycle, PeriodicSavesRunAtTheirPeriodForChangedVolumesOnly) {
    write_config("\n[/mnt/quil/busy]\nimage = /tmp/busy.qli\nautosave = 2\n"
                 "\n[/mnt/quil/idle]\nimage = /tmp/idle.qli\nautosave = 2\n"
                 "\n[/mnt/quil/never]\nimage = /tmp/never.qli\nnoautosave = yes\n");
    start();
    ASSERT_TRUE(logged("auto-mounted [/mnt/quil/idle]"));
    // A save makes the idle volume clean; the busy one changes all the time.
    ASSERT_EQ(status(CMD_SAVE, save_request("/mnt/quil/idle")), 0);
    // The first tick only arms the timers: nothing is saved at once.
    EXPECT_FALSE(logged("autosave ["));
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            (void)write_file("/mnt/quil/busy/f", std::to_string(i));
            (void)write_file("/mnt/quil/never/f", std::to_string(i));
            std::this_thread::sleep_for(100ms);
        }
    });
    // A period read in minutes, or no periodic save at all, would never get there within the bound.
    ASSERT_TRUE(wait_logged("autosave [/mnt/quil/busy]: gen 1 (", 60)) << log();
    const auto first = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(wait_logged("autosave [/mnt/quil/busy]: gen 2 (", 60)) << log();
    const auto second = std::chrono::steady_clock::now() - begin;
    done = true;
    writer.join();
    // Once per period (whole seconds) from the end of the last save: never sooner. How much later
    // depends on how busy the machine is.
    EXPECT_GE(second - first, 1000ms);
    RecordProperty("first_save_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));
    EXPECT_FALSE(logged("autosave [/mnt/quil/idle]"));
    EXPECT_FALSE(logged("autosave [/mnt/quil/never]"));
}

TEST_F(VolumeLifecycle, StopSavesChangedVolumesAndLeavesThemMounted) {
    write_config("\n[/mnt/quil/dirty]\nimage = /tmp/dirty.qli\n"
                 "\n[/mnt/quil/clean]\nimage = /tmp/clean.qli\n"
                 "\n[/mnt/quil/nosave]\nimage = /tmp/nosave.qli\nnoautosave = yes\n"
                 "\n[/mnt/quil/plain]\n");
    start();
    ASSERT_EQ(status(CMD_SAVE, save_request("/mnt/quil/clean")), 0);
    ASSERT_EQ(write_file("/mnt/quil/dirty/x", "saved at stop"), 0);
    ASSERT_EQ(write_file("/mnt/quil/nosave/x", "not saved at stop"), 0);
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(logged("shutdown save [/mnt/quil/dirty]: gen 1")) << log();
    EXPECT_TRUE(logged("shutdown save [/mnt/quil/clean]: clean, skipped"));
    EXPECT_TRUE(logged("shutdown [/mnt/quil/nosave]: automatic saving is off, skipped"));
    EXPECT_FALSE(logged("[/mnt/quil/plain]: "));
    EXPECT_TRUE(logged("leaving all volumes mounted"));
    for (const char* m : {"/mnt/quil/dirty", "/mnt/quil/clean", "/mnt/quil/nosave", "/mnt/quil/plain"})
        EXPECT_EQ(mount_count(m), 1) << m;
    struct stat st;
    ASSERT_EQ(stat("/tmp/nosave.qli", &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// kill -9 of the service while it saves and while it creates, then a restart, twenty times over: no
// volume lost, every image restorable, nothing mounted twice.
TEST_F(VolumeLifecycle, KilledDuringSavesAndCreationsLosesNothing) {
    std::string recipes;
    for (const char* name : {"a", "b"})
        recipes += std::string("\n[/mnt/quil/") + name + "]\nimage = /tmp/" + name + ".qli\n";
    write_config(recipes + "\n[/mnt/quil/late]\nimage = /tmp/late.qli\nmountable = no\n");
    std::mt19937 random(8);
    std::string payload(3 << 20, '\0');
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        for (const char* m : {"/mnt/quil/a", "/mnt/quil/b"}) ASSERT_EQ(mount_count(m), 1) << log();
        // Fresh data, so that the save has work to do.
        for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = char(random());
        ASSERT_EQ(write_file("/mnt/quil/a/data", payload), 0);
        ASSERT_EQ(write_file("/mnt/quil/a/round", std::to_string(round)), 0);
        // Requests in flight when the service dies: a save, then a creation.
        pid_t client = fork();
        if (client == 0) {
            (void)request(CMD_SAVE, save_request("/mnt/quil/a"));
            auto late = volume("/mnt/quil/late", "/tmp/late.qli");
            (void)transact(CMD_CREATE, &late, sizeof late);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        service_.signal(SIGKILL);
        (void)service_.wait(60s);
        waitpid(client, nullptr, 0);
        EXPECT_LE(mount_count("/mnt/quil/late"), 1);
        if (round % 2 == 1) {
            // Now and then the late volume is unmounted again, so that creations keep being cut short.
            start();
            (void)status(CMD_DESTROY, destroy_request("/mnt/quil/late"));
            ASSERT_EQ(stop(), 0);
        }
        EXPECT_EQ(mount_count("/mnt/quil/a"), 1);
        EXPECT_EQ(mount_count("/mnt/quil/b"), 1);
        EXPECT_EQ(text_of("/mnt/quil/a/round"), std::to_string(round));
    }
    // Everything comes back from the images: unmount (the service saves) and mount again.
    start();
    for (const char* m : {"/mnt/quil/a", "/mnt/quil/b", "/mnt/quil/late"}) {
        if (mount_count(m) == 1) ASSERT_EQ(status(CMD_DESTROY, destroy_request(m)), 0) << m << log();
    }
    for (const char* name : {"a", "b", "late"}) {
        std::string m = std::string("/mnt/quil/") + name;
        ASSERT_EQ(status(CMD_CREATE, volume(m, std::string("/tmp/") + name + ".qli")), 0) << m << log();
        EXPECT_EQ(mount_count(m), 1);
    }
    EXPECT_EQ(text_of("/mnt/quil/a/round"), "19");
    EXPECT_EQ(text_of("/mnt/quil/a/data"), payload);
}

// The image file of a mounted volume removed, moved away or replaced behind the service's back: the
// next save never answers 0 for data that no path leads to. Where nothing stands at the image's path
// any more, the image is made there again, as the owner and the owner's alone, and saved in full, so
// that a reboot brings back the last save; whatever stands there (an empty file of the owner's too) is
// left alone.
struct VanishedImage {
    const char* name;
    void (*apply)(const std::string& image);
    int32_t status;   // of the owner's save after it
    bool made_again;  // the path holds the volume's image again
};

const VanishedImage kVanishedImages[] = {
    {"Removed", [](const std::string& image) { ASSERT_EQ(unlink(image.c_str()), 0); }, 0, true},
    {"MovedAway", [](const std::string& image) { ASSERT_EQ(rename(image.c_str(), (image + ".moved").c_str()), 0); }, 0,
     true},
    {"ReplacedByAnEmptyFileOfTheOwner",
     [](const std::string& image) {
         ASSERT_EQ(unlink(image.c_str()), 0);
         ASSERT_EQ(write_file(image, "", 0600), 0);
         ASSERT_EQ(chown(image.c_str(), kOwner, kOwner), 0);
     },
     -EEXIST, false},
    {"ReplacedByAnotherFileOfTheOwner",
     [](const std::string& image) {
         ASSERT_EQ(rename(image.c_str(), (image + ".moved").c_str()), 0);
         ASSERT_EQ(write_file(image, "another file", 0600), 0);
         ASSERT_EQ(chown(image.c_str(), kOwner, kOwner), 0);
     },
     -EEXIST, false},
    {"ReplacedByAFileTheOwnerMayNotWrite",
     [](const std::string& image) {
         ASSERT_EQ(rename(image.c_str(), (image + ".moved").c_str()), 0);
         ASSERT_EQ(write_file(image, "root's file", 0644), 0);
     },
     -EACCES, false},
    {"ReplacedByALinkOfAnotherUser",
     [](const std::string& image) {
         ASSERT_EQ(rename(image.c_str(), (image + ".moved").c_str()), 0);
         ASSERT_EQ(symlink("/tmp/elsewhere.qli", image.c_str()), 0);  // root's link in the owner's folder
     },
     -ELOOP, false},
};

class VanishedImageSave : public VolumeLifecycle, public testing::WithParamInterface<VanishedImage> {};

TEST_P(VanishedImageSave, NeverAnswersZeroForAnImageNoPathLeadsTo) {
    const VanishedImage& c = GetParam();
    const std::string image = home(kOwner) + "/vol.qli", m = "/mnt/quil/vol";
    write_config("\n[" + m + "]\nimage = " + image + "\nowner = 1000\nsize = 64m\n");
    start();
    ASSERT_EQ(mount_count(m), 1) << log();
    ASSERT_EQ(write_as(kOwner, m + "/first", "saved before"), 0);
    ASSERT_EQ(status(CMD_SAVE, save_request(m), kOwner), 0);
    c.apply(image);
    ASSERT_EQ(write_as(kOwner, m + "/second", "saved after"), 0);
    const std::string there = text_of(image);

    EXPECT_EQ(status(CMD_SAVE, save_request(m), kOwner), c.status) << log();
    struct stat st;
    if (!c.made_again) {
        EXPECT_EQ(text_of(image), there);
        EXPECT_NE(stat("/tmp/elsewhere.qli", &st), 0) << "a link of another user was followed";
        EXPECT_TRUE(logged("save [" + m + "]: its image " + image + " was removed or moved away and cannot be made again"))
            << log();
        return;
    }
    ASSERT_EQ(lstat(image.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_GT(st.st_size, 8192);
    EXPECT_TRUE(logged("save [" + m + "]: its image " + image + " was removed or moved away; made again and saved in full"))
        << log();
    // Later saves go to the image made again, and a reboot brings back the last save.
    ASSERT_EQ(write_as(kOwner, m + "/third", "saved last"), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request(m)), 0) << log();
    reboot({m});
    ASSERT_EQ(mount_count(m), 1) << log();
    EXPECT_EQ(find(list(), m)->automount_error, 0);
    EXPECT_EQ(text_of(m + "/first"), "saved before");
    EXPECT_EQ(text_of(m + "/second"), "saved after");
    EXPECT_EQ(text_of(m + "/third"), "saved last");
}

INSTANTIATE_TEST_SUITE_P(Cases, VanishedImageSave, testing::ValuesIn(kVanishedImages), case_name<VanishedImage>);

// The other saves of a volume whose image went away: the one at unmount and the one at stop (of a clean
// volume, too) make it again; a volume that is not saved before the reboot comes back empty, and its
// mount says why.
TEST_F(VolumeLifecycle, UnmountAndStopMakeAVanishedImageAgain) {
    std::string recipes;
    for (const char* name : {"a", "b", "c"})
        recipes += std::string("\n[/mnt/quil/") + name + "]\nimage = " + home(kOwner) + "/" + name +
                   ".qli\nowner = 1000\nsize = 64m\n" + (name[0] == 'c' ? "noautosave = yes\n" : "");
    write_config(recipes);
    start();
    for (const char* name : {"a", "b", "c"}) {
        const std::string m = std::string("/mnt/quil/") + name;
        ASSERT_EQ(write_as(kOwner, m + "/data", name), 0) << log();
        ASSERT_EQ(status(CMD_SAVE, save_request(m)), 0) << log();
        ASSERT_EQ(unlink((home(kOwner) + "/" + name + ".qli").c_str()), 0);
    }

    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/a")), 0) << log();
    EXPECT_EQ(access((home(kOwner) + "/a.qli").c_str(), F_OK), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/a", home(kOwner) + "/a.qli", "", 64 << 20)), 0) << log();
    EXPECT_EQ(text_of("/mnt/quil/a/data"), "a");

    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(logged("shutdown save [/mnt/quil/b]: gen ")) << log();
    EXPECT_EQ(access((home(kOwner) + "/b.qli").c_str(), F_OK), 0);
    EXPECT_NE(access((home(kOwner) + "/c.qli").c_str(), F_OK), 0);

    reboot({"/mnt/quil/a", "/mnt/quil/b", "/mnt/quil/c"});
    EXPECT_EQ(text_of("/mnt/quil/a/data"), "a");
    EXPECT_EQ(text_of("/mnt/quil/b/data"), "b");
    EXPECT_EQ(mount_count("/mnt/quil/c"), 1);
    EXPECT_EQ(entries_in("/mnt/quil/c"), 0);
    EXPECT_TRUE(logged("create [/mnt/quil/c]: image " + home(kOwner) + "/c.qli did not exist")) << log();
    EXPECT_FALSE(logged("create [/mnt/quil/b]: image"));
}

}  // namespace

namespace {

// The stand-in killed (kill -9) while a volume is mounted, its image file changed while it is down:
// the stand-in loaded again has lost the volume's image. Every save of the volume then goes as for a
// vanished image: the service opens the image at the recipe's path as the volume's holder, by the
// rules of a first save, and saves there (into the very file that was bound, or into one made again),
// or the save fails with a clear status and the volume stays mounted; never 0 for data no path leads
// to. A reboot then brings back the last save that answered 0.
enum class Trigger { save, periodic, stop, unmount, save_as };

struct LostBinding {
    const char* name;
    void (*apply)(const std::string& image);  // while the stand-in is down; null: left in place
    Trigger trigger;
    bool service_too;  // the service was killed with the stand-in and started again
    int32_t status;    // of the save or unmount; periodic and stop saves log theirs
    bool never_saved = false;  // the kill came before the first save: the image is still empty
    bool unpinned = false;     // the recipe has no owner: the volume is the owner's who mounted it
};

void move_away(const std::string& image) { ASSERT_EQ(rename(image.c_str(), (image + ".moved").c_str()), 0); }

const LostBinding kLostBindings[] = {
    {"InPlaceSave", nullptr, Trigger::save, false, 0},
    {"InPlaceNeverSavedSave", nullptr, Trigger::save, false, 0, true},
    {"InPlaceUnmountServiceToo", nullptr, Trigger::unmount, true, 0},
    {"MovedAwaySave", move_away, Trigger::save, false, 0},
    {"MovedAwayUnmountServiceToo", move_away, Trigger::unmount, true, 0},
    {"MovedAwayStopServiceToo", move_away, Trigger::stop, true, 0},
    {"RemovedStop", [](const std::string& image) { ASSERT_EQ(unlink(image.c_str()), 0); }, Trigger::stop, false, 0},
    {"MovedAwaySaveAs", move_away, Trigger::save_as, false, 0},
    {"RemovedPeriodicServiceToo", [](const std::string& image) { ASSERT_EQ(unlink(image.c_str()), 0); },
     Trigger::periodic, true, 0},
    {"RemovedSaveServiceTooUnpinned", [](const std::string& image) { ASSERT_EQ(unlink(image.c_str()), 0); },
     Trigger::save, true, 0, false, true},
    {"ReplacedByAnotherFileOfTheOwnerUnmount",
     [](const std::string& image) {
         move_away(image);
         ASSERT_EQ(write_file(image, "another file", 0600), 0);
         ASSERT_EQ(chown(image.c_str(), kOwner, kOwner), 0);
     },
     Trigger::unmount, false, -EEXIST},
    {"MovedBehindALinkOfTheOwnerSave",
     [](const std::string& image) {
         move_away(image);
         ASSERT_EQ(symlink("vol.qli.moved", image.c_str()), 0);
         ASSERT_EQ(lchown(image.c_str(), kOwner, kOwner), 0);
     },
     Trigger::save, false, 0},
    // The owner's link where the image was, to a file only root may write: opened as the owner, the
    // save is refused and root's file stays as it was.
    {"ALinkOfTheOwnerToRootsFileSave",
     [](const std::string& image) {
         move_away(image);
         ASSERT_EQ(write_file("/tmp/roots", "root's file", 0600), 0);
         ASSERT_EQ(symlink("/tmp/roots", image.c_str()), 0);
         ASSERT_EQ(lchown(image.c_str(), kOwner, kOwner), 0);
     },
     Trigger::save, false, -EACCES},
    {"FolderMovedBehindALinkOfAnotherUserSave",
     [](const std::string& image) {
         const std::string folder = image.substr(0, image.rfind('/'));
         ASSERT_EQ(rename(folder.c_str(), (folder + ".moved").c_str()), 0);
         ASSERT_EQ(symlink("imgs.moved", folder.c_str()), 0);  // root's link in the owner's folder
     },
     Trigger::save, false, -ELOOP},
};

class LostBindingSave : public VolumeLifecycle, public testing::WithParamInterface<LostBinding> {};

TEST_P(LostBindingSave, SavesWhereTheRecipeLeadsOrFailsClearly) {
    const LostBinding& c = GetParam();
    const std::string folder = home(kOwner) + "/imgs", image = folder + "/vol.qli", m = "/mnt/quil/vol";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
    write_config("\n[" + m + "]\nimage = " + image + "\nsize = 64m\n" +
                 (c.unpinned ? "mountable = no\n" : "owner = 1000\n") +
                 (c.trigger == Trigger::periodic ? "autosave = 1\n" : ""));
    start();
    if (c.unpinned) ASSERT_EQ(status(CMD_CREATE, volume(m, image, "", 64 << 20), kOwner), 0) << log();
    ASSERT_EQ(mount_count(m), 1) << log();
    ASSERT_EQ(write_as(kOwner, m + "/first", "saved before"), 0);
    if (!c.never_saved) ASSERT_EQ(status(CMD_SAVE, save_request(m), kOwner), 0) << log();
    ASSERT_EQ(write_as(kOwner, m + "/second", "saved after"), 0);

    if (c.service_too) {
        service_.signal(SIGKILL);
        ASSERT_EQ(service_.wait(kPatience), 128 + SIGKILL);
    }
    kill_standin();
    if (c.apply) c.apply(image);
    // What the files the image went to hold now: a save that fails leaves them as they are.
    const std::string there = text_of(image), moved = text_of(image + ".moved");
    if (c.service_too) start();  // loads the stand-in again; otherwise the next request does

    switch (c.trigger) {
        case Trigger::save:
            EXPECT_EQ(status(CMD_SAVE, save_request(m), kOwner), c.status) << log();
            break;
        case Trigger::save_as:
            EXPECT_EQ(status(CMD_SAVE, save_request(m, folder + "/new.qli"), kOwner), c.status) << log();
            EXPECT_NE(config().find("image = " + folder + "/new.qli\n"), std::string::npos) << config();
            break;
        case Trigger::unmount:
            EXPECT_EQ(status(CMD_DESTROY, destroy_request(m), kOwner), c.status) << log();
            EXPECT_EQ(mount_count(m), c.status == 0 ? 0 : 1);
            break;
        case Trigger::periodic:
            ASSERT_TRUE(wait_logged("autosave [" + m + "]")) << log();
            EXPECT_TRUE(logged("autosave [" + m + "]: gen ")) << log();
            break;
        case Trigger::stop:
            ASSERT_EQ(stop(), 0);
            EXPECT_TRUE(logged("shutdown save [" + m + "]: gen ")) << log();
            break;
    }
    if (c.status != 0) {
        EXPECT_EQ(text_of(image), there);
        EXPECT_EQ(text_of(image + ".moved"), moved);
        EXPECT_EQ(text_of(m + "/second"), "saved after");
        EXPECT_TRUE(logged("save [" + m + "]: its image " + image + " was removed or moved away and cannot be made again"))
            << log();
        return;
    }
    if (c.trigger != Trigger::unmount) EXPECT_EQ(mount_count(m), 1);
    struct stat st;
    ASSERT_EQ(stat(c.trigger == Trigger::save_as ? (folder + "/new.qli").c_str() : image.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);  // opened or made as the volume's holder
    reboot({m});
    if (c.unpinned) ASSERT_EQ(status(CMD_CREATE, volume(m, image, "", 64 << 20), kOwner), 0) << log();
    ASSERT_EQ(mount_count(m), 1) << log();
    EXPECT_EQ(find(list(), m)->automount_error, 0);
    EXPECT_EQ(text_of(m + "/first"), "saved before");
    EXPECT_EQ(text_of(m + "/second"), "saved after");
}

INSTANTIATE_TEST_SUITE_P(Cases, LostBindingSave, testing::ValuesIn(kLostBindings), case_name<LostBinding>);

}  // namespace
