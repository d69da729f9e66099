// The service's configuration file (/etc/quilmem.conf unless -c names another): the `[global]`
// section with admin_only, and one section per volume (its recipe) named by the mount point.
//
// The file is the only store. Every edit re-reads the whole file, changes one thing and writes the
// whole file back through a temporary file and rename, so a failed edit leaves the old file whole
// (the edits: config_edit.h).
//
// Readers see a hand edit at their next read, but a file that has not changed is not parsed again:
// config_read keeps the record of the last file it parsed with that file's device, inode, size and
// change time, and copies the record when the file still shows all four. Time stamps are coarse (a
// clock tick, up to seconds on some file systems), so a same-size edit in the granule of the one
// before keeps the stamp: the record is reused on its stamp alone only when the file was read at
// least CONFIG_SETTLE_NS after its change time; until then every read parses the file again.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CONFIG_MAX_RECIPES = 32;
inline constexpr size_t CONFIG_FOLDERS_MAX = 4096;
inline constexpr size_t CONFIG_PATH_FIELD = 256;
inline constexpr uint32_t CONFIG_AUTOSAVE_KEEP = 0xFFFFFFFFu;  // upsert: keep the stored period
inline constexpr uint32_t CONFIG_NO_OWNER = 0xFFFFFFFFu;       // config_set_image: leave the pin
inline constexpr int64_t CONFIG_SETTLE_NS = 2000000000;        // coarser than any file system's time stamps

inline constexpr uint32_t RECIPE_FLAG_WIPE = 1u << 0;
inline constexpr uint32_t RECIPE_FLAG_NOTRASH = 1u << 1;
inline constexpr uint32_t RECIPE_NOAUTOSAVE = 1u << 0;

// Values of a recipe that the file holds but the reader could not read (recipe::unreadable). Such a
// recipe is not mounted at start-up, and the value is written back as it stands until it is replaced.
inline constexpr uint32_t RECIPE_UNREADABLE_SIZE = 1u << 0;
inline constexpr uint32_t RECIPE_UNREADABLE_MODE = 1u << 1;
inline constexpr size_t CONFIG_RAW_MAX = 64;  // such a value as written, when shorter than this

// One volume's section.
struct recipe {
    char mount_point[CONFIG_PATH_FIELD];  // the section name, in lexical form (path_lexical)
    uint64_t size;                        // bytes, 0 = no limit
    uint32_t compress;                    // 0 none, 1 fast, 2 normal, 3 max
    uint32_t mode;                        // root folder mode, 0 = default
    char folders[CONFIG_FOLDERS_MAX];     // comma-separated folders to create
    char image[CONFIG_PATH_FIELD];        // image file, empty (or "-") = none
    char source[CONFIG_PATH_FIELD];       // source folder of a folder-backed volume, empty (or "-") = none
    uint32_t swapped;                     // the source sits at its guard, the volume is mounted over it
    uint32_t stranded;                    // a real folder occupies the source path while the guard holds the tree
    char pending_mount[CONFIG_PATH_FIELD];  // new mount point of a deferred rename (resolved when stored)
    uint32_t owner;                       // user id of the owner pin
    uint32_t owner_set;                   // 1 when owner is valid
    uint32_t autosave;                    // automatic save period in seconds, 0 = none
    uint32_t noautosave;                  // RECIPE_NOAUTOSAVE
    uint32_t flags;                       // RECIPE_FLAG_WIPE, RECIPE_FLAG_NOTRASH
    uint32_t mountable;                   // 1 = mount at start-up
    uint32_t unreadable;                  // RECIPE_UNREADABLE_SIZE, RECIPE_UNREADABLE_MODE
    char unread_size[CONFIG_RAW_MAX];     // the size as written when it could not be read
    char unread_mode[CONFIG_RAW_MAX];     // the mode as written when it could not be read
};

// The parsed file. Too large for a stack frame: hold it in static storage.
struct daemon_config {
    uint32_t admin_only;
    recipe recipes[CONFIG_MAX_RECIPES];
    int32_t count;
};

// True when an image or source value is set: non-empty and not exactly "-".
bool config_value_set(const char* value);

// True when the file gives `text` back exactly as written: no white space at either end, and no
// character ini_check refuses (a refusal is logged). A text that is not is never stored.
bool config_text_exact(const char* text);

// Reads the file into cfg (the whole record is written; see above for the file that has not changed).
// 0; -1 when it cannot be opened (cfg is then all zero).
int config_read(const char* path, daemon_config* cfg);

// config_read that parses the file whatever its stamp (SIGHUP).
int config_reload(const char* path, daemon_config* cfg);

// config_read into a record that its caller keeps between calls and changes only through this
// function, with `*held` (0 at first) kept beside it: a record that already holds the current reading
// of the file is left as it is, without a copy.
int config_refresh(const char* path, daemon_config* cfg, uint64_t* held);

// For tests: the wall clock config_read compares change times with, in ns (CLOCK_REALTIME by default).
using config_clock_fn = int64_t (*)();
void config_set_clock(config_clock_fn clock);

// Writes cfg atomically. 0 or -errno; -ENAMETOOLONG when path.tmp is too long; -EINVAL for a recipe that may not
// be written (no mount point, or a text that would not read back as written).
int config_write(const char* path, const daemon_config* cfg);

// The first recipe stored under `mount_point` (compared in lexical form: path_lexical), or null. A
// recipe is found by the text it was stored under, which was resolved when it was stored; where that
// path leads now plays no part, so no link put on the way later makes one recipe found for another.
recipe* config_find(daemon_config* cfg, const char* mount_point);
const recipe* config_find(const daemon_config* cfg, const char* mount_point);

// The first recipe but `except` whose deferred rename will take `mount_point` (a resolved path), or null.
const recipe* config_find_pending(const daemon_config* cfg, const char* mount_point, const recipe* except);

// Value parsers.
char* trim(char* text);                 // in place; returns the first non-blank character
uint64_t parse_size(const char* text);  // bytes with an optional k/m/g/t suffix; 0 for invalid
int parse_bool(const char* text);       // 1 for "yes"/"true" (any case) or "1"
int compress_level_from_name(const char* name);  // 0..3, or -1
const char* compress_level_name(uint32_t level);  // "none".."max", "?" otherwise
