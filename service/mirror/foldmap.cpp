/*
 * Keeps the record a folder's write-backs use to tell their own changes in the guard from anyone
 * else's. Each map here is an open-addressed table with linear probing and a power-of-two capacity
 * that make_room keeps at most half full. An empty slot is a zero inode or a null path. A fixed
 * table of folder_track slots, keyed by path, holds each tracked folder's maps, journal and token.
 * The maps are saved to a file named after the token by writing a temporary copy, syncing it and
 * renaming it over the old one. A busy mark, set before work and removed after a save, tells
 * track_load whether to trust the saved state fully or loosely.
 */
#include "service/mirror/foldmap.h"

#include "service/base/log_text.h"
#include "service/mirror/foldtree.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kMinCapacity = 64;
// Opens every saved state; track_parse rejects any file that does not begin with these eight
// bytes.
constexpr char kStateMagic[8] = {'Q', 'U', 'I', 'L', 'T', 'R', 'K', '1'};
// A state written with any other version is rejected whole rather than partly read.
constexpr uint32_t kStateVersion = 1;
// Matches the 4,096-byte buffer that reader::path fills: 4,095 bytes and the NUL.
constexpr size_t kMaxSavedPath = 4095;
// track_load passes this as the read limit to read_whole, so a state file is read only up to this
// many bytes.
constexpr off_t kMaxStateFile = off_t(1) << 32;

// Slots are free while their path is empty; foldsync_track hands them out and
// foldsync_track_release frees them.
folder_track g_tracks[FOLDSYNC_TRACK_SLOTS];

// Mixes device and inode into one 64-bit value; callers mask it with cap - 1, so only its low bits
// pick the home slot.
uint64_t key_hash(inode_key key) {
    uint64_t h = key.ino * 0x9E3779B97F4A7C15ull ^ (key.dev + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

// Room for one more entry: a table is at most half full.
template <typename T>
bool make_room(T** slots, size_t* cap, size_t count, void (*rehash)(T* old, size_t old_cap, T* fresh, size_t cap)) {
    // Grows only when one more entry would pass half full. For example, at cap 64 a count of 31
    // fits, since (31+1)*2 = 64, but a count of 32 doubles the table to 128. Capacities start at
    // 64 and double, so cap - 1 is always a usable mask.
    if ((count + 1) * 2 <= *cap) return true;
    size_t fresh_cap = *cap ? *cap * 2 : kMinCapacity;
    T* fresh = static_cast<T*>(calloc(fresh_cap, sizeof(T)));
    if (!fresh) return false;
    // Entries are re-placed from their hash in the fresh table, because their old positions depend
    // on the old mask.
    if (*slots) rehash(*slots, *cap, fresh, fresh_cap);
    // Only the slot array is freed; the path strings it pointed to now live in the fresh table.
    free(*slots);
    *slots = fresh;
    *cap = fresh_cap;
    return true;
}

void rehash_files(tracked_file* old, size_t old_cap, tracked_file* fresh, size_t cap) {
    for (size_t i = 0; i < old_cap; ++i) {
        // Inode 0 marks an empty slot, which is why inode_map_insert refuses key.ino 0.
        if (old[i].key.ino == 0) continue;
        size_t j = key_hash(old[i].key) & (cap - 1);
        while (fresh[j].key.ino != 0) j = (j + 1) & (cap - 1);
        fresh[j] = old[i];
    }
}

void rehash_names(char** old, size_t old_cap, char** fresh, size_t cap) {
    for (size_t i = 0; i < old_cap; ++i) {
        if (!old[i]) continue;
        size_t j = fold_hash(old[i]) & (cap - 1);
        while (fresh[j]) j = (j + 1) & (cap - 1);
        fresh[j] = old[i];
    }
}

void rehash_entries(mirrored_entry* old, size_t old_cap, mirrored_entry* fresh, size_t cap) {
    for (size_t i = 0; i < old_cap; ++i) {
        if (!old[i].path) continue;
        size_t j = fold_hash(old[i].path) & (cap - 1);
        while (fresh[j].path) j = (j + 1) & (cap - 1);
        fresh[j] = old[i];
    }
}

bool same_key(inode_key a, inode_key b) { return a.dev == b.dev && a.ino == b.ino; }

}  // namespace

// ---- identity map

int inode_map_insert(inode_map* map, inode_key key, const char* path, const file_identity& guard,
                     const file_identity& vol, uint32_t flags) {
    // A zero inode would read as an empty slot, and the entry would be lost on the next probe.
    if (key.ino == 0) return -EINVAL;
    char* copy = strdup(path);
    if (!copy) return -ENOMEM;
    // Room is made before probing even when the key is already present, because growing moves
    // every slot.
    if (!make_room(&map->slots, &map->cap, map->count, rehash_files)) {
        free(copy);
        return -ENOMEM;
    }
    size_t mask = map->cap - 1;
    size_t i = key_hash(key) & mask;
    while (map->slots[i].key.ino != 0 && !same_key(map->slots[i].key, key)) i = (i + 1) & mask;
    tracked_file& e = map->slots[i];
    // A new key raises the count; an existing key keeps its count and has its old path freed
    // before every field is replaced.
    if (e.key.ino == 0) {
        map->count++;
    } else {
        free(e.path);
    }
    e = {key, copy, guard, vol, flags};
    return 0;
}

tracked_file* inode_map_find(const inode_map* map, inode_key key) {
    if (map == nullptr || map->cap == 0 || key.ino == 0) return nullptr;
    size_t mask = map->cap - 1;
    // The loop ends because a table is never full, so each probe run reaches an empty slot.
    for (size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
        tracked_file& e = map->slots[i];
        if (e.key.ino == 0) return nullptr;
        if (same_key(e.key, key)) return &e;
    }
}

int inode_map_reserve(inode_map* map, size_t count) {
    size_t cap = map->cap ? map->cap : kMinCapacity;
    while (cap < count * 2 + 2) cap *= 2;
    if (cap == map->cap) return 0;
    auto* fresh = static_cast<tracked_file*>(calloc(cap, sizeof(tracked_file)));
    if (!fresh) return -ENOMEM;
    if (map->slots) rehash_files(map->slots, map->cap, fresh, cap);
    free(map->slots);
    map->slots = fresh;
    map->cap = cap;
    return 0;
}

void inode_map_free(inode_map* map) {
    // Empty slots hold null paths, so freeing every slot is harmless.
    for (size_t i = 0; i < map->cap; ++i) free(map->slots[i].path);
    free(map->slots);
    *map = inode_map{};
}

// ---- name sets

uint64_t fold_hash(const char* text) {
    uint64_t h = 0x14650fb0739d0383ull;
    // Hashes byte by byte, XOR then multiply, up to the NUL; names that differ only in case hash
    // apart.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return h;
}

int name_set_insert(name_set* set, const char* name) {
    // Returns 0 for a name already present and 1 for one added, so callers can tell a first
    // sighting from a repeat.
    if (name_set_contains(set, name)) return 0;
    char* copy = strdup(name);
    if (!copy) return -ENOMEM;
    if (!make_room(&set->slots, &set->cap, set->count, rehash_names)) {
        free(copy);
        return -ENOMEM;
    }
    size_t mask = set->cap - 1;
    size_t i = fold_hash(name) & mask;
    while (set->slots[i]) i = (i + 1) & mask;
    set->slots[i] = copy;
    set->count++;
    return 1;
}

bool name_set_contains(const name_set* set, const char* name) {
    if (set->cap == 0) return false;
    size_t mask = set->cap - 1;
    for (size_t i = fold_hash(name) & mask; set->slots[i]; i = (i + 1) & mask)
        if (strcmp(set->slots[i], name) == 0) return true;
    return false;
}

void name_set_clear(name_set* set) {
    for (size_t i = 0; i < set->cap; ++i) {
        // The slot array stays allocated for reuse; only the strings are freed.
        free(set->slots[i]);
        set->slots[i] = nullptr;
    }
    set->count = 0;
}

void name_set_free(name_set* set) {
    name_set_clear(set);
    free(set->slots);
    *set = name_set{};
}

// ---- names with inode numbers

int name_ino_put(name_ino_map* map, const char* name, uint64_t ino) {
    // An existing name only has its inode replaced; the count and the stored string stay as they
    // are.
    if (map->cap) {
        size_t mask = map->cap - 1;
        for (size_t i = fold_hash(name) & mask; map->names[i]; i = (i + 1) & mask) {
            if (strcmp(map->names[i], name) == 0) {
                map->inos[i] = ino;
                return 0;
            }
        }
    }
    // Same half-full rule as make_room, but the names and inode numbers live in two parallel
    // arrays that must move together.
    if ((map->count + 1) * 2 > map->cap) {
        size_t cap = map->cap ? map->cap * 2 : kMinCapacity;
        auto** names = static_cast<char**>(calloc(cap, sizeof(char*)));
        auto* inos = static_cast<uint64_t*>(calloc(cap, sizeof(uint64_t)));
        if (!names || !inos) {
            free(names);
            free(inos);
            return -ENOMEM;
        }
        // Each name keeps its inode at the same index in the fresh arrays.
        for (size_t i = 0; i < map->cap; ++i) {
            if (!map->names[i]) continue;
            size_t j = fold_hash(map->names[i]) & (cap - 1);
            while (names[j]) j = (j + 1) & (cap - 1);
            names[j] = map->names[i];
            inos[j] = map->inos[i];
        }
        free(map->names);
        free(map->inos);
        map->names = names;
        map->inos = inos;
        map->cap = cap;
    }
    char* copy = strdup(name);
    if (!copy) return -ENOMEM;
    size_t mask = map->cap - 1;
    size_t i = fold_hash(name) & mask;
    while (map->names[i]) i = (i + 1) & mask;
    map->names[i] = copy;
    map->inos[i] = ino;
    map->count++;
    return 0;
}

bool name_ino_get(const name_ino_map* map, const char* name, uint64_t* ino) {
    if (map->cap == 0) return false;
    size_t mask = map->cap - 1;
    for (size_t i = fold_hash(name) & mask; map->names[i]; i = (i + 1) & mask) {
        if (strcmp(map->names[i], name) == 0) {
            *ino = map->inos[i];
            return true;
        }
    }
    return false;
}

void name_ino_clear(name_ino_map* map) {
    for (size_t i = 0; i < map->cap; ++i) {
        free(map->names[i]);
        map->names[i] = nullptr;
    }
    map->count = 0;
}

void name_ino_free(name_ino_map* map) {
    name_ino_clear(map);
    free(map->names);
    free(map->inos);
    *map = name_ino_map{};
}

// ---- mirrored map

int mirrored_put(mirrored_map* map, const char* path, uint32_t type, const file_identity* id) {
    // An existing path is updated in place: its type changes, and its identity is taken from `id`,
    // or zeroed when `id` is null.
    if (map->cap) {
        size_t mask = map->cap - 1;
        for (size_t i = fold_hash(path) & mask; map->slots[i].path; i = (i + 1) & mask) {
            if (strcmp(map->slots[i].path, path) == 0) {
                map->slots[i].type = type;
                map->slots[i].id = id ? *id : file_identity{};
                return 0;
            }
        }
    }
    char* copy = strdup(path);
    if (!copy) return -ENOMEM;
    if (!make_room(&map->slots, &map->cap, map->count, rehash_entries)) {
        free(copy);
        return -ENOMEM;
    }
    size_t mask = map->cap - 1;
    size_t i = fold_hash(path) & mask;
    while (map->slots[i].path) i = (i + 1) & mask;
    // A null `id`, as for folders and links in track_recover, stores an all-zero identity.
    map->slots[i] = {copy, type, id ? *id : file_identity{}};
    map->count++;
    return 0;
}

const mirrored_entry* mirrored_find(const mirrored_map* map, const char* path) {
    if (map == nullptr || map->cap == 0) return nullptr;
    size_t mask = map->cap - 1;
    for (size_t i = fold_hash(path) & mask; map->slots[i].path; i = (i + 1) & mask)
        if (strcmp(map->slots[i].path, path) == 0) return &map->slots[i];
    return nullptr;
}

// Walks every slot rather than probing, since many paths can name one file. Every file entry whose
// identity same_content matches with `before` takes `after`, so all the hard-link names of a file
// changed in place follow it.
void mirrored_refresh_file(mirrored_map* map, const file_identity& before, const file_identity& after) {
    for (size_t i = 0; i < map->cap; ++i) {
        mirrored_entry& e = map->slots[i];
        if (e.path && e.type == MIRROR_FILE && same_content(e.id, before)) e.id = after;
    }
}

void mirrored_erase(mirrored_map* map, const char* path) {
    if (map->cap == 0) return;
    size_t mask = map->cap - 1;
    size_t i = fold_hash(path) & mask;
    while (map->slots[i].path && strcmp(map->slots[i].path, path) != 0) i = (i + 1) & mask;
    // The path is absent, so there is nothing to erase.
    if (!map->slots[i].path) return;
    free(map->slots[i].path);
    map->slots[i] = mirrored_entry{};
    map->count--;
    // Shift back the entries of the probe run behind the hole.
    for (size_t j = (i + 1) & mask; map->slots[j].path; j = (j + 1) & mask) {
        size_t home = fold_hash(map->slots[j].path) & mask;
        // An entry stays when its home lies cyclically in (i, j]. For example, with mask 7, hole i
        // = 6, j = 0 and home 6, neither home > 6 nor home <= 0 holds, so the entry moves into
        // slot 6 and the hole moves to 0.
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        map->slots[i] = map->slots[j];
        map->slots[j] = mirrored_entry{};
        i = j;
    }
}

void mirrored_free(mirrored_map* map) {
    for (size_t i = 0; i < map->cap; ++i) free(map->slots[i].path);
    free(map->slots);
    *map = mirrored_map{};
}

// ---- tracking table

folder_track* foldsync_track(const char* path, bool create) {
    // A path too long for a slot is refused rather than cut short, since a cut path could match
    // another folder's slot.
    if (strlen(path) >= sizeof g_tracks[0].path) return nullptr;
    folder_track* free_slot = nullptr;
    for (folder_track& t : g_tracks) {
        if (t.path[0] == '\0') {
            if (!free_slot) free_slot = &t;
        } else if (strcmp(t.path, path) == 0) {
            return &t;
        }
    }
    // Lookups without `create`, and requests when every slot is taken, return null.
    if (!create || !free_slot) return nullptr;
    *free_slot = folder_track{};
    snprintf(free_slot->path, sizeof free_slot->path, "%s", path);
    return free_slot;
}

// The slot keeps its path; only foldsync_track_release clears that. journal_close leaves the
// journal file on disk for the next reader.
void track_reset(folder_track* track) {
    inode_map_free(&track->files);
    mirrored_free(&track->mirrored);
    intent_list_free(&track->recovered);
    journal_close(&track->journal);
    track->has_token = 0;
    track->trust = track_trust::none;
    track->notrack = 0;
    memset(track->token, 0, sizeof track->token);
}

namespace {

void state_path(const uint8_t* token, const char* suffix, char* out, size_t size) {
    char hex[FOLD_TOKEN_BYTES * 2 + 1];
    // Writes the token as lowercase hex, two characters per byte, so the file name is the token
    // itself.
    for (size_t i = 0; i < FOLD_TOKEN_BYTES; ++i) snprintf(hex + 2 * i, 3, "%02x", token[i]);
    snprintf(out, size, "%s/%s%s", FOLDSYNC_STATE_DIR, hex, suffix);
}

int ensure_state_dir() {
    // The parent is made first so the second mkdir can succeed; an existing folder counts as
    // success.
    if (mkdir("/run/quilmemd", 0700) < 0 && errno != EEXIST) return -errno;
    if (mkdir(FOLDSYNC_STATE_DIR, 0700) < 0 && errno != EEXIST) return -errno;
    return 0;
}

struct writer {
    // realloc'ed; `failed` is sticky, so once a grow fails every later put does nothing and the
    // caller sees one flag.
    uint8_t* data = nullptr;  // realloc'ed; the caller takes it
    size_t size = 0;
    size_t cap = 0;
    bool failed = false;
    void put(const void* p, size_t n) {
        if (failed) return;
        if (size + n > cap) {
            // Grows from 64 KiB and doubles until the pending bytes fit.
            size_t c = cap ? cap : 65536;
            while (c < size + n) c *= 2;
            auto* fresh = static_cast<uint8_t*>(realloc(data, c));
            if (!fresh) {
                failed = true;
                return;
            }
            data = fresh;
            cap = c;
        }
        memcpy(data + size, p, n);
        size += n;
    }
    template <typename T>
    void put(const T& v) {
        put(&v, sizeof v);
    }
};

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool get(void* p, size_t n) {
        // Written as size - at, since `at` never passes `size`, so a large `n` cannot wrap the
        // check.
        if (size - at < n) return false;
        memcpy(p, data + at, n);
        at += n;
        return true;
    }
    template <typename T>
    bool get(T* v) {
        return get(v, sizeof *v);
    }
    // A saved path: 1 to 4,095 bytes without NUL, copied into `out` (4,096 bytes).
    bool path(uint32_t len, char* out) {
        if (len == 0 || len > kMaxSavedPath || size - at < len) return false;
        // An embedded NUL would cut the stored path short, so such a record counts as damage.
        if (memchr(data + at, '\0', len)) return false;
        memcpy(out, data + at, len);
        out[len] = '\0';
        at += len;
        return true;
    }
};

}  // namespace

namespace {

// Writes the state into `w` (whose buffer it may grow).
void serialise_into(const folder_track* track, writer& w) {
    // Header: magic, version, notrack, then the two counts that track_parse reads back first.
    w.put(kStateMagic, sizeof kStateMagic);
    w.put(kStateVersion);
    w.put(track->notrack);
    w.put(static_cast<uint64_t>(track->files.count));
    w.put(static_cast<uint64_t>(track->mirrored.count));
    // File records: dev, ino, guard, vol, flags, path length, then path bytes without a NUL.
    // Structs are written as raw bytes, so the file is read back only by the same layout.
    for (size_t i = 0; i < track->files.cap; ++i) {
        const tracked_file& e = track->files.slots[i];
        if (e.key.ino == 0) continue;
        uint32_t len = static_cast<uint32_t>(strlen(e.path));
        w.put(e.key.dev);
        w.put(e.key.ino);
        w.put(e.guard);
        w.put(e.vol);
        w.put(e.flags);
        w.put(len);
        w.put(e.path, len);
    }
    // Mirrored records: type, length, identity, then the path, in the order track_parse expects.
    for (size_t i = 0; i < track->mirrored.cap; ++i) {
        const mirrored_entry& e = track->mirrored.slots[i];
        if (!e.path) continue;
        uint32_t len = static_cast<uint32_t>(strlen(e.path));
        w.put(e.type);
        w.put(len);
        w.put(e.id);
        w.put(e.path, len);
    }
}

// The buffer of track_save, kept for the life of the process: states of many thousand entries are
// megabytes, and a fresh buffer for each save costs its page faults again.
writer g_save_buffer;

}  // namespace

// On success the caller owns `*out` and must free it; on failure nothing is handed back.
int track_serialise(const folder_track* track, uint8_t** out, size_t* size) {
    writer w;
    serialise_into(track, w);
    if (w.failed) {
        free(w.data);
        return -ENOMEM;
    }
    *out = w.data;
    *size = w.size;
    return 0;
}

// Adds into the track's maps without clearing them first; track_load resets the track before
// calling it and frees what a failed parse left.
int track_parse(folder_track* track, const uint8_t* data, size_t size) {
    reader r{data, size};
    char magic[sizeof kStateMagic];
    uint32_t version = 0, notrack = 0;
    uint64_t nfiles = 0, nentries = 0;
    if (!r.get(magic, sizeof magic) || memcmp(magic, kStateMagic, sizeof magic) != 0) return -EINVAL;
    // notrack is stored as a flag, so any value but 0 or 1 is damage.
    if (!r.get(&version) || version != kStateVersion || !r.get(&notrack) || notrack > 1) return -EINVAL;
    if (!r.get(&nfiles) || !r.get(&nentries)) return -EINVAL;
    // Every record takes at least 48 bytes: counts beyond that are damage, not work.
    if (nfiles > size / 48 || nentries > size / 48) return -EINVAL;
    char path[kMaxSavedPath + 1];
    for (uint64_t n = 0; n < nfiles; ++n) {
        inode_key key{};
        file_identity guard{}, vol{};
        uint32_t flags = 0, len = 0;
        // Rejects zero inodes, which would read as empty slots, and flags outside TRACK_FLAGS.
        if (!r.get(&key.dev) || !r.get(&key.ino) || !r.get(&guard) || !r.get(&vol) || !r.get(&flags) ||
            !r.get(&len) || !r.path(len, path) || key.ino == 0 || (flags & ~TRACK_FLAGS) != 0)
            return -EINVAL;
        int rc = inode_map_insert(&track->files, key, path, guard, vol, flags);
        if (rc < 0) return rc;
    }
    for (uint64_t n = 0; n < nentries; ++n) {
        uint32_t type = 0, len = 0;
        file_identity id{};
        if (!r.get(&type) || !r.get(&len) || !r.get(&id) || !r.path(len, path) || type < MIRROR_FILE ||
            type > MIRROR_LINK)
            return -EINVAL;
        int rc = mirrored_put(&track->mirrored, path, type, &id);
        if (rc < 0) return rc;
    }
    // Bytes left after the last record mean the counts and the body disagree, so the whole state
    // is refused.
    if (r.at != size) return -EINVAL;
    track->notrack = notrack;
    return 0;
}

int track_save(folder_track* track) {
    if (!track->has_token) return -EINVAL;
    int rc = ensure_state_dir();
    if (rc < 0) return rc;
    // Reuses the buffer's capacity across saves; only its size and failure flag are reset.
    writer& w = g_save_buffer;
    w.size = 0;
    w.failed = false;
    serialise_into(track, w);
    if (w.failed) return -ENOMEM;
    const uint8_t* data = w.data;
    size_t size = w.size;
    char path[512], tmp[512], busy[512];
    state_path(track->token, ".state", path, sizeof path);
    state_path(track->token, ".state.tmp", tmp, sizeof tmp);
    state_path(track->token, ".busy", busy, sizeof busy);
    // O_TRUNC drops anything a save that died earlier left at the temporary name.
    unique_fd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) rc = -errno;
    for (size_t done = 0; rc == 0 && done < size;) {
        ssize_t n = write(fd.get(), data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would loop forever, so it is reported as -EIO.
        if (n <= 0) rc = n < 0 ? -errno : -EIO;
        else done += static_cast<size_t>(n);
    }
    if (rc == 0 && fsync(fd.get()) < 0) rc = -errno;
    fd.reset();
    // Synced before the rename, so a crash leaves either the old state or the new one whole at
    // `path`.
    if (rc == 0 && rename(tmp, path) < 0) rc = -errno;
    // On failure the busy mark stays, so the next track_load trusts the old state only loosely.
    if (rc < 0) {
        (void)unlink(tmp);
        return rc;
    }
    // The busy mark goes only after the new state is in place, and journal_end removes the journal
    // with it.
    return track_clear_busy(track);
}

int track_mark_busy(folder_track* track) {
    if (!track->has_token) return -EINVAL;
    int rc = ensure_state_dir();
    if (rc < 0) return rc;
    char busy[512];
    state_path(track->token, ".busy", busy, sizeof busy);
    // No O_EXCL: a mark left by an earlier write-back is simply kept.
    unique_fd fd(open(busy, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd ? 0 : -errno;
}

int track_clear_busy(folder_track* track) {
    // A journal that cannot be removed is only logged; the busy mark is still cleared.
    int ended = journal_end(&track->journal);
    if (ended < 0)
        syslog(LOG_WARNING, "foldsync: writeback [%s]: cannot remove the journal of the write-back: %s",
               log_text(track->path).text, strerror(-ended));
    if (!track->has_token) return -EINVAL;
    char busy[512];
    state_path(track->token, ".busy", busy, sizeof busy);
    // A mark that is already gone counts as cleared.
    return unlink(busy) < 0 && errno != ENOENT ? -errno : 0;
}

int track_load(folder_track* track, const uint8_t* token) {
    // The token is set before anything is read, so save and busy calls work even when no state is
    // found.
    track_reset(track);
    memcpy(track->token, token, FOLD_TOKEN_BYTES);
    track->has_token = 1;
    char path[512], busy[512];
    state_path(token, ".state", path, sizeof path);
    state_path(token, ".busy", busy, sizeof busy);
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // No saved state means a first write-back: success, with empty maps and trust left at none.
    if (!fd) return errno == ENOENT ? 0 : -errno;
    struct stat st;
    if (fstat(fd.get(), &st) < 0) return -errno;
    uint8_t* data = nullptr;
    size_t done = 0;
    int rc = read_whole(fd.get(), st, kMaxStateFile, &data, &done);
    if (rc < 0) return rc;
    // A short read is treated as damage rather than parsed.
    rc = done == static_cast<size_t>(st.st_size) ? track_parse(track, data, done) : -EIO;
    free(data);
    // A failed parse drops everything partly read; trust stays none.
    if (rc < 0) {
        inode_map_free(&track->files);
        mirrored_free(&track->mirrored);
        track->notrack = 0;
        return rc;
    }
    struct stat bst;
    // A busy mark that survived means a write-back began after this state was saved, so the state
    // is trusted only loosely.
    track->trust = lstat(busy, &bst) == 0 ? track_trust::loose : track_trust::full;
    return 0;
}

void track_recover(folder_track* track, int guard_root) {
    for (size_t i = 0; i < track->recovered.count; ++i) {
        const intent_record& e = track->recovered.items[i];
        char leaf[FOLD_NAME_MAX];
        unique_fd parent(open_parent_beneath(guard_root, e.path, leaf));
        struct stat st;
        // Entries whose name is gone, or cannot be reached beneath the guard root, are skipped.
        if (!parent || stat_beneath(parent.get(), leaf, &st) < 0) continue;
        // The new copies a write-back cut short left in its staging folder go at once: this write-back
        // makes its own.
        if (e.kind == intent_kind::temporary && journal_staging(track->recovered, e.path, st)) {
            // The parent's protection flags are lifted for the removal and restored afterwards.
            unsigned flags = flags_clear_protect(parent.get());
            struct stat before;
            bool have = fstat(parent.get(), &before) == 0;
            if (remove_tree_beneath(parent.get(), leaf) == 0 && have) {
                // Puts back the parent's modification time that the removal changed, leaving its
                // access time alone.
                struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                (void)futimens(parent.get(), times);
            }
            flags_restore(parent.get(), flags);
            continue;
        }
        uint32_t type = mirror_type(st);
        // A name now holding another kind of entry is not the write-back's work.
        if (type != e.type) continue;
        bool ours = false;
        switch (e.kind) {
            case intent_kind::temporary:
            case intent_kind::set_aside:
                // Inode 0 means the inode was not known when the entry was noted, so any entry of
                // the right type is taken as the write-back's own.
                ours = e.id.ino == 0 || e.id.ino == st.st_ino;
                break;
            case intent_kind::named:
            case intent_kind::link:
            case intent_kind::second_name:
                // Folders and links are accepted by type alone; files must match the noted
                // identity.
                ours = type != MIRROR_FILE || content_matches(e.id, st);
                break;
            case intent_kind::in_place:
                // Given its new time (the file as the write-back left it): the mirror's own work, not a
                // change in the guard.
                ours = content_matches(e.id, st);
                break;
            case intent_kind::committed:
                // committed marks a point in the journal, not a name, so it claims nothing.
                break;
        }
        if (!ours) continue;
        file_identity now = identity_of(st);
        // The other names of a file it changed in place hold what it wrote too.
        if (e.kind == intent_kind::in_place) mirrored_refresh_file(&track->mirrored, e.seen, now);
        (void)mirrored_put(&track->mirrored, e.path, type, type == MIRROR_FILE ? &now : nullptr);
    }
    // The journal entries are used once; they are freed here.
    intent_list_free(&track->recovered);
}

void foldsync_track_release(const char* path) {
    folder_track* t = foldsync_track(path, false);
    if (!t) return;
    if (t->has_token) {
        char state[512], busy[512];
        // Removes the saved state and the busy mark; the journal is only closed by track_reset,
        // not removed.
        state_path(t->token, ".state", state, sizeof state);
        state_path(t->token, ".busy", busy, sizeof busy);
        (void)unlink(state);
        (void)unlink(busy);
    }
    track_reset(t);
    // Clearing the path frees the slot for foldsync_track.
    t->path[0] = '\0';
}
