// The rules of the Advanced Volume Properties dialog: the minutes its period control shows, which save
// controls are usable, and what the dialog hands back. Periodic saving needs both a backing path (an
// image file or a source folder) and saving at shutdown.
#pragma once

#include <cstdint>

// Limits of the period control, in minutes.
inline constexpr int kMinSaveMinutes = 1;
inline constexpr int kMaxSaveMinutes = 1440;
inline constexpr int kDefaultSaveMinutes = 60;

// The minutes the control shows for a stored value: 60 below 1, at most 1,440 (computed without
// truncation, so a huge value never wraps into range).
int ShownSaveMinutes(int64_t minutes);

// Whole seconds of a period in minutes, and back (rounded down), in 64 bits.
uint64_t SaveMinutesToSeconds(int64_t minutes);
int64_t SaveSecondsToMinutes(uint64_t seconds);

struct SaveControlsState {
    bool periodicEnabled = false;  // the "Save changes every (minutes)" check box
    bool periodicChecked = false;
    bool minutesEnabled = false;
    bool noteShown = false;  // "Turn on saving changes to enable periodic saves."
};
SaveControlsState SaveControlsFor(bool saveAtShutdown, bool hasBackingPath, bool periodicChecked);

// What the dialog hands back after OK.
struct AdvancedVolumeValues {
    bool periodicSave = false;
    int saveMinutes = kDefaultSaveMinutes;
    bool noTrash = false;
    bool wipeMemory = false;
};
// The values for the controls' states: periodic saving only when it is allowed and checked; the
// minutes within the control's range.
AdvancedVolumeValues AdvancedVolumeResult(bool saveAtShutdown, bool hasBackingPath, bool periodicChecked,
                                          int64_t minutes, bool noTrash, bool wipeMemory);
