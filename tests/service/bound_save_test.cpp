// Which file a save of an image-backed volume writes once the module's binding of its image is gone
// (the image was removed or moved away, or the stand-in restarted): only the volume's own image, found
// where its recipe (or, without one, the module's record) says, reached as the volume's holder, and
// either the very file it was bound to or one made again where nothing stands. The real quilmemd and
// stand-in in the sandbox, driven by root and two ordinary users, through every save: a request, the
// periodic one, the one at stop, the unmount; after restarts of the service and of the stand-in.
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"

#include "module/crash_point.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <random>

using namespace quil::test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The names in `dir` with type, mode, owner, links and size: what no save may change.
std::string listing(const std::string& dir) {
    std::vector<std::string> lines;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            const std::string p = dir + "/" + e->d_name;
            if (lstat(p.c_str(), &st) < 0) continue;
            char line[512];
            snprintf(line, sizeof line, "%s %o %u %lu %lld", e->d_name, st.st_mode, st.st_uid,
                     (unsigned long)st.st_nlink, (long long)st.st_size);
            lines.push_back(line);
        }
        closedir(d);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the process open as `pidfd` has ended; false when it still runs after kPatience.
bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) == 1;
}

// The saves of a volume, each as its caller makes it.
enum class Caller { request, unmount, periodic };

struct Attempt {
    Caller caller;
    uint32_t uid;  // of a request or an unmount
};

class BoundSave : public VolumeService {
protected:
    void make_dir_of(uint32_t uid, const std::string& path, mode_t mode) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // One save of `m` as `a` says; the status of a request or unmount, 0 once the periodic save has
    // logged its attempt (its own status then shows in the log).
    int32_t save_by(const Attempt& a, const std::string& m) {
        switch (a.caller) {
            case Caller::request: return status(CMD_SAVE, save_request(m), a.uid);
            case Caller::unmount: return status(CMD_DESTROY, destroy_request(m), a.uid);
            case Caller::periodic: {
                // Changed since its last save: the periodic save takes it up.
                if (mount_count(m) != 1 || write_file(m + "/changed", std::to_string(++changes_)) < 0) return 9995;
                const std::string line = "autosave [" + m + "]";
                const int before = occurrences(log(), line);
                const auto end = std::chrono::steady_clock::now() + kPatience;
                while (occurrences(log(), line) <= before) {
                    if (std::chrono::steady_clock::now() >= end) return 9997;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return 0;
            }
        }
        return 9996;
    }

    int changes_ = 0;

    // The restarts every hostile case is tried after as well: none, the service's (stopped with
    // SIGTERM, which saves once more, and started again), the stand-in's (killed; the next request
    // loads it again, and it has lost every binding).
    template <typename Check>
    void after_each_restart(const Check& check) {
        {
            SCOPED_TRACE("running");
            check();
        }
        ASSERT_EQ(stop(), 0);
        {
            SCOPED_TRACE("at stop");
            check();
        }
        start();
        {
            SCOPED_TRACE("service restarted");
            check();
        }
        kill_standin();
        {
            SCOPED_TRACE("stand-in restarted");
            check();
        }
    }
};

// Root's own volume, held by no user, with its image in a user's folder: the user removes the image
// and puts her link in its place, to a name in a folder of root's alone or to root's empty file
// there. No save follows her link, whoever asks for it, and root's mount of a recipe whose image
// path is such a link follows it no more than a save.
struct RootsImage {
    const char* name;
    const char* target;  // in /tmp/rootonly
};

const RootsImage kRootsImages[] = {
    {"ALinkToANewName", "new.qli"},
    {"ALinkToRootsEmptyFile", "empty.qli"},
};

class RootsImageBehindAUsersLink : public BoundSave, public testing::WithParamInterface<RootsImage> {};

TEST_P(RootsImageBehindAUsersLink, IsNeitherMadeNorFilled) {
    const std::string folder = home(kOwner) + "/imgs", image = folder + "/root.qli", m = "/mnt/quil/rootvol";
    make_dir_of(kOwner, folder, 0755);
    make_dir_of(kRoot, "/tmp/rootonly", 0700);
    ASSERT_EQ(write_file("/tmp/rootonly/empty.qli", "", 0600), 0);
    const std::string target = std::string("/tmp/rootonly/") + GetParam().target;
    // Root's recipe to be mounted later, whose image path is her link already.
    ASSERT_EQ(as_user(kOwner, [&] { return symlink("/tmp/rootonly/mounted.qli", (folder + "/later.qli").c_str()); }), 0);
    write_config("\n[" + m + "]\nimage = " + image + "\nautosave = 1\n" + "\n[/mnt/quil/later]\nimage = " + folder +
                 "/later.qli\n");
    const std::string rootonly = listing("/tmp/rootonly");
    start();
    ASSERT_EQ(mount_count(m), 1) << log();
    ASSERT_EQ(write_file(m + "/secret", "root's", 0600), 0);
    ASSERT_EQ(status(CMD_SAVE, save_request(m)), 0) << log();
    ASSERT_EQ(as_user(kOwner, [&] { return unlink(image.c_str()) || symlink(target.c_str(), image.c_str()); }), 0);
    ASSERT_EQ(write_file(m + "/after", "changed since", 0600), 0);

    const Attempt attempts[] = {{Caller::request, kOwner}, {Caller::request, kOther}, {Caller::request, kRoot},
                                {Caller::unmount, kOwner}, {Caller::periodic, 0}};
    after_each_restart([&] {
        if (service_.pid > 0)
            for (const Attempt& a : attempts) {
                const int32_t got = save_by(a, m);
                EXPECT_EQ(got, a.caller == Caller::periodic ? 0 : -ELOOP) << int(a.caller) << " by " << a.uid;
            }
        EXPECT_EQ(listing("/tmp/rootonly"), rootonly);
        EXPECT_EQ(mount_count(m), 1);
    });
    EXPECT_TRUE(logged("security: refused to follow a link of uid 1000 in " + folder + " (a folder of uid 1000) for uid 0"))
        << log();
    EXPECT_TRUE(logged("autosave [" + m + "] failed: Too many levels of symbolic links")) << log();

    // Mounting, at start-up and at root's own create; and root's save-as to such a path.
    EXPECT_TRUE(logged("auto-mount [/mnt/quil/later] failed: Too many levels of symbolic links")) << log();
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/later", folder + "/later.qli")), -ELOOP);
    EXPECT_EQ(mount_count("/mnt/quil/later"), 0);
    EXPECT_EQ(status(CMD_SAVE, save_request(m, folder + "/later.qli")), -ELOOP);
    EXPECT_EQ(listing("/tmp/rootonly"), rootonly);
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(logged("shutdown save [" + m + "] failed: Too many levels of symbolic links")) << log();
    EXPECT_EQ(listing("/tmp/rootonly"), rootonly);
    // The volume still holds what its image lacks.
    EXPECT_EQ(text_of(m + "/after"), "changed since");
}

INSTANTIATE_TEST_SUITE_P(Cases, RootsImageBehindAUsersLink, testing::ValuesIn(kRootsImages), case_name<RootsImage>);

// In a folder of root's that every user may write (not sticky), one user removes the images of
// another user's volume and of root's, and puts a file in each place: the other's own empty file,
// readable by all, renamed there, and root's empty file that all may write, linked there. No save
// writes into either file, whoever asks for it; the volumes stay mounted with their data.
TEST_F(BoundSave, AFileFoundWhereTheImageWasIsNeverAdopted) {
    make_dir_of(kRoot, "/tmp/shared", 0777);
    write_config("\n[/mnt/quil/b]\nimage = /tmp/shared/b.qli\nowner = 1000\nsize = 64m\nautosave = 1\n"
                 "\n[/mnt/quil/r]\nimage = /tmp/shared/r.qli\nautosave = 1\n");
    start();
    ASSERT_EQ(mount_count("/mnt/quil/b"), 1) << log();
    ASSERT_EQ(as_user(kOwner, [] { return write_file("/mnt/quil/b/secret", "owner's secret", 0600); }), 0);
    ASSERT_EQ(write_file("/mnt/quil/r/secret", "root's secret", 0600), 0);
    for (const char* m : {"/mnt/quil/b", "/mnt/quil/r"}) ASSERT_EQ(status(CMD_SAVE, save_request(m)), 0) << log();
    ASSERT_EQ(as_user(kOwner, [] { return write_file("/tmp/shared/notes", "", 0644); }), 0);
    ASSERT_EQ(write_file("/tmp/shared/open", "", 0666), 0);
    ASSERT_EQ(chmod("/tmp/shared/open", 0666), 0);
    ASSERT_EQ(as_user(kOther, [] {
                  return unlink("/tmp/shared/b.qli") || rename("/tmp/shared/notes", "/tmp/shared/b.qli") ||
                         unlink("/tmp/shared/r.qli") || link("/tmp/shared/open", "/tmp/shared/r.qli");
              }),
              0);
    const std::string shared = listing("/tmp/shared");

    const Attempt attempts[] = {{Caller::unmount, kOwner}, {Caller::request, kOther}, {Caller::request, kRoot},
                                {Caller::unmount, kOther}, {Caller::periodic, 0}};
    after_each_restart([&] {
        if (service_.pid > 0)
            for (const char* m : {"/mnt/quil/b", "/mnt/quil/r"})
                for (const Attempt& a : attempts) {
                    const int32_t got = save_by(a, m);
                    EXPECT_EQ(got, a.caller == Caller::periodic ? 0 : -EEXIST) << m << " " << int(a.caller) << " by " << a.uid;
                }
        EXPECT_EQ(listing("/tmp/shared"), shared);
        EXPECT_EQ(mount_count("/mnt/quil/b"), 1);
        EXPECT_EQ(mount_count("/mnt/quil/r"), 1);
    });
    EXPECT_TRUE(logged("autosave [/mnt/quil/b] failed: File exists")) << log();
    EXPECT_TRUE(logged("autosave [/mnt/quil/r] failed: File exists")) << log();
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(logged("shutdown save [/mnt/quil/b] failed: File exists")) << log();
    EXPECT_EQ(listing("/tmp/shared"), shared);
    EXPECT_EQ(text_of("/mnt/quil/b/secret"), "owner's secret");
}

// On ext4 a removed file's inode number goes to the next file made. A volume whose image lies there,
// saved, and the stand-in killed: loaded again, it holds no descriptor of the image, whose number is
// free once the owner removes it.
class FreedInodeNumber : public BoundSave {
protected:
    void SetUp() override {
        BoundSave::SetUp();
        const std::string base = sandbox_scratch() + "/ext4";
        ASSERT_EQ(mount_ext4(base, 64), 0);
        folder_ = base + "/imgs";
        image_ = folder_ + "/vol.qli";
        make_dir_of(kOwner, folder_, 0755);
        write_config("\n[" + m_ + "]\nimage = " + image_ + "\nowner = 1000\nsize = 64m\n");
        start();
        ASSERT_EQ(mount_count(m_), 1) << log();
        ASSERT_EQ(write_as(kOwner, m_ + "/data", "volume data"), 0);
        ASSERT_EQ(status(CMD_SAVE, save_request(m_), kOwner), 0) << log();
        struct stat st {};
        ASSERT_EQ(stat(image_.c_str(), &st), 0);
        number_ = st.st_ino;
        kill_standin();
    }

    // The owner removes the image and writes `content` to `path`, which gets the image's number.
    void take_the_number(const std::string& path, const std::string& content) {
        ASSERT_EQ(as_user(kOwner, [&] { return unlink(image_.c_str()) || write_file(path, content, 0600); }), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_ino, number_) << "the file system did not give the number out again";
    }

    const std::string m_ = "/mnt/quil/vol";
    std::string folder_, image_;
    ino_t number_ = 0;
};

// An unrelated file of the owner's at the image's path is no file of the volume's.
TEST_F(FreedInodeNumber, AnUnrelatedFileIsLeftAlone) {
    take_the_number(image_, "unrelated");
    EXPECT_EQ(status(CMD_SAVE, save_request(m_), kOwner), -EEXIST) << log();
    EXPECT_EQ(status(CMD_DESTROY, destroy_request(m_), kOwner), -EEXIST) << log();
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(logged("shutdown save [" + m_ + "] failed: File exists")) << log();
    EXPECT_EQ(text_of(image_), "unrelated");
    EXPECT_EQ(mount_count(m_), 1);
}

// Another volume's new image that got the number is bound to no other volume: it is mounted.
TEST_F(FreedInodeNumber, AnotherVolumesNewImageIsMounted) {
    const std::string second = folder_ + "/second.qli";
    take_the_number(second, "");
    EXPECT_EQ(status(CMD_CREATE, volume("/mnt/quil/second", second, "", 64 * MiB), kOwner), 0) << log();
    EXPECT_EQ(mount_count("/mnt/quil/second"), 1);
}

// The stand-in killed at each write of a save that makes a removed image again (and at the write of
// its record that binds it): nothing is left at the image's path, the next save answers 0, and the
// image holds the volume.
TEST_F(BoundSave, AStandInKilledWhileMakingTheImageAgainLeavesTheNextSaveFree) {
    const std::string image = home(kOwner) + "/vol.qli", m = "/mnt/quil/vol";
    write_config("\n[" + m + "]\nimage = " + image + "\nowner = 1000\nsize = 64m\n");
    start();
    ASSERT_EQ(mount_count(m), 1) << log();
    // Enough to fill several blocks of the image.
    std::string bulk(3 * MiB, '\0');
    std::mt19937 random(31);
    for (char& c : bulk) c = char(random());
    ASSERT_EQ(as_user(kOwner, [&] { return write_file(m + "/bulk", bulk, 0600); }), 0);
    ASSERT_EQ(status(CMD_SAVE, save_request(m), kOwner), 0) << log();

    int killed = 0;
    for (int at = 1; at < 64; ++at) {
        SCOPED_TRACE("killed at write " + std::to_string(at));
        ASSERT_EQ(unlink(image.c_str()), 0);
        ASSERT_EQ(write_as(kOwner, m + "/round", std::to_string(at)), 0);
        ASSERT_EQ(write_file(kCrashPointPath, std::to_string(at)), 0);
        const int standin = int(syscall(SYS_pidfd_open, standin_pid(), 0));
        ASSERT_GE(standin, 0);
        const int32_t first = status(CMD_SAVE, save_request(m), kOwner);
        if (first == 0) {
            // The save made fewer writes: it ran whole.
            close(standin);
            break;
        }
        // The request in flight when the stand-in died fails with it.
        EXPECT_EQ(first, -ECONNABORTED) << log();
        ASSERT_TRUE(ended(standin));
        close(standin);
        ++killed;
        // Whatever the request answered, the next save (or the unmount's) makes or finishes the image.
        if (at % 2 == 0) {
            EXPECT_EQ(status(CMD_SAVE, save_request(m), kOwner), 0) << log();
            ASSERT_EQ(status(CMD_DESTROY, destroy_request(m), kOwner), 0) << log();
        } else {
            ASSERT_EQ(status(CMD_DESTROY, destroy_request(m), kOwner), 0) << log();
        }
        struct stat st {};
        ASSERT_EQ(lstat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOwner);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(entries_in(home(kOwner)), 1) << listing(home(kOwner));
        ASSERT_EQ(status(CMD_CREATE, volume(m, image, "", 64 * MiB), kOwner), 0) << log();
        EXPECT_EQ(text_of(m + "/round"), std::to_string(at));
        EXPECT_EQ(text_of(m + "/bulk"), bulk);
    }
    printf("the stand-in was killed at %d writes of the save\n", killed);
    EXPECT_GE(killed, 4);
}

// A volume mounted without a recipe keeps its image through a restart of the stand-in: the file the
// stand-in recorded is opened as the volume's holder, and saved into when it is the very file the
// volume was bound to, by every save and at the unmount; any other file there is left alone.
TEST_F(BoundSave, AVolumeWithoutARecipeSavesToTheImageTheModuleRecorded) {
    start();
    const std::string kept = home(kOwner) + "/kept.qli", swapped = home(kOwner) + "/swapped.qli";
    for (const auto& [m, image] : {std::pair{"/mnt/quil/kept", kept}, {"/mnt/quil/swapped", swapped}}) {
        ASSERT_EQ(status(CMD_CREATE, volume(m, image, "", 64 * MiB), kOwner), 0) << log();
        ASSERT_EQ(write_as(kOwner, std::string(m) + "/first", "saved before"), 0);
        ASSERT_EQ(status(CMD_SAVE, save_request(m), kOwner), 0) << log();
        ASSERT_EQ(write_as(kOwner, std::string(m) + "/second", "saved after"), 0);
    }
    // Root's own volume, too.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/roots", "/tmp/roots.qli", "", 64 * MiB)), 0) << log();
    ASSERT_EQ(write_file("/mnt/quil/roots/data", "root's"), 0);
    kill_standin();
    ASSERT_EQ(as_user(kOwner, [&] {
                  return rename(swapped.c_str(), (swapped + ".moved").c_str()) || write_file(swapped, "another file", 0600);
              }),
              0);

    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/kept"), kOther), 0) << log();
    EXPECT_EQ(status(CMD_SAVE, save_request("/mnt/quil/roots"), kOther), 0) << log();
    for (const Attempt& a : {Attempt{Caller::request, kOwner}, Attempt{Caller::unmount, kOwner}})
        EXPECT_EQ(save_by(a, "/mnt/quil/swapped"), -EEXIST) << int(a.caller);
    EXPECT_EQ(text_of(swapped), "another file");
    EXPECT_EQ(mount_count("/mnt/quil/swapped"), 1);
    EXPECT_TRUE(logged("save [/mnt/quil/kept]: the module had lost its image " + kept + "; bound again and saved")) << log();

    ASSERT_EQ(write_as(kOwner, "/mnt/quil/kept/third", "saved at unmount"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/kept"), kOwner), 0) << log();
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/roots")), 0) << log();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/kept", kept, "", 64 * MiB), kOwner), 0) << log();
    EXPECT_EQ(text_of("/mnt/quil/kept/second"), "saved after");
    EXPECT_EQ(text_of("/mnt/quil/kept/third"), "saved at unmount");
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/roots", "/tmp/roots.qli", "", 64 * MiB)), 0) << log();
    EXPECT_EQ(text_of("/mnt/quil/roots/data"), "root's");
}

}  // namespace
