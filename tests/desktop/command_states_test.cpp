// Which commands the main window enables: every combination of selection, mount state, volume kind,
// rights, service reachability and a running save against the rules; and the Reload item's label.
#include "desktop/mainwindow/command_states.h"

#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_ids.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

enum class Selection { None, Unmounted, Mounted };

// The expected rules, written out per command as a reader would check them.
bool Expected(int id, Selection sel, bool mayModify, bool busy) {
    const bool selected = sel != Selection::None, mounted = sel == Selection::Mounted;
    switch (id) {
        case ID_ADD:
        case ID_MOUNT_ALL:
        case ID_UNMOUNT_ALL: return !busy && mayModify;
        case ID_PROPERTIES:
        case ID_DELETE: return !busy && selected && mayModify;
        case ID_REFRESH: return true;
        case ID_MOUNT: return !busy && selected && !mounted && mayModify;
        case ID_UNMOUNT:
        case ID_SAVE:
        case ID_RESIZE:
        case ID_RELOAD:
        case ID_SAVE_AS: return !busy && mounted && mayModify;  // the rows here are not folder-backed
        case ID_BROWSE: return !busy && mounted;
        case ID_IMPORT_LIST: return mayModify;
        default: return true;
    }
}

const int kIds[] = {ID_ADD,    ID_PROPERTIES, ID_DELETE, ID_REFRESH,     ID_MOUNT,     ID_UNMOUNT,
                    ID_MOUNT_ALL, ID_UNMOUNT_ALL, ID_SAVE, ID_RELOAD,     ID_BROWSE,    ID_RESIZE,    ID_SAVE_AS,
                    ID_SETTINGS, ID_EXPORT_LIST, ID_IMPORT_LIST, ID_HELP, ID_ABOUT,     ID_EXIT,
                    ID_LANGUAGE_FIRST};

TEST(CommandStates, EveryCombination) {
    VolumeRow unmounted, mounted;
    mounted.mounted = true;
    for (Selection sel : {Selection::None, Selection::Unmounted, Selection::Mounted})
        for (bool isRoot : {false, true})
            for (bool serviceUp : {false, true})
                for (bool allowStandard : {false, true})
                    for (bool busy : {false, true}) {
                        // A service that is down answers no settings request.
                        const bool mayModify = MayModify(isRoot, serviceUp, allowStandard);
                        EXPECT_EQ(mayModify, isRoot || (serviceUp && allowStandard));
                        const VolumeRow* row = sel == Selection::None      ? nullptr
                                               : sel == Selection::Mounted ? &mounted
                                                                           : &unmounted;
                        const CommandContext context{busy, mayModify, row};
                        for (int id : kIds)
                            EXPECT_EQ(IsCommandEnabled(id, context), Expected(id, sel, mayModify, busy))
                                << "id " << id << " selection " << static_cast<int>(sel) << " root " << isRoot
                                << " up " << serviceUp << " allow " << allowStandard << " busy " << busy;
                    }
}

// Save As writes a volume to an image file: a folder-backed volume is written back to its folder.
TEST(CommandStates, SaveAsOnlyForAVolumeThatIsNotFolderBacked) {
    VolumeRow image, folder;
    image.mounted = folder.mounted = true;
    folder.info.folderBacked = 1;
    EXPECT_TRUE(IsCommandEnabled(ID_SAVE_AS, CommandContext{false, true, &image}));
    EXPECT_FALSE(IsCommandEnabled(ID_SAVE_AS, CommandContext{false, true, &folder}));
    EXPECT_TRUE(IsCommandEnabled(ID_SAVE, CommandContext{false, true, &folder}));
}

TEST(CommandStates, StandardUserWithoutRightsKeepsOnlyRefreshBrowseAndTheAlwaysOnes) {
    VolumeRow mounted;
    mounted.mounted = true;
    const CommandContext context{false, MayModify(false, true, false), &mounted};
    for (int id : kIds) {
        const bool on = IsCommandEnabled(id, context);
        const bool expected = id == ID_REFRESH || id == ID_BROWSE || id == ID_SETTINGS || id == ID_EXPORT_LIST ||
                              id == ID_HELP || id == ID_ABOUT || id == ID_EXIT || id == ID_LANGUAGE_FIRST;
        EXPECT_EQ(on, expected) << id;
    }
}

TEST(CommandStates, ReloadLabelByVolumeKind) {
    VolumeRow transient, image, folder;
    strcpy(image.info.imagePath, "/home/u/a.qli");
    folder.info.folderBacked = 1;
    EXPECT_EQ(U(ReloadLabel(nullptr)), "Reload from &Image");
    EXPECT_EQ(U(ReloadLabel(&image)), "Reload from &Image");
    EXPECT_EQ(U(ReloadLabel(&folder)), "Reload from Source &Folder");
    EXPECT_EQ(U(ReloadLabel(&transient)), "&Clear");
}

// What the service's list says of who holds a volume decides what is offered: only what the service
// would let this user do whole. An unmount or save that saves first is anyone's; a configuration no
// user holds is anyone's to mount; everything else is the holder's.
struct HolderCase {
    const char* name;
    uint32_t config, live;  // QUIL_HELD_BY_*
    bool mounted;
    bool image;             // bound to an image file that it saves at shutdown
    std::vector<int> offered;  // of kVolumeCommands
    const char* deleteRefusal;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

const int kVolumeCommands[] = {ID_PROPERTIES, ID_DELETE, ID_MOUNT, ID_UNMOUNT, ID_SAVE, ID_SAVE_AS, ID_RESIZE, ID_RELOAD};
constexpr uint32_t kCaller = QUIL_HELD_BY_CALLER, kRoot = QUIL_HELD_BY_ROOT, kOther = QUIL_HELD_BY_OTHER;

const HolderCase kHolderCases[] = {
    {"own_mounted_plain", kCaller, kCaller, true, false,
     {ID_PROPERTIES, ID_DELETE, ID_UNMOUNT, ID_SAVE, ID_SAVE_AS, ID_RESIZE, ID_RELOAD}, ""},
    {"roots_image_volume", kRoot, kRoot, true, true, {ID_UNMOUNT, ID_SAVE}, "This volume belongs to the administrator."},
    {"roots_plain_volume", kRoot, kRoot, true, false, {}, "This volume belongs to the administrator."},
    {"other_users_plain_volume", kOther, kOther, true, false, {}, "This volume belongs to another user."},
    {"other_users_image_volume", kOther, kOther, true, true, {ID_UNMOUNT, ID_SAVE}, "This volume belongs to another user."},
    {"other_users_stored", kOther, kCaller, false, true, {}, "This volume belongs to another user."},
    {"roots_stored", kRoot, kCaller, false, false, {ID_MOUNT}, "This volume belongs to the administrator."},
    // Mounted by this user from a configuration no user holds: the volume is the user's, the
    // configuration stays the administrator's.
    {"roots_configuration_mounted_by_caller", kRoot, kCaller, true, false, {ID_UNMOUNT, ID_RELOAD},
     "This volume belongs to the administrator."},
};

class VolumeHolders : public testing::TestWithParam<HolderCase> {};

TEST_P(VolumeHolders, OfferOnlyWhatTheServiceAllows) {
    const HolderCase& c = GetParam();
    VolumeRow row;
    row.mountPoint = "/mnt/quil/Work";
    row.mounted = c.mounted;
    row.info.holders = c.config << QUIL_HOLDERS_RECIPE_SHIFT | c.live << QUIL_HOLDERS_VOLUME_SHIFT;
    if (c.image) strcpy(row.info.imagePath, "/home/u/work.qli");
    const CommandContext context{false, true, &row};
    for (int id : kVolumeCommands) {
        const bool offered = std::find(c.offered.begin(), c.offered.end(), id) != c.offered.end();
        EXPECT_EQ(IsCommandEnabled(id, context), offered) << "id " << id;
        // Whatever is kept from the user for the holder's sake is refused by that reason.
        if (HolderKeepingFrom(id, row) != Holder::Caller)
            EXPECT_FALSE(HolderRefusal(id, row).detail.empty()) << "id " << id;
    }
    EXPECT_EQ(U(BelongsToText(HolderKeepingFrom(ID_DELETE, row))), c.deleteRefusal);
    // The commands on no single volume stay as the right to modify says.
    for (int id : {ID_ADD, ID_MOUNT_ALL, ID_UNMOUNT_ALL, ID_REFRESH}) EXPECT_TRUE(IsCommandEnabled(id, context)) << id;
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeHolders, testing::ValuesIn(kHolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VolumeHolders, TheRefusalNamesTheCommandAndTheReason) {
    VolumeRow row;
    row.mountPoint = "/mnt/quil/Shared";
    row.mounted = true;
    row.info.holders = QUIL_HELD_BY_ROOT << QUIL_HOLDERS_RECIPE_SHIFT | QUIL_HELD_BY_OTHER << QUIL_HOLDERS_VOLUME_SHIFT;
    const CommandMessage del = HolderRefusal(ID_DELETE, row);
    EXPECT_EQ(U(del.headline), "Could not delete the configuration.");
    EXPECT_EQ(U(del.detail), "This volume belongs to another user.");  // the volume's holder named first
    EXPECT_EQ(del.style, kStyleError);
    EXPECT_EQ(U(HolderRefusal(ID_SAVE_AS, row).headline), "Saving volume Shared failed.");
    EXPECT_EQ(U(HolderRefusal(ID_RESIZE, row).headline), "Could not resize the volume.");
}

}  // namespace
