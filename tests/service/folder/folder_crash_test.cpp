// kill -9 of quilmemd at random moments of a folder-backed volume's life (its copy-in, a periodic
// write-back, the write-back of its unmount), then a restart: every file of the folder comes back
// with the newest content a write into the volume acknowledged. Not one may be lost.
#include "service/mirror/foldmap.h"
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

using Files = std::map<std::string, std::string>;  // path below the folder -> content

// The regular files below `root` with their content (the sync report left out).
void files_below(const std::string& root, const std::string& rel, Files& out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || (rel.empty() && n == "QUIL-SYNC-ERRORS.txt")) continue;
        entries.emplace_back(n, e->d_type);
    }
    closedir(d);
    for (auto& [n, type] : entries) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (type == DT_DIR) files_below(root, r, out);
        else if (type == DT_REG) out[r] = read_all(root + "/" + r);
    }
}

enum class Moment { copy_in, periodic_write_back, unmount_write_back };
const char* moment_name(Moment m) {
    return m == Moment::copy_in ? "copy-in" : m == Moment::periodic_write_back ? "periodic write-back" : "unmount write-back";
}

class FolderCrash : public VolumeService {
protected:
    void SetUp() override {
        VolumeService::SetUp();
        // A path of this test's own: the check for programs using the folder goes by path.
        f = sandbox_scratch() + "/work";
        put_dir(f);
        set_owner(f, kOwner, kOwner);
        for (int d = 0; d < 8; ++d) {
            std::string dir = "d" + std::to_string(d);
            put_dir(f + "/" + dir);
            set_owner(f + "/" + dir, kOwner, kOwner);
            for (int i = 0; i < 80; ++i) put(dir + "/f" + std::to_string(i), std::string(1500 + 37 * i, char('a' + d)));
        }
        std::string big(6 << 20, '\0');
        for (size_t i = 0; i < big.size(); i += 512) big[i] = char(1 + i / 512 % 250);
        put("big", big);
        write_config("\n[" + f + "]\nsource = " + f + "\nowner = 1000\nautosave = 1\n");
    }

    // Writes a file (in the volume when it is mounted) and takes it into the expected folder once the
    // write is acknowledged.
    void put(const std::string& rel, const std::string& content) {
        ASSERT_EQ(write_file(f + "/" + rel, content), 0) << rel;
        expected[rel] = content;
    }
    void remove(const std::string& rel) {
        ASSERT_EQ(unlink((f + "/" + rel).c_str()), 0) << rel;
        expected.erase(rel);
    }
    void move(const std::string& from, const std::string& to) {
        ASSERT_EQ(rename((f + "/" + from).c_str(), (f + "/" + to).c_str()), 0) << from;
        expected[to] = expected[from];
        expected.erase(from);
    }

    // What a user does between two looks at the volume.
    void change(int round, int step) {
        std::string tag = "round " + std::to_string(round) + " step " + std::to_string(step) + "\n";
        for (int d = 0; d < 8; ++d) {
            std::string dir = "d" + std::to_string(d) + "/";
            for (int i = 0; i < 6; ++i) put(dir + "f" + std::to_string((round * 7 + step * 13 + i * 11) % 80), tag + std::string(2000 + i, 'x'));
            put(dir + "n" + std::to_string(round) + "-" + std::to_string(step), tag);
            std::string victim = dir + "n" + std::to_string(round - 1) + "-" + std::to_string(step);
            if (expected.count(victim)) remove(victim);
            std::string mover = dir + "f" + std::to_string((round * 5 + step) % 80);
            if (expected.count(mover)) move(mover, dir + "m" + std::to_string(round) + "-" + std::to_string(step));
        }
        std::string big = expected["big"];
        big.replace(size_t(round * 97 + step * 31) % (big.size() - tag.size()), tag.size(), tag);
        expected["big"] = big;
        write_at(f + "/big", off_t(size_t(round * 97 + step * 31) % (big.size() - tag.size())), tag);
    }

    // A restart after a kill: the volume is mounted again, by the start-up pass or on request. What the
    // start-up found is counted, to show which states the kills left.
    void restart() {
        start();
        for (const char* what : {"completed the cut-short copy-in", "[recovered]", "adopted swapped folder",
                                 "left read-only by an unmount", "created folder-backed volume"})
            if (logged(what)) ++found_at_start[what];
        if (mount_count(f) == 0) {
            ASSERT_EQ(status(CMD_CREATE, folder_request()), 0) << log();
        }
        ASSERT_EQ(mount_count(f), 1) << log();
    }

    quil_wire_volume_config folder_request() const {
        quil_wire_volume_config c = volume(f);
        set_text(c.source, f);
        return c;
    }

    // Sends `code` with `record` from a thread of its own, and kills the service `delay` into it.
    template <typename T>
    void kill_during(int32_t code, const T& record, std::chrono::microseconds delay) {
        std::thread client([&] { (void)request(code, record); });
        std::this_thread::sleep_for(delay);
        kill_service();
        client.join();
    }
    void kill_service() {
        service_.signal(SIGKILL);
        ASSERT_GE(service_.wait(60s), 0) << "the killed service did not end";
    }
    // Watches the mirror's state folder for the busy marker each write-back's walk opens, so that the
    // test learns of a walk that began even when it ended before the test was scheduled again.
    struct WalkWatch {
        int fd = -1;
        WalkWatch() {
            (void)mkdir("/run/quilmemd", 0700);
            (void)mkdir(FOLDSYNC_STATE_DIR, 0700);
            fd = inotify_init1(IN_CLOEXEC);
            if (fd >= 0 && inotify_add_watch(fd, FOLDSYNC_STATE_DIR, IN_CREATE | IN_OPEN) < 0) {
                close(fd);
                fd = -1;
            }
        }
        ~WalkWatch() {
            if (fd >= 0) close(fd);
        }
        // True once a busy marker was created or opened since the watch began; waits at most `limit`.
        bool began(std::chrono::milliseconds limit) const {
            const auto end = std::chrono::steady_clock::now() + limit;
            alignas(inotify_event) char buf[4096];
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
                ssize_t n = read(fd, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    if (e->len > 0 && std::string(e->name).ends_with(".busy")) return true;
                    at += ssize_t(sizeof(inotify_event) + e->len);
                }
            }
        }
    };

    // How long a request takes, undisturbed.
    template <typename T>
    std::chrono::microseconds timed(int32_t code, const T& record) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(request(code, record).status, 0) << log();
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    }

    std::string f;
    Files expected;
    std::map<std::string, int> found_at_start;
};

TEST_F(FolderCrash, KilledAtRandomMomentsLosesNoFile) {
    start();
    ASSERT_EQ(mount_count(f), 1) << log();  // mounted at start
    // The lengths of the two requests to cut short.
    auto unmount_time = timed(CMD_DESTROY, destroy_request(f));
    auto copy_in_time = timed(CMD_CREATE, folder_request());
    RecordProperty("unmount_us", int(unmount_time.count()));
    RecordProperty("copy_in_us", int(copy_in_time.count()));
    std::mt19937 random(2024);
    int lost = 0, wrong = 0, extra = 0;
    constexpr int kRounds = 54;
    for (int round = 0; round < kRounds; ++round) {
        const Moment moment = Moment(round % 3);
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", killed during the " + moment_name(moment));
        if (moment == Moment::copy_in) {
            // Unmounted at the end of the last round: mount, and kill somewhere in the copy-in.
            if (mount_count(f) == 1) {
                ASSERT_EQ(status(CMD_DESTROY, destroy_request(f)), 0) << log();
            }
            kill_during(CMD_CREATE, folder_request(), std::chrono::microseconds(random() % (copy_in_time.count() * 13 / 10 + 1)));
            restart();
            if (HasFatalFailure()) return;
        } else if (mount_count(f) == 0) {
            ASSERT_EQ(status(CMD_CREATE, folder_request()), 0) << log();
        }
        std::optional<WalkWatch> walks;
        if (moment == Moment::periodic_write_back) {
            walks.emplace();
            ASSERT_GE(walks->fd, 0) << "cannot watch " << FOLDSYNC_STATE_DIR;
        }
        change(round, 0);
        if (moment == Moment::periodic_write_back) {
            // The period is a second; the bound only ends a test whose service never writes back.
            EXPECT_TRUE(walks->began(120s)) << "no periodic write-back began\n" << log();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
            kill_service();
            restart();
            if (HasFatalFailure()) return;
        } else if (moment == Moment::unmount_write_back) {
            kill_during(CMD_DESTROY, destroy_request(f), std::chrono::microseconds(random() % (unmount_time.count() * 13 / 10 + 1)));
            restart();
            if (HasFatalFailure()) return;
        }
        // Life goes on after the restart; then an orderly unmount, and the folder is looked at.
        change(round, 1);
        ASSERT_EQ(status(CMD_DESTROY, destroy_request(f)), 0) << log();
        ASSERT_EQ(mount_count(f), 0);
        ASSERT_EQ(access((f + ".quilmem").c_str(), F_OK), -1) << "the folder is still at its guard";
        Files found;
        files_below(f, "", found);
        for (auto& [rel, content] : expected) {
            auto it = found.find(rel);
            if (it == found.end()) {
                ++lost;
                ADD_FAILURE() << "lost: " << rel;
            } else if (it->second != content) {
                ++wrong;
                ADD_FAILURE() << "not the newest content: " << rel;
            }
        }
        for (auto& [rel, content] : found) {
            // A file the volume deleted may come back when the write-back that would have removed it
            // was cut short: nothing is lost then, it is only kept.
            if (!expected.count(rel)) {
                ++extra;
                expected[rel] = content;
            }
        }
        if (HasFailure()) break;
    }
    for (auto& [what, count] : found_at_start) {
        RecordProperty(what, count);
        fprintf(stderr, "restarts that found \"%s\": %d\n", what.c_str(), count);
    }
    fprintf(stderr, "copy-in %lld us, unmount %lld us\n", (long long)copy_in_time.count(), (long long)unmount_time.count());
    RecordProperty("files_lost", lost);
    RecordProperty("files_not_newest", wrong);
    RecordProperty("deleted_files_kept", extra);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
