// Renaming a volume's recipe to a new mount point, and the helpers around it.
#pragma once

#include "wire/protocol.h"

struct service_state;

// Re-keys the recipe of the resolved mount point `old_path` to `new_path`, the new mount point as the
// caller resolved and checked it from the text `new_text` (whose last name gives a change of letter
// case), removes the leftover mount folder, and re-keys the save results and the periodic save timer.
// The resulting mount point goes to `out` (QUIL_PATH_FIELD bytes). 0 or -errno (-EEXIST when the new
// path is taken).
int volume_rename(service_state* state, const char* old_path, const char* new_path, const char* new_text, char* out);

// 1 when a rename may not use `path`: anything but a missing path or an empty plain folder.
int rename_target_occupied(const char* path);

// 1 when the last components of the two paths are equal ignoring ASCII case but not equal.
int differs_only_in_case(const char* a, const char* b);

// The last component of `path` copied into `buffer` (QUIL_PATH_FIELD bytes) without trailing '/',
// or null (longer than 255 characters, or no '/'). "" for "/".
const char* last_component(const char* path, char* buffer);
