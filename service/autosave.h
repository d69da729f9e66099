// Periodic saves of the volumes whose recipe sets an automatic save period, and the saves when the
// service stops.
#pragma once

#include "service/config.h"
#include "wire/protocol.h"

#include <cstdint>

inline constexpr unsigned AUTOSAVE_RUNS_MAX = CONFIG_MAX_RECIPES;
inline constexpr int QUIL_AUTOSAVE_MAX_WAIT_MS = 60000;

struct service_state;

// Runs the periodic saves that are due; the milliseconds to the next one (at most 60,000).
int autosave_tick(service_state* state, daemon_config* cfg);
// The saves and folder write-backs of the configured volumes when the service stops.
void shutdown_saves(service_state* state, daemon_config* cfg);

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
