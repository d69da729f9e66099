// Whether a folder may become the source of a folder-backed volume. The service renames the folder
// as root and mounts a volume over its path, so it refuses folders whose move would hurt the system
// or another user, folders on file systems the mirror cannot serve, folders busy with mounts, and
// folders that overlap another folder-backed volume.
//
// Results: 0, a negative errno value, or ERR_PROTECTED_PATH (-996).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct daemon_config;
struct request_context;

// The file system types the mirror serves (0), refuses as protected (-996: network and FUSE file
// systems), and does not support (-95).
int foldvet_fstype_verdict(const char* fstype);

// The checks that need no caller; with `guard` set the last component is itself a guard's name.
int foldvet_structure(const char* path, int guard, struct stat* st);
// May the caller move this folder away? 0, -13, -22, or the access test's code.
int foldvet_caller_access(const char* path, uint32_t uid, uint32_t gid);
int foldvet_overlap(const char* path, const daemon_config* cfg);
// The full test for a caller; `owner` (optional) receives the folder owner's uid.
int foldvet_folder(const char* path, const daemon_config* cfg, uint32_t uid, uint32_t gid, uint32_t* owner);

// CMD_VET_FOLDER.
int cmd_vet_folder(const request_context& ctx);
