// Edits of the configuration file (config.h): each reads the whole file (a missing file is empty),
// changes one thing and writes the whole file back through a temporary file and rename. A refused
// change writes nothing.
#pragma once

#include <cstdint>

struct recipe;

int config_upsert(const char* path, const recipe* r);  // 0, -ENOSPC, -EINVAL, -EBUSY, or a write error
int config_remove(const char* path, const char* resolved);  // 0, -ENOENT
int config_rename(const char* path, const char* old_resolved, const char* new_mount);  // 0, -ENOENT, -EEXIST
int config_set_pending_mount(const char* path, const char* resolved, const char* new_mount);  // 0, -ENOENT
int config_clear(const char* path);
int config_set_admin_only(const char* path, uint32_t flag);
// 0 (also when no recipe matches), -EINVAL folder-backed, -ENAMETOOLONG image too long; uid
// CONFIG_NO_OWNER keeps the pin.
int config_set_image(const char* path, const char* resolved, const char* image, uint32_t uid);
int config_set_sync_state(const char* path, const char* resolved, uint32_t swapped, uint32_t stranded);
