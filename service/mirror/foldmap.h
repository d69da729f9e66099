// What the folder mirror remembers between walks: which volume file became which guard file (the
// identity map), which guard entries the mirror made or proved its own (the mirrored map: only those
// may ever be removed from a guard), and the tracking table that keeps both per volume. The state of
// a volume is also kept in a file under /run/quilmemd/foldsync, named after the token of the volume's
// populated mark, so that a restarted service finds it again for as long as the volume is mounted.
#pragma once

#include "service/mirror/foldcopy.h"
#include "service/mirror/foldjournal.h"

#include <cstddef>
#include <cstdint>

inline constexpr int FOLDSYNC_TRACK_SLOTS = 32;
inline constexpr size_t FOLD_TOKEN_BYTES = 16;
inline constexpr char FOLDSYNC_STATE_DIR[] = "/run/quilmemd/foldsync";

// A file is known by its device and inode: hard-link groups and identities never mix file systems.
struct inode_key {
    uint64_t dev;
    uint64_t ino;
};

inline constexpr uint32_t TRACK_CHECK_CONTENT = 1u << 0;  // compare by content on the next walk
inline constexpr uint32_t TRACK_LEFT_OUT = 1u << 1;       // the guard copy lacks attributes it cannot hold
inline constexpr uint32_t TRACK_FLAGS = TRACK_CHECK_CONTENT | TRACK_LEFT_OUT;

// One volume file the mirror knows (a free slot has ino 0).
struct tracked_file {
    inode_key key;        // the volume's file
    char* path;           // where it lives in the guard, relative to the guard's root (owned)
    file_identity guard;  // the guard file as the mirror left it
    file_identity vol;    // the volume file as the mirror last read it
    uint32_t flags;       // TRACK_CHECK_CONTENT, TRACK_LEFT_OUT
};

// Open addressing by inode, capacity a power of two from 64, doubled when half full.
struct inode_map {
    tracked_file* slots;
    size_t cap;
    size_t count;
};

// Inserts or replaces the entry of `key` (ino 0 is never a key). 0 or -12.
int inode_map_insert(inode_map* map, inode_key key, const char* path, const file_identity& guard,
                     const file_identity& vol, uint32_t flags);
tracked_file* inode_map_find(const inode_map* map, inode_key key);
// Room for `count` entries without growing. 0 or -12.
int inode_map_reserve(inode_map* map, size_t count);
void inode_map_free(inode_map* map);

// The 64-bit FNV-1a hash of a text, from the start value 0x14650fb0739d0383.
uint64_t fold_hash(const char* text);

// A set of owned texts (open addressing, capacity from 64, doubled when half full).
struct name_set {
    char** slots;
    size_t cap;
    size_t count;
};
// 1 when added, 0 when it was there, -12 when memory ran out.
int name_set_insert(name_set* set, const char* name);
bool name_set_contains(const name_set* set, const char* name);
// Empties the set and keeps its room.
void name_set_clear(name_set* set);
void name_set_free(name_set* set);

// A folder's names with their inode numbers, as a listing of the folder gives them.
struct name_ino_map {
    char** names;
    uint64_t* inos;
    size_t cap;
    size_t count;
};
int name_ino_put(name_ino_map* map, const char* name, uint64_t ino);  // 0 or -12
bool name_ino_get(const name_ino_map* map, const char* name, uint64_t* ino);
void name_ino_clear(name_ino_map* map);
void name_ino_free(name_ino_map* map);

inline constexpr uint32_t MIRROR_FILE = 1;
inline constexpr uint32_t MIRROR_DIR = 2;
inline constexpr uint32_t MIRROR_LINK = 3;

// The mirrored map's type of an entry; 0 for what the mirror does not represent.
inline uint32_t mirror_type(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return MIRROR_FILE;
    if (S_ISDIR(st.st_mode)) return MIRROR_DIR;
    if (S_ISLNK(st.st_mode)) return MIRROR_LINK;
    return 0;
}

// A guard entry the mirror holds as its own.
struct mirrored_entry {
    char* path;          // relative to the guard's root (owned); null = free slot
    uint32_t type;       // MIRROR_FILE, MIRROR_DIR, MIRROR_LINK
    file_identity id;    // files: the guard file as the mirror left it
};
struct mirrored_map {
    mirrored_entry* slots;
    size_t cap;
    size_t count;
};
// Inserts or replaces. 0 or -12.
int mirrored_put(mirrored_map* map, const char* path, uint32_t type, const file_identity* id);
const mirrored_entry* mirrored_find(const mirrored_map* map, const char* path);
void mirrored_erase(mirrored_map* map, const char* path);
// The mirror changed a guard file of several names through one of them: every file entry that
// recorded it as `before` (same inode, size and modification time) now records `after`.
void mirrored_refresh_file(mirrored_map* map, const file_identity& before, const file_identity& after);
void mirrored_free(mirrored_map* map);

// How far the remembered state of a volume can be trusted.
enum class track_trust : uint32_t {
    none,   // nothing is known: no guard entry may be removed
    loose,  // a write-back stopped half-way: guard identities may be stale, paths are still known
    full,
};

// One volume of the tracking table.
struct folder_track {
    char path[256];  // the mount point; empty = free slot
    uint8_t token[FOLD_TOKEN_BYTES];
    uint32_t has_token;
    track_trust trust;
    uint32_t notrack;  // the volume keeps no change bitmaps (SYNC_QUERY answered ENOTTY)
    inode_map files;
    mirrored_map mirrored;
    fold_journal journal;   // the journal of the write-back under way (foldjournal.h)
    intent_list recovered;  // the journal of a write-back of this volume cut short, as its next one found it
};

// The slot of a mount point; with `create` a free slot is claimed (null when the table is full).
folder_track* foldsync_track(const char* path, bool create);
// Frees the maps of a mount point's slot, removes its saved state and frees the slot.
void foldsync_track_release(const char* path);
// Frees the maps of a slot and forgets its state (the slot stays claimed).
void track_reset(folder_track* track);

// Saved state: the file <token>.state and the marker <token>.busy (a write-back is under way or did
// not finish). All return 0 or -errno.
int track_save(folder_track* track);  // also removes the busy marker and the journal
int track_mark_busy(folder_track* track);
// The write-back is complete and on disk: its busy marker and its journal go.
int track_clear_busy(folder_track* track);
// Reads the saved state of `token` into the slot (whose maps are empty): trust full, loose with the
// busy marker, none without a readable file.
int track_load(folder_track* track, const uint8_t* token);
// Takes what the journal of a write-back cut short names, where the guard (open as `guard_root`)
// still holds it, for the mirror's own in the mirrored map, and empties `recovered`.
void track_recover(folder_track* track, int guard_root);

// Parses a saved state held in memory; the buffer is not kept. 0, -22 for a malformed text, -12.
int track_parse(folder_track* track, const uint8_t* data, size_t size);
// Serialises a slot into a malloc'ed buffer (*out, *size). 0 or -12.
int track_serialise(const folder_track* track, uint8_t** out, size_t* size);
