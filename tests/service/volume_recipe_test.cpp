// Every save of a live volume goes through the recipe the volume was mounted from: the real quilmemd
// and the stand-in, driven by root and two ordinary users. A user who owns the folder above another
// user's (or root's) volume renames it onto the place of her own recipe, after removing the volume's
// image: no save (request, unmount, periodic, at stop; after a restart of the service or of the
// stand-in) writes the volume into her recipe's image.
#include "tests/service/volume_service.h"

#include <sys/stat.h>

using namespace quil::test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

const std::string kFolder = "/mnt/quil/a";  // the owner's folder
const std::string kMoved = kFolder + "/c2/v";  // her recipe's place, where the volume comes to

// Who saves the volume once it stands at her recipe's place.
enum class Saver { request, unmount, periodic, stop };
// What went away and came back between the mount and the rename: the service, the stand-in, or the
// service with the record of who holds which volume (the volume is then one it does not know).
enum class Restart { none, service, standin, record_lost };
// Where her recipe's image lies: a file only root may reach, or her folder (open to all).
enum class Target { roots, hers };

struct MoveCase {
    const char* name;
    Saver saver;
    Restart restart;
    uint32_t victim;         // the user whose volume is moved (root or the other user)
    Target target;
    bool admin_only;         // switched on after her recipe was stored
};

const MoveCase kMoves[] = {
    {"periodic save of roots volume", Saver::periodic, Restart::none, kRoot, Target::roots, false},
    {"periodic save after a standin restart", Saver::periodic, Restart::standin, kRoot, Target::roots, false},
    {"periodic save after a service restart", Saver::periodic, Restart::service, kRoot, Target::roots, false},
    {"periodic save with admin_only on", Saver::periodic, Restart::none, kRoot, Target::roots, true},
    {"periodic save of another users volume", Saver::periodic, Restart::none, kOther, Target::hers, false},
    {"periodic save of roots volume whose record was lost", Saver::periodic, Restart::record_lost, kRoot,
     Target::hers, false},
    {"stop save of roots volume", Saver::stop, Restart::none, kRoot, Target::roots, false},
    {"stop save after a standin restart", Saver::stop, Restart::standin, kRoot, Target::roots, false},
    {"stop save after a service restart", Saver::stop, Restart::service, kRoot, Target::roots, false},
    {"stop save of another users volume after a standin restart", Saver::stop, Restart::standin, kOther,
     Target::hers, false},
    {"her save request after a standin restart", Saver::request, Restart::standin, kRoot, Target::roots, false},
    {"her unmount after a service restart", Saver::unmount, Restart::service, kRoot, Target::roots, false},
};

class VolumeMovedOntoHerRecipe : public VolumeService, public testing::WithParamInterface<MoveCase> {
protected:
    std::string target() const {
        return GetParam().target == Target::roots ? "/root/.ssh/authorized_keys" : kFolder + "/x.qli";
    }
};

// Her recipe (stored before, not mountable, saved every 2 s) names `target`; the victim's volume
// (mode 1777, its image in her folder) holds her line; she removes that image and moves the volume
// onto her recipe's place; then the volume is saved.
TEST_P(VolumeMovedOntoHerRecipe, IsNeverSavedIntoHerRecipesImage) {
    const MoveCase& c = GetParam();
    ASSERT_EQ(sandbox_fresh("/root"), 0);
    ASSERT_EQ(chmod("/root", 0700), 0);
    ASSERT_EQ(mkdir("/root/.ssh", 0700), 0);
    write_config("\n[" + kMoved + "]\nimage = " + target() + "\nowner = 1000\nautosave = 2\nmountable = no\n");
    start();
    // Her folder, open to all (not sticky), and the folder the victim's volume is mounted in.
    ASSERT_EQ(mkdir(kFolder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(kFolder.c_str(), 0777), 0);
    ASSERT_EQ(chown(kFolder.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(as_user(kOwner, [] { return mkdir((kFolder + "/c1").c_str(), 0777) || chmod((kFolder + "/c1").c_str(), 0777); }), 0);
    const std::string image = kFolder + "/victim.qli";
    auto victims = volume(kFolder + "/c1/v", image, "", 64 * MiB);
    victims.mode = 01777;
    ASSERT_EQ(status(CMD_CREATE, victims, c.victim), 0) << log();
    ASSERT_EQ(write_as(kOwner, kFolder + "/c1/v/line", "her line\n"), 0);

    if (c.restart == Restart::service || c.restart == Restart::record_lost) {
        ASSERT_EQ(stop(), 0);
        if (c.restart == Restart::record_lost) {
            ASSERT_EQ(unlink("/run/quilmemd/holders"), 0);
        }
        start();
    } else if (c.restart == Restart::standin) {
        kill_standin();
    }
    if (c.admin_only) {
        quil_settings on{};
        on.admin_only = 1;
        ASSERT_EQ(status(CMD_SET_SETTINGS, on), 0);
    }
    ASSERT_EQ(as_user(kOwner, [&] {
                  return unlink(image.c_str()) || rename((kFolder + "/c1").c_str(), (kFolder + "/c2").c_str());
              }),
              0);
    ASSERT_EQ(mount_count(kMoved), 1);

    switch (c.saver) {
        case Saver::request: (void)status(CMD_SAVE, save_request(kMoved), kOwner); break;
        case Saver::unmount: (void)status(CMD_DESTROY, destroy_request(kMoved), kOwner); break;
        case Saver::periodic: ASSERT_TRUE(wait_logged("autosave [" + kMoved + "]")) << log(); break;
        case Saver::stop:
            ASSERT_EQ(stop(), 0);
            EXPECT_TRUE(logged("shutdown save [" + kMoved + "]")) << log();
            break;
    }
    struct stat st {};
    const std::string written = text_of(target());
    EXPECT_EQ(lstat(target().c_str(), &st), -1)
        << target() << ": " << st.st_size << " bytes of uid " << st.st_uid << ", her line "
        << (written.find("her line") != std::string::npos ? "inside" : "not inside") << "\n" << log();
    if (mount_count(kMoved) == 1) {
        EXPECT_EQ(text_of(kMoved + "/line"), "her line\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeMovedOntoHerRecipe, testing::ValuesIn(kMoves), case_name<MoveCase>);


// The same for the folder write-back: her folder-backed recipe saved every 2 s, its volume and guard
// moved away by a rename, and root's volume moved onto its place, with a folder of hers where the
// guard was. Neither the periodic write-back nor the one at stop is tried into it (the mirror, which
// keeps no state of root's volume, would refuse it as well), and nothing of root's lands there.
class RootsVolumeMovedOntoHerFolderRecipe : public VolumeService {};

TEST_F(RootsVolumeMovedOntoHerFolderRecipe, IsNeverWrittenBackIntoHerGuard) {
    const std::string place = sandbox_scratch();
    ASSERT_EQ(chown(place.c_str(), kOwner, kOwner), 0);
    const std::string c1 = place + "/c1", c2 = place + "/c2", mine = c2 + "/f";
    ASSERT_EQ(as_user(kOwner, [&] { return mkdir(c2.c_str(), 0755) || mkdir(mine.c_str(), 0755); }), 0);
    ASSERT_EQ(write_as(kOwner, mine + "/hers", "her file\n"), 0);
    start();
    auto folder = volume(mine, "", "", 64 * MiB);
    set_text(folder.source, mine);
    folder.autosave = 2;
    ASSERT_EQ(status(CMD_CONFIG_ADD, folder, kOwner), 0) << log();
    ASSERT_EQ(status(CMD_CREATE, folder, kOwner), 0) << log();
    // Root's volume in a folder of hers, with a file any user may read.
    ASSERT_EQ(as_user(kOwner, [&] { return mkdir(c1.c_str(), 0777) || chmod(c1.c_str(), 0777); }), 0);
    ASSERT_EQ(status(CMD_CREATE, volume(c1 + "/f", "", "", 64 * MiB)), 0) << log();
    ASSERT_EQ(write_file(c1 + "/f/roots", "root's file\n", 0644), 0);
    // Her folder volume and its guard go aside; root's volume comes to their place, beside a folder
    // of hers named as the guard.
    ASSERT_EQ(as_user(kOwner, [&] {
                  return rename(c2.c_str(), (place + "/c3").c_str()) || mkdir((c1 + "/f.quilmem").c_str(), 0755) ||
                         rename(c1.c_str(), c2.c_str());
              }),
              0);
    ASSERT_EQ(mount_count(mine), 1);
    ASSERT_TRUE(wait_logged("autosync [" + mine + "]")) << log();
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(logged("shutdown sync [" + mine + "]")) << log();
    for (const std::string pass : {"autosync [", "shutdown sync ["})
        for (const std::string outcome : {"] done", "] failed"}) EXPECT_FALSE(logged(pass + mine + outcome)) << log();
    EXPECT_EQ(names_in(mine + ".quilmem"), ".\n..\n");
}

}  // namespace
