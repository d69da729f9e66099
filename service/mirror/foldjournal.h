// The journal of a write-back: what it is about to put into the guard, noted before it does so, in a
// file that a reboot keeps (FOLDSYNC_JOURNAL_DIR, root's alone, one file per volume, named after its
// mount point). The entries a power cut could leave half done reach the disk before their steps: the
// temporary names a write-back makes, the entries it sets aside, the hard links that join the names
// of a group to its new copy, and the second name a moved file gets while its old name stays. The
// file goes once the write-back is complete and on disk.
//
// Two readers take up a journal left behind. The next write-back of the same volume (whose populated
// mark carries the journal's token) takes what a killed one made for its own work (track_recover,
// foldmap.h). Once the volume is gone (a power cut, a reboot, a stand-in that died), the first start
// finishes the write-back in the guard before anything copies it (foldsync_recover, foldsync.h): it
// removes its temporary names, puts entries set aside back, links every name of a group that the
// journal proves its own to the group's new copy, and takes such a second name away again.
//
// A write-back gives its new copies their names together, once the walk is over: each waits at a
// temporary name, and the journal notes what every name is to take, then that all of them are on disk
// (committed), before the first name changes. The start after a power cut gives each name so noted
// its copy, where the name still holds what the write-back saw there (or nothing) and the temporary
// name the copy: the folder then holds the new files of the write-back together, or none of them.
//
// A journal cut short mid-write (its last entry torn by the power cut) reads up to its last whole
// entry: every entry carries its own check, and no step was taken before the entries that describe it
// were on disk. An entry that cannot be written whole (a full disk) is cut back off the journal, and
// the step it describes is not taken: the write-back stops with the error.
#pragma once

#include "service/mirror/foldcopy.h"
#include "service/mirror/foldtree.h"

#include <cstddef>
#include <cstdint>

inline constexpr char FOLDSYNC_JOURNAL_DIR[] = "/var/lib/quilmemd/foldsync";
// Room for a temporary name (".quil-new-<pid>-<n>") and its NUL.
inline constexpr size_t FOLD_TEMP_NAME_MAX = 40;

enum class intent_kind : uint32_t {
    temporary = 1,  // the temporary name `path` is about to be made, for a file of the identity's inode
                    // (0: not known yet), a symbolic link to `other` (empty: not known) or a folder
                    // (which goes again only while it is empty)
    named = 2,      // the entry `path` is about to hold a file of the identity's inode, size and time, a
                    // folder or a symbolic link; a new copy's `seen` is what stands at the name (inode
                    // 0: nothing), `other` the temporary name it waits at
    in_place = 3,   // the file `path`, as `seen`, is about to be given its metadata in place, and with it
                    // the size and modification time of the identity (its inode stays): every name of
                    // the file holds that work of the mirror then
    link = 4,       // `path`, which holds `seen` (inode 0: nothing), is about to become a hard link of
                    // the file at `other`, whose identity is `id`
    set_aside = 5,  // the entry `other` (the identity's inode) is about to move to the temporary name
                    // `path`, trading places with the folder (or file) that takes its name
    second_name = 6,  // the free name `path` is about to become a second name of the file at `other`
                      // (the identity), which keeps that name only until the write-back gives it other
                      // content: until then the two are one file that they are in neither folder
    committed = 7,    // (path ".") every new copy noted before is on disk at its temporary name, and
                      // every `named` file before is to take its copy from there
};

struct intent_record {
    intent_kind kind;
    uint32_t type;       // MIRROR_FILE, MIRROR_DIR, MIRROR_LINK
    file_identity id;    // files: as above (inode 0: not known)
    file_identity seen;  // link, named: what stood at the name; in_place: the file before
    char* path;          // relative to the guard's root (owned)
    char* other;         // link: the group's first name; set_aside: the entry's own name; temporary link:
                         // its target; named new copy: its temporary name (owned; empty when the entry has
                         // none)
};
struct intent_list {
    intent_record* items;
    size_t count;
    size_t cap;
};
void intent_list_free(intent_list* list);

// Whose journal it is: the guard (its file system's id and its inode), its owner, and the populated
// mark's token of the volume whose write-back wrote it.
struct journal_owner {
    uint64_t guard_fsid;
    uint64_t guard_ino;
    uint32_t uid;
    uint32_t gid;
    uint8_t token[16];
};
static_assert(sizeof(journal_owner) == 40);

// The journal of one volume, as its write-backs write it.
struct fold_journal {
    int fd = -1;            // open for appending; -1 until the first entry
    bool unsynced = false;  // entries written since the last sync
    off_t size = 0;         // the bytes of its whole entries: where the next one begins
    int broken = 0;         // an entry could not be cut back off it (-errno): it takes no more
    char mount_point[256] = "";
    journal_owner owner{};
};

// Readies the journal of a write-back of `mount_point` by `owner`: a journal that a write-back of the
// same mount and guard left is read into `found` and kept for appending; any other is dropped. Nothing
// is made before the first entry. 0 or -errno (logged once; the write-back then runs without one).
int journal_begin(fold_journal* j, const char* mount_point, const journal_owner& owner, intent_list* found);

// Appends one entry (making the journal, on disk under its name, at the first). 0 or -errno; an entry
// not written whole is cut back off the journal (the caller must not take the step it describes).
int journal_note(fold_journal* j, intent_kind kind, uint32_t type, const char* path, const file_identity* id,
                 const file_identity* seen = nullptr, const char* other = nullptr);

// Puts what was noted on disk, before the steps it describes are taken. 0 or -errno.
int journal_sync(fold_journal* j);

// The write-back is complete and on disk: its journal goes. 0 or -errno.
int journal_end(fold_journal* j);

// Closes the journal, which stays for the next reader.
void journal_close(fold_journal* j);

// Reads the journal of `mount_point`: its owner and its entries, up to the first that is not whole
// (`whole`, optional, receives the bytes up to there). 0, -2 when there is none, -22 for a journal
// that is not whole from its start (or not this mount's), or -errno.
int journal_read(const char* mount_point, journal_owner* owner, intent_list* entries, off_t* whole = nullptr);

// Removes the journal of `mount_point`, durably. 0 or -errno.
int journal_drop(const char* mount_point);

// Parses journal entries held in memory (no header): every whole, well-formed entry up to the first
// that is not (`used`, optional, receives the bytes they take). 0 or -12.
int intent_parse(intent_list* out, const uint8_t* data, size_t size, size_t* used = nullptr);

// A temporary name in the folder `dir_rel` (empty for the root) into `leaf` (FOLD_TEMP_NAME_MAX bytes), and
// its relative path into `rel` (FOLD_PATH_MAX bytes): ".quil-new-<pid>-<n>", unique in this process,
// its count starting at a random number.
void journal_temp_name(const char* dir_rel, char* leaf, char* rel);

// Whether the folder `path` of the guard (`st`) is a staging folder that the journal `entries` proves a
// write-back's: noted as a temporary name, then with this inode, and still root's alone (mode 0700).
// Whatever it holds is then the write-back's.
bool journal_staging(const intent_list& entries, const char* path, const struct stat& st);

// What the start after a lost volume did in its guard.
struct journal_finish_counts {
    uint32_t named;     // names given their new copies
    uint32_t removed;   // temporary names removed
    uint32_t restored;  // entries set aside put back
    uint32_t linked;    // names linked to their group's new copy
    uint32_t parted;    // second names given for a moment, taken away again
};

// Finishes in the guard open as `guard_root` what the journal `entries` of a write-back cut short
// describes, only where the guard still holds what the journal proves its own: the names of committed
// new copies take them (from their temporary names, with the rights `owner`), temporary names go
// (with the rights `owner`; folders only while empty), entries set aside come back to a free name,
// names of a group become links of its new copy, and the second name a moved file got while its old
// name stayed goes while the two are one file. Its own temporary names are noted in `j` first. Counts
// into `counts`. 0, or the error of a note in `j` (the step it was for is not taken, nor any after it).
int journal_finish(int guard_root, const intent_list& entries, const owner_ids* owner, fold_journal* j,
                   journal_finish_counts* counts);
