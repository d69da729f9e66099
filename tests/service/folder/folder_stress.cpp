// Programs at work in a folder-backed volume while quilmemd writes it back, through the real service
// and the stand-in, with the folder on an ext4 disk: files moved between folders, replaced by a
// rename, appended to, written through kept shared maps, linked and unlinked. Each program is a child
// process that runs a fixed script of steps and counts the steps it finished, so the test knows
// exactly what the volume holds once the programs stop (it replays the same steps on its model).
//
// - Back to back: at least 200 write-backs while the programs work; after each one that answered 0
//   the guard holds every file that was in the volume throughout it; after the unmount the folder
//   holds exactly what the programs last wrote.
// - Killed: kill -9 of the service at a random moment of a write-back or of an unmount's write-back,
//   hard-link changes among them; the restarted service saves and unmounts the volume, and the folder
//   holds exactly what the programs wrote.
// - Power cut: the same kill, then the disk is cut off as it stands (the file system's unwritten
//   cache is lost; every second round it is written out first, as at a reboot after the kill), the
//   stand-in dies and the volume is gone without its write-back; after the
//   restart every name the last finished write-back had is there with that content or a newer one,
//   each with the time it had with that content, no name holds a temporary copy, names that were one
//   file throughout are one file still, and the volume saves and unmounts.
//
// Each runs as two cases: the programs that move, replace, append and write through maps, and the one
// that links and unlinks (30 kills in all, 16 power cuts). A case ends after a count of write-backs or
// kills, never after a time. The moment of a kill is the k-th change the write-back makes in the guard
// (k random, from a fixed seed), seen through inotify: it follows the walk, whatever the machine's load.
#include "service/mirror/foldjournal.h"
#include "tests/service/fold_fixture.h"
#include "tests/service/volume_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// ---- the model: names and the files they hold (names of one file are hard links)

struct Tree {
    std::map<std::string, int> name;  // path below the folder -> file
    std::map<int, std::string> data;  // file -> content
    std::map<int, int> links;         // file -> number of its names
    int next = 1;

    bool has(const std::string& p) const { return name.count(p) != 0; }
    const std::string& content(const std::string& p) const { return data.at(name.at(p)); }
    void put(const std::string& p, const std::string& c) {
        data[next] = c;
        bind(p, next++);
    }
    void move(const std::string& from, const std::string& to) {
        int id = name.at(from);
        bind(to, id);
        unlink(from);
    }
    void link(const std::string& from, const std::string& to) { bind(to, name.at(from)); }
    void unlink(const std::string& p) {
        auto it = name.find(p);
        if (it == name.end()) return;
        int id = it->second;
        name.erase(it);
        if (--links[id] == 0) {
            links.erase(id);
            data.erase(id);
        }
    }

private:
    // Gives `p` the file `id`, releasing the file it named before.
    void bind(const std::string& p, int id) {
        ++links[id];
        unlink(p);
        name[p] = id;
    }
};

const char* const kDirs[] = {"d0", "d1", "d2", "d2/sub", "rep", "app", "map", "links", "links/sub", "stable"};
const char* const kMoveDirs[] = {"d0", "d1", "d2/sub"};

enum Writer { kMover, kReplacer, kAppender, kMapper, kLinker, kWriters };
const char* const kWriterNames[] = {"mover", "replacer", "appender", "mapper", "linker"};

constexpr int kMoved = 48, kReplaced = 12, kAppended = 8, kMapped = 4, kGroups = 4, kStable = 10;
constexpr size_t kMapSize = 16384, kSlot = 64;

std::string filler(size_t n, char c) { return std::string(n, c); }
std::string moved_name(int j) { return "m" + std::to_string(j); }
std::string moved_content(int j) { return "moved file " + std::to_string(j) + "\n" + filler(100 + size_t(j) * 97 % 4000, char('a' + j % 26)); }
std::string replaced(int j) { return "rep/t" + std::to_string(j); }
std::string replaced_content(int j, uint32_t batch, uint32_t i) {
    return "t" + std::to_string(j) + " version " + std::to_string(batch) + "." + std::to_string(i) + "\n" +
           filler(200 + i * 37 % 3000, char('A' + j));
}
std::string appended(int j) { return "app/a" + std::to_string(j); }
std::string mapped(int j) { return "map/p" + std::to_string(j); }
std::string primary(int g) { return "links/a" + std::to_string(g) + ".txt"; }
std::string secondary(int g) { return "links/sub/b" + std::to_string(g) + ".txt"; }
std::string stable(int j) { return "stable/s" + std::to_string(j); }

// The folder the programs start from.
Tree initial_tree() {
    Tree t;
    for (int j = 0; j < kMoved; ++j) t.put(std::string(kMoveDirs[j % 3]) + "/" + moved_name(j), moved_content(j));
    for (int j = 0; j < kReplaced; ++j) t.put(replaced(j), replaced_content(j, 0, 0));
    for (int j = 0; j < kAppended; ++j) t.put(appended(j), "a" + std::to_string(j) + "\n");
    for (int j = 0; j < kMapped; ++j) {
        std::string c(kMapSize, '\0');
        std::string head = "p" + std::to_string(j) + "\n";
        c.replace(0, head.size(), head);
        t.put(mapped(j), c);
    }
    for (int g = 0; g < kGroups; ++g) {
        t.put(primary(g), "group " + std::to_string(g) + "\n" + filler(3000, char('0' + g)));
        t.link(primary(g), secondary(g));
    }
    for (int j = 0; j < kStable; ++j) t.put(stable(j), "never changes " + std::to_string(j) + "\n" + filler(5000, 's'));
    return t;
}

// ---- the programs' steps, applied to the model and (in the programs) to the volume

// What a step does in the volume; null in the test's replay. Every call answers 0 or -errno.
struct Disk {
    std::string root;
    char* maps[kMapped] = {};
    int fail = 0;
    std::string at(const std::string& rel) const { return root + "/" + rel; }
    void check(int rc) {
        if (rc < 0 && fail == 0) fail = rc;
    }
    void rename_to(const std::string& from, const std::string& to) {
        check(::rename(at(from).c_str(), at(to).c_str()) < 0 ? -errno : 0);
    }
    void write_whole(const std::string& rel, const std::string& c, int flags = O_TRUNC) {
        int fd = open(at(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
        if (fd < 0) return check(-errno);
        for (size_t done = 0; done < c.size();) {
            ssize_t n = ::write(fd, c.data() + done, c.size() - done);
            if (n <= 0) {
                check(n < 0 ? -errno : -EIO);
                break;
            }
            done += size_t(n);
        }
        close(fd);
    }
    void link_to(const std::string& from, const std::string& to) {
        check(::link(at(from).c_str(), at(to).c_str()) < 0 ? -errno : 0);
    }
    void unlink_at(const std::string& rel) { check(::unlink(at(rel).c_str()) < 0 ? -errno : 0); }
};

std::string where_moved(const Tree& t, int j) {
    for (const char* d : kMoveDirs) {
        std::string p = std::string(d) + "/" + moved_name(j);
        if (t.has(p)) return p;
    }
    return {};
}

// The names of group g's extra links, oldest first.
std::vector<std::string> extra_links(const Tree& t, int g) {
    std::vector<std::pair<int, std::string>> found;
    std::string prefix = "links/c" + std::to_string(g) + "-";
    for (auto& [p, id] : t.name)
        if (p.starts_with(prefix)) found.emplace_back(std::stoi(p.substr(prefix.size())), p);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// Step i of writer w in batch `batch`.
void step(Tree& t, Writer w, uint32_t batch, uint32_t i, Disk* disk) {
    switch (w) {
    case kMover: {
        int j = int((i * 7 + batch * 3) % kMoved);
        std::string from = where_moved(t, j);
        if (from.empty()) return;
        size_t at = 0;
        while (from.rfind(std::string(kMoveDirs[at]) + "/", 0) != 0) ++at;
        std::string to = std::string(kMoveDirs[(at + 1) % 3]) + "/" + moved_name(j);
        if (disk) disk->rename_to(from, to);
        t.move(from, to);
        return;
    }
    case kReplacer: {
        int j = int(i % kReplaced);
        std::string c = replaced_content(j, batch, i);
        if (disk) {
            std::string temp = "rep/.t" + std::to_string(j) + ".tmp";
            disk->write_whole(temp, c);
            disk->rename_to(temp, replaced(j));
        }
        t.put(replaced(j), c);
        return;
    }
    case kAppender: {
        int j = int(i % kAppended);
        std::string line = "a" + std::to_string(j) + " line " + std::to_string(batch) + "." + std::to_string(i) + "\n";
        if (disk) disk->write_whole(appended(j), line, O_APPEND);
        t.data[t.name.at(appended(j))] += line;
        return;
    }
    case kMapper: {
        int j = int(i % kMapped);
        size_t slot = (i / kMapped * 31 + batch * 7) % (kMapSize / kSlot);
        std::string text = "p" + std::to_string(j) + " " + std::to_string(batch) + "." + std::to_string(i);
        text.resize(kSlot, '.');
        if (disk && disk->maps[j]) memcpy(disk->maps[j] + slot * kSlot, text.data(), kSlot);
        t.data[t.name.at(mapped(j))].replace(slot * kSlot, kSlot, text);
        return;
    }
    case kLinker: {
        int g = int(i % kGroups);
        const std::string a = primary(g), b = secondary(g);
        switch ((i / kGroups + batch) % 5) {
        case 0: {  // rewritten in place: every name of the file sees it
            std::string c = "group " + std::to_string(g) + " rewritten " + std::to_string(batch) + "." + std::to_string(i) + "\n" +
                             filler(1000 + i * 13 % 3000, char('0' + g));
            if (disk) disk->write_whole(a, c);
            t.data[t.name.at(a)] = c;
            return;
        }
        case 1: {  // one more name
            std::string c = "links/c" + std::to_string(g) + "-" + std::to_string(batch * 100000 + i);
            if (disk) disk->link_to(a, c);
            t.link(a, c);
            return;
        }
        case 2: {  // the oldest extra name goes
            auto extra = extra_links(t, g);
            if (extra.empty()) return;
            if (disk) disk->unlink_at(extra.front());
            t.unlink(extra.front());
            return;
        }
        case 3: {  // the second name becomes a file of its own, replaced by a rename
            std::string c = "b" + std::to_string(g) + " alone " + std::to_string(batch) + "." + std::to_string(i) + "\n";
            if (disk) {
                std::string temp = "links/sub/.b" + std::to_string(g) + ".tmp";
                disk->write_whole(temp, c);
                disk->rename_to(temp, b);
            }
            t.put(b, c);
            return;
        }
        default: {  // the second name links to the first again, replaced by a rename
            if (t.name.at(b) == t.name.at(a)) return;  // it is one already
            if (disk) {
                std::string temp = "links/sub/.b" + std::to_string(g) + ".lnk";
                disk->link_to(a, temp);
                disk->rename_to(temp, b);
            }
            t.link(a, b);
            return;
        }
        }
    }
    default:
        return;
    }
}

// ---- the programs

// Shared with the programs: how many steps each may take, and how many it finished.
struct Control {
    std::atomic<uint32_t> allowed;  // steps each program may have finished
    std::atomic<uint32_t> stop;     // end after the step under way
    std::atomic<uint32_t> pause_us; // between two steps
    std::atomic<uint32_t> done[kWriters];
    std::atomic<int32_t> error[kWriters];
    std::atomic<uint32_t> failed_step[kWriters];
};

class Programs {
public:
    Programs() {
        void* p = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        c_ = p == MAP_FAILED ? nullptr : new (p) Control{};
    }
    ~Programs() {
        stop();
        if (c_) munmap(c_, sizeof(Control));
    }
    bool ok() const { return c_ != nullptr; }

    // Starts the programs of `which` in batch `batch` on the volume at `root`, each from `model`, as
    // the folder's owner. They take `allowed` steps each (`pause_us` apart), then wait for more (or
    // end at `stop`).
    void start(const Tree& model, const std::string& root, uint32_t batch, std::vector<Writer> which, uint32_t allowed,
               uint32_t pause_us = 0) {
        batch_ = batch;
        which_ = which;
        c_->allowed = allowed;
        c_->stop = 0;
        c_->pause_us = pause_us;
        for (int w = 0; w < kWriters; ++w) {
            c_->done[w] = 0;
            c_->error[w] = 0;
        }
        for (Writer w : which) {
            pid_t pid = fork();
            if (pid == 0) _exit(run(model, root, w));
            pids_.push_back(pid);
            status_.push_back(0);
        }
    }
    void allow(uint32_t steps) { c_->allowed = steps; }
    uint32_t done(Writer w) const { return c_->done[w]; }
    // Waits until each program finished `steps` steps, failed or ended.
    void wait_for(uint32_t steps) {
        for (;;) {
            bool all = true;
            for (size_t n = 0; n < which_.size(); ++n) {
                Writer w = which_[n];
                all = all && (c_->done[w] >= steps || c_->error[w] != 0 || ended(n));
            }
            if (all) return;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Ends the programs after their step under way, and replays on `model` the steps they finished.
    // The failures of the programs themselves (not of the system under test) in `problems`.
    void stop(Tree* model = nullptr, std::vector<std::string>* problems = nullptr) {
        if (pids_.empty()) return;
        c_->stop = 1;
        for (size_t n = 0; n < pids_.size(); ++n) {
            while (pids_[n] > 0 && waitpid(pids_[n], &status_[n], 0) < 0 && errno == EINTR) {
            }
        }
        for (size_t n = 0; n < which_.size(); ++n) {
            Writer w = which_[n];
            if (problems && c_->error[w] != 0)
                problems->push_back(std::string(kWriterNames[w]) + " step " + std::to_string(c_->failed_step[w]) + ": " +
                                    strerror(-c_->error[w]));
            else if (problems && !(WIFEXITED(status_[n]) && WEXITSTATUS(status_[n]) == 0))
                problems->push_back(std::string(kWriterNames[w]) + " ended with status " + std::to_string(status_[n]));
            if (model)
                for (uint32_t i = 0; i < c_->done[w]; ++i) step(*model, w, batch_, i, nullptr);
        }
        pids_.clear();
        status_.clear();
    }

private:
    // Whether program n ended (it is reaped then).
    bool ended(size_t n) {
        if (pids_[n] <= 0) return true;
        if (waitpid(pids_[n], &status_[n], WNOHANG) != pids_[n]) return false;
        pids_[n] = -1;
        return true;
    }

    int run(Tree model, const std::string& root, Writer w) {
        if (setgroups(0, nullptr) < 0 || setresgid(kOwner, kOwner, kOwner) < 0 || setresuid(kOwner, kOwner, kOwner) < 0 ||
            chdir("/") < 0)
            return 125;
        Disk disk;
        disk.root = root;
        if (w == kMapper) {
            for (int j = 0; j < kMapped; ++j) {
                int fd = open(disk.at(mapped(j)).c_str(), O_RDWR | O_CLOEXEC);
                void* p = fd >= 0 ? mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
                if (fd >= 0) close(fd);
                if (p == MAP_FAILED) {
                    c_->error[w] = -errno;
                    return 1;
                }
                disk.maps[j] = static_cast<char*>(p);
            }
        }
        for (uint32_t i = 0;; ++i) {
            while (i >= c_->allowed && !c_->stop) usleep(100);
            if (c_->stop) break;
            step(model, w, batch_, i, &disk);
            if (disk.fail) {
                c_->failed_step[w] = i;
                c_->error[w] = disk.fail;
                return 1;
            }
            c_->done[w] = i + 1;
            if (c_->pause_us) usleep(c_->pause_us);
        }
        return 0;  // the maps go with the process
    }

    Control* c_ = nullptr;
    uint32_t batch_ = 0;
    std::vector<Writer> which_;
    std::vector<pid_t> pids_;  // -1 once reaped
    std::vector<int> status_;
};

// ---- what a folder holds

struct Found {
    std::map<std::string, std::string> files;           // regular files
    std::map<std::string, std::pair<dev_t, ino_t>> ino;  // their inodes
    std::map<std::string, std::pair<time_t, long>> mtime;  // and modification times
    std::set<std::string> dirs;
    std::set<std::string> other;                        // anything else
};

void read_tree(const std::string& root, const std::string& rel, Found& out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && !(rel.empty() && n == "QUIL-SYNC-ERRORS.txt")) names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) < 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.dirs.insert(r);
            read_tree(root, r, out);
        } else if (S_ISREG(st.st_mode)) {
            out.files[r] = read_all(root + "/" + r);
            out.ino[r] = {st.st_dev, st.st_ino};
            out.mtime[r] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        } else {
            out.other.insert(r);
        }
    }
}

Found found_in(const std::string& root) {
    Found f;
    read_tree(root, "", f);
    return f;
}

// The model of what a folder holds (its hard links as they are).
Tree tree_of(const Found& f) {
    Tree t;
    std::map<std::pair<dev_t, ino_t>, int> ids;
    for (auto& [p, c] : f.files) {
        auto it = ids.find(f.ino.at(p));
        if (it == ids.end()) {
            ids[f.ino.at(p)] = t.next;
            t.put(p, c);
        } else {
            for (auto& [q, id] : t.name)
                if (id == it->second) {
                    t.link(q, p);
                    break;
                }
        }
    }
    return t;
}

std::string brief(const std::string& content) {
    std::string first = content.substr(0, content.find('\n'));
    return "\"" + first.substr(0, 60) + "\" (" + std::to_string(content.size()) + " bytes)";
}

// Differences between what a folder holds and the model: names lost or extra, contents, hard links.
void compare(const Tree& want, const Found& got, std::vector<std::string>& lost, std::vector<std::string>& extra) {
    for (auto& [p, id] : want.name) {
        auto it = got.files.find(p);
        if (it == got.files.end())
            lost.push_back(p + ": missing (its content: " + brief(want.data.at(id)) + ")");
        else if (it->second != want.data.at(id))
            lost.push_back(p + ": holds " + brief(it->second) + " in place of " + brief(want.data.at(id)));
    }
    // Names of one file are one file, and names of different files different ones.
    std::map<int, std::set<std::pair<dev_t, ino_t>>> inodes_of;
    std::map<std::pair<dev_t, ino_t>, std::set<int>> files_of;
    for (auto& [p, id] : want.name) {
        auto it = got.ino.find(p);
        if (it == got.ino.end()) continue;
        inodes_of[id].insert(it->second);
        files_of[it->second].insert(id);
    }
    for (auto& [id, inodes] : inodes_of) {
        if (inodes.size() <= 1) continue;
        std::string names;
        for (auto& [p, i] : want.name)
            if (i == id) names += " " + p;
        lost.push_back("hard links split:" + names);
    }
    for (auto& [ino, ids] : files_of) {
        if (ids.size() <= 1) continue;
        std::string names;
        for (auto& [p, i] : want.name)
            if (ids.count(i)) names += " " + p;
        lost.push_back("separate files joined:" + names);
    }
    for (auto& [p, c] : got.files)
        if (!want.has(p)) extra.push_back(p + ": " + brief(c));
    for (const std::string& p : got.other) extra.push_back(p + ": not a regular file");
    std::set<std::string> dirs(std::begin(kDirs), std::end(kDirs));
    for (const std::string& d : got.dirs)
        if (!dirs.count(d)) extra.push_back(d + "/: a folder");
}

std::string lines(const std::vector<std::string>& v, size_t most = 20) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < most; ++i) s += "  " + v[i] + "\n";
    if (v.size() > most) s += "  ... and " + std::to_string(v.size() - most) + " more\n";
    return s;
}

// ---- the fixture: a folder on an ext4 disk of its own, its volume, the service

// Copies the data of file `from` into a new file `to` of the same size: the disk as it stands.
int copy_disk(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -errno;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -errno;
    }
    static char buf[1 << 20];
    struct stat st;
    int rc = fstat(in, &st) < 0 || ftruncate(out, st.st_size) < 0 ? -errno : 0;
    for (off_t at = 0; rc == 0 && at < st.st_size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        off_t hole = lseek(in, data, SEEK_HOLE);
        for (off_t p = data; rc == 0 && p < hole;) {
            ssize_t n = pread(in, buf, std::min<off_t>(sizeof buf, hole - p), p);
            if (n <= 0 || pwrite(out, buf, size_t(n), p) != n) rc = n < 0 ? -errno : -EIO;
            p += n > 0 ? n : 0;
        }
        at = hole;
    }
    close(in);
    close(out);
    return rc;
}

void remove_below(const std::string& path) {
    Program rm;
    if (start_program({"/bin/rm", "-rf", path}, rm) == 0) (void)rm.wait(kPatience);
}

// The disk's journal is written when the service asks for it (a sync), not by a timer: the disk as
// copied at a power cut holds what the service made durable, never a journal half written while the
// copy was read.
constexpr const char* kDiskOptions = "commit=600";

class FolderStress : public VolumeService {
protected:
    void SetUp() override {
        VolumeService::SetUp();
        ASSERT_TRUE(programs.ok());
        base = sandbox_scratch() + "/disk";
        image = sandbox_scratch() + "/disk.img";
        ASSERT_EQ(make_ext4_image(image, 128), 0);
        ASSERT_EQ(mount_image(image, base, kDiskOptions), 0);
        // The write-backs' journals on a disk of their own, which a power cut cuts as it cuts the
        // folder's: what a journal holds beyond its last sync is lost.
        journal_image = sandbox_scratch() + "/journal.img";
        ASSERT_EQ(make_ext4_image(journal_image, 16), 0);
        mount_journal_disk();
        ASSERT_EQ(chown(base.c_str(), kOwner, kOwner), 0);
        f = base + "/work";
        put_dir(f);
        for (const char* d : kDirs) put_dir(f + "/" + d);
        model = initial_tree();
        for (auto& [p, id] : model.name)
            if (!p.starts_with("links/sub/")) put_file(f + "/" + p, model.data.at(id));
        for (int g = 0; g < kGroups; ++g) ASSERT_EQ(link((f + "/" + primary(g)).c_str(), (f + "/" + secondary(g)).c_str()), 0);
        Program chown_all;
        ASSERT_EQ(start_program({"/bin/chown", "-R", "1000:1000", f}, chown_all), 0);
        ASSERT_EQ(chown_all.wait(kPatience), 0);
        write_config("\n[" + f + "]\nsource = " + f + "\nowner = 1000\n");
        start();
        ASSERT_EQ(mount_count(f), 1) << log();  // mounted at start
    }
    void TearDown() override {
        programs.stop();
        VolumeService::TearDown();
        (void)umount2(f.c_str(), MNT_DETACH);
        (void)umount2(base.c_str(), MNT_DETACH);
        (void)umount2(FOLDSYNC_JOURNAL_DIR, MNT_DETACH);
    }

    void mount_journal_disk() {
        ASSERT_EQ(mount_image(journal_image, FOLDSYNC_JOURNAL_DIR, kDiskOptions), 0);
        ASSERT_EQ(chmod(FOLDSYNC_JOURNAL_DIR, 0700), 0);
    }

    quil_wire_volume_config folder_request() const {
        quil_wire_volume_config c = volume(f);
        set_text(c.source, f);
        return c;
    }

    // What the service did wrong, gathered over the rounds and judged at the end of the case; the
    // first one with the end of the service's log.
    void fault(const std::string& what) {
        if (!faults.empty()) return faults.push_back(what);
        std::string all = log();
        size_t from = all.size();  // the start of its last 40 lines
        for (int n = 0; n < 41 && from != std::string::npos && from > 0; ++n) from = all.rfind('\n', from - 1);
        from = from == std::string::npos ? 0 : from + 1;
        faults.push_back(what + "\nthe service's log" + (from > 0 ? " (its end)" : "") + ":\n" + all.substr(from));
    }

    // The case's verdict: what it found fails it.
    void verdict() {
        if (!faults.empty()) ADD_FAILURE() << faults.size() << " faults:\n" << lines(faults, 6);
    }

    // The folder as the model says it must be after an orderly unmount. Names the folder holds beyond
    // the model are only kept, not lost: they are counted and removed, so that the next round starts
    // from the model.
    void expect_folder_is_model(const std::string& when) {
        ASSERT_EQ(mount_count(f), 0);
        ASSERT_NE(access(f.c_str(), F_OK), -1) << when << ": the folder is not in place";
        ASSERT_EQ(access((f + ".quilmem").c_str(), F_OK), -1) << when << ": the folder is still at its guard";
        std::vector<std::string> lost, extra;
        compare(model, found_in(f), lost, extra);
        if (!lost.empty()) fault(when + ": after the unmount " + std::to_string(lost.size()) + " names lost or wrong:\n" + lines(lost));
        kept += extra.size();
        for (const std::string& e : extra) remove_below(f + "/" + e.substr(0, e.find(':')));
        if (!lost.empty()) model = tree_of(found_in(f));  // go on from what is there
    }

    // Sends `code` with `record` and kills the service at the `k`-th change its write-back makes in
    // the guard (or once the request ended, when it made fewer). True when the request was cut short.
    template <typename T>
    bool kill_during(int32_t code, const T& record, int k) {
        int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(in, 0);
        const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
        (void)inotify_add_watch(in, (f + ".quilmem").c_str(), mask);
        for (const char* d : kDirs) (void)inotify_add_watch(in, (f + ".quilmem/" + d).c_str(), mask);
        int ended[2];
        EXPECT_EQ(pipe2(ended, O_CLOEXEC), 0);
        std::atomic<bool> answered{false};
        std::thread client([&] {
            Reply r = request(code, record);
            answered = r.rc == 0;
            (void)!write(ended[1], "x", 1);
        });
        int seen = 0;
        alignas(inotify_event) char buf[8192];
        while (seen < k) {
            pollfd p[2] = {{in, POLLIN, 0}, {ended[0], POLLIN, 0}};
            if (poll(p, 2, int(std::chrono::milliseconds(kPatience).count())) <= 0) break;
            if (p[0].revents & POLLIN) {
                ssize_t n = read(in, buf, sizeof buf);
                for (ssize_t at = 0; at < n; at += ssize_t(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buf + at)->len))
                    ++seen;
            } else if (p[1].revents) {
                break;
            }
        }
        service_.signal(SIGKILL);
        EXPECT_GE(service_.wait(kPatience), 0) << "the killed service did not end";
        client.join();
        close(in);
        close(ended[0]);
        close(ended[1]);
        return !answered;
    }

    // Gets a volume that cannot be saved or unmounted out of the way, so that the rounds go on: forced
    // off (the folder stays at its guard) and mounted again from there; the model becomes what it holds.
    void recover() {
        (void)status(CMD_DESTROY, destroy_request(f, QUIL_DESTROY_FORCE));
        if (mount_count(f) == 0) {
            ASSERT_EQ(status(CMD_CREATE, folder_request()), 0) << log();
        }
        model = tree_of(found_in(f));
    }

    // A volume the restarted service holds must save and unmount (true). When it cannot, that is a
    // fault, and the volume is recovered and stays mounted (false).
    bool save_and_unmount(const std::string& when) {
        if (mount_count(f) == 1) {
            int32_t saved = status(CMD_SAVE, save_request(f));
            int32_t unmounted = saved == 0 ? status(CMD_DESTROY, destroy_request(f)) : 0;
            if (saved == 0 && unmounted == 0) return true;
            ++stuck;
            fault(when + ": the restarted service cannot " + (saved != 0 ? "save" : "unmount") + " the volume: " +
                  std::to_string(saved != 0 ? saved : unmounted));
        } else if (access((f + ".quilmem").c_str(), F_OK) == 0) {
            ++stuck;
            fault(when + ": the folder stays at its guard, not mounted");
        } else {
            return true;
        }
        recover();
        return false;
    }

    // The programs take `steps` steps each while `saves` write-backs run (none: before the call
    // returns), then stop.
    void work(uint32_t batch, const std::vector<Writer>& which, uint32_t steps, int saves, const std::string& when) {
        programs.start(model, f, batch, which, saves > 0 ? 0 : steps);
        for (int s = 1; s <= saves; ++s) {
            programs.allow(steps * uint32_t(s) / uint32_t(saves));
            if (int32_t rc = status(CMD_SAVE, save_request(f)); rc != 0) {
                ++refused;
                fault(when + ": a write-back while the programs work answered " + std::to_string(rc));
            }
        }
        programs.wait_for(steps);
        std::vector<std::string> problems;
        programs.stop(&model, &problems);
        ASSERT_TRUE(problems.empty()) << lines(problems);
    }

    std::string base, image, journal_image, f;
    Tree model;
    Programs programs;
    std::vector<std::string> faults;
    size_t kept = 0;
    int stuck = 0, refused = 0;
};

// One case of a stress test: the programs that work, and how many write-backs or kills.
struct Case {
    const char* name;
    std::vector<Writer> writers;
    int rounds;
};

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FolderStressCase : public FolderStress, public testing::WithParamInterface<Case> {};

const std::vector<Writer> kPrograms = {kMover, kReplacer, kAppender, kMapper};

// ---- back to back

// Each file the mover moves from folder to folder is in one of them, with its content.
void moved_files_in_place(const Found& got, std::vector<std::string>& problems) {
    for (int j = 0; j < kMoved; ++j) {
        bool there = false;
        for (const char* d : kMoveDirs) {
            auto it = got.files.find(std::string(d) + "/" + moved_name(j));
            there = there || (it != got.files.end() && it->second == moved_content(j));
        }
        if (!there) problems.push_back(moved_name(j) + ": in none of its folders");
    }
}

// What the guard must hold after a write-back that answered 0: every file that was in the volume
// throughout it. `before` is the model when the write-back began; `step_before` and `step_after` the
// steps the replacer and the appender had finished when it began and when it ended.
void check_guard(const std::string& guard, const Tree& before, uint32_t batch, const uint32_t step_before[kWriters],
                 const uint32_t step_after[kWriters], std::vector<std::string>& problems) {
    Found g = found_in(guard);
    auto holds = [&](const std::string& p) { return g.files.count(p) != 0; };
    // Files moved from folder to folder are in one of them.
    moved_files_in_place(g, problems);
    // A file replaced by a rename is there, as it was when the write-back began or newer.
    for (int j = 0; j < kReplaced; ++j) {
        std::set<std::string> versions;
        if (before.has(replaced(j))) versions.insert(before.content(replaced(j)));
        for (uint32_t i = step_before[kReplacer]; i <= step_after[kReplacer]; ++i)
            if (int(i % kReplaced) == j) versions.insert(replaced_content(j, batch, i));
        if (!holds(replaced(j))) problems.push_back(replaced(j) + ": missing");
        else if (!versions.count(g.files.at(replaced(j)))) problems.push_back(replaced(j) + ": holds " + brief(g.files.at(replaced(j))));
    }
    // A file appended to holds at least what it held when the write-back began, and nothing else.
    Tree after = before;
    for (uint32_t i = step_before[kAppender]; i <= step_after[kAppender]; ++i) step(after, kAppender, batch, i, nullptr);
    for (int j = 0; j < kAppended; ++j) {
        const std::string& least = before.content(appended(j));
        const std::string& most = after.content(appended(j));
        if (!holds(appended(j))) problems.push_back(appended(j) + ": missing");
        else if (g.files.at(appended(j)).size() < least.size() || !most.starts_with(g.files.at(appended(j))))
            problems.push_back(appended(j) + ": holds " + brief(g.files.at(appended(j))));
    }
    for (int g2 = 0; g2 < kGroups; ++g2)
        for (const std::string& p : {primary(g2), secondary(g2)})
            if (!holds(p)) problems.push_back(p + ": missing");
    for (int j = 0; j < kStable; ++j)
        if (!holds(stable(j)) || g.files.at(stable(j)) != before.content(stable(j))) problems.push_back(stable(j) + ": missing or changed");
}

class FolderStressBackToBack : public FolderStressCase {};

// Each program may take 16 steps per write-back, half a millisecond apart: they work while the
// write-back walks, and the test ends after a count of write-backs, however slow the machine.
TEST_P(FolderStressBackToBack, EveryWriteBackKeepsEveryFileAndTheUnmountTheLastContent) {
    const Case& c = GetParam();
    constexpr uint32_t kStepsPerSave = 16;
    programs.start(model, f, 1, c.writers, 0, 500);
    Tree replay = model;  // the model up to the steps the programs finished
    uint32_t replayed[kWriters] = {};
    int failed_walks = 0, answered = 0;
    std::map<std::string, int> missed;  // what a write-back that answered 0 left out of the guard -> how often
    for (int s = 1; s <= c.rounds; ++s) {
        programs.allow(kStepsPerSave * uint32_t(s));
        uint32_t before[kWriters] = {}, after[kWriters] = {};
        for (Writer w : c.writers) before[w] = programs.done(w);
        for (Writer w : c.writers)
            for (; replayed[w] < before[w]; ++replayed[w]) step(replay, w, 1, replayed[w], nullptr);
        int32_t rc = status(CMD_SAVE, save_request(f));
        for (Writer w : c.writers) after[w] = programs.done(w);
        if (rc != 0) {
            if (refused++ == 0) fault("write-back " + std::to_string(s) + " answered " + std::to_string(rc));
            continue;
        }
        ++answered;
        std::vector<std::string> problems;
        check_guard(f + ".quilmem", replay, 1, before, after, problems);
        // The first such write-back is reported with the service's log as it stood then.
        if (!problems.empty() && failed_walks == 0)
            fault("write-back " + std::to_string(s) + " answered 0 and left files out of the guard:\n" + lines(problems, 24));
        failed_walks += problems.empty() ? 0 : 1;
        for (const std::string& p : problems) ++missed[p];
    }
    programs.wait_for(kStepsPerSave * uint32_t(c.rounds));
    std::vector<std::string> problems;
    programs.stop(&model, &problems);
    ASSERT_TRUE(problems.empty()) << lines(problems);
    if (failed_walks > 0) {
        std::vector<std::string> often;
        for (auto& [p, n] : missed) often.push_back(p + " (" + std::to_string(n) + " times)");
        fault(std::to_string(failed_walks) + " of " + std::to_string(answered) + " write-backs that answered 0 left files out of the guard:\n" +
              lines(often, 24));
    }
    if (refused > 0) fault(std::to_string(refused) + " of " + std::to_string(c.rounds) + " write-backs did not answer 0");

    if (int32_t rc = status(CMD_DESTROY, destroy_request(f)); rc != 0) {
        fault("the unmount answered " + std::to_string(rc));
    } else {
        std::vector<std::string> lost, extra;
        compare(model, found_in(f), lost, extra);
        if (!lost.empty()) fault("after the unmount, " + std::to_string(lost.size()) + " names lost or wrong:\n" + lines(lost));
        if (!extra.empty()) fault("after the unmount, names the programs did not leave:\n" + lines(extra));
    }
    RecordProperty("write_backs_losing_files", failed_walks);
    verdict();
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderStressBackToBack,
                         testing::Values(Case{"MovesRenamesAppendsAndSharedMaps", kPrograms, 200},
                                         Case{"HardLinks", {kLinker}, 200}),
                         case_name);

// ---- killed

// The service is killed at a random change of a write-back while the programs work, or of an
// unmount's write-back (every third round): the restarted service saves and unmounts the volume,
// and the folder holds exactly what the programs wrote.
class FolderStressKilled : public FolderStressCase {};

TEST_P(FolderStressKilled, TheRestartedServiceSavesAndUnmountsAndLosesNothing) {
    const Case& c = GetParam();
    const bool links = std::count(c.writers.begin(), c.writers.end(), kLinker) != 0;
    std::mt19937 random(1717);
    int cut_short = 0;
    for (int round = 0; round < c.rounds; ++round) {
        const bool unmount = round % 3 == 2;
        const uint32_t batch = uint32_t(round) * 2 + 2;
        const std::string when = "round " + std::to_string(round) + (unmount ? " (unmount)" : "");
        SCOPED_TRACE(when);
        work(batch, c.writers, 24, 2, when);
        if (HasFatalFailure()) return;
        // The programs work on while a write-back is killed, but not during an unmount (they would
        // hold it up).
        programs.start(model, f, batch + 1, c.writers, 40);
        std::vector<std::string> problems;
        auto programs_end = [&] {
            programs.wait_for(40);
            programs.stop(&model, &problems);
        };
        if (unmount) programs_end();
        const int k = 1 + int(random() % (links ? 12 : 150));
        bool cut = unmount ? kill_during(CMD_DESTROY, destroy_request(f), k) : kill_during(CMD_SAVE, save_request(f), k);
        cut_short += cut ? 1 : 0;
        if (!unmount) programs_end();
        ASSERT_TRUE(problems.empty()) << lines(problems);
        start();
        if (!save_and_unmount(when + ", killed at guard change " + std::to_string(k))) {
            if (HasFatalFailure()) return;
            continue;
        }
        expect_folder_is_model(when + ", killed at guard change " + std::to_string(k));
        if (HasFatalFailure()) return;
        ASSERT_EQ(status(CMD_CREATE, folder_request()), 0) << log();
    }
    fprintf(stderr, "%d of %d kills cut a request short; %zu names kept beyond the programs'; %d volumes stuck; %d write-backs refused\n",
            cut_short, c.rounds, kept, stuck, refused);
    RecordProperty("kills_during_a_request", cut_short);
    RecordProperty("names_kept", int(kept));
    verdict();
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderStressKilled,
                         testing::Values(Case{"MovesRenamesAppendsAndSharedMaps", kPrograms, 20},
                                         Case{"HardLinks", {kLinker}, 10}),
                         case_name);

// ---- killed, then the power goes

// The same kill, then the disk is cut off as it stands, and so is the disk of the write-backs' journals
// (what the file systems had not written is lost: a journal keeps what it held at its last sync), the
// stand-in dies and the volume is gone without its write-back: after the restart no temporary name of
// the write-back is left in the guard, every name the last finished write-back had is there with that
// content and its time or a newer one, no other name is there, hard links that held throughout still
// hold, and the volume saves and unmounts.
class FolderStressPowerCut : public FolderStressCase {};

TEST_P(FolderStressPowerCut, KeepsWhatTheLastFinishedWriteBackHad) {
    const Case& c = GetParam();
    const bool links = c.writers.size() == 1 && c.writers[0] == kLinker;
    std::mt19937 random(4242);
    int cut_short = 0, finished_at_start = 0;
    for (int round = 0; round < c.rounds; ++round) {
        const bool unmount = round % 3 == 2;
        const uint32_t batch = uint32_t(round) * 2 + 2;
        const std::string when = "round " + std::to_string(round) + (unmount ? " (unmount)" : "");
        SCOPED_TRACE(when);
        work(batch, c.writers, 24, 2, when);
        if (HasFatalFailure()) return;
        if (int32_t rc = status(CMD_SAVE, save_request(f)); rc != 0) {
            ++refused;
            fault(when + ": a write-back of the stopped programs' work answered " + std::to_string(rc));
            recover();
            if (HasFatalFailure()) return;
            continue;
        }
        const Tree finished = model;  // what the last finished write-back had
        const Found finished_found = found_in(f);
        work(batch + 1, c.writers, 40, 0, when);
        if (HasFatalFailure()) return;
        const Tree newer = model;
        const Found newer_found = found_in(f);
        const int k = 1 + int(random() % (links ? 12 : 150));
        cut_short += (unmount ? kill_during(CMD_DESTROY, destroy_request(f), k) : kill_during(CMD_SAVE, save_request(f), k)) ? 1 : 0;

        // The power goes: the disk keeps what reached it, the rest of the machine's state is gone. Every
        // second round the machine goes down cleanly instead, as at a reboot: the file system writes
        // its cache out first, so the guard holds every step the killed write-back took.
        const bool clean = round % 2 == 1;
        if (clean) {
            for (const std::string& disk : {base, std::string(FOLDSYNC_JOURNAL_DIR)}) {
                int fd = open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(syncfs(fd), 0);
                close(fd);
            }
        }
        const std::string cut = image + ".cut", journal_cut = journal_image + ".cut";
        ASSERT_EQ(copy_disk(image, cut), 0);
        ASSERT_EQ(copy_disk(journal_image, journal_cut), 0);
        kill_standin();
        (void)umount2(f.c_str(), MNT_DETACH);
        for (const std::string& disk : {base, std::string(FOLDSYNC_JOURNAL_DIR)}) {
            if (umount2(disk.c_str(), 0) < 0) {
                ASSERT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << strerror(errno);
            }
        }
        remove_below("/run/quilmemd");
        remove_below("/run/quilmem-module");
        ASSERT_EQ(rename(cut.c_str(), image.c_str()), 0);
        ASSERT_EQ(rename(journal_cut.c_str(), journal_image.c_str()), 0);
        ASSERT_EQ(mount_image(image, base, kDiskOptions), 0);
        mount_journal_disk();
        if (HasFatalFailure()) return;
        start();
        const std::string at = when + ", killed at guard change " + std::to_string(k) + (clean ? ", clean reboot" : ", power cut");
        // The journals are kept on their disk (else the cut would not reach them).
        ASSERT_EQ(log().find("cannot keep the journal"), std::string::npos) << log();
        finished_at_start += log().find("finished the write-back cut short") != std::string::npos ? 1 : 0;
        if (mount_count(f) != 1) {
            fault(at + ": the volume did not come back at the start");
            recover();
            if (HasFatalFailure()) return;
            continue;
        }

        // The start finished the cut write-back in the guard: none of its temporary names is left.
        std::vector<std::string> temporaries;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(f + ".quilmem", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with(".quil-new-")) temporaries.push_back(it->path().string());
        if (!temporaries.empty()) fault(at + ": temporary names left in the guard:\n" + lines(temporaries));

        // Every name the finished write-back had, and the programs did not remove, is there with that
        // content or the newer one; no name holds anything else.
        Found got = found_in(f);
        std::vector<std::string> lost, foreign;
        for (auto& [p, id] : finished.name) {
            const std::string& old = finished.data.at(id);
            auto it = got.files.find(p);
            if (it == got.files.end()) {
                if (newer.has(p)) lost.push_back(p + ": missing (it held " + brief(old) + ")");
            } else if (it->second != old && !(newer.has(p) && it->second == newer.content(p))) {
                lost.push_back(p + ": holds " + brief(it->second));
            }
        }
        // A file that only moved is under its old or its new name.
        moved_files_in_place(got, lost);
        for (auto& [p, content] : got.files) {
            if ((finished.has(p) && finished.content(p) == content) || (newer.has(p) && newer.content(p) == content)) continue;
            if (finished.has(p) || newer.has(p)) {
                if (!finished.has(p)) lost.push_back(p + ": holds " + brief(content));  // the others are listed above
            } else {
                foreign.push_back(p + ": " + brief(content));
            }
        }
        for (const std::string& p : got.other) foreign.push_back(p + ": not a regular file");
        // A name with the content the finished write-back had has its time then, one with the newer
        // content its newer time.
        for (auto& [p, content] : got.files) {
            bool content_known = false, time_known = false;
            for (const Found* then : {&finished_found, &newer_found}) {
                auto it = then->files.find(p);
                if (it == then->files.end() || it->second != content) continue;
                content_known = true;
                time_known = time_known || then->mtime.at(p) == got.mtime.at(p);
            }
            if (content_known && !time_known)
                lost.push_back(p + ": its content with the time " + std::to_string(got.mtime.at(p).first) + "." +
                               std::to_string(got.mtime.at(p).second) + ", which that content never had");
        }
        // Names that are one file in both the finished and the newer folder are one file still.
        for (auto& [p, id] : finished.name) {
            for (auto& [q, other] : finished.name) {
                if (p >= q || id != other || !newer.has(p) || !newer.has(q) || newer.name.at(p) != newer.name.at(q)) continue;
                if (got.ino.count(p) && got.ino.count(q) && got.ino.at(p) != got.ino.at(q))
                    lost.push_back("hard links split: " + p + " " + q);
            }
        }
        if (!lost.empty()) fault(at + ": " + std::to_string(lost.size()) + " names lost or wrong:\n" + lines(lost));
        if (!foreign.empty()) fault(at + ": names neither write-back had:\n" + lines(foreign));

        // What came back saves and unmounts, and the unmount keeps all of it.
        const Tree back = tree_of(got);
        if (!save_and_unmount(at)) {
            if (HasFatalFailure()) return;
            continue;
        }
        model = back;
        expect_folder_is_model(at);
        if (HasFatalFailure()) return;
        ASSERT_EQ(status(CMD_CREATE, folder_request()), 0) << log();
    }
    fprintf(stderr,
            "%d of %d kills before the power cut cut a request short; %d write-backs finished at the start; %d volumes "
            "stuck; %d write-backs refused\n",
            cut_short, c.rounds, finished_at_start, stuck, refused);
    RecordProperty("kills_during_a_request", cut_short);
    RecordProperty("finished_at_start", finished_at_start);
    verdict();
}

// New hard links in both: names gained and lost by files that other programs move, replace and map.
INSTANTIATE_TEST_SUITE_P(Cases, FolderStressPowerCut,
                         testing::Values(Case{"MovesRenamesAppendsSharedMapsAndHardLinks",
                                              {kMover, kReplacer, kAppender, kMapper, kLinker}, 8},
                                         Case{"HardLinks", {kLinker}, 8}),
                         case_name);

// ---- one write-back, one link group

// A file with a second name in a subfolder: in the volume the file is rewritten, gets a third name
// in a folder the walk meets later, and its second name becomes a file of its own, replaced by a
// rename. One write-back leaves each name in the guard with its own content, the first two no longer
// one file. Two folders, one whose file is made before its subfolder and one after, so that the walk
// meets the file before its second name in one of them, whatever order the volume lists them in.
TEST_F(FolderStress, ALinkGroupSplitWhileItsFileIsRewrittenKeepsEachNamesContent) {
    put_dir(f + "/zz");
    for (const std::string g : {"g1", "g2"}) {
        put_dir(f + "/" + g);
        if (g == "g1") put_file(f + "/" + g + "/a", "one\n");
        put_dir(f + "/" + g + "/sub");
        if (g == "g2") put_file(f + "/" + g + "/a", "one\n");
        ASSERT_EQ(link((f + "/" + g + "/a").c_str(), (f + "/" + g + "/sub/b").c_str()), 0);
    }
    for (const char* p : {"g1", "g1/a", "g1/sub", "g2", "g2/a", "g2/sub", "zz"}) set_owner(f + "/" + p, kOwner, kOwner);
    ASSERT_EQ(status(CMD_SAVE, save_request(f)), 0) << log();
    for (const std::string g : {"g1", "g2"}) {
        ASSERT_EQ(link((f + "/" + g + "/a").c_str(), (f + "/zz/c-" + g).c_str()), 0);
        ASSERT_EQ(write_file(f + "/" + g + "/a", "a rewritten\n"), 0);
        ASSERT_EQ(write_file(f + "/" + g + "/sub/.tmp", "b alone\n"), 0);
        ASSERT_EQ(rename((f + "/" + g + "/sub/.tmp").c_str(), (f + "/" + g + "/sub/b").c_str()), 0);
    }
    if (int32_t rc = status(CMD_SAVE, save_request(f)); rc != 0) fault("the write-back answered " + std::to_string(rc));
    const std::string guard = f + ".quilmem/";
    for (const std::string g : {"g1", "g2"}) {
        for (const auto& [name, content] : {std::pair{g + "/a", "a rewritten\n"}, {"zz/c-" + g, "a rewritten\n"}, {g + "/sub/b", "b alone\n"}})
            if (std::string got = text_of(guard + name); got != content) fault(name + " holds \"" + got + "\" in the guard");
        struct stat a, b;
        if (stat((guard + g + "/a").c_str(), &a) == 0 && stat((guard + g + "/sub/b").c_str(), &b) == 0 && a.st_ino == b.st_ino)
            fault(g + "/a and " + g + "/sub/b are still one file in the guard");
    }
    verdict();
}

}  // namespace
