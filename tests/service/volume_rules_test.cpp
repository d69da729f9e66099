// What the volume commands refuse, and who may send which command: the real quilmemd and the stand-in.
#include "tests/service/volume_service.h"

#include <sys/mount.h>

#include <map>

using namespace quil::test;

namespace {

// Everything a refused request could have left behind.
struct Snapshot {
    std::string config;
    std::string mounts;
    std::string mnt_quil;
    std::string home;
    bool operator==(const Snapshot&) const = default;
};

std::string listing(const std::string& dir) {
    std::string out;
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (auto& n : names) out += n + "\n";
    }
    return out;
}

struct Refusal {
    const char* name;
    int32_t code;
    std::function<std::vector<uint8_t>()> payload;
    uint32_t uid;
    int32_t expected;
};

template <typename T>
std::vector<uint8_t> bytes(const T& record, size_t length = sizeof(T)) {
    std::vector<uint8_t> out(length);
    memcpy(out.data(), &record, std::min(length, sizeof record));
    return out;
}

quil_wire_volume_config with(quil_wire_volume_config c, const std::function<void(quil_wire_volume_config&)>& f) {
    f(c);
    return c;
}

const quil_wire_volume_config kNew = volume("/mnt/quil/new");

const Refusal kRefusals[] = {
    {"create short payload", CMD_CREATE, [] { return bytes(kNew, 4895); }, kRoot, -22},
    {"destroy short payload", CMD_DESTROY, [] { return bytes(destroy_request("/mnt/quil/live"), 259); }, kRoot, -22},
    {"destroy unknown flag", CMD_DESTROY, [] { return bytes(destroy_request("/mnt/quil/live", 4)); }, kRoot, -22},
    {"resize short payload", CMD_RESIZE, [] { return bytes(quil_resize_request{}, 263); }, kRoot, -22},
    {"compress short payload", CMD_SET_COMPRESS, [] { return bytes(quil_compress_request{}, 259); }, kRoot, -22},
    {"save short payload", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/live"), 1279); }, kRoot, -22},
    {"rename short payload", CMD_RENAME, [] { return bytes(rename_request("/mnt/quil/live", "/mnt/quil/x"), 511); }, kRoot, -22},
    {"details short payload", CMD_DETAILS, [] { return bytes(path_request("/mnt/quil/live"), 255); }, kRoot, -22},
    {"users short payload", CMD_USERS, [] { return bytes(path_request("/mnt/quil/live"), 255); }, kRoot, -22},
    {"config add short payload", CMD_CONFIG_ADD, [] { return bytes(kNew, 4895); }, kRoot, -22},
    {"config remove short payload", CMD_CONFIG_REMOVE, [] { return bytes(path_request("/mnt/quil/cfg"), 255); }, kRoot, -22},
    {"create flags bit 2", CMD_CREATE, [] { return bytes(with(kNew, [](auto& c) { c.flags = 4; })); }, kRoot, -22},
    {"create compress 4", CMD_CREATE, [] { return bytes(with(kNew, [](auto& c) { c.compress = 4; })); }, kRoot, -22},
    {"create size 2,097,151", CMD_CREATE, [] { return bytes(with(kNew, [](auto& c) { c.size = 2097151; })); }, kRoot, -22},
    {"create mode 010000", CMD_CREATE, [] { return bytes(with(kNew, [](auto& c) { c.mode = 010000; })); }, kRoot, -22},
    {"create noautosave 2", CMD_CREATE, [] { return bytes(with(kNew, [](auto& c) { c.noautosave = 2; })); }, kRoot, -22},
    {"config add size 2,097,151", CMD_CONFIG_ADD, [] { return bytes(with(kNew, [](auto& c) { c.size = 2097151; })); }, kRoot, -22},
    {"create relative mount point", CMD_CREATE, [] { return bytes(volume("mnt/quil/new")); }, kRoot, -22},
    {"create relative image", CMD_CREATE, [] { return bytes(volume("/mnt/quil/new", "new.qli")); }, kRoot, -22},
    {"create ',' in the image", CMD_CREATE, [] { return bytes(volume("/mnt/quil/new", "/tmp/a,b.qli")); }, kRoot, -22},
    {"config add ',' in the image", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/new", "/tmp/a,b.qli")); }, kRoot, -22},
    {"create in /etc", CMD_CREATE, [] { return bytes(volume("/etc/quil")); }, kRoot, -1},
    {"create with '..'", CMD_CREATE, [] { return bytes(volume("/mnt/quil/../x")); }, kRoot, -1},
    {"create in a home folder itself", CMD_CREATE, [] { return bytes(volume("/home/someone")); }, kRoot, -1},
    {"create image in /usr", CMD_CREATE, [] { return bytes(volume("/mnt/quil/new", "/usr/x.qli")); }, kRoot, -1},
    {"create below a missing parent", CMD_CREATE, [] { return bytes(volume("/mnt/none/deeper/x")); }, kRoot, -2},
    {"create a source folder without its recipe", CMD_CREATE, [] { return bytes(with(kNew, [](auto& c) { set_text(c.source, "/mnt/quil/new"); })); }, kRoot, -2},
    {"config add a missing source folder", CMD_CONFIG_ADD, [] { return bytes(with(kNew, [](auto& c) { set_text(c.source, "/mnt/quil/new"); })); }, kRoot, -2},
    {"create a source folder over the image recipe", CMD_CREATE, [] { return bytes(with(volume("/mnt/quil/pinned"), [](auto& c) { set_text(c.source, "/mnt/quil/pinned"); })); }, kRoot, -2},
    {"create a mounted volume", CMD_CREATE, [] { return bytes(volume("/mnt/quil/live")); }, kRoot, -17},
    {"resize to 2,097,151", CMD_RESIZE, [] { quil_resize_request r{}; set_text(r.mount_point, "/mnt/quil/live"); r.size = 2097151; return bytes(r); }, kRoot, -22},
    {"resize what is not mounted", CMD_RESIZE, [] { quil_resize_request r{}; set_text(r.mount_point, "/mnt/quil/cfg"); return bytes(r); }, kRoot, -2},
    {"compress level 4", CMD_SET_COMPRESS, [] { quil_compress_request r{}; set_text(r.mount_point, "/mnt/quil/live"); r.level = 4; return bytes(r); }, kRoot, -22},
    {"save what is not mounted", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/cfg")); }, kRoot, -2},
    {"save-as to a relative path", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/live", "x.qli")); }, kRoot, -22},
    {"destroy what is not mounted", CMD_DESTROY, [] { return bytes(destroy_request("/mnt/quil/cfg")); }, kRoot, -2},
    {"users of what is not mounted", CMD_USERS, [] { return bytes(path_request("/mnt/quil/cfg")); }, kRoot, -2},
    {"details of nothing", CMD_DETAILS, [] { return bytes(path_request("/mnt/quil/nothing")); }, kRoot, -2},
    {"config remove of nothing", CMD_CONFIG_REMOVE, [] { return bytes(path_request("/mnt/quil/nothing")); }, kRoot, -2},
    {"rename onto a recipe", CMD_RENAME, [] { return bytes(rename_request("/mnt/quil/live", "/mnt/quil/cfg")); }, kRoot, -17},
    {"user mounts over a folder it may not change", CMD_CREATE, [] { return bytes(volume("/tmp/rootonly/x")); }, kOwner, -13},
    {"user mounts over a root folder", CMD_CREATE, [] { return bytes(volume("/tmp/rootonly")); }, kOwner, -13},
    {"user stores a recipe there", CMD_CONFIG_ADD, [] { return bytes(volume("/tmp/rootonly/x")); }, kOwner, -13},
    {"user renames a recipe to there", CMD_RENAME, [] { return bytes(rename_request("/mnt/quil/cfg", "/tmp/rootonly/x")); }, kOwner, -13},
    {"another user's pinned recipe", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/pinned", "/tmp/home1001/p.qli")); }, kOther, -13},
    {"save-as of another user's volume", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/pinned", "/tmp/home1001/copy.qli")); }, kOther, -13},
    {"another user's image", CMD_CREATE, [] { return bytes(volume("/mnt/quil/mine", "/tmp/home1000/p.qli")); }, kOther, -13},
    // Texts the configuration file would not give back as they were sent.
    {"config add a mount point ending in a blank", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/new ")); }, kOwner, -22},
    {"config add a mount point holding a tab", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/a\tb")); }, kRoot, -22},
    {"config add an image ending in a blank", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/new", "/tmp/home1000/n.qli ")); }, kOwner, -22},
    {"config add an image ending in a vertical tab", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/new", "/tmp/home1000/n.qli\v")); }, kOwner, -22},
    {"config add folders beginning with a blank", CMD_CONFIG_ADD, [] { return bytes(volume("/mnt/quil/new", "", " a,b")); }, kRoot, -22},
    {"rename to a name ending in a blank", CMD_RENAME, [] { return bytes(rename_request("/mnt/quil/cfg", "/mnt/quil/x ")); }, kRoot, -22},
    {"save-as to an image ending in a blank", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/pinned", "/tmp/home1000/c.qli ")); }, kOwner, -22},
    // A path that does not fit where it is stored is refused before anything is done.
    {"save-as to a path the recipe cannot hold", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/pinned", "/tmp/home1000/" + std::string(240, 'c') + ".qli")); }, kOwner, -36},
};

class VolumeRefusals : public VolumeService, public testing::WithParamInterface<Refusal> {};

TEST_P(VolumeRefusals, AreExactAndLeaveNothingBehind) {
    const Refusal& c = GetParam();
    ASSERT_EQ(mkdir("/tmp/rootonly", 0755), 0);
    write_config("\n[/mnt/quil/cfg]\nmountable = no\n");
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/live")), 0);
    auto pinned = volume("/mnt/quil/pinned", home(kOwner) + "/p.qli");
    ASSERT_EQ(status(CMD_CONFIG_ADD, pinned, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, pinned, kOwner), 0);
    auto snapshot = [&] {
        return Snapshot{config(), volume_mounts(), listing("/mnt/quil"), listing(home(kOwner)) + listing(home(kOther)) + listing("/tmp/rootonly")};
    };
    Snapshot before = snapshot();
    std::vector<uint8_t> payload = c.payload();
    EXPECT_EQ(status_as(c.uid, c.code, payload.data(), uint32_t(payload.size())), c.expected);
    Snapshot after = snapshot();
    EXPECT_EQ(after.config, before.config);
    EXPECT_EQ(after.mounts, before.mounts);
    EXPECT_EQ(after.mnt_quil, before.mnt_quil);
    EXPECT_EQ(after.home, before.home);
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeRefusals, testing::ValuesIn(kRefusals), case_name<Refusal>);

// A folder the caller cannot read tells it nothing: which names exist there (a guard, a folder on
// the way) shows only to a user who may look.
TEST_F(VolumeService, VetFolderAnswersTheCallersAccessFirst) {
    start();
    for (const char* dir : {"/tmp/home1000/x", "/tmp/home1000/x.quilmem", "/tmp/home1000/present"}) {
        ASSERT_EQ(mkdir(dir, 0755), 0);
        ASSERT_EQ(chown(dir, kOwner, kOwner), 0);
    }
    const struct {
        const char* path;
        uint32_t uid;
        int32_t expected;
    } cases[] = {
        {"/tmp/home1000/x", kOther, -13},         {"/tmp/home1000/y", kOther, -13},
        {"/tmp/home1000/present/z", kOther, -13}, {"/tmp/home1000/absent/z", kOther, -13},
        {"/tmp/home1000/x", kOwner, -17},         {"/tmp/home1000/absent/z", kOwner, -2},
        {"/tmp/home1000/x", kRoot, -17},
    };
    for (const auto& c : cases) EXPECT_EQ(status(CMD_VET_FOLDER, path_request(c.path), c.uid), c.expected) << c.path << " " << c.uid;
}

// ---- Who may send what: every command x {root, owner, other user} on a volume pinned to the owner,
// and another user on a volume pinned to no one, x admin_only {off, on}.

// One volume the commands act on: its mount point, image and save-as target.
struct Subject {
    std::string mount_point;
    std::string image;
    std::string copy;
};

struct Command {
    const char* name;
    int32_t code;
    bool mounted;  // the volume is mounted when the command is sent
    std::function<std::vector<uint8_t>(const Subject&)> payload;
};

const Command kCommands[] = {
    {"CREATE", CMD_CREATE, false, [](const Subject& v) { return bytes(volume(v.mount_point, v.image)); }},
    {"DESTROY", CMD_DESTROY, true, [](const Subject& v) { return bytes(destroy_request(v.mount_point)); }},
    {"DESTROY (discard)", CMD_DESTROY, true, [](const Subject& v) { return bytes(destroy_request(v.mount_point, QUIL_DESTROY_DISCARD)); }},
    {"LIST", CMD_LIST, true, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"RESIZE", CMD_RESIZE, true, [](const Subject& v) { quil_resize_request r{}; set_text(r.mount_point, v.mount_point); r.size = 8 << 20; return bytes(r); }},
    {"SET_COMPRESS", CMD_SET_COMPRESS, true, [](const Subject& v) { quil_compress_request r{}; set_text(r.mount_point, v.mount_point); r.level = 1; return bytes(r); }},
    {"STATS", CMD_STATS, true, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"CONFIG_ADD", CMD_CONFIG_ADD, false, [](const Subject& v) { return bytes(volume(v.mount_point, v.image)); }},
    {"CONFIG_REMOVE", CMD_CONFIG_REMOVE, false, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"CONFIG_CLEAR", CMD_CONFIG_CLEAR, false, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"GET_SETTINGS", CMD_GET_SETTINGS, false, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"SET_SETTINGS", CMD_SET_SETTINGS, false, [](const Subject&) { return bytes(quil_settings{}); }},
    {"SAVE", CMD_SAVE, true, [](const Subject& v) { return bytes(save_request(v.mount_point)); }},
    {"SAVE (save-as)", CMD_SAVE, true, [](const Subject& v) { return bytes(save_request(v.mount_point, v.copy)); }},
    {"DETAILS", CMD_DETAILS, true, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"USERS", CMD_USERS, true, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"VET_FOLDER", CMD_VET_FOLDER, false, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"LIFETIME_RESET", CMD_LIFETIME_RESET, false, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"RENAME", CMD_RENAME, true, [](const Subject& v) { return bytes(rename_request(v.mount_point, v.mount_point + "2")); }},
};

// Expected statuses: root, owner, other user on the owner's volume, other user on a volume pinned to
// no one, with admin_only off, then the same with it on. What changes or discards a volume (or its
// recipe) is its holder's; a plain unmount, which saves first, and a save are anyone's.
const std::map<std::string, std::array<int32_t, 8>> kExpected = {
    {"CREATE", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"DESTROY", {0, 0, 0, 0, 0, -13, -13, -13}},
    {"DESTROY (discard)", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"LIST", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"RESIZE", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"SET_COMPRESS", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"STATS", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"CONFIG_ADD", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"CONFIG_REMOVE", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"CONFIG_CLEAR", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"GET_SETTINGS", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"SET_SETTINGS", {0, -13, -13, -13, 0, -13, -13, -13}},
    {"SAVE", {0, 0, 0, 0, 0, -13, -13, -13}},
    {"SAVE (save-as)", {0, 0, -13, 0, 0, -13, -13, -13}},
    {"DETAILS", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"USERS", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"VET_FOLDER", {0, -13, -13, -13, 0, -13, -13, -13}},  // the users may not move a folder of /mnt/quil, root's
    {"LIFETIME_RESET", {0, 0, 0, 0, 0, -13, -13, -13}},
    {"RENAME", {0, 0, -13, 0, 0, -13, -13, -13}},
};

class PermissionMatrix : public VolumeService {
protected:
    // The owner's pinned image-backed volume, and root's volume pinned to no one whose image any user
    // may open; both images hold data.
    Subject owned() const { return {"/mnt/quil/own", home(kOwner) + "/own.qli", home(kOwner) + "/copy.qli"}; }
    Subject free() const { return {"/mnt/quil/free", "/tmp/pool/free.qli", "/tmp/pool/copy.qli"}; }

    void prepare(const Subject& v, bool admin_only, bool mounted) {
        for (const Subject& s : {owned(), free()}) {
            for (const std::string& m : {s.mount_point, s.mount_point + "2"})
                (void)status(CMD_DESTROY, destroy_request(m, QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD));
            (void)unlink(s.copy.c_str());
        }
        // The volume pinned to no one was root's: its mount point goes with it, so that the place a
        // user may mount it on is a new one.
        (void)rmdir("/mnt/quil/free");
        (void)rmdir("/mnt/quil/free2");
        const bool pinned = v.mount_point == owned().mount_point;
        write_config("\n[" + v.mount_point + "]\nimage = " + v.image + (pinned ? "\nowner = 1000" : "") + "\nmountable = no\n",
                     admin_only);
        quil_settings s{};
        s.admin_only = admin_only;
        ASSERT_EQ(status(CMD_SET_SETTINGS, s), 0);
        if (mounted) ASSERT_EQ(status(CMD_CREATE, volume(v.mount_point, v.image)), 0);
    }
};

TEST_F(PermissionMatrix, EveryCommandForEveryCaller) {
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/own", home(kOwner) + "/own.qli"), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/own/data", "owned"), 0);
    ASSERT_EQ(mkdir("/tmp/pool", 0777), 0);
    ASSERT_EQ(chmod("/tmp/pool", 0777), 0);
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/free", "/tmp/pool/free.qli")), 0);
    ASSERT_EQ(write_file("/mnt/quil/free/data", "anyone's"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/free")), 0);
    ASSERT_EQ(chmod("/tmp/pool/free.qli", 0666), 0);
    std::string table = "command           | root  owner other other | root  owner other other (admin_only on)\n"
                        "                  |             (own) (free)|             (own) (free)\n";
    for (const Command& c : kCommands) {
        std::array<int32_t, 8> got{};
        int column = 0;
        for (bool admin_only : {false, true}) {
            for (const auto& [uid, v] : {std::pair{kRoot, owned()}, std::pair{kOwner, owned()}, std::pair{kOther, owned()},
                                         std::pair{kOther, free()}}) {
                prepare(v, admin_only, c.mounted);
                std::vector<uint8_t> payload = c.payload(v);
                got[column++] = status_as(uid, c.code, payload.data(), uint32_t(payload.size()));
            }
        }
        char row[200];
        snprintf(row, sizeof row, "%-17s | %-5d %-5d %-5d %-5d | %-5d %-5d %-5d %-5d\n", c.name, got[0], got[1], got[2],
                 got[3], got[4], got[5], got[6], got[7]);
        table += row;
        EXPECT_EQ(got, kExpected.at(c.name)) << c.name;
    }
    printf("%s", table.c_str());
    RecordProperty("matrix", table);
}

}  // namespace
