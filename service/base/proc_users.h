// Processes using a volume: a scan of /proc for processes whose working folder, root folder,
// executable, an open descriptor or a mapped file lies at or below a path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "wire/protocol.h"

// Per process: descriptors and mapping lines looked at before the scan gives up on it.
inline constexpr int PROC_FD_SCAN_MAX = 4096;
inline constexpr int PROC_MAPS_LINES_MAX = 8192;

// `same_device`, for a process in another mount namespace: there the same text can name another file
// system (another namespace's own volume at the same place), so a file found by its text must lie on
// the target's device too. Null: the text alone decides (our own namespace, where a path's text names
// what it says).

// 1 when the symbolic link's target lies at or below target (its first target_len characters).
int proc_link_matches(const char* link, const char* target, size_t target_len, const dev_t* same_device = nullptr);

// 1 when the process (its id as text) uses the path.
int proc_uses_path(const char* pid_text, const char* target, size_t target_len, const dev_t* same_device = nullptr);

// Fills out[0..capacity) with the users of target, never the calling process itself. truncated is
// 1 when the capacity was reached or some process was not scanned in full.
void find_volume_users(const char* target, quil_proc_user* out, uint32_t capacity, uint32_t* count,
                       uint32_t* truncated);

// find_volume_users into the users reply (room for QUIL_MAX_PROC_USERS); returns the reply's byte length.
size_t users_reply_fill(const char* target, quil_users_reply* reply);
