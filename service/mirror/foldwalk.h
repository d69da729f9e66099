// The walker of the folder mirror: makes a destination tree equal to a source tree, entry by entry,
// with an explicit stack of 65 levels (the root and 64 below it). It runs in two directions: copy-in
// (the guard into a freshly mounted volume) and write-back (the volume into the guard). In the
// write-back the guard is the user's one copy on disk, so there the walker removes or replaces only
// guard entries that an earlier walk mirrored and that nobody changed since, does so with the rights
// of the folder's owner, gives growing files their space before writing, and syncs what it wrote.
// How the walk is put together from its pieces (deciding, copying, pruning, metadata): walker.h.
#pragma once

#include "service/mirror/foldcopy.h"
#include "service/mirror/foldmap.h"
#include "service/mirror/foldtree.h"
#include "service/mirror/shared_maps.h"

#include <errno.h>
#include <time.h>

#include <cstdint>

inline constexpr int FOLDSYNC_LEVELS = 65;
inline constexpr int FOLDSYNC_REPORT_LINES = 64;
inline constexpr size_t FOLDSYNC_LINE_BYTES = 192;
inline constexpr uint64_t FOLDSYNC_CHUNK = 2u << 20;     // a change-bitmap chunk
inline constexpr uint32_t FOLDSYNC_WINDOW = 32768;        // chunks per SYNC_QUERY answer
// A file stamped within one timestamp granule of a walk's start may change again without its times
// moving. The kernel stamps files from its coarse clock; the granule is two of its ticks (one
// second when the tick cannot be read).
int64_t foldsync_granule_ns();

inline constexpr char FOLDSYNC_REPORT_NAME[] = "QUIL-SYNC-ERRORS.txt";

// The error of an entry kept because a guard file changed since the last sync while the volume
// changed it too.
inline constexpr int FOLDSYNC_CONFLICT = -EEXIST;

// What a walk could not mirror.
struct walk_report {
    uint32_t failed;
    int32_t first_errno;
    uint32_t unmirrorable;
    uint32_t raced;
    uint32_t lines;
    char line[FOLDSYNC_REPORT_LINES][FOLDSYNC_LINE_BYTES];
};

// SYNC_QUERY and SYNC_ACK of a volume mounted with synctrack, on an open volume file.
struct sync_query_record {
    uint32_t first_chunk;  // in: the first chunk wanted; out: the first chunk the bitmap describes
    uint32_t flags;        // out: bit 0 = treat the whole file as changed
    uint64_t token;        // out: handed back in SYNC_ACK
    uint64_t size;         // out: the size the answer covers
    uint32_t changed;      // out: non-zero when any chunk changed
    uint32_t reserved;
    uint8_t bitmap[4096];  // out: bit k of byte j = chunk first + 8j + k changed
};
static_assert(sizeof(sync_query_record) == 4128);
static_assert(__builtin_offsetof(sync_query_record, token) == 8);
static_assert(__builtin_offsetof(sync_query_record, size) == 16);
static_assert(__builtin_offsetof(sync_query_record, changed) == 24);
static_assert(__builtin_offsetof(sync_query_record, bitmap) == 32);

struct sync_ack_record {
    uint64_t token;
    uint64_t zero;
};
static_assert(sizeof(sync_ack_record) == 16);

inline constexpr unsigned long QUIL_SYNC_QUERY = 0xd0205104ul;
inline constexpr unsigned long QUIL_SYNC_ACK = 0xc0105105ul;

// The two file-system requests, behind a seam so that tests can play a volume that tracks changes.
// Each returns 0 or -errno (-ENOTTY: the file system keeps no change bitmaps).
struct sync_ops {
    int (*query)(int fd, sync_query_record* q);
    int (*ack)(int fd, uint64_t token);
};
void foldsync_set_sync_ops(const sync_ops* ops);  // null restores the ioctls

// Where a walk reads the moment it begins (CLOCK_REALTIME), behind a seam so that tests can set it:
// whether a file was stamped too close to that moment to be trusted by its times depends on it.
using walk_clock = void (*)(struct timespec* now);
void foldsync_set_clock(walk_clock clock);  // null restores CLOCK_REALTIME

// Called each time a walk leaves a folder (its relative path, empty for the root), after the folder
// was pruned and given its metadata: a seam for tests that change a tree between two folders of a walk.
// Null (the default) calls nothing.
void foldsync_set_folder_seam(void (*left)(const char* rel));

// Called when a write-back has looked at a volume file (its relative path) and is about to open it: a
// seam for tests that replace a file between the two. Null (the default) calls nothing.
void foldsync_set_file_seam(void (*before_open)(const char* rel));

enum class walk_direction : uint32_t { populate = 0, writeback = 1 };

struct walk_context {
    walk_direction direction;
    uint64_t bytes_written;
    // Write-back: what the last walk left (identity map and trust); null/none on copy-in.
    const inode_map* old_files;
    track_trust trust;
    // Guard entries known as the mirror's own: consulted and kept up to date by the write-back, built
    // by the copy-in.
    mirrored_map* mirrored;
    inode_map new_files;       // built during this walk
    int dst_root;              // -1 before the walk; the destination root's descriptor during it
    uint32_t query_reported;   // a SYNC_QUERY failure was logged in this walk
    uint32_t notrack;          // the volume answered ENOTTY: no change bitmaps
    uint32_t none_reported;    // the no-record notice was logged in this walk
    copy_scratch scratch;
    name_set pending;          // destination-relative entries to remove after the walk
    const owner_ids* owner;    // write-back: removals in the guard run with these rights
    struct timespec start;     // CLOCK_REALTIME when the walk began
    int stop;                  // write-back: the guard ran out of space (-28) or quota, or the journal failed
    int journal_error;         // write-back: an entry of the journal could not be kept (-errno): nothing
                               // more is named, and the walk stops
    uint64_t changes;          // entries the walk wrote, removed or recorded anew
    uint32_t root_left;        // the destination root's own metadata is left to the caller
    fold_journal* journal = nullptr;  // write-back: the journal of what the walk puts into the guard
    int src_root;              // the source root's descriptor during the walk
    // Write-back: files compared by content whatever their times say: every file (the final
    // write-back of a volume without change bitmaps), and the inodes some process maps shared.
    uint32_t compare_all;
    const ino_set* mapped;
    // Write-back: entries appeared in the volume that the walk may have missed (moved into a folder it
    // had left, say): it removed nothing, and another walk is needed to be sure of the guard.
    uint32_t disturbed;
    int watch_error;           // why the volume could not be watched for such entries (-errno), or 0
    // Entries that went without attributes their destination's file system cannot hold (reported).
    uint32_t attrs_left_out;
    // Copy-in: the destination root was found empty, and nobody but root reaches it.
    uint32_t fresh_root;
};

// How an existing destination file is brought up to date.
enum class copy_plan { metadata, whole, chunks };
struct copy_facts {
    bool same_size;      // the destination has the size the copy ends with
    bool same_time;      // and the source's modification time
    int query;           // 0 no change bitmaps, 1 the query failed, 2 answered
    uint32_t query_flags;
    uint32_t query_changed;
    bool guard_known;    // the guard file still matches what the last walk left
    bool recheck;        // the volume file moved since the last walk, or was stamped too close to it
};
copy_plan choose_copy(const copy_facts& facts);

// Walks `src_root` onto `dst_root` (both directory descriptors, O_RDONLY). 0 after a complete walk
// (failures are in the report), -12 when memory ran out, -28 (or -122) when a write-back stopped on a
// full guard, or -errno when a root could not be read or the guard could not be synced. A write-back
// ends with the guard synced to disk.
int foldsync_walk(walk_context* ctx, int src_root, int dst_root, walk_report* report);

// Frees what a walk built (its new identity map stays with the caller unless handed over).
void walk_context_free(walk_context* ctx);

// The report file's text: header, stored lines and the remainder line. Returns the length written
// into `out` (at most `size` - 1 bytes and a NUL).
size_t foldsync_report_text(const walk_report* report, char* out, size_t size);

// Records one failed or one unmirrorable entry of the folder `dir` (relative; empty for the root).
void walk_error(walk_report* report, const char* dir, const char* name, const char* what, int err);
void walk_unmirrorable(walk_report* report, const char* dir, const char* name, const char* what);
