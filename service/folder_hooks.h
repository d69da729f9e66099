// Where the volume code meets folder-backed volumes (a source folder moved aside to its guard, copied
// into the volume and written back). That machinery is not built yet: every request that names a
// source folder is answered -EOPNOTSUPP before anything is stored or mounted, and each call below
// keeps its place in the volume code with a stand-in body in folder_hooks.cpp that answers
// -EOPNOTSUPP or does nothing. Building folder-backed volumes replaces those bodies (or the whole of
// folder_hooks.cpp), not the code that calls them.
#pragma once

#include "wire/protocol.h"

#include <cstdint>

struct daemon_config;
struct service_state;

// ---- Write-back and its bookkeeping (the clean table).

// Writes a folder-backed volume back to its guard and records the result; bytes_out (optional).
int folder_writeback(service_state* state, const char* mount_point, uint64_t* bytes_out);
// 1 when the volume of `info` was written back at kernel generation `generation` and its guard watch
// saw no change since.
int folder_clean_at(const quil_wire_volume_info* info, uint64_t generation);
// folder_clean_at for a live volume at its current generation.
int folder_is_clean(service_state* state, const char* mount_point);

// ---- Guards and their watch.

// Puts the source folder back from its guard (the mount point with ".quilmem" appended).
int guard_unswap(const char* mount_point);
// 1 when the guard of `mount_point` exists.
int guard_exists(const char* mount_point);
void foldwatch_watch(const char* mount_point);
void foldwatch_unwatch(const char* mount_point);

// ---- The folder rows of the start-up and reload pass.

// Brings the recorded state of folder-backed recipes in line with their guards (adopt, strand, heal,
// clear) before anything is mounted.
void reconcile_guards(service_state* state, const daemon_config* cfg);
// Moves back the guards of swapped recipes that are not to be mounted.
void restore_unused_guards(service_state* state, const daemon_config* cfg);
