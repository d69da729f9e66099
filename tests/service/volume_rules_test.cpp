// What the volume commands refuse, and who may send which command: the real quilmemd and the stand-in.
#include "tests/service/volume_service.h"

#include <sys/mount.h>

#include <array>
#include <iterator>
#include <map>

using namespace quil::test;

namespace {

// Everything a refused request could have left behind.
struct Snapshot {
    // Text of the configuration file as config() returns it, compared whole, so any rewrite made
    // by a refused request counts as a change.
    std::string config;
    // What volume_mounts() reports, so a mount or unmount left behind by a refused request shows
    // up here.
    std::string mounts;
    // Names in /mnt/quil, so a mount point folder that was created or removed shows up even when
    // nothing is mounted on it.
    std::string mnt_quil;
    // Listings of the owner's home, the other user's home and /tmp/rootonly joined end to end, so
    // a stray image, copy or folder in any of them shows up.
    std::string home;
    // The defaulted comparison checks all four strings member by member; the test compares the
    // fields one at a time so that a failure names the part that changed.
    bool operator==(const Snapshot&) const = default;
};

// Builds one name per line, sorted. If opendir fails the result is empty, so a folder that does
// not exist and one that cannot be read give the same text.
std::string listing(const std::string& dir) {
    std::string out;
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        // readdir gives no fixed order, so without sorting two reads of an unchanged folder could
        // compare unequal.
        std::sort(names.begin(), names.end());
        for (auto& n : names) out += n + "\n";
    }
    return out;
}

// One refused request: the command code, how to build its raw payload, the uid that sends it and
// the exact status it must get back.
struct Refusal {
    const char* name;
    int32_t code;
    // Built only when the test runs, so each test instance gets its own fresh buffer.
    std::function<std::vector<uint8_t>()> payload;
    uint32_t uid;
    int32_t expected;
};

// Copies the record's bytes into a buffer of `length` bytes. A smaller length cuts the record
// short; a larger one leaves the extra tail as zeros, because the vector starts zero-filled. For
// example, bytes(kNew, 4895) sends the first 4895 bytes of the volume record.
template <typename T>
std::vector<uint8_t> bytes(const T& record, size_t length = sizeof(T)) {
    std::vector<uint8_t> out(length);
    // Taking the minimum keeps memcpy inside the record when `length` is larger than the record.
    memcpy(out.data(), &record, std::min(length, sizeof record));
    return out;
}

// Takes the record by value and hands the copy to `f`, so each row changes one field without
// touching kNew.
quil_wire_volume_config with(quil_wire_volume_config c, const std::function<void(quil_wire_volume_config&)>& f) {
    f(c);
    return c;
}

// The base request for a volume at /mnt/quil/new; most create and config add rows copy it and
// change one field.
const quil_wire_volume_config kNew = volume("/mnt/quil/new");

// A text field filled to its last byte, without the NUL: `head`, then `fill` to the end.
template <size_t N>
void fill_field(char (&field)[N], const std::string& head, char fill = 'a') {
    // Filling the whole field first leaves no NUL anywhere in it. The head then overwrites the
    // start, cut at N bytes. With fill '/', the destroy row's field still reads as /mnt/quil/live
    // followed only by slashes.
    memset(field, fill, N);
    memcpy(field, head.data(), std::min(head.size(), N));
}

// A folder of `uid` below the mount folder.
void make_dir_of(uint32_t uid, const std::string& path) {
    // An ASSERT here returns only from this helper, so callers must check HasFatalFailure. mkdir
    // fails on an existing path, so the folder must be absent beforehand.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
}

// Every row runs against the same scene, which AreExactAndLeaveNothingBehind sets up:
// /mnt/quil/live mounted, /mnt/quil/cfg kept only as a recipe, /mnt/quil/pinned both a recipe and
// a volume held by kOwner, and /tmp/rootonly. The rows cover cut-short payloads, fields out of
// range, badly shaped paths, forbidden places, missing things, other users' volumes, texts the
// configuration cannot store unchanged, and fields with no end.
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
    {"create a mount point holding a tab", CMD_CREATE, [] { return bytes(volume("/mnt/quil/a\tb")); }, kRoot, -22},
    {"create a mount point holding DEL", CMD_CREATE, [] { return bytes(volume("/mnt/quil/a\x7f" "b")); }, kOther, -22},
    {"create a mount point holding ESC", CMD_CREATE, [] { return bytes(volume("/mnt/quil/a\x1b" "b")); }, kOther, -22},
    {"create a mount point ending in a blank", CMD_CREATE, [] { return bytes(volume("/mnt/quil/new ")); }, kRoot, -22},
    {"rename to a name ending in a blank", CMD_RENAME, [] { return bytes(rename_request("/mnt/quil/cfg", "/mnt/quil/x ")); }, kRoot, -22},
    {"save-as to an image ending in a blank", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/pinned", "/tmp/home1000/c.qli ")); }, kOwner, -22},
    // A path field without its end would be cut to another path: refused before anything is done.
    {"create a mount point that fills its field", CMD_CREATE, [] { auto c = kNew; fill_field(c.mount_point, "/mnt/quil/new"); return bytes(c); }, kRoot, -36},
    {"config add a mount point that fills its field", CMD_CONFIG_ADD, [] { auto c = kNew; fill_field(c.mount_point, "/mnt/quil/new"); return bytes(c); }, kRoot, -36},
    {"destroy a mount point that fills its field", CMD_DESTROY, [] { auto d = destroy_request(""); fill_field(d.mount_point, "/mnt/quil/live", '/'); return bytes(d); }, kRoot, -36},
    {"rename to a name that fills its field", CMD_RENAME, [] { auto r = rename_request("/mnt/quil/cfg", ""); fill_field(r.new_mount_point, "/mnt/quil/new"); return bytes(r); }, kRoot, -36},
    // A path that does not fit where it is stored is refused before anything is done.
    {"save-as to a path the recipe cannot hold", CMD_SAVE, [] { return bytes(save_request("/mnt/quil/pinned", "/tmp/home1000/" + std::string(240, 'c') + ".qli")); }, kOwner, -36},
};

// Runs the shared VolumeService fixture once for each Refusal row.
class VolumeRefusals : public VolumeService, public testing::WithParamInterface<Refusal> {};

// Builds the scene, records a snapshot, sends the single request and checks both the exact status
// and that all four snapshot parts are unchanged.
TEST_P(VolumeRefusals, AreExactAndLeaveNothingBehind) {
    const Refusal& c = GetParam();
    // Created by the test process with mode 0755, so the kOwner rows about "a folder it may not
    // change" meet a folder that kOwner cannot write.
    ASSERT_EQ(mkdir("/tmp/rootonly", 0755), 0);
    // A section marked mountable = no, so /mnt/quil/cfg exists as a recipe but is never mounted;
    // the "not mounted" and "onto a recipe" rows depend on this.
    write_config("\n[/mnt/quil/cfg]\nmountable = no\n");
    start();
    // Mounted by the default caller of status(); rows that need a mounted volume name
    // /mnt/quil/live.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/live")), 0);
    auto pinned = volume("/mnt/quil/pinned", home(kOwner) + "/p.qli");
    // The recipe is stored first and the owner then mounts the same volume, so /mnt/quil/pinned is
    // both a stored recipe and a live mount held by kOwner.
    ASSERT_EQ(status(CMD_CONFIG_ADD, pinned, kOwner), 0);
    ASSERT_EQ(status(CMD_CREATE, pinned, kOwner), 0);
    // Reads everything again on each call, so the before and after snapshots are taken
    // independently.
    auto snapshot = [&] {
        return Snapshot{config(), volume_mounts(), listing("/mnt/quil"), listing(home(kOwner)) + listing(home(kOther)) + listing("/tmp/rootonly")};
    };
    Snapshot before = snapshot();
    std::vector<uint8_t> payload = c.payload();
    // status_as sends the buffer with its exact length, so cut-short and over-filled payloads
    // reach the service exactly as they were built.
    EXPECT_EQ(status_as(c.uid, c.code, payload.data(), uint32_t(payload.size())), c.expected);
    Snapshot after = snapshot();
    EXPECT_EQ(after.config, before.config);
    EXPECT_EQ(after.mounts, before.mounts);
    EXPECT_EQ(after.mnt_quil, before.mnt_quil);
    EXPECT_EQ(after.home, before.home);
}

// Each row becomes a test of its own; ValuesIn copies the rows out of kRefusals.
INSTANTIATE_TEST_SUITE_P(Table, VolumeRefusals, testing::ValuesIn(kRefusals), case_name<Refusal>);

// A folder the caller cannot read tells it nothing: which names exist there (a guard, a folder on
// the way) shows only to a user who may look.
TEST_F(VolumeService, VetFolderAnswersTheCallersAccessFirst) {
    start();
    // x and x.quilmem exist and present is an existing parent folder; y and absent are never
    // created, so the kOther rows mix names that exist with names that do not.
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
    // The stream message names the path and uid, so a failing row in the loop can be identified.
    for (const auto& c : cases) EXPECT_EQ(status(CMD_VET_FOLDER, path_request(c.path), c.uid), c.expected) << c.path << " " << c.uid;
}

// ---- Who may send what: every command x callers on volumes of every kind a user other than root
// may meet: the owner's, root's, one without a recipe, a plain one and one that does not save, one
// mounted before a restart of the service, and one another user's recipe reaches through a link. The
// first four columns again with admin_only on.

// One volume the commands act on.
struct Subject {
    // RENAME moves the volume to this path plus "2", so prepare clears both paths.
    std::string mount_point;
    std::string image;        // "" for a plain volume
    std::string recipe;       // the section's keys; "" for a volume without a recipe
    uint32_t mounted_by;      // who mounts it for the commands that need it mounted
    bool place_kept;          // its mount point stays, the mounting user's folder (else it goes with the volume)
    bool restart = false;     // the service is restarted between its mount and the command
    bool linked = false;      // another user's recipe, stored ahead of it, reaches it through a link
    std::string copy() const { return "/tmp/pool/copy.qli"; }  // a save-as target every user may create
};

// One row of the matrix: a command, whether its subject must be mounted first, and its payload
// built from the column's subject.
struct Command {
    const char* name;
    int32_t code;
    bool mounted;  // the volume is mounted when the command is sent
    // Called only after prepare, so the payload always names the current cell's subject.
    std::function<std::vector<uint8_t>(const Subject&)> payload;
};

// Each name must match a key in kExpected exactly, because kExpected.at throws on a missing key.
// The commands without a subject (LIST, STATS, CONFIG_CLEAR, GET_SETTINGS, LIFETIME_RESET) send an
// empty payload, and SET_SETTINGS sends an all-zero settings record.
const Command kCommands[] = {
    {"CREATE", CMD_CREATE, false, [](const Subject& v) { return bytes(volume(v.mount_point, v.image)); }},
    {"DESTROY", CMD_DESTROY, true, [](const Subject& v) { return bytes(destroy_request(v.mount_point)); }},
    {"DESTROY (discard)", CMD_DESTROY, true, [](const Subject& v) { return bytes(destroy_request(v.mount_point, QUIL_DESTROY_DISCARD)); }},
    {"DESTROY (force)", CMD_DESTROY, true, [](const Subject& v) { return bytes(destroy_request(v.mount_point, QUIL_DESTROY_FORCE)); }},
    {"LIST", CMD_LIST, true, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"RESIZE", CMD_RESIZE, true, [](const Subject& v) { quil_resize_request r{}; set_text(r.mount_point, v.mount_point); r.size = 8 << 20; return bytes(r); }},
    {"SET_COMPRESS", CMD_SET_COMPRESS, true, [](const Subject& v) { quil_compress_request r{}; set_text(r.mount_point, v.mount_point); r.level = 1; return bytes(r); }},
    {"STATS", CMD_STATS, true, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"CONFIG_ADD", CMD_CONFIG_ADD, false, [](const Subject& v) { return bytes(volume(v.mount_point, v.image)); }},
    {"CONFIG_ADD (mounted)", CMD_CONFIG_ADD, true, [](const Subject& v) { return bytes(volume(v.mount_point, v.image, "", 8 << 20)); }},
    {"CONFIG_REMOVE", CMD_CONFIG_REMOVE, false, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"CONFIG_CLEAR", CMD_CONFIG_CLEAR, false, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"GET_SETTINGS", CMD_GET_SETTINGS, false, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"SET_SETTINGS", CMD_SET_SETTINGS, false, [](const Subject&) { return bytes(quil_settings{}); }},
    {"SAVE", CMD_SAVE, true, [](const Subject& v) { return bytes(save_request(v.mount_point)); }},
    {"SAVE (save-as)", CMD_SAVE, true, [](const Subject& v) { return bytes(save_request(v.mount_point, v.copy())); }},
    {"DETAILS", CMD_DETAILS, true, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"USERS", CMD_USERS, true, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"VET_FOLDER", CMD_VET_FOLDER, false, [](const Subject& v) { return bytes(path_request(v.mount_point)); }},
    {"LIFETIME_RESET", CMD_LIFETIME_RESET, false, [](const Subject&) { return std::vector<uint8_t>{}; }},
    {"RENAME", CMD_RENAME, true, [](const Subject& v) { return bytes(rename_request(v.mount_point, v.mount_point + "2")); }},
};

// The volumes. The owner's are mounted by the owner (the pinned one by root, which mounts it for the
// owner); root's is pinned to no one, and its image any user may open.
const Subject kOwned{"/mnt/quil/own", "/tmp/home1000/own.qli", "image = /tmp/home1000/own.qli\nowner = 1000\n", kRoot, true};
// Mounted by root with place_kept false, so prepare leaves no folder at /mnt/quil/free and a user
// who mounts it must make a new one.
const Subject kRoots{"/mnt/quil/free", "/tmp/pool/free.qli", "image = /tmp/pool/free.qli\n", kRoot, false};
// Has no recipe (recipe is empty), so prepare writes no section for it and kOwner mounts it
// straight from its image.
const Subject kBare{"/mnt/quil/bare", "/tmp/home1000/bare.qli", "", kOwner, true};
// Has no image, only an owner key, so it is a volume with nothing to save into.
const Subject kPlain{"/mnt/quil/plain", "", "owner = 1000\n", kOwner, true};
const Subject kNoSave{"/mnt/quil/nosave", "/tmp/home1000/nosave.qli",
                      "image = /tmp/home1000/nosave.qli\nowner = 1000\nnoautosave = yes\n", kOwner, true};
// Same mount point and image as kBare, but prepare stops and restarts the service between the
// mount and the command.
const Subject kRestarted{"/mnt/quil/bare", "/tmp/home1000/bare.qli", "", kOwner, true, true};
// Same volume as kOwned; prepare also stores a kOther recipe at /mnt/quil/theirs/x ahead of it and
// has kOther link that path to /mnt/quil/own.
const Subject kLinked{"/mnt/quil/own", "/tmp/home1000/own.qli", "image = /tmp/home1000/own.qli\nowner = 1000\n", kRoot, true,
                      false, true};

// One column of the matrix: the caller, the volume it acts on, and whether admin_only is on. The
// position of each column in kColumns is its index in every kExpected array.
struct Column {
    const char* head;
    uint32_t uid;
    const Subject* subject;
    bool admin_only;
};

const Column kColumns[] = {
    {"root", kRoot, &kOwned, false},          {"owner", kOwner, &kOwned, false},
    {"other", kOther, &kOwned, false},        {"other:root's", kOther, &kRoots, false},
    {"other:no recipe", kOther, &kBare, false}, {"other:plain", kOther, &kPlain, false},
    {"other:no save", kOther, &kNoSave, false}, {"other:restarted", kOther, &kRestarted, false},
    {"owner:restarted", kOwner, &kRestarted, false}, {"other:linked", kOther, &kLinked, false},
    {"root (admin_only)", kRoot, &kOwned, true}, {"owner (admin_only)", kOwner, &kOwned, true},
    {"other (admin_only)", kOther, &kOwned, true}, {"other:root's (admin_only)", kOther, &kRoots, true},
};
// Gives the size of both `got` and each kExpected array. An expected row with too few values
// compiles anyway, and the missing ones become 0, so a new column needs a value added to every
// row.
constexpr size_t kColumnCount = std::size(kColumns);

// Expected statuses, one per column. What changes or discards a volume (or its recipe) is its
// holder's or root's; a plain unmount that saves first, and a save, are anyone's; a volume no user
// holds is root's.
const std::map<std::string, std::array<int32_t, kColumnCount>> kExpected = {
    //                          root owner other root's bare plain nosave restart owner:restart linked | admin_only on
    {"CREATE",               {0, 0, -13, 0, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"DESTROY",              {0, 0, 0, 0, 0, -13, -13, 0, 0, 0, 0, -13, -13, -13}},
    {"DESTROY (discard)",    {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"DESTROY (force)",      {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"LIST",                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"RESIZE",               {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"SET_COMPRESS",         {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"STATS",                {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"CONFIG_ADD",           {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"CONFIG_ADD (mounted)", {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"CONFIG_REMOVE",        {0, 0, -13, -13, -2, -13, -13, -2, -2, -13, 0, -13, -13, -13}},
    {"CONFIG_CLEAR",         {0, 0, -13, -13, 0, -13, -13, 0, 0, -13, 0, -13, -13, -13}},
    {"GET_SETTINGS",         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"SET_SETTINGS",         {0, -13, -13, -13, -13, -13, -13, -13, -13, -13, 0, -13, -13, -13}},
    {"SAVE",                 {0, 0, 0, 0, 0, -22, 0, 0, 0, 0, 0, -13, -13, -13}},
    {"SAVE (save-as)",       {0, 0, -13, -13, -13, -13, -13, -13, 0, -13, 0, -13, -13, -13}},
    {"DETAILS",              {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"USERS",                {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"VET_FOLDER",           {0, -13, -13, -13, -13, -13, -13, -13, -13, -13, 0, -13, -13, -13}},
    {"LIFETIME_RESET",       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -13, -13, -13}},
    {"RENAME",               {0, 0, -13, -13, -13, -13, -13, -13, -95, -13, 0, -13, -13, -13}},
};

// Every cell calls prepare again, because the previous cell's command may have unmounted, renamed
// or reconfigured volumes or changed settings.
class PermissionMatrix : public VolumeService {
protected:
    // Every volume gone, the configuration holding only the subject's recipe (and, for the linked
    // column, the other user's recipe ahead of it, whose path leads to the subject), the subject
    // mounted when the command needs it.
    void prepare(const Subject& v, bool admin_only, bool mounted) {
        // Force-destroys with discard each mount point and its "2" rename target, ignoring the
        // status because most of them are not mounted. kRestarted and kLinked share mount points
        // with kBare and kOwned, so these five subjects cover every path.
        for (const Subject* s : {&kOwned, &kRoots, &kBare, &kPlain, &kNoSave})
            for (const std::string& m : {s->mount_point, s->mount_point + "2"})
                (void)status(CMD_DESTROY, destroy_request(m, QUIL_DESTROY_FORCE | QUIL_DESTROY_DISCARD));
        (void)unlink(v.copy().c_str());
        (void)unlink("/mnt/quil/theirs/x");
        // Each command finds the mount point as the volume's user left it: the owner's folder, or none
        // for root's volume (so that the place a user may mount it on is a new one).
        for (const Subject* s : {&kOwned, &kRoots, &kBare, &kPlain, &kNoSave})
            for (const std::string& m : {s->mount_point, s->mount_point + "2"}) (void)rmdir(m.c_str());
        // When the place is kept, the mount point is a folder owned by kOwner before any command
        // runs.
        if (v.place_kept) make_dir_of(kOwner, v.mount_point);
        std::string conf;
        // Written first, so the linked column's recipe stands ahead of the subject's recipe in the
        // file.
        if (v.linked) conf += "\n[/mnt/quil/theirs/x]\nowner = 1001\nmountable = no\n";
        // Each recipe string ends in a newline, so mountable = no goes on a line of its own; an
        // empty recipe writes no section at all.
        if (!v.recipe.empty()) conf += "\n[" + v.mount_point + "]\n" + v.recipe + "mountable = no\n";
        // admin_only goes into the written file and is also sent through SET_SETTINGS, with every
        // other setting zero, before anything is mounted.
        write_config(conf, admin_only);
        quil_settings s{};
        s.admin_only = admin_only;
        ASSERT_EQ(status(CMD_SET_SETTINGS, s), 0);
        // Mounted by mounted_by; log() is added to the failure message so the service's output
        // shows up with a failed mount.
        if (mounted) ASSERT_EQ(status(CMD_CREATE, volume(v.mount_point, v.image), v.mounted_by), 0) << v.mount_point << log();
        // The restart happens only after the mount, so the command reaches a volume that was
        // mounted before the service restarted.
        if (mounted && v.restart) {
            ASSERT_EQ(stop(), 0);
            start();
        }
        // The link is made as kOther, so it belongs to kOther and sits inside kOther's folder
        // /mnt/quil/theirs.
        if (v.linked) ASSERT_EQ(as_user(kOther, [&] { return symlink(v.mount_point.c_str(), "/mnt/quil/theirs/x"); }), 0);
    }
};

TEST_F(PermissionMatrix, EveryCommandForEveryCaller) {
    start();
    // mkdir's mode is reduced by the umask, so the explicit chmod is what makes /tmp/pool writable
    // by every user.
    ASSERT_EQ(mkdir("/tmp/pool", 0777), 0);
    ASSERT_EQ(chmod("/tmp/pool", 0777), 0);
    make_dir_of(kOther, "/mnt/quil/theirs");
    // Before any cell runs, the owner's image is created and data is written into it as the owner,
    // so later cells mount an image that already exists.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/own", kOwned.image), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/own/data", "owned"), 0);
    // Root's volume is created, filled and destroyed, which leaves its image behind; the image is
    // then made 0666 so that any user may open it.
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/free", kRoots.image)), 0);
    ASSERT_EQ(write_file("/mnt/quil/free/data", "anyone's"), 0);
    ASSERT_EQ(status(CMD_DESTROY, destroy_request("/mnt/quil/free")), 0);
    ASSERT_EQ(chmod(kRoots.image.c_str(), 0666), 0);
    std::string table = "command              |";
    for (const Column& col : kColumns) table += " " + std::string(col.head) + " |";
    table += "\n";
    for (const Command& c : kCommands) {
        // One status per column, collected for the whole row before it is compared.
        std::array<int32_t, kColumnCount> got{};
        for (size_t i = 0; i < kColumnCount; ++i) {
            const Column& col = kColumns[i];
            // Every cell starts from a state rebuilt for its own subject, caller setting and mount
            // need.
            prepare(*col.subject, col.admin_only, c.mounted);
            // A fatal ASSERT inside prepare or make_dir_of returns only from that helper, so this
            // check stops the test before commands are sent to a broken setup.
            if (HasFatalFailure()) return;
            std::vector<uint8_t> payload = c.payload(*col.subject);
            got[i] = status_as(col.uid, c.code, payload.data(), uint32_t(payload.size()));
        }
        char row[64];
        // The name is padded to 20 characters so that rows line up under the header.
        snprintf(row, sizeof row, "%-20s |", c.name);
        table += row;
        for (size_t i = 0; i < kColumnCount; ++i) table += " " + std::to_string(got[i]);
        table += "\n";
        // The whole row is compared at once, so a mismatch prints both arrays; EXPECT lets the
        // loop go on to the remaining commands.
        EXPECT_EQ(got, kExpected.at(c.name)) << c.name;
    }
    // The table is printed and recorded even when rows failed, so every cell's actual status can
    // be read next to kExpected.
    printf("%s", table.c_str());
    RecordProperty("matrix", table);
}

}  // namespace
