// Folder-backed volumes through quilmemd and the stand-in: the round trip of a whole tree, the checks
// before a folder is taken, the write-back figures, a full guard disk, the guard watch, and what the
// unmount does to the guard when it cannot write back.
#include "service/mirror/foldcopy.h"
#include "service/folder/guard.h"
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"

#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

constexpr off_t kMiB = 1 << 20;

quil_wire_volume_config folder_volume(const std::string& folder, uint64_t size = 0) {
    quil_wire_volume_config c = volume(folder, "", "", size);
    set_text(c.source, folder);
    return c;
}

ManifestOptions without_special() {
    ManifestOptions o;
    o.with_special = false;
    return o;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class FolderService : public VolumeService {
protected:
    void SetUp() override {
        VolumeService::SetUp();
        // The users' own home folders, which are never a volume's source.
        ASSERT_EQ(sandbox_bind_file("/etc/passwd",
                                    "root:x:0:0:root:/root:/bin/sh\n"
                                    "owner:x:1000:1000::/tmp/home1000:/bin/sh\n"
                                    "other:x:1001:1001::/tmp/home1001:/bin/sh\n"),
                  0);
    }
    // The folder's recipe, stored by `uid` (the folder's owner becomes its pin), and the volume.
    int32_t add(const std::string& folder, uint32_t uid = kRoot, uint64_t size = 0) {
        return status(CMD_CONFIG_ADD, folder_volume(folder, size), uid);
    }
    int32_t mount(const std::string& folder, uint32_t uid = kRoot, uint64_t size = 0) {
        return status(CMD_CREATE, folder_volume(folder, size), uid);
    }
    int32_t destroy(const std::string& folder, uint32_t flags = 0, uint32_t uid = kRoot) {
        return status(CMD_DESTROY, destroy_request(folder, flags), uid);
    }
    Reply save(const std::string& folder) { return request(CMD_SAVE, save_request(folder)); }
    // The bytes a successful write-back wrote, or ~0 when it failed.
    uint64_t saved_bytes(const std::string& folder) {
        Reply r = save(folder);
        if (r.rc < 0 || r.status != 0) return ~0ull;
        quil_save_result res = r.as<quil_save_result>();
        EXPECT_EQ(res.generation, 0u);
        return res.bytes;
    }
    // A folder of the owner's own to keep folders in. Its path is this test's alone: the check for
    // programs using a folder goes by path, and tests run side by side in other namespaces.
    static std::string place() {
        std::string p = sandbox_scratch();
        EXPECT_EQ(chown(p.c_str(), kOwner, kOwner), 0);
        return p;
    }
    quil_wire_volume_info info_of(const std::string& folder) {
        auto l = list();
        const quil_wire_volume_info* i = find(l, folder);
        return i ? *i : quil_wire_volume_info{};
    }
};

// ---- the round trip

class FolderRoundTrip : public FolderService, public testing::WithParamInterface<const char*> {};

TEST_P(FolderRoundTrip, TheFolderComesBackAsTheVolumeLeftIt) {
    std::string base = sandbox_scratch() + "/fs";
    if (std::string(GetParam()) == "ext4")
        ASSERT_EQ(mount_ext4(base, 256), 0);
    else
        ASSERT_EQ(mount_tmpfs(base, "size=512m"), 0);
    ASSERT_EQ(chown(base.c_str(), kOwner, kOwner), 0);  // the owner's own place: it may move its folder
    std::string f = base + "/folder";
    build_tree(f);
    if (HasFailure()) return;
    const std::string before = manifest(f, without_special());
    start();

    ASSERT_EQ(add(f, kOwner), 0) << log();
    EXPECT_NE(config().find("source = " + f + "\n"), std::string::npos) << config();
    EXPECT_NE(config().find("owner = 1000\n"), std::string::npos) << config();
    ASSERT_EQ(mount(f, kOwner), 0) << log();
    // A user's volume asked for without a limit gets the user's share.
    EXPECT_TRUE(logged("created folder-backed volume at " + f + " (size " + std::to_string(user_share()) + ")")) << log();
    EXPECT_EQ(mount_count(f), 1);
    EXPECT_EQ(manifest(f, without_special()), before);
    // The two entries a volume cannot hold stay in the guard, and the report names them.
    std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
    EXPECT_NE(report.find("2 entries could not be mirrored:"), std::string::npos) << report;
    EXPECT_NE(report.find("  pipe: special file (socket/fifo/device): not representable\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  sock: special file (socket/fifo/device): not representable\n"), std::string::npos) << report;
    quil_wire_volume_info info = info_of(f);
    EXPECT_EQ(info.folder_backed, 1u);
    EXPECT_EQ(info.sync_state, 1u);
    EXPECT_EQ(info.mounted, 1u);
    quil_wire_volume_details d = request(CMD_DETAILS, path_request(f)).as<quil_wire_volume_details>();
    EXPECT_STREQ(d.source, f.c_str());
    // A folder volume keeps its name.
    EXPECT_EQ(status(CMD_RENAME, rename_request(f, base + "/elsewhere")), -1);

    change_volume(f);
    if (HasFailure()) return;
    const std::string after = manifest(f, without_special());
    EXPECT_NE(saved_bytes(f), ~0ull) << log();
    EXPECT_EQ(manifest(f + ".quilmem", without_special()), after);
    EXPECT_EQ(info_of(f).dirty, 0u);

    write_at(f + "/sub/deeper/leaf.dat", 0, "last words");
    const std::string last = manifest(f, without_special());
    ASSERT_EQ(destroy(f), 0) << log();
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    EXPECT_EQ(manifest(f, without_special()), last);
    struct stat st;
    EXPECT_EQ(lstat((f + "/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(lstat((f + "/sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(config().find("swapped"), std::string::npos) << config();
    EXPECT_EQ(info_of(f).sync_state, 0u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FolderRoundTrip, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// ---- which folders may be taken

struct Vetting {
    const char* name;
    std::function<std::string()> folder;  // prepares the case; the folder to vet
    uint32_t uid;
    int32_t vet;  // CMD_VET_FOLDER
    int32_t add;  // CMD_CONFIG_ADD with the folder as source; a refusal stores nothing
};

std::string fresh_dir(const std::string& path, uint32_t owner = kOwner, mode_t mode = 0755) {
    (void)mkdir(path.c_str(), mode);
    (void)chmod(path.c_str(), mode);
    (void)chown(path.c_str(), owner, owner);
    return path;
}

const Vetting kVetting[] = {
    {"a folder on tmpfs", [] { return fresh_dir("/tmp/home1000/plain"); }, kOwner, 0, 0},
    {"root vets any folder", [] { return fresh_dir("/tmp/home1000/plain"); }, kRoot, 0, 0},
    {"the very source of a recipe", [] { return std::string("/tmp/proj/src"); }, kRoot, 0, 0},
    {"a folder on ramfs", [] {
         std::string d = fresh_dir("/tmp/ram", kRoot);
         EXPECT_EQ(mount("ram", d.c_str(), "ramfs", 0, nullptr), 0);
         return fresh_dir(d + "/f");
     }, kRoot, -95, -95},
    {"a folder with a mount inside", [] {
         std::string d = fresh_dir("/tmp/home1000/holder");
         EXPECT_EQ(mount_tmpfs(d + "/inner", "size=1m"), 0);
         return d;
     }, kRoot, -16, -16},
    {"a folder that is a mount point", [] {
         std::string d = fresh_dir("/tmp/mounted", kRoot);
         EXPECT_EQ(mount_tmpfs(d, "size=1m"), 0);
         return d;
     }, kRoot, -16, -16},
    {"a guard's name", [] { return fresh_dir("/tmp/home1000/old.quilmem"); }, kOwner, -996, -996},
    {"a folder inside a guard", [] { fresh_dir("/tmp/home1000/x.quilmem"); return fresh_dir("/tmp/home1000/x.quilmem/in"); }, kRoot, -996, -996},
    {"a folder below /etc", [] { return std::string("/etc/quiltest"); }, kRoot, -996, -1},
    {"the owner's home folder", [] { return std::string("/tmp/home1000"); }, kRoot, -996, -996},
    {"the settings in a home folder", [] { return fresh_dir("/tmp/home1000/.config"); }, kOwner, -996, -996},
    {"another user's folder in sticky /tmp", [] { return fresh_dir("/tmp/theirs", kOther); }, kOwner, -13, -13},
    {"a folder the caller cannot move", [] { fresh_dir("/tmp/closed", kRoot, 0755); return fresh_dir("/tmp/closed/f"); }, kOwner, -13, -13},
    {"a missing folder", [] { return std::string("/tmp/home1000/none"); }, kOwner, -2, -2},
    {"a file", [] { EXPECT_EQ(write_file("/tmp/home1000/file", "x"), 0); return std::string("/tmp/home1000/file"); }, kRoot, -20, -20},
    {"the parent of another recipe's source", [] { return std::string("/tmp/proj"); }, kRoot, -996, -996},
    {"a folder inside another recipe's source", [] { return fresh_dir("/tmp/proj/src/in", kOther); }, kRoot, -996, -996},
    {"a live volume", [] { return std::string("/mnt/quil/live"); }, kRoot, -17, -16},
    {"a folder whose guard exists", [] { fresh_dir("/tmp/home1000/g.quilmem"); return fresh_dir("/tmp/home1000/g"); }, kRoot, -17, 0},
};

class FolderVetting : public FolderService, public testing::WithParamInterface<Vetting> {};

TEST_P(FolderVetting, AnswersAndStoresNothingOnRefusal) {
    const Vetting& c = GetParam();
    fresh_dir("/tmp/proj", kOther);
    fresh_dir("/tmp/proj/src", kOther);
    write_config("\n[/tmp/proj/src]\nsource = /tmp/proj/src\nowner = 1001\nmountable = no\n");
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/live")), 0);
    std::string folder = c.folder();
    if (HasFailure()) return;
    const std::string conf = config();
    EXPECT_EQ(status(CMD_VET_FOLDER, path_request(folder), c.uid), c.vet) << folder << "\n" << log();
    EXPECT_EQ(add(folder, c.uid), c.add) << log();
    if (c.add != 0) {
        EXPECT_EQ(config(), conf);
    }
    for (const char* m : {"/tmp/ram", "/tmp/home1000/holder/inner", "/tmp/mounted"}) (void)umount2(m, MNT_DETACH);
}

std::string vetting_name(const testing::TestParamInfo<Vetting>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) out += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, FolderVetting, testing::ValuesIn(kVetting), vetting_name);

// ---- creation: pins, programs in the folder, a copy-in that cannot finish

TEST_F(FolderService, CreationChecksAndUndoesWhatItCannotFinish) {
    std::string f = fresh_dir(place() + "/work");
    put_file(f + "/a", std::string(3 * kMiB, 'a'));
    ASSERT_EQ(chown((f + "/a").c_str(), kOwner, kOwner), 0);
    const std::string before = manifest(f);
    start();
    ASSERT_EQ(add(f, kOwner), 0);
    // Another user may not mount it, not even by naming it.
    EXPECT_EQ(mount(f, kOther), -13);
    // A program working in the folder would go on writing into the guard.
    pid_t inside = fork();
    ASSERT_GE(inside, 0);
    if (inside == 0) {
        if (chdir(f.c_str()) == 0) pause();
        _exit(1);
    }
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         access(("/proc/" + std::to_string(inside) + "/cwd/a").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mount(f), -16);
    kill(inside, SIGKILL);
    waitpid(inside, nullptr, 0);
    EXPECT_EQ(manifest(f), before);
    EXPECT_EQ(guard_exists(f.c_str()), 0);

    // A volume too small for the folder: the copy-in fails and everything goes back.
    EXPECT_EQ(mount(f, kOwner, 2 << 20), -28) << log();
    EXPECT_TRUE(logged("create [" + f + "]: copy-in failed: No space left on device (volume detached)")) << log();
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    EXPECT_EQ(manifest(f), before);
    EXPECT_EQ(config().find("swapped"), std::string::npos) << config();

    // The swap cannot be recorded (the configuration's folder takes no new file): it is undone before
    // anything is mounted.
    std::string conf_dir = conf_.substr(0, conf_.rfind('/'));
    ASSERT_EQ(set_flags(conf_dir, FS_IMMUTABLE_FL), 0);
    EXPECT_EQ(mount(f, kOwner), -1) << log();
    ASSERT_EQ(set_flags(conf_dir, 0), 0);
    EXPECT_TRUE(logged("sync state for " + f + " NOT recorded (swapped=1 stranded=0): Operation not permitted")) << log();
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    EXPECT_EQ(manifest(f), before);

    // A pin that does not name the folder's owner.
    write_config("\n[" + f + "]\nsource = " + f + "\nowner = 1001\n");
    EXPECT_EQ(mount(f), -13);
    EXPECT_TRUE(logged("create [" + f + "]: owner pin mismatch (pin 1001, current uid 1000)")) << log();
    write_config("\n[" + f + "]\nsource = " + f + "\n");
    EXPECT_EQ(mount(f), -13);
    EXPECT_TRUE(logged("create [" + f + "]: owner pin mismatch (pin MISSING 0, current uid 1000)")) << log();
    EXPECT_EQ(manifest(f), before);
    EXPECT_EQ(mount_count(f), 0);
}

// ---- what a write-back costs

// The folder lies on XFS, whose files share blocks: the new copy of a changed file is a clone of the
// old one, in which only what differs is written.
TEST_F(FolderService, WriteBackFigures) {
    const std::string xfs = place() + "/xfs";
    ASSERT_EQ(mount_xfs(xfs), 0);
    ASSERT_EQ(chown(xfs.c_str(), kOwner, kOwner), 0);
    std::string f = fresh_dir(xfs + "/data");
    std::string big(10 * kMiB, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(1 + i / 4096 % 200);
    put_file(f + "/big.bin", big);
    put_file(f + "/small", "small\n");
    start();
    ASSERT_EQ(add(f, kOwner), 0);
    ASSERT_EQ(mount(f, kOwner), 0);
    // Nothing changed: nothing written.
    EXPECT_EQ(saved_bytes(f), 0u);
    // One byte in 10 MiB: one page.
    write_at(f + "/big.bin", 5 * kMiB + 17, "!");
    EXPECT_EQ(saved_bytes(f), uint64_t(FOLD_WRITE_UNIT));
    big[5 * kMiB + 17] = '!';
    EXPECT_EQ(read_all(f + ".quilmem/big.bin"), big);
    // A rename: no data, and the guard keeps the very file under its new name.
    struct stat before, after;
    ASSERT_EQ(stat((f + ".quilmem/big.bin").c_str(), &before), 0);
    ASSERT_EQ(rename((f + "/big.bin").c_str(), (f + "/renamed.bin").c_str()), 0);
    EXPECT_EQ(saved_bytes(f), 0u);
    ASSERT_EQ(stat((f + ".quilmem/renamed.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names_in(f + ".quilmem"), (std::vector<std::string>{"renamed.bin", "small"}));
    // The details tell the last write-back.
    quil_wire_volume_details d = request(CMD_DETAILS, path_request(f)).as<quil_wire_volume_details>();
    EXPECT_EQ(d.last_save_result, 0);
    EXPECT_EQ(d.last_save_bytes, 0u);
    EXPECT_EQ(destroy(f), 0);
    (void)umount2(xfs.c_str(), MNT_DETACH);
}

// ---- a full guard disk

TEST_F(FolderService, AFullGuardDiskKeepsTheVolumeUntilThereIsRoom) {
    std::string base = sandbox_scratch() + "/small";
    ASSERT_EQ(mount_tmpfs(base, "size=8m"), 0);
    std::string f = fresh_dir(base + "/f", kRoot);
    put_file(f + "/grows", std::string(kMiB, 'g'));
    put_file(f + "/keep", "keep\n");
    start();
    ASSERT_EQ(add(f), 0);
    ASSERT_EQ(mount(f), 0) << log();
    write_at(f + "/grows", 3 * kMiB - 1, "!");              // grows to 3 MiB
    put_file(f + "/big", std::string(9 * kMiB, 'b'));    // no room for this
    const std::string guard_before = manifest(f + ".quilmem");

    EXPECT_EQ(save(f).status, -28) << log();
    EXPECT_EQ(destroy(f), -28) << log();
    EXPECT_TRUE(logged("destroy [" + f + "]: final write-back failed: No space left on device")) << log();
    // Still mounted, still writable, and the guard holds no half-written file.
    EXPECT_EQ(mount_count(f), 1);
    EXPECT_EQ(write_file(f + "/note", "written after the failed unmount"), 0);
    EXPECT_EQ(manifest(f + ".quilmem"), guard_before);
    EXPECT_EQ(info_of(f).dirty, 1u);

    // Room again: both go through, and the folder is what the volume held.
    ASSERT_EQ(unlink((f + "/big").c_str()), 0);
    EXPECT_NE(saved_bytes(f), ~0ull) << log();
    const std::string last = manifest(f, without_special());
    ASSERT_EQ(destroy(f), 0) << log();
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(manifest(f, without_special()), last);
    EXPECT_EQ(read_all(f + "/note"), "written after the failed unmount");
}

// An attribute too large for the guard's ext4 (one 1 KiB block per file), which the volume holds: the
// file is written back without it and named in the volume's report, which the folder keeps too, also
// after the unmount; every other change is written back, and the unmount goes through.
TEST_F(FolderService, AnAttributeTheGuardCannotHoldIsLeftOutAndReported) {
    std::string base = sandbox_scratch() + "/fs";
    ASSERT_EQ(mount_ext4(base, 64), 0);
    std::string f = fresh_dir(base + "/f", kRoot);
    put_file(f + "/old.txt", "old\n");
    set_xattr(f + "/old.txt", "user.note", "small");
    start();
    ASSERT_EQ(add(f), 0);
    ASSERT_EQ(mount(f), 0) << log();
    const std::string large(16 * 1024, 'x');
    put_file(f + "/big.txt", "big\n");
    set_xattr(f + "/big.txt", "user.big", large);
    set_xattr(f + "/big.txt", "user.small", "kept");
    set_xattr(f + "/old.txt", "user.note", large);
    put_file(f + "/new.txt", "new\n");

    const std::string g = f + ".quilmem";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(save(f).status, 0) << log();
        EXPECT_EQ(read_all(g + "/big.txt"), "big\n");
        EXPECT_EQ(read_all(g + "/new.txt"), "new\n");
        char value[64];
        EXPECT_EQ(getxattr((g + "/big.txt").c_str(), "user.small", value, sizeof value), 4);
        EXPECT_EQ(getxattr((g + "/big.txt").c_str(), "user.big", nullptr, 0), -1);
        EXPECT_EQ(errno, ENODATA);
        // The guard keeps no older value that would pass for the volume's.
        EXPECT_EQ(getxattr((g + "/old.txt").c_str(), "user.note", nullptr, 0), -1);
        const std::string report = read_all(f + "/QUIL-SYNC-ERRORS.txt");
        EXPECT_TRUE(report.starts_with("Orvelline Quillory \xe2\x80\x94 folder sync report\n"
                                       "2 entries could not be mirrored:\n\n")) << report;
        for (const char* line : {"  big.txt: extended attribute user.big left out (No space left on device): not representable\n",
                                 "  old.txt: extended attribute user.note left out (No space left on device): not representable\n"})
            EXPECT_NE(report.find(line), std::string::npos) << round << "\n" << report;
        EXPECT_EQ(read_all(g + "/QUIL-SYNC-ERRORS.txt"), report) << "the folder does not keep the report";
        put_file(f + "/old.txt", round == 0 ? "changed\n" : "changed again\n");
    }
    // Without the attribute nothing is left to report.
    ASSERT_EQ(removexattr((f + "/big.txt").c_str(), "user.big"), 0);
    ASSERT_EQ(removexattr((f + "/old.txt").c_str(), "user.note"), 0);
    EXPECT_EQ(save(f).status, 0) << log();
    EXPECT_NE(access((f + "/QUIL-SYNC-ERRORS.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((g + "/QUIL-SYNC-ERRORS.txt").c_str(), F_OK), 0);

    set_xattr(f + "/big.txt", "user.big", large);
    ASSERT_EQ(destroy(f), 0) << log();
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(read_all(f + "/old.txt"), "changed again\n");
    EXPECT_EQ(read_all(f + "/big.txt"), "big\n");
    // What the last write-back left out is listed in the folder after the unmount.
    EXPECT_EQ(read_all(f + "/QUIL-SYNC-ERRORS.txt"),
              "Orvelline Quillory \xe2\x80\x94 folder sync report\n1 entry could not be mirrored:\n\n"
              "  big.txt: extended attribute user.big left out (No space left on device): not representable\n");
    struct stat st;
    ASSERT_EQ(stat((f + "/QUIL-SYNC-ERRORS.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FolderService, AForcedUnmountAfterAFailedWriteBackKeepsTheGuard) {
    std::string base = sandbox_scratch() + "/small";
    ASSERT_EQ(mount_tmpfs(base, "size=4m"), 0);
    std::string f = fresh_dir(base + "/f", kRoot);
    put_file(f + "/keep", "as last written back\n");
    write_config("\n[" + f + "]\nsource = " + f + "\nowner = 0\nmountable = no\n");
    start();
    ASSERT_EQ(mount(f), 0) << log();
    put_file(f + "/big", std::string(6 * kMiB, 'b'));
    EXPECT_EQ(destroy(f, QUIL_DESTROY_FORCE), 0) << log();
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_TRUE(logged("destroy [" + f + "]: forced unmount after a failed write-back: the folder stays at " + f +
                       ".quilmem as last written back")) << log();
    EXPECT_EQ(read_all(f + ".quilmem/keep"), "as last written back\n");
    EXPECT_NE(config().find("swapped = yes"), std::string::npos) << config();
    // Removing the recipe puts the folder back.
    ASSERT_EQ(status(CMD_CONFIG_REMOVE, path_request(f)), 0) << log();
    EXPECT_TRUE(logged("config remove: restored folder at " + f));
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    EXPECT_EQ(read_all(f + "/keep"), "as last written back\n");

    // With discard the volume's changes are dropped on purpose and the folder moves back at once.
    ASSERT_EQ(add(f), 0);
    ASSERT_EQ(mount(f), 0) << log();
    put_file(f + "/dropped", "x");
    EXPECT_EQ(destroy(f, QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD), 0) << log();
    EXPECT_EQ(guard_exists(f.c_str()), 0);
    EXPECT_EQ(names_in(f), (std::vector<std::string>{"keep"}));
}

// ---- the unmount: who may, and nothing written meanwhile is lost

TEST_F(FolderService, RecipeAndUnmountRules) {
    std::string f = fresh_dir(place() + "/docs");
    put_file(f + "/a", "a\n");
    start();
    ASSERT_EQ(add(f, kOwner), 0);
    ASSERT_EQ(mount(f, kOwner), 0);
    EXPECT_EQ(destroy(f, 0, kOther), -13);
    EXPECT_EQ(status(CMD_SAVE, save_request(f), kOther), -13);
    EXPECT_TRUE(logged("folder write-back [" + f + "] refused: uid 1001 is not the owner")) << log();
    EXPECT_EQ(status(CMD_SAVE, save_request(f, home(kOwner) + "/x.qli")), -22);
    // Another user may not change the live recipe, not even by naming its folder.
    auto changed = folder_volume(f);
    changed.noautosave = 1;
    EXPECT_EQ(status(CMD_CONFIG_ADD, changed, kOther), -13);
    EXPECT_EQ(status(CMD_CONFIG_REMOVE, path_request(f)), -16);
    EXPECT_EQ(status(CMD_CONFIG_CLEAR, path_request(f)), -16);
    EXPECT_EQ(status(CMD_CONFIG_CLEAR, path_request(f), kOwner), -13);
    ASSERT_EQ(destroy(f, 0, kOwner), 0) << log();
    EXPECT_EQ(read_all(f + "/a"), "a\n");
    ASSERT_EQ(status(CMD_CONFIG_CLEAR, path_request(f)), 0);
    EXPECT_EQ(config().find("[" + f + "]"), std::string::npos);
}

// A folder-backed volume counts against its user's bounds like every other: a limit beyond the user's
// share, a ninth volume and root's last places are refused, and one without a limit gets the share,
// whoever mounts it (root's reload mounts the owner's recipe as the owner's).
TEST_F(FolderService, AFolderVolumeCountsAgainstItsUsersBounds) {
    const std::string base = place();
    std::string f = fresh_dir(base + "/f");
    put_file(f + "/a", "a\n");
    start();
    const uint64_t share = user_share();
    ASSERT_EQ(add(f, kOwner, 1ull << 50), 0);
    const std::string conf = config();
    EXPECT_EQ(mount(f, kOwner, 1ull << 50), -122);
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(names_in(base), std::vector<std::string>{"f"});  // no guard left behind
    EXPECT_EQ(read_all(f + "/a"), "a\n");
    EXPECT_EQ(config(), conf);
    // Mounted by root's reload, it is still the owner's.
    service_.signal(SIGHUP);
    ASSERT_TRUE(wait_logged("auto-mount [" + f + "] failed: Disk quota exceeded")) << log();
    EXPECT_EQ(mount_count(f), 0);
    // Without a limit: the user's share, which leaves no room for another.
    ASSERT_EQ(mount(f, kOwner), 0) << log();
    EXPECT_EQ(info_of(f).size, share);
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/more", "", "", 2 * kMiB), kOwner), -122);
    ASSERT_EQ(destroy(f, 0, kOwner), 0);
    // Eight live volumes of the owner's: a ninth, folder-backed, is refused.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/u" + std::to_string(i), "", "", 2 * kMiB), kOwner), 0) << i;
    EXPECT_EQ(mount(f, kOwner, 2 * kMiB), -122);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(destroy("/mnt/quil/u" + std::to_string(i), 0, kOwner), 0) << i;
    // The last 8 of the 32 places are root's.
    for (int i = 0; i < 24; ++i) ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/r" + std::to_string(i))), 0) << i;
    EXPECT_EQ(mount(f, kOwner, 2 * kMiB), -28);
    EXPECT_EQ(mount_count(f), 0);
    EXPECT_EQ(names_in(base), std::vector<std::string>{"f"});
}

// A program that writes by name all the time (never holding the volume open long enough to count as
// one of its users), before, during and after the unmount: every write it was told succeeded is in
// the folder afterwards.
TEST_F(FolderService, WritesAcknowledgedAroundTheUnmountAreAllKept) {
    std::string f = fresh_dir(place() + "/live");
    for (int i = 0; i < 400; ++i) put_file(f + "/f" + std::to_string(i), std::string(20000, char('a' + i % 26)));
    start();
    ASSERT_EQ(add(f, kOwner), 0);
    ASSERT_EQ(mount(f, kOwner), 0);
    struct Shared {
        std::atomic<int> acked;
        std::atomic<int> stop;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* shared = new (mem) Shared{{-1}, {0}};
        pid_t writer = fork();
        if (writer == 0) {
            if (setgid(kOwner) < 0 || setuid(kOwner) < 0) _exit(2);
            // One line a write, appended; the next line only once the last one was acknowledged.
            for (int n = 0; !shared->stop.load();) {
                std::string text = std::to_string(n) + "\n";
                int fd = open((f + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (close(fd) == 0 && whole) shared->acked.store(n++);
                else if (!whole) _exit(3);
            }
            _exit(0);
        }
        while (shared->acked.load() < 0) std::this_thread::sleep_for(1ms);
        // Changes for the write-back to work on, so the writer keeps writing during it.
        for (int i = 0; i < 400; i += 3) write_at(f + "/f" + std::to_string(i), 100, std::to_string(round));
        int32_t rc = -16;
        for (int attempt = 0; attempt < 200 && rc == -16; ++attempt) rc = destroy(f);
        EXPECT_EQ(rc, 0) << log();
        std::this_thread::sleep_for(20ms);  // on into the folder itself
        shared->stop.store(1);
        waitpid(writer, nullptr, 0);
        // Every acknowledged line, in order, and nothing else: the first line that differs is a loss.
        std::istringstream lines(read_all(f + "/log"));
        std::string line;
        int next = 0;
        while (std::getline(lines, line) && line == std::to_string(next)) ++next;
        EXPECT_EQ(next, shared->acked.load() + 1) << "first line lost or wrong: " << next;
        ASSERT_EQ(unlink((f + "/log").c_str()), 0);
        munmap(mem, sizeof(Shared));
        if (HasFailure()) return;
        ASSERT_EQ(mount(f, kOwner), 0) << log();
    }
}

// ---- the guard watch

TEST_F(FolderService, AChangeInTheGuardMakesTheVolumeDirty) {
    std::string f = fresh_dir(place() + "/w");
    put_file(f + "/a", "a\n");
    start();
    ASSERT_EQ(add(f, kOwner), 0);
    ASSERT_EQ(mount(f, kOwner), 0);
    EXPECT_TRUE(logged("foldwatch: watching " + f + ".quilmem")) << log();
    EXPECT_NE(saved_bytes(f), ~0ull);
    EXPECT_EQ(info_of(f).dirty, 0u);
    put_file(f + ".quilmem/behind-the-volume", "x");
    bool dirty = false;
    for (auto end = std::chrono::steady_clock::now() + kPatience; !dirty && std::chrono::steady_clock::now() < end;) {
        dirty = info_of(f).dirty == 1;
        if (!dirty) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(dirty);
}

TEST_F(FolderService, WithoutInotifyEveryTickWritesBack) {
    std::string f = fresh_dir(place() + "/w");
    put_file(f + "/a", "a\n");
    write_config("\n[" + f + "]\nsource = " + f + "\nowner = 1000\nautosave = 1\n");
    service_.pid = -1;
    ASSERT_EQ(start_program({bin_dir() + "/../tests/quil_no_inotify", bin_dir() + "/quilmemd", "-c", conf_}, service_), 0);
    ASSERT_TRUE(service_.wait_for_log("ready", kPatience)) << log();
    EXPECT_TRUE(logged("foldwatch: inotify_init: Too many open files \xe2\x80\x94 every folder volume runs on per-tick walks")) << log();
    EXPECT_EQ(mount_count(f), 1);
    EXPECT_NE(saved_bytes(f), ~0ull);
    EXPECT_EQ(info_of(f).dirty, 1u);  // nothing watches its guard
    // Nothing changes in the volume, and still one write-back follows another, tick after tick.
    const std::string done = "autosync [" + f + "] done";
    auto runs = [&] {
        size_t n = 0;
        std::string text = log();
        for (size_t at = text.find(done); at != std::string::npos; at = text.find(done, at + 1)) ++n;
        return n;
    };
    for (auto end = std::chrono::steady_clock::now() + kPatience; runs() < 2 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(runs(), 2u) << log();
}

// Without fanotify a write-back cannot tell what moved in the volume during its walk: a save answers
// that the volume kept changing (-11: it is written back again later), and the unmount's write-back,
// on the volume made read-only, succeeds.
TEST_F(FolderService, WithoutFanotifyASaveAnswersThatTheVolumeKeptChanging) {
    std::string f = fresh_dir(place() + "/w");
    put_file(f + "/a", "a\n");
    write_config("\n[" + f + "]\nsource = " + f + "\nowner = 1000\n");
    ASSERT_EQ(load_standin(), 0);  // the stand-in watches its volumes with fanotify itself
    service_.pid = -1;
    ASSERT_EQ(start_program({bin_dir() + "/../tests/quil_no_inotify", "--fanotify", bin_dir() + "/quilmemd", "-c", conf_}, service_), 0);
    ASSERT_TRUE(service_.wait_for_log("ready", kPatience)) << log();
    ASSERT_EQ(mount_count(f), 1) << log();
    put_file(f + "/b", "b\n");
    EXPECT_EQ(save(f).status, -EAGAIN) << log();
    EXPECT_EQ(destroy(f), 0) << log();
    EXPECT_EQ(text_of(f + "/b"), "b\n");
}

}  // namespace
