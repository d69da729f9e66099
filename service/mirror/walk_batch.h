// Durability as a batch. A write-back first writes the content of every changed file into a new
// unnamed file (one under a temporary name in its own folder where the file system has none), with its
// final metadata and times, which at once takes a temporary name in the write-back's staging folder.
// Once the walk is over it syncs the guard once, gives the new files and the new hard links
// their names (a name that stands already is replaced in one rename, so it holds its old or its new
// content at any moment), and syncs again. Only then does it remove what the volume no longer has,
// sync a last time, and tell the volume that its changes are mirrored. A power cut at any moment thus
// finds every name with its old or its new content, and no content that the folder keeps without a
// name. A folder whose entries change in those later steps takes its modification time with them, so
// that the sync ahead of the names writes none of the folders.
//
// Before each step that changes a name the write-back notes in its journal (foldjournal.h) what the
// name will hold, and what a power cut could leave half done is on disk in the journal before the
// step is taken. The naming's notes come together, before its first step: what each name is to take,
// every link of every group, and then that all the new copies are on disk (committed), so that a start
// after a power cut gives every name its new copy, and the folder holds the new files of the
// write-back together or none of them. A write-back that finds the journal of one cut short by a kill
// takes that for its own work (track_recover), removes the temporary names it left and finishes the
// rest; once the volume is gone, the next start does (foldsync_recover).
#pragma once

#include "service/mirror/walk_decide.h"
#include "service/mirror/walker.h"

#include <sys/stat.h>

namespace walk {

inline constexpr int BATCH_ITEMS = 256;  // new files kept open (with their descriptors) and links waiting for their names
inline constexpr int BATCH_ACKS = 256;   // files written in place waiting for their acknowledgement

// A new copy of the volume file `src` (`sst`), complete in `fd` (unnamed, or under the temporary name
// `temp` in the folder of `rel` when not empty), waiting for the name `rel`. `way` and `seen` tell what
// stands at the name; `key`, `sst` and `track_flags` are what the identity map records. The batch
// takes both descriptors. `count` change-bitmap windows are acknowledged once the name is on disk.
void batch_file(walker& w, int fd, int src, const char* rel, const char* temp, in_the_way way,
                const struct stat& seen, inode_key key, const struct stat& sst, uint32_t track_flags,
                const uint64_t* tokens, int count);

// The name `rel` becomes a hard link of the first copy of its group, `first`.
void batch_link(walker& w, const char* rel, const char* first, inode_key key);

// The volume file `src` (taken by the batch) was written in place, or its new copy has its name: its
// change-bitmap windows are acknowledged once its content is on disk.
void batch_ack(walker& w, int src, const uint64_t* tokens, int count);

// The walk changed a guard file in place (`before` -> `after`, identities): new copies waiting to
// replace one of its other names take that for what they saw there.
void batch_refresh_seen(const file_identity& before, const file_identity& after);

// Gives a folder of the volume its name in the guard, where the file or link `name` of the folder
// `dirfd` (`dir_rel`; `rel` its path, `st` its stat) stands: a new empty folder, made under a temporary
// name, trades places with the entry in one rename (where the file system cannot, the entry is renamed
// away first), and the entry, now under the temporary name, goes with the removals. Only the mirror's
// own entry moves. 0 (the new folder stands at `name`, or the name is free), 1 when the entry is kept
// (reported), or -errno.
int set_aside(walker& w, int dirfd, const char* dir_rel, const char* name, const char* rel, const struct stat& st);

// Notes in the walk's journal what the entry `rel` is about to hold (`seen` and `other` as the
// journal's entries have them). A temporary name (or an entry set aside) is on disk in the journal
// before the call returns. 0, or the journal's error: the step must not be taken, and the walk stops
// (nothing more is noted or named).
int intend(walker& w, intent_kind kind, uint32_t type, const char* rel, const file_identity* id,
           const file_identity* seen = nullptr, const char* other = nullptr);

// A temporary name in the folder `dir_rel` (empty for the root) into `leaf`, and its relative path
// into `rel`: unique in this process (journal_temp_name).
void temporary_name(const char* dir_rel, char* leaf, char* rel);

// Whether the batch holds names still to give in the folder `dir_rel` (empty for the root).
bool batch_waits_in(const char* dir_rel);

// The folder `dir_rel`, open as `dir`, in which the batch holds names still to give, or from which
// entries are to be removed (`removals`), takes the modification time `mtime` after those changes, in
// the same sync: the folder is then written once, with them, and not also in the sync ahead of them.
// False when the folder's entries change no more, or when the batch cannot keep the time (the caller
// then sets it itself).
bool batch_folder_time(const char* dir_rel, int dir, const struct timespec& mtime, bool removals);

// The end of a write-back's walk: the names of the last batch, then (when `complete`, and when the
// move watch `moves`, asked once the batch has its names, says the walk saw all of the volume; else
// the walk is marked disturbed) the removals the walk collected, each step after a sync, and a last
// sync. 0 once all is on disk, the sync's error (reported), or the journal's error (nothing was named
// or removed after it failed).
int batch_end(walker& w, bool complete, move_watch* moves);

}  // namespace walk
