// Periodic saves of the volumes whose recipe sets an automatic save period, and the saves when the
// service stops. autosave_tick and shutdown_saves are declared in volume_steps.h, where the event loop
// and the stop sequence call them.
#pragma once

#include "service/config.h"
#include "wire/protocol.h"

#include <cstdint>

inline constexpr unsigned AUTOSAVE_RUNS_MAX = CONFIG_MAX_RECIPES;

// When each recipe's period was last run, keyed by the recipe's mount point as written.
struct autosave_run {
    char path[QUIL_PATH_FIELD];  // empty: free
    uint64_t last;               // time() of the last run; 0 = not armed yet
};

// The slot of a recipe's mount point (as stored), or null.
const autosave_run* autosave_run_find(const char* path);

// A volume renamed from `old_path`: the first slot keyed by it takes `new_path`.
void autosave_rekey(const char* old_path, const char* new_path);

// For tests: the clock of the periodic saves (time() by default).
using autosave_clock_fn = uint64_t (*)();
void autosave_set_clock(autosave_clock_fn clock);
