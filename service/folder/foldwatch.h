// The guard watch: inotify watches on every folder of each mounted folder-backed volume's guard, so a
// change made in a guard marks its volume dirty (the clean test then fails and the next periodic or
// shutdown write-back runs). A volume whose guard cannot be watched falls back to per-tick walks: it
// always reads dirty. The event loop polls the one inotify descriptor and calls foldwatch_on_events.
#pragma once

#include <cstdint>

inline constexpr int FOLDWATCH_SLOTS = 32;
inline constexpr int FOLDWATCH_DEPTH = 64;
inline constexpr uint32_t FOLDWATCH_MAX_WATCHES = 65536;  // per volume

// The inotify descriptor (created on the first call only; a failure is logged once), or -1.
int foldwatch_init();
// Closes the descriptor: every watched volume falls back to per-tick walks.
void foldwatch_disable();
// (Re)starts the watch of the volume's guard tree.
void foldwatch_watch(const char* mount_point);
// Drops the volume's watches and frees its slot.
void foldwatch_unwatch(const char* mount_point);
// 1 when the guard changed since the last write-back, or when the volume is not fully watched.
int foldwatch_dirty(const char* mount_point);
// Clears the dirty mark (rebuilding the watch set first when events were lost).
void foldwatch_mark_clean(const char* mount_point);
// Drains the pending events.
void foldwatch_on_events();
