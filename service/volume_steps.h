// The volume work that start-up, the event loop and shutdown hand over: the openat2 check of folder
// mirroring, reconciliation of folder-backed leftovers with auto-mount of the configured volumes, the
// guard watch, and periodic and shutdown saving. The openat2 check and the guard watch belong to
// folder-backed volumes and do nothing until those are built.
#pragma once

struct daemon_config;
struct service_state;

inline constexpr int QUIL_AUTOSAVE_MAX_WAIT_MS = 60000;

// 0 when openat2 with the resolve restrictions works here.
int openat2_probe();
void reconcile_and_automount(service_state* state, daemon_config* cfg);
// A descriptor to poll for guard changes, or -1 when there is none.
int foldwatch_init();
void foldwatch_disable();
void foldwatch_on_events();
// Runs the periodic saves that are due; the milliseconds to the next one (at most 60,000).
int autosave_tick(service_state* state, daemon_config* cfg);
void shutdown_saves(service_state* state, daemon_config* cfg);
