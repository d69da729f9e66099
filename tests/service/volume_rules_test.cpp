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

std::string volume_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(" - tmpfs quilmem ") != std::string::npos) out += line.substr(line.find(' ', line.find(' ') + 1)) + "\n";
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

std::string case_name(const testing::TestParamInfo<Refusal>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) out += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeRefusals, testing::ValuesIn(kRefusals), case_name);

// ---- Who may send what: every command x {root, owner, other user} x admin_only {off, on}.

struct Command {
    const char* name;
    int32_t code;
    bool mounted;  // the owner's volume is mounted when the command is sent
    std::function<std::vector<uint8_t>(const std::string& home_of_owner)> payload;
};

const Command kCommands[] = {
    {"CREATE", CMD_CREATE, false, [](const std::string& h) { return bytes(volume("/mnt/quil/own", h + "/own.qli")); }},
    {"DESTROY", CMD_DESTROY, true, [](const std::string&) { return bytes(destroy_request("/mnt/quil/own")); }},
    {"LIST", CMD_LIST, true, [](const std::string&) { return std::vector<uint8_t>{}; }},
    {"RESIZE", CMD_RESIZE, true, [](const std::string&) { quil_resize_request r{}; set_text(r.mount_point, "/mnt/quil/own"); r.size = 8 << 20; return bytes(r); }},
    {"SET_COMPRESS", CMD_SET_COMPRESS, true, [](const std::string&) { quil_compress_request r{}; set_text(r.mount_point, "/mnt/quil/own"); r.level = 1; return bytes(r); }},
    {"STATS", CMD_STATS, true, [](const std::string&) { return std::vector<uint8_t>{}; }},
    {"CONFIG_ADD", CMD_CONFIG_ADD, false, [](const std::string& h) { return bytes(volume("/mnt/quil/own", h + "/own.qli")); }},
    {"CONFIG_REMOVE", CMD_CONFIG_REMOVE, false, [](const std::string&) { return bytes(path_request("/mnt/quil/own")); }},
    {"CONFIG_CLEAR", CMD_CONFIG_CLEAR, false, [](const std::string&) { return std::vector<uint8_t>{}; }},
    {"GET_SETTINGS", CMD_GET_SETTINGS, false, [](const std::string&) { return std::vector<uint8_t>{}; }},
    {"SET_SETTINGS", CMD_SET_SETTINGS, false, [](const std::string&) { return bytes(quil_settings{}); }},
    {"SAVE", CMD_SAVE, true, [](const std::string&) { return bytes(save_request("/mnt/quil/own")); }},
    {"SAVE (save-as)", CMD_SAVE, true, [](const std::string& h) { return bytes(save_request("/mnt/quil/own", h + "/copy.qli")); }},
    {"DETAILS", CMD_DETAILS, true, [](const std::string&) { return bytes(path_request("/mnt/quil/own")); }},
    {"USERS", CMD_USERS, true, [](const std::string&) { return bytes(path_request("/mnt/quil/own")); }},
    {"VET_FOLDER", CMD_VET_FOLDER, false, [](const std::string&) { return bytes(path_request("/mnt/quil/own")); }},
    {"LIFETIME_RESET", CMD_LIFETIME_RESET, false, [](const std::string&) { return std::vector<uint8_t>{}; }},
    {"RENAME", CMD_RENAME, true, [](const std::string&) { return bytes(rename_request("/mnt/quil/own", "/mnt/quil/own2")); }},
};

// Expected statuses: root, owner, other with admin_only off, then the same with it on.
const std::map<std::string, std::array<int32_t, 6>> kExpected = {
    {"CREATE", {0, 0, -13, 0, -13, -13}},
    {"DESTROY", {0, 0, 0, 0, -13, -13}},
    {"LIST", {0, 0, 0, 0, 0, 0}},
    {"RESIZE", {0, 0, 0, 0, -13, -13}},
    {"SET_COMPRESS", {0, 0, 0, 0, -13, -13}},
    {"STATS", {0, 0, 0, 0, 0, 0}},
    {"CONFIG_ADD", {0, 0, -13, 0, -13, -13}},
    {"CONFIG_REMOVE", {0, 0, 0, 0, -13, -13}},
    {"CONFIG_CLEAR", {0, 0, 0, 0, -13, -13}},
    {"GET_SETTINGS", {0, 0, 0, 0, 0, 0}},
    {"SET_SETTINGS", {0, -13, -13, 0, -13, -13}},
    {"SAVE", {0, 0, 0, 0, -13, -13}},
    {"SAVE (save-as)", {0, 0, -13, 0, -13, -13}},
    {"DETAILS", {0, 0, 0, 0, 0, 0}},
    {"USERS", {0, 0, 0, 0, 0, 0}},
    {"VET_FOLDER", {0, -13, -13, 0, -13, -13}},  // the users may not move /mnt/quil/own: /mnt/quil is root's
    {"LIFETIME_RESET", {0, 0, 0, 0, -13, -13}},
    {"RENAME", {0, 0, 0, 0, -13, -13}},
};

class PermissionMatrix : public VolumeService {
protected:
    // The owner's pinned image-backed recipe, its image holding data, mounted or not.
    void prepare(bool admin_only, bool mounted) {
        (void)status(CMD_DESTROY, destroy_request("/mnt/quil/own", QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD));
        (void)status(CMD_DESTROY, destroy_request("/mnt/quil/own2", QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD));
        write_config("\n[/mnt/quil/own]\nimage = " + home(kOwner) + "/own.qli\nowner = 1000\nmountable = no\n", admin_only);
        quil_settings s{};
        s.admin_only = admin_only;
        ASSERT_EQ(status(CMD_SET_SETTINGS, s), 0);
        (void)unlink((home(kOwner) + "/copy.qli").c_str());
        if (mounted) ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/own", home(kOwner) + "/own.qli")), 0);
    }
};

TEST_F(PermissionMatrix, EveryCommandForEveryCaller) {
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/own", home(kOwner) + "/own.qli"), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/own/data", "owned"), 0);
    std::string table = "command         | root  owner other | root  owner other (admin_only on)\n";
    for (const Command& c : kCommands) {
        std::array<int32_t, 6> got{};
        int column = 0;
        for (bool admin_only : {false, true}) {
            for (uint32_t uid : {kRoot, kOwner, kOther}) {
                prepare(admin_only, c.mounted);
                std::vector<uint8_t> payload = c.payload(home(kOwner));
                got[column++] = status_as(uid, c.code, payload.data(), uint32_t(payload.size()));
            }
        }
        char row[160];
        snprintf(row, sizeof row, "%-15s | %-5d %-5d %-5d | %-5d %-5d %-5d\n", c.name, got[0], got[1], got[2], got[3],
                 got[4], got[5]);
        table += row;
        EXPECT_EQ(got, kExpected.at(c.name)) << c.name;
    }
    printf("%s", table.c_str());
    RecordProperty("matrix", table);
}

}  // namespace
