// Where the volume code meets folder-backed volumes (a source folder moved aside to its guard, copied
// into the volume and written back). Requests that name a source folder are still answered
// -EOPNOTSUPP before anything is stored or mounted; the write-back and its bookkeeping, the guards and
// their watch below are the folder mirror's own (foldbook.h, guard.h, foldwatch.h). The folder rows of
// the start-up and reload pass keep their places with stand-in bodies in folder_hooks.cpp.
#pragma once

#include "service/foldbook.h"
#include "service/foldwatch.h"
#include "service/guard.h"

struct daemon_config;
struct service_state;

// ---- The folder rows of the start-up and reload pass.

// Brings the recorded state of folder-backed recipes in line with their guards (adopt, strand, heal,
// clear) before anything is mounted.
void reconcile_guards(service_state* state, const daemon_config* cfg);
// Moves back the guards of swapped recipes that are not to be mounted.
void restore_unused_guards(service_state* state, const daemon_config* cfg);
