/*
 * Turns stored periods and the dialog's control states into shown and returned values, from plain
 * arguments only.
 */
#include "desktop/dialogs/advanced_volume_rules.h"

int ShownSaveMinutes(int64_t minutes) {
    // The comparisons happen in 64 bits before the cast, so 5,000,000,000 gives 1440 instead of a
    // wrapped int.
    if (minutes < kMinSaveMinutes) return kDefaultSaveMinutes;
    if (minutes > kMaxSaveMinutes) return kMaxSaveMinutes;
    return static_cast<int>(minutes);
}

uint64_t SaveMinutesToSeconds(int64_t minutes) {
    // A zero or negative period gives 0 seconds; 90 minutes gives 5400.
    return minutes <= 0 ? 0 : static_cast<uint64_t>(minutes) * 60u;
}

// Integer division rounds down: 150 seconds gives 2 minutes.
int64_t SaveSecondsToMinutes(uint64_t seconds) { return static_cast<int64_t>(seconds / 60u); }

SaveControlsState SaveControlsFor(bool saveAtShutdown, bool hasBackingPath, bool periodicChecked) {
    SaveControlsState state;
    if (saveAtShutdown && hasBackingPath) {
        state.periodicEnabled = true;
        state.periodicChecked = periodicChecked;
        state.minutesEnabled = periodicChecked;
    } else {
        state.noteShown = true;
    }
    return state;
}

AdvancedVolumeValues AdvancedVolumeResult(bool saveAtShutdown, bool hasBackingPath, bool periodicChecked,
                                          int64_t minutes, bool noTrash, bool wipeMemory) {
    AdvancedVolumeValues values;
    values.periodicSave = SaveControlsFor(saveAtShutdown, hasBackingPath, periodicChecked).periodicChecked;
    // Unlike ShownSaveMinutes, a value below 1 becomes 1 here, not 60.
    values.saveMinutes = minutes < kMinSaveMinutes ? kMinSaveMinutes : ShownSaveMinutes(minutes);
    values.noTrash = noTrash;
    values.wipeMemory = wipeMemory;
    return values;
}
