// Which commands the main window enables: every combination of selection, mount state, volume kind,
// rights, service reachability and a running save against the rules; and the Reload item's label.
#include "desktop/mainwindow/command_states.h"

#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_ids.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
