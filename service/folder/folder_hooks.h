// Where the volume code meets folder-backed volumes (a source folder moved aside to its guard, copied
// into the volume and written back): the folder rows of the start-up and reload pass. The write-back
// and its bookkeeping, the guards and their watch have headers of their own (foldbook.h, guard.h,
// foldwatch.h).
#pragma once

#include <cstdint>

struct daemon_config;
struct recipe;
struct service_state;

// Whether the folder-backed recipe `r` has its folder at the guard of the resolved mount point `m`:
// recorded swapped, or a guard stands there (a record that never reached the file).
bool folder_swapped(const recipe* r, const char* m);

// Logs that the owner pin of `r` (or its absence) does not match the folder owner `current`, for the
// step `verb` ("create", "recover", "restore") at mount point `m`.
void log_pin_mismatch(const char* verb, const char* m, const recipe* r, uint32_t current);

// ---- The folder rows of the start-up and reload pass.

// Brings the recorded state of folder-backed recipes in line with their guards (adopt, strand, heal,
// clear) before anything is mounted. Live volumes keep their guard watch; one whose copy-in was cut
// short is copied in to the end, one left read-only by a cut-short unmount takes writes again.
void reconcile_guards(service_state* state, const daemon_config* cfg);
// Moves back the guards of swapped recipes that are not to be mounted.
void restore_unused_guards(service_state* state, const daemon_config* cfg);
