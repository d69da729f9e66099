#include "desktop/mainwindow/command_states.h"

#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/command_ids.h"

#include <wx/intl.h>

bool MayModify(bool isRoot, bool settingsOk, bool allowStandardUsers) {
    return isRoot || (settingsOk && allowStandardUsers);
}

bool IsCommandEnabled(int id, const CommandContext& c) {
    const bool selected = c.selected != nullptr;
    const bool mounted = selected && c.selected->mounted;
    const bool free = !c.busy;
    switch (id) {
        case ID_ADD:
        case ID_MOUNT_ALL:
        case ID_UNMOUNT_ALL: return free && c.mayModify;
        case ID_PROPERTIES:
        case ID_DELETE: return free && selected && c.mayModify;
        case ID_MOUNT: return free && selected && !mounted && c.mayModify;
        case ID_UNMOUNT:
        case ID_SAVE:
        case ID_RESIZE:
        case ID_RELOAD: return free && mounted && c.mayModify;
        case ID_SAVE_AS: return free && mounted && c.mayModify && c.selected->info.folderBacked == 0;
        case ID_BROWSE: return free && mounted;
        case ID_IMPORT_LIST: return c.mayModify;
        default: return true;
    }
}

wxString ReloadLabel(const VolumeRow* selected) {
    if (selected != nullptr && selected->info.folderBacked != 0) return _("Reload from Source &Folder");
    if (selected != nullptr && selected->info.imagePath[0] == '\0') return _("&Clear");
    return _("Reload from &Image");
}
