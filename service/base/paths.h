// Path checks of quilmemd: every path that comes from a client or from the configuration file is
// checked and resolved here before the service does anything with it. The resolved spelling is the
// one canonical form that callers compare.
//
// Results: 0, or -EINVAL (empty, relative, ',' in an image path), -EPERM (a ".." component, an
// INI-unsafe character, a forbidden place), -ENAMETOOLONG (too long for the destination), -ENOENT
// (the parent of the path cannot be resolved).
#pragma once

#include <cstddef>
#include <cstdint>

// Folders a volume may never live in (a path lies in one when it equals it or continues it with '/').
inline constexpr const char* forbidden_places[] = {
    "/bin", "/boot", "/dev",  "/etc",  "/lib", "/lib32", "/lib64", "/opt",
    "/proc", "/root", "/run", "/sbin", "/srv", "/sys",   "/usr",   "/var",
};

// Forbidden places in which image files are allowed strictly below the folder itself.
inline constexpr const char* image_exceptions[] = {"/opt", "/root", "/srv", "/var"};

// Size of the buffer realpath_lenient fills.
inline constexpr size_t RESOLVED_MAX = 4096;

// Size of a mount point field (recipes, wire records).
inline constexpr size_t MOUNTPOINT_MAX = 256;

// 1 when ".." is a whole component of the path (at the start or after '/', then '/' or the end).
int has_dotdot(const char* path);

// 0, or -EPERM after logging the first '\n', '\r', '[' or ']' (those break the INI file).
int ini_check(const char* text);

// 0 for null, else ini_check.
int ini_check_opt(const char* text);

// 1 when path equals prefix or continues it with '/'; the prefix "/" holds every absolute path.
int path_under(const char* prefix, const char* path);

// Resolves path into out (RESOLVED_MAX bytes); the last component need not exist. 0 or -ENOENT.
int realpath_lenient(const char* path, char* out);

// Whose links a guarded resolution follows.
enum class link_trust {
    follower_or_folder_owner,  // the follower's, and those of the owner of the folder that holds them
    follower_only,             // the follower's alone
};

// realpath_lenient for a path whose file the service will open: every symbolic link on the way is
// followed only when its owner is `follower` or (by default) the owner of the folder that holds it (a
// link another user planted in a shared folder is never followed). 0; -ELOOP for such a link (logged)
// or after 40 links; -ENOENT when a folder on the way is missing; -ENAMETOOLONG when the result would
// not fit RESOLVED_MAX.
int realpath_guarded(const char* path, char* out, uint32_t follower,
                     link_trust trust = link_trust::follower_or_folder_owner);

// 1 when a resolved path is one a volume may not use: in a forbidden place, /home or a user's
// folder directly below it, or the root.
int place_forbidden(const char* resolved);

// Checks path and writes its resolved spelling into dst. With `image` set, image files strictly
// below the image exceptions are allowed, ',' is refused, and the path is resolved for `follower`
// (realpath_guarded). `noun` names the path in log lines.
int validate_path(const char* path, char* dst, size_t dst_size, bool image, const char* noun, uint32_t follower = 0);

// validate_path for a mount point (dst holds MOUNTPOINT_MAX bytes).
int validate_mountpoint(const char* path, char* dst);

// validate_mountpoint for the place a request of `uid` puts a volume or a recipe at (a create, a
// recipe stored, a rename's new name). For root a link on the way is followed only when root owns it
// (-ELOOP, logged, for another's): a folder a user owns could otherwise lead root's volume onto
// another user's folder. A user's place is judged as the user's afterwards (mount_place.h).
int validate_new_mountpoint(const char* path, char* dst, uint32_t uid);

// The lexical form of an absolute path, without looking at the file system: repeated and trailing
// '/' and "." components dropped. 0; -EINVAL for a relative path, -EPERM for a ".." component,
// -ENAMETOOLONG when it does not fit `size`.
int path_lexical(const char* path, char* out, size_t size);

// The checks of validate_mountpoint on the text alone, for a mount point that was resolved when it
// was stored (a recipe): what the path leads to now is judged when the volume is mounted there. Its
// lexical form goes to dst (MOUNTPOINT_MAX bytes).
int validate_mountpoint_text(const char* path, char* dst);

// validate_path with the image rules, for the user who will open the file.
int validate_image_path(const char* path, char* dst, size_t dst_size, uint32_t follower = 0);

// validate_image_path for the image the service is about to open or make as `opener`. Root (0)
// follows only its own links, as to the place of a volume: a link a user put on the way, even in a
// folder of that user's own, never leads root's open or creation elsewhere (-ELOOP, logged).
int validate_image_to_open(const char* path, char* dst, size_t dst_size, uint32_t opener);

// 0 and the resolved path in buf; -ENAMETOOLONG when it does not fit size; -ENOENT when it cannot be
// resolved.
int resolve_path(const char* path, char* buf, size_t size);

// The resolved spelling in buf, or path itself when it cannot be resolved or does not fit.
const char* resolve_or_keep(const char* path, char* buf, size_t size);

// One entry of a folders list: 0; -EINVAL for null or empty; -EPERM when absolute or with a ".."
// component.
int check_folder_token(const char* token);
