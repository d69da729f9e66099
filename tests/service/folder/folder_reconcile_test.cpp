// What quilmemd makes of folder-backed leftovers at start-up and on SIGHUP: every row of guard, record
// and source folder, each with its log line, and the volumes a killed service left mounted.
#include "service/mirror/foldsync.h"
#include "service/folder/guard.h"
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

class FolderReconcile : public VolumeService {
protected:
    void SetUp() override {
        VolumeService::SetUp();
        base_ = sandbox_scratch();
    }
    // Paths of this test's own (the check for programs using a folder goes by path).
    std::string base_;
    // A folder of `owner` with one file, below the sandbox's /tmp.
    std::string folder(const std::string& name, uint32_t owner = kOwner) {
        std::string f = base_ + "/" + name;
        EXPECT_EQ(mkdir(f.c_str(), 0755), 0);
        EXPECT_EQ(chown(f.c_str(), owner, owner), 0);
        EXPECT_EQ(write_file(f + "/file", name + "\n"), 0);
        return f;
    }
    // What a swap leaves: the tree at the guard, an empty closed folder in its place.
    static void swap_by_hand(const std::string& f) {
        ASSERT_EQ(rename(f.c_str(), (f + ".quilmem").c_str()), 0);
        ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
    }
    // A folder-backed recipe of the user 1000, with a limit: several volumes of one user without one
    // would each take the user's whole share.
    static std::string recipe(const std::string& f, const std::string& extra) {
        return "\n[" + f + "]\nsize = 64m\nsource = " + f + "\nowner = 1000\n" + extra;
    }
    // The stored section of a recipe.
    std::string section(const std::string& f) const {
        std::string conf = config();
        size_t at = conf.find("[" + f + "]\n");
        return at == std::string::npos ? std::string() : conf.substr(at, conf.find("\n\n", at) - at);
    }
};

TEST_F(FolderReconcile, EveryRowOfAFolderAtRest) {
    std::string adopt = folder("adopt"), adopt_mount = folder("adopt-mount"), foreign = folder("foreign", kOther),
                stranded = folder("stranded"), stale = folder("stale"), healed = folder("healed"),
                kept = folder("kept", kOther), recover_foreign = folder("recover-foreign", kOther);
    for (const std::string& f : {adopt, adopt_mount, foreign, stranded, healed, kept, recover_foreign}) swap_by_hand(f);
    ASSERT_EQ(write_file(stranded + "/written-meanwhile", "x"), 0);
    write_config(recipe(adopt, "mountable = no\n") + recipe(adopt_mount, "") + recipe(foreign, "mountable = no\n") +
                 recipe(stranded, "swapped = yes\n") + recipe(stale, "swapped = yes\nmountable = no\n") +
                 recipe(healed, "stranded = yes\nmountable = no\n") + recipe(kept, "swapped = yes\nmountable = no\n") +
                 recipe(recover_foreign, "swapped = yes\n"));
    start();

    // A guard without a record (the service died between the swap and writing it down) is the
    // recipe's when its owner is the pinned one; not mounted, it goes back in place.
    EXPECT_TRUE(logged("adopted swapped folder at " + adopt + " (recovered orphaned guard)")) << log();
    EXPECT_TRUE(logged("restored folder at " + adopt + " (swap left by a previous session)"));
    EXPECT_EQ(text_of(adopt + "/file"), "adopt\n");
    EXPECT_EQ(guard_exists(adopt.c_str()), 0);
    // ... or, to be mounted, is copied in again.
    EXPECT_TRUE(logged("adopted swapped folder at " + adopt_mount + " (recovered orphaned guard)"));
    EXPECT_TRUE(logged("created folder-backed volume at " + adopt_mount + " (size 67108864) [recovered]"));
    EXPECT_EQ(mount_count(adopt_mount), 1);
    EXPECT_EQ(text_of(adopt_mount + "/file"), "adopt-mount\n");
    // Someone else's guard is left for a person to look at.
    EXPECT_TRUE(logged("NOT adopting guard at " + foreign + ".quilmem: failed structural vet or owner pin (left in place for manual review)"));
    EXPECT_EQ(text_of(foreign + ".quilmem/file"), "foreign\n");
    // Files written into the empty source folder strand the recipe; it is not mounted.
    EXPECT_TRUE(logged("STRANDED folder recipe at " + stranded + ": a real directory occupies the source while " + stranded +
                       ".quilmem still holds the mirrored tree \xe2\x80\x94 empty (or remove) the directory and reload the "
                       "daemon to recover, or rename the guard back by hand after salvaging what you need"));
    EXPECT_TRUE(logged("auto-mount [" + stranded + "] skipped: recipe is STRANDED"));
    EXPECT_EQ(mount_count(stranded), 0);
    EXPECT_EQ(text_of(stranded + "/written-meanwhile"), "x");
    // A record whose guard is gone is dropped.
    EXPECT_TRUE(logged("cleared stale sync state at " + stale + " (no guard present)"));
    EXPECT_EQ(text_of(stale + "/file"), "stale\n");
    // A stranded recipe whose source folder was emptied is swapped again (and, not mounted, put back).
    EXPECT_TRUE(logged("healed stranded folder at " + healed + " (obstruction gone; guard readopted)"));
    EXPECT_TRUE(logged("restored folder at " + healed + " (swap left by a previous session)"));
    EXPECT_EQ(text_of(healed + "/file"), "healed\n");
    // A guard whose owner is not the pinned one is neither put back nor mounted.
    EXPECT_TRUE(logged("restore [" + kept + "]: owner pin mismatch (pin 1000, current uid 1001)"));
    EXPECT_TRUE(logged("cannot restore folder at " + kept + ": guard failed the vet or owner pin (kept; swapped state kept)"));
    EXPECT_EQ(text_of(kept + ".quilmem/file"), "kept\n");
    EXPECT_TRUE(logged("recover [" + recover_foreign + "]: owner pin mismatch (pin 1000, current uid 1001)"));
    EXPECT_TRUE(logged("auto-mount [" + recover_foreign + "] failed: Permission denied"));
    EXPECT_EQ(mount_count(recover_foreign), 0);

    const std::string conf = config();
    EXPECT_EQ(section(adopt).find("swapped"), std::string::npos) << conf;
    EXPECT_NE(section(adopt_mount).find("swapped = yes"), std::string::npos) << conf;
    EXPECT_EQ(section(foreign).find("swapped"), std::string::npos) << conf;
    EXPECT_NE(section(stranded).find("stranded = yes"), std::string::npos) << conf;
    EXPECT_EQ(section(stranded).find("swapped"), std::string::npos) << conf;
    EXPECT_EQ(section(stale).find("swapped"), std::string::npos) << conf;
    EXPECT_EQ(section(healed).find("stranded"), std::string::npos) << conf;
    EXPECT_NE(section(kept).find("swapped = yes"), std::string::npos) << conf;
    EXPECT_EQ(find(list(), stranded)->sync_state, 2u);
    EXPECT_EQ(find(list(), recover_foreign)->automount_error, -13);

    // Once the obstruction is gone, a reload heals the stranded recipe and mounts it.
    ASSERT_EQ(unlink((stranded + "/written-meanwhile").c_str()), 0);
    service_.signal(SIGHUP);
    ASSERT_TRUE(wait_logged("healed stranded folder at " + stranded + " (obstruction gone; guard readopted)")) << log();
    ASSERT_TRUE(wait_logged("auto-mounted [" + stranded + "]")) << log();
    EXPECT_EQ(text_of(stranded + "/file"), "stranded\n");
}

TEST_F(FolderReconcile, VolumesLeftMountedByAKilledService) {
    // A volume whose record never reached the file.
    std::string unrecorded = folder("unrecorded");
    // A copy-in cut short: the volume is mounted, closed to all but root, and holds part of the guard.
    std::string cut = folder("cut");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write_file(cut + "/f" + std::to_string(i), std::string(1000 + i, 'c')), 0);
    // A volume open to its owner without the mark of a complete copy-in: it cannot be told what is whose.
    std::string opened = folder("opened");
    // An unmount cut short after the volume was made read-only.
    std::string frozen = folder("frozen");
    write_config(recipe(unrecorded, "") + recipe(frozen, ""));
    start();
    ASSERT_EQ(mount_count(unrecorded), 1) << log();
    ASSERT_EQ(mount_count(frozen), 1);
    ASSERT_EQ(write_file(unrecorded + "/new", "written in the volume\n"), 0);
    ASSERT_EQ(stop(), 0);
    // The states a kill -9 leaves: a record lost, a volume left read-only, copy-ins cut short.
    write_config(recipe(unrecorded, "") + recipe(frozen, "swapped = yes\n") + recipe(cut, "swapped = yes\n") +
                 recipe(opened, "swapped = yes\n"));
    struct mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    ASSERT_EQ(mount_setattr(AT_FDCWD, frozen.c_str(), 0, &ro, sizeof ro), 0) << strerror(errno);
    const std::string cut_tree = manifest(cut);
    const std::string opened_tree = manifest(opened);
    for (const std::string& f : {cut, opened}) {
        swap_by_hand(f);
        ASSERT_EQ(mount_volume(f, "zeroelide,synctrack"), 0);
        ASSERT_EQ(chmod(f.c_str(), 0700), 0);
        ASSERT_EQ(write_file(f + "/f0", std::string(1000, 'c')), 0);
    }
    // Entries the cut-short copy-in had made whose guard copies were deleted before the next start:
    // the completed copy-in drops them, or the next write-back would bring them back into the guard.
    ASSERT_EQ(write_file(cut + "/deleted-meanwhile", "d"), 0);
    ASSERT_EQ(mkdir((cut + "/gone").c_str(), 0700), 0);
    ASSERT_EQ(write_file(cut + "/gone/inner", "i"), 0);
    ASSERT_EQ(chown(opened.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(write_file(opened + "/only-in-the-volume", "?"), 0);

    start();
    EXPECT_TRUE(logged("adopted swapped folder at " + unrecorded + " (live volume over its guard)")) << log();
    EXPECT_NE(section(unrecorded).find("swapped = yes"), std::string::npos) << config();
    EXPECT_TRUE(logged("foldwatch: watching " + unrecorded + ".quilmem"));
    EXPECT_TRUE(logged("completed the cut-short copy-in of " + cut));
    EXPECT_EQ(manifest(cut, ManifestOptions{true, false, false}), manifest(cut + ".quilmem", ManifestOptions{true, false, false}));
    EXPECT_TRUE(logged("volume at " + frozen + " was left read-only by an unmount that did not finish: writable again"));
    EXPECT_EQ(write_file(frozen + "/after", "writable\n"), 0);
    EXPECT_TRUE(logged("copy-in of " + opened + " was cut short and cannot be completed: Directory not empty (the volume "
                       "stays mounted; its guard " + opened + ".quilmem is never written to from it: unmount it and mount it again)"));

    // Each goes on as a folder volume: written back and put back at unmount.
    for (const std::string& f : {unrecorded, cut, frozen}) ASSERT_EQ(status(CMD_DESTROY, destroy_request(f)), 0) << f << log();
    EXPECT_EQ(text_of(unrecorded + "/new"), "written in the volume\n");
    EXPECT_EQ(manifest(cut), cut_tree);
    EXPECT_EQ(text_of(frozen + "/after"), "writable\n");
    // The one that cannot be trusted never touches its guard.
    EXPECT_EQ(status(CMD_SAVE, save_request(opened)), ERR_SYNC_FAILED);
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(opened)), ERR_SYNC_FAILED);
    EXPECT_EQ(mount_count(opened), 1);
    EXPECT_EQ(manifest(opened + ".quilmem"), opened_tree);
}

void killed_after_the_mark(const char*) { raise(SIGKILL); }

TEST_F(FolderReconcile, ACopyInKilledAfterItsMarkOpensAtTheNextStart) {
    std::string f = folder("marked");
    ASSERT_EQ(chmod(f.c_str(), 0750), 0);
    set_xattr(f, "user.note", "the folder's own");
    start();  // brings up the stand-in
    ASSERT_EQ(stop(), 0);
    swap_by_hand(f);
    set_mtime(f + ".quilmem", 1500000000, 123456789);
    ASSERT_EQ(mount_volume(f, "zeroelide,synctrack"), 0);
    // The copy-in stopped where a kill may stop it: the volume marked complete, its root still closed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        foldsync_set_mark_seam(killed_after_the_mark);
        _exit(foldsync_populate(f.c_str()) == 0 ? 0 : 1);
    }
    int ended = 0;
    ASSERT_EQ(waitpid(pid, &ended, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << "the copy-in ended otherwise: " << ended;
    EXPECT_NE(write_as(kOwner, f + "/early", "x"), 0) << "the root opened before its time";

    write_config(recipe(f, "swapped = yes\n"));
    start();
    EXPECT_TRUE(logged("completed the cut-short copy-in of " + f + " (its root takes the owner, mode and times of " + f +
                       ".quilmem)"))
        << log();
    EXPECT_EQ(manifest(f), manifest(f + ".quilmem"));
    // The owner works in the volume, and the unmount writes it back: a file the copy-in brought, changed
    // since, too (the state kept by the copy-in tells the write-back that the guard's file is its own).
    ASSERT_EQ(write_as(kOwner, f + "/new", "written after the start\n"), 0);
    ASSERT_EQ(write_file(f + "/file", "changed after the start\n"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request(f)), 0) << log();
    EXPECT_EQ(text_of(f + "/new"), "written after the start\n");
    EXPECT_EQ(text_of(f + "/file"), "changed after the start\n");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
