// The volume work that start-up, the event loop and shutdown hand over: the openat2 check of folder
// mirroring, reconciliation of folder-backed leftovers with auto-mount of the configured volumes, the
// guard watch, and periodic and shutdown saving. The openat2 check and the guard watch come from the
// folder mirror (foldsync.h, foldwatch.h); reconcile_and_automount is in automount.cpp, autosave_tick
// and shutdown_saves in autosave.cpp.
#pragma once

#include "service/mirror/foldsync.h"
#include "service/folder/foldwatch.h"

struct daemon_config;
struct service_state;

inline constexpr int QUIL_AUTOSAVE_MAX_WAIT_MS = 60000;

void reconcile_and_automount(service_state* state, daemon_config* cfg);
// Runs the periodic saves that are due; the milliseconds to the next one (at most 60,000).
int autosave_tick(service_state* state, daemon_config* cfg);
void shutdown_saves(service_state* state, daemon_config* cfg);
