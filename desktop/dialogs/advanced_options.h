// The four advanced options of a volume (trash, memory wiping, periodic saving) and the one call that
// lets the user edit them in the Advanced Volume Properties dialog.
#pragma once

#include "desktop/dialogs/add_volume_rules.h"

class wxWindow;

struct AdvancedOptions {
    bool periodicSave = false;
    int saveMinutes = kDefaultSaveMinutes;
    bool noTrash = false;
    bool wipeMemory = false;
};

// Shows the Advanced Volume Properties dialog over `parent` with `options`; after OK the dialog's
// values are put into `options` and the result is true. Cancel leaves `options` untouched.
bool EditAdvancedOptions(wxWindow* parent, AdvancedOptions& options, bool saveAtShutdown, bool hasBackingPath);
