// Command and timer ids of the main window. The menus and the toolbar share the command ids, so one
// handler and one enabling rule serve both. The notification-area menu's ids are in tray_icon.h.
#pragma once

enum {
    ID_ADD = 6001,
    ID_PROPERTIES = 6002,
    ID_DELETE = 6003,
    ID_REFRESH = 6004,
    ID_MOUNT = 6005,
    ID_UNMOUNT = 6006,
    ID_MOUNT_ALL = 6007,
    ID_UNMOUNT_ALL = 6008,
    ID_SAVE = 6009,
    ID_RELOAD = 6010,
    ID_BROWSE = 6011,
    ID_RESIZE = 6012,
    ID_SAVE_AS = 6013,  // an image file of the user's choice, which becomes the volume's image

    ID_LANGUAGE_FIRST = 6100,  // + index of the Language menu's item

    ID_TIMER_TOOLTIP = 6200,
    ID_TIMER_STATUS = 6201,
    ID_TIMER_CONNECT = 6202,
    ID_TIMER_CLOSE = 6203,  // re-checks a close that waits for modal dialogs to end

    ID_SETTINGS = 6210,
    ID_EXPORT_LIST = 6211,
    ID_IMPORT_LIST = 6212,
    ID_HELP = 6215,
    ID_ABOUT = 6216,
    ID_EXIT = 6217,
};
