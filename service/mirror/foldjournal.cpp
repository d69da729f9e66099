#include "service/mirror/foldjournal.h"

#include "service/base/log_text.h"
#include "service/mirror/foldmap.h"
#include "service/mirror/foldops.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char kParentDir[] = "/var/lib/quilmemd";
constexpr char kMagic[8] = {'Q', 'U', 'I', 'L', 'J', 'N', 'L', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kEntryTag = 0x324a5551;  // "QUJ2"
constexpr size_t kMaxPath = 4095;
constexpr off_t kMaxJournal = off_t(1) << 32;
constexpr uint64_t kCheckStart = 0xcbf29ce484222325ull;
// ".quil-new-", a process id, "-", a 32-bit count and the NUL.
static_assert(10 + 11 + 1 + 10 + 1 <= FOLD_TEMP_NAME_MAX);

struct journal_header {
    char magic[8];
    uint32_t version;
    uint32_t path_len;  // the mount point that follows
    journal_owner owner;
    uint64_t check;  // over the bytes before it and the mount point
};
static_assert(sizeof(journal_header) == 64);

struct entry_head {
    uint32_t tag;
    uint32_t kind;
    uint32_t type;
    uint16_t len;        // the path that follows
    uint16_t other_len;  // the second path, after it
    file_identity id;
    file_identity seen;
    uint64_t check;  // over the bytes before it and both paths
};
static_assert(sizeof(entry_head) == 104);

uint64_t check_of(uint64_t h, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

void journal_path(const char* mount_point, const char* suffix, char* out, size_t size) {
    snprintf(out, size, "%s/%016llx.journal%s", FOLDSYNC_JOURNAL_DIR,
             static_cast<unsigned long long>(fold_hash(mount_point)), suffix);
}

// A folder only root may change.
bool roots_alone(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

int ensure_dir() {
    if (mkdir(kParentDir, 0700) < 0 && errno != EEXIST) return -errno;
    if (mkdir(FOLDSYNC_JOURNAL_DIR, 0700) < 0 && errno != EEXIST) return -errno;
    return roots_alone(kParentDir) && roots_alone(FOLDSYNC_JOURNAL_DIR) ? 0 : -EPERM;
}

// Puts the journal folder's names on disk.
int sync_dir() {
    unique_fd dir(open(FOLDSYNC_JOURNAL_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return -errno;
    return fsync(dir.get()) < 0 ? -errno : 0;
}

int write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -errno : -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Makes the journal: its header on disk under a temporary name, then under its own.
int create(fold_journal* j) {
    int rc = ensure_dir();
    if (rc < 0) return rc;
    char path[512], tmp[512];
    journal_path(j->mount_point, "", path, sizeof path);
    journal_path(j->mount_point, ".tmp", tmp, sizeof tmp);
    unique_fd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return -errno;
    uint8_t buf[sizeof(journal_header) + 256];
    journal_header h{};
    memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.path_len = static_cast<uint32_t>(strlen(j->mount_point));
    h.owner = j->owner;
    h.check = check_of(check_of(kCheckStart, &h, offsetof(journal_header, check)), j->mount_point, h.path_len);
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, j->mount_point, h.path_len);
    rc = write_all(fd.get(), buf, sizeof h + h.path_len);
    if (rc == 0) rc = fold_fsync(fd.get());
    if (rc == 0 && rename(tmp, path) < 0) rc = -errno;
    if (rc == 0) rc = sync_dir();
    if (rc < 0) {
        (void)unlink(tmp);
        return rc;
    }
    j->fd = fd.release();
    j->size = static_cast<off_t>(sizeof h + h.path_len);
    return 0;
}

bool same_owner(const journal_owner& a, const journal_owner& b) {
    return a.guard_fsid == b.guard_fsid && a.guard_ino == b.guard_ino && memcmp(a.token, b.token, sizeof a.token) == 0;
}

char* copy_text(const uint8_t* p, size_t len) {
    auto* s = static_cast<char*>(malloc(len + 1));
    if (!s) return nullptr;
    memcpy(s, p, len);
    s[len] = '\0';
    return s;
}

// The folder part of a relative path (empty for the root) into `out` (FOLD_PATH_MAX bytes).
void folder_of(const char* rel, char* out) {
    const char* slash = strrchr(rel, '/');
    snprintf(out, FOLD_PATH_MAX, "%.*s", slash ? static_cast<int>(slash - rel) : 0, rel);
}

// Removes the entry `leaf` of `dir` (a folder only while it is empty: `type`) with the owner's rights;
// the folder keeps its time. 0 or -errno.
int remove_as_owner(int dir, const char* leaf, uint32_t type, const owner_ids* owner) {
    struct stat before;
    bool have = fstat(dir, &before) == 0;
    // An immutable or append-only folder lets go of the entry, and keeps its time, while its flags are
    // off.
    unsigned flags = flags_clear_protect(dir);
    int rc;
    {
        owner_scope as(owner);
        rc = as.active() ? unlink_forced(dir, leaf, type == MIRROR_DIR ? AT_REMOVEDIR : 0) : -EPERM;
    }
    if (rc == 0 && have) {
        struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        (void)futimens(dir, times);
    }
    flags_restore(dir, flags);
    return rc;
}

// Links the file `first_leaf` of `first_dir` (`fst`) to `leaf` of `dir`, which holds nothing (`free`)
// or the file the journal says; a name that stands is replaced in one rename of a temporary link, noted
// in `j` first. 0 or -errno.
int link_name(int first_dir, const char* first_leaf, const struct stat& fst, int dir, const char* dir_rel,
              const char* leaf, bool free_name, fold_journal* j, int* journal_error) {
    struct stat before;
    bool have = fstat(dir, &before) == 0;
    unsigned dir_flags = flags_clear_protect(dir);
    unique_fd target(open_beneath(first_dir, first_leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    unsigned flags = target ? flags_clear_protect(target.get()) : 0;
    int rc;
    if (free_name) {
        rc = fold_linkat(first_dir, first_leaf, dir, leaf, 0);
    } else {
        char temp[FOLD_NAME_MAX], trel[FOLD_PATH_MAX];
        journal_temp_name(dir_rel, temp, trel);
        file_identity id = identity_of(fst);
        // The temporary name is on disk in the journal before it is made, or it is not made.
        rc = journal_note(j, intent_kind::temporary, MIRROR_FILE, trel, &id);
        if (rc == 0) rc = journal_sync(j);
        if (rc < 0) {
            if (target) flags_restore(target.get(), flags);
            flags_restore(dir, dir_flags);
            *journal_error = rc;
            return rc;
        }
        rc = fold_linkat(first_dir, first_leaf, dir, temp, 0);
        if (rc == 0) {
            rc = rename_over(dir, temp, leaf);
            if (rc < 0) (void)fold_unlinkat(dir, temp, 0);
        }
    }
    if (target) flags_restore(target.get(), flags);
    if (rc == 0 && have) {
        struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        (void)futimens(dir, times);
    }
    flags_restore(dir, dir_flags);
    return rc;
}

// Gives each name that a committed write-back noted for a new copy that copy, from its temporary name:
// only where the temporary name still holds the copy as it was noted, and the name what the write-back
// saw there (nothing, or the file `seen`). Names noted after the last commit are left to the rest of
// the finishing, which removes their temporary names.
void give_committed(int guard_root, const intent_list& entries, journal_finish_counts* counts) {
    size_t last = entries.count;
    for (size_t i = entries.count; i > 0; --i)
        if (entries.items[i - 1].kind == intent_kind::committed) {
            last = i - 1;
            break;
        }
    if (last == entries.count) return;
    for (size_t i = 0; i < last; ++i) {
        const intent_record& e = entries.items[i];
        if (e.kind != intent_kind::named || e.type != MIRROR_FILE || e.id.ino == 0 || !e.other[0]) continue;
        char leaf[FOLD_NAME_MAX];
        unique_fd dir(open_parent_beneath(guard_root, e.path, leaf));
        if (!dir) continue;
        struct stat st;
        int rc = stat_beneath(dir.get(), leaf, &st);
        if (rc == 0 && st.st_ino == e.id.ino) continue;  // it has its copy already
        const bool free_name = rc == -ENOENT && e.seen.ino == 0;
        const bool seen = rc == 0 && S_ISREG(st.st_mode) && e.seen.ino != 0 && content_matches(e.seen, st);
        if (!free_name && !seen) continue;
        // The copy at its temporary name.
        char temp[FOLD_NAME_MAX];
        unique_fd tdir(open_parent_beneath(guard_root, e.other, temp));
        struct stat tst;
        if (!tdir || stat_beneath(tdir.get(), temp, &tst) < 0 || !S_ISREG(tst.st_mode) || !content_matches(e.id, tst))
            continue;
        // As the write-back gives names: the copy waits in root's own staging folder.
        struct stat before;
        bool have = fstat(dir.get(), &before) == 0;
        unsigned flags = flags_clear_protect(dir.get());
        rc = free_name ? fold_renameat2(tdir.get(), temp, dir.get(), leaf, RENAME_NOREPLACE)
                       : rename_over_at(tdir.get(), temp, dir.get(), leaf);
        if (rc == 0) counts->named++;
        if (rc == 0 && have) {
            struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            (void)futimens(dir.get(), times);
        }
        flags_restore(dir.get(), flags);
    }
}

}  // namespace

void intent_list_free(intent_list* list) {
    for (size_t i = 0; i < list->count; ++i) {
        free(list->items[i].path);
        free(list->items[i].other);
    }
    free(list->items);
    *list = intent_list{};
}

int intent_parse(intent_list* out, const uint8_t* data, size_t size, size_t* used) {
    size_t at = 0;
    if (used) *used = 0;
    for (;;) {
        entry_head h;
        if (size - at < sizeof h) return 0;
        memcpy(&h, data + at, sizeof h);
        if (h.tag != kEntryTag || h.kind < 1 || h.kind > 7 || h.type < MIRROR_FILE || h.type > MIRROR_LINK) return 0;
        if (h.len == 0 || h.len > kMaxPath || h.other_len > kMaxPath) return 0;
        const size_t len = h.len, other_len = h.other_len;
        if (size - at - sizeof h < len + other_len) return 0;
        const uint8_t* path = data + at + sizeof h;
        const uint8_t* other = path + len;
        if (memchr(path, '\0', len) || memchr(other, '\0', other_len)) return 0;
        uint64_t check = check_of(kCheckStart, &h, offsetof(entry_head, check));
        check = check_of(check_of(check, path, len), other, other_len);
        if (check != h.check) return 0;
        if (out->count == out->cap) {
            size_t cap = out->cap ? out->cap * 2 : 64;
            auto* items = static_cast<intent_record*>(realloc(out->items, cap * sizeof(intent_record)));
            if (!items) return -ENOMEM;
            out->items = items;
            out->cap = cap;
        }
        char* p = copy_text(path, len);
        char* o = p ? copy_text(other, other_len) : nullptr;
        if (!o) {
            free(p);
            return -ENOMEM;
        }
        out->items[out->count++] = {static_cast<intent_kind>(h.kind), h.type, h.id, h.seen, p, o};
        at += sizeof h + len + other_len;
        if (used) *used = at;
    }
}

int journal_read(const char* mount_point, journal_owner* owner, intent_list* entries, off_t* whole) {
    char path[512];
    journal_path(mount_point, "", path, sizeof path);
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) < 0) return -errno;
    if (st.st_uid != 0 || st.st_nlink != 1) return -EINVAL;
    uint8_t* data = nullptr;
    size_t done = 0;
    int rc = read_whole(fd.get(), st, kMaxJournal, &data, &done);
    if (rc < 0) return rc;
    journal_header h;
    rc = -EINVAL;
    if (done >= sizeof h) {
        memcpy(&h, data, sizeof h);
        const size_t mp_len = strlen(mount_point);
        const bool whole_head = memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.version == kVersion &&
                           h.path_len == mp_len && done - sizeof h >= mp_len &&
                           memcmp(data + sizeof h, mount_point, mp_len) == 0;
        if (whole_head && check_of(check_of(kCheckStart, &h, offsetof(journal_header, check)), mount_point, mp_len) == h.check) {
            *owner = h.owner;
            size_t used = 0;
            rc = intent_parse(entries, data + sizeof h + mp_len, done - sizeof h - mp_len, &used);
            if (whole) *whole = static_cast<off_t>(sizeof h + mp_len + used);
        }
    }
    free(data);
    return rc;
}

int journal_drop(const char* mount_point) {
    char path[512];
    journal_path(mount_point, "", path, sizeof path);
    if (unlink(path) < 0) return errno == ENOENT ? 0 : -errno;
    return sync_dir();
}

int journal_begin(fold_journal* j, const char* mount_point, const journal_owner& owner, intent_list* found) {
    if (j->fd >= 0) return 0;  // an earlier write-back of this process stopped: its journal goes on
    *j = fold_journal{};
    snprintf(j->mount_point, sizeof j->mount_point, "%s", mount_point);
    j->owner = owner;
    journal_owner had{};
    intent_list entries{};
    off_t whole = 0;
    int rc = journal_read(mount_point, &had, &entries, &whole);
    if (rc == 0 && same_owner(had, owner)) {
        // A write-back of this very volume was killed: its journal is taken up and goes on, after its
        // last whole entry (a torn one would end every reading there).
        char path[512];
        journal_path(mount_point, "", path, sizeof path);
        j->fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (j->fd >= 0 && (fstat(j->fd, &st) < 0 || (st.st_size != whole && ftruncate(j->fd, whole) < 0))) {
            rc = -errno;
            journal_close(j);
            intent_list_free(&entries);
            return rc;
        }
        if (j->fd < 0) {
            intent_list_free(&entries);
            return -errno;
        }
        j->size = whole;
        intent_list_free(found);
        *found = entries;
        return 0;
    }
    intent_list_free(&entries);
    if (rc == -ENOENT) return 0;
    // Of another mount of the folder, whose start finished it, or not whole from its start.
    syslog(LOG_WARNING, "foldsync: writeback [%s]: a write-back journal that is not this volume's was left: dropped",
           log_text(mount_point).text);
    return journal_drop(mount_point);
}

int journal_note(fold_journal* j, intent_kind kind, uint32_t type, const char* path, const file_identity* id,
                 const file_identity* seen, const char* other) {
    if (j->broken) return j->broken;
    const size_t len = strlen(path), other_len = other ? strlen(other) : 0;
    if (len == 0 || len > kMaxPath || other_len > kMaxPath) return -EINVAL;
    if (j->fd < 0) {
        int rc = create(j);
        if (rc < 0) {
            // The step is not taken: the write-back stops, and a start after a power cut finds nothing
            // of it that the journal does not name.
            syslog(LOG_ERR, "foldsync: writeback [%s]: cannot keep the journal of the write-back in %s: %s",
                   log_text(j->mount_point).text, FOLDSYNC_JOURNAL_DIR, strerror(-rc));
            return rc;
        }
    }
    static uint8_t record[sizeof(entry_head) + 2 * kMaxPath];
    entry_head h{kEntryTag, static_cast<uint32_t>(kind), type, static_cast<uint16_t>(len), static_cast<uint16_t>(other_len),
                 id ? *id : file_identity{}, seen ? *seen : file_identity{}, 0};
    h.check = check_of(check_of(check_of(kCheckStart, &h, offsetof(entry_head, check)), path, len), other, other_len);
    memcpy(record, &h, sizeof h);
    memcpy(record + sizeof h, path, len);
    if (other_len) memcpy(record + sizeof h + len, other, other_len);
    // One write: a kill leaves an entry whole or not at all. One written in part (the disk is full) is
    // cut back off, so that the entries after it are read.
    const size_t n = sizeof h + len + other_len;
    int rc = write_all(j->fd, record, n);
    if (rc < 0) {
        if (ftruncate(j->fd, j->size) < 0) j->broken = rc;
        syslog(LOG_ERR, "foldsync: writeback [%s]: cannot write the journal of the write-back: %s (the write-back stops)",
               log_text(j->mount_point).text, strerror(-rc));
        return rc;
    }
    j->size += static_cast<off_t>(n);
    j->unsynced = true;
    return 0;
}

int journal_sync(fold_journal* j) {
    if (j->fd < 0 || !j->unsynced) return 0;
    int rc = fold_fsync(j->fd);
    if (rc == 0) j->unsynced = false;
    return rc;
}

int journal_end(fold_journal* j) {
    const bool had = j->fd >= 0;
    journal_close(j);
    return had && j->mount_point[0] ? journal_drop(j->mount_point) : 0;
}

void journal_close(fold_journal* j) {
    if (j->fd >= 0) close(j->fd);
    j->fd = -1;
    j->unsynced = false;
    j->size = 0;
    j->broken = 0;
}

void journal_temp_name(const char* dir_rel, char* leaf, char* rel) {
    static unsigned counter = [] {
        unsigned start = 0;
        if (getrandom(&start, sizeof start, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof start)) start = 0;
        return start >> 1;
    }();
    snprintf(leaf, FOLD_TEMP_NAME_MAX, ".quil-new-%d-%u", static_cast<int>(getpid()), ++counter);
    snprintf(rel, FOLD_PATH_MAX, "%s%s%s", dir_rel, dir_rel[0] ? "/" : "", leaf);
}

int journal_finish(int guard_root, const intent_list& entries, const owner_ids* owner, fold_journal* j,
                   journal_finish_counts* counts) {
    give_committed(guard_root, entries, counts);
    for (size_t i = 0; i < entries.count; ++i) {
        const intent_record& e = entries.items[i];
        char leaf[FOLD_NAME_MAX], dir_rel[FOLD_PATH_MAX];
        unique_fd dir(open_parent_beneath(guard_root, e.path, leaf));
        if (!dir) continue;
        folder_of(e.path, dir_rel);
        struct stat st;
        int rc = stat_beneath(dir.get(), leaf, &st);
        switch (e.kind) {
            case intent_kind::temporary: {
                // Only the entry the journal names: of its type, and the very file or link made (a
                // folder only while it is empty, once what it held went: below).
                if (rc < 0 || mirror_type(st) != e.type || e.type == MIRROR_DIR) break;
                if (e.type == MIRROR_FILE && e.id.ino != 0 && e.id.ino != st.st_ino) break;
                if (e.type == MIRROR_LINK && e.other[0]) {
                    char target[FOLD_PATH_MAX];
                    ssize_t n = readlinkat(dir.get(), leaf, target, sizeof target - 1);
                    if (n < 0 || static_cast<size_t>(n) != strlen(e.other) || memcmp(target, e.other, size_t(n)) != 0) break;
                }
                if (remove_as_owner(dir.get(), leaf, e.type, owner) == 0) counts->removed++;
                break;
            }
            case intent_kind::set_aside: {
                if (rc < 0 || mirror_type(st) != e.type || (e.id.ino != 0 && e.id.ino != st.st_ino)) break;
                // Back under its own name in the same folder when that is free, else it goes.
                char back_dir[FOLD_PATH_MAX];
                folder_of(e.other, back_dir);
                const char* slash = strrchr(e.other, '/');
                const char* back = slash ? slash + 1 : e.other;
                int moved = -EEXIST;
                if (strcmp(back_dir, dir_rel) == 0 && back[0] && strlen(back) < FOLD_NAME_MAX) {
                    owner_scope as(owner);
                    moved = as.active() ? fold_renameat2(dir.get(), leaf, dir.get(), back, RENAME_NOREPLACE) : -EPERM;
                }
                if (moved == 0) counts->restored++;
                else if (remove_as_owner(dir.get(), leaf, e.type, owner) == 0) counts->removed++;
                break;
            }
            case intent_kind::link: {
                // The group's first name holds its new copy, and this name what the journal saw there
                // (or nothing): the name becomes a link of the new copy.
                char first_leaf[FOLD_NAME_MAX];
                unique_fd first_dir(open_parent_beneath(guard_root, e.other, first_leaf));
                struct stat fst;
                if (!first_dir || stat_beneath(first_dir.get(), first_leaf, &fst) < 0 || !S_ISREG(fst.st_mode) ||
                    !content_matches(e.id, fst))
                    break;
                if (rc == 0 && st.st_ino == fst.st_ino && st.st_dev == fst.st_dev) break;
                const bool free_name = rc == -ENOENT && e.seen.ino == 0;
                const bool seen = rc == 0 && S_ISREG(st.st_mode) && e.seen.ino != 0 && content_matches(e.seen, st);
                if (!free_name && !seen) break;
                int journal_error = 0;
                if (link_name(first_dir.get(), first_leaf, fst, dir.get(), dir_rel, leaf, free_name, j, &journal_error) == 0)
                    counts->linked++;
                if (journal_error < 0) return journal_error;
                break;
            }
            case intent_kind::second_name: {
                // The name given for a moment goes again while the file's first name still holds it.
                char first_leaf[FOLD_NAME_MAX];
                unique_fd first_dir(open_parent_beneath(guard_root, e.other, first_leaf));
                struct stat fst;
                if (rc < 0 || !S_ISREG(st.st_mode) || !content_matches(e.id, st) || !first_dir ||
                    stat_beneath(first_dir.get(), first_leaf, &fst) < 0 || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev)
                    break;
                if (remove_as_owner(dir.get(), leaf, MIRROR_FILE, owner) == 0) counts->parted++;
                break;
            }
            case intent_kind::named:
            case intent_kind::in_place:
            case intent_kind::committed:
                break;
        }
    }
    // Temporary folders last, once what they held went: a staging folder the journal proves the
    // write-back's with what it holds, any other only while it is empty.
    for (size_t i = entries.count; i > 0; --i) {
        const intent_record& e = entries.items[i - 1];
        if (e.kind != intent_kind::temporary || e.type != MIRROR_DIR) continue;
        char leaf[FOLD_NAME_MAX];
        unique_fd dir(open_parent_beneath(guard_root, e.path, leaf));
        struct stat st;
        if (!dir || stat_beneath(dir.get(), leaf, &st) < 0 || !S_ISDIR(st.st_mode)) continue;
        int rc;
        if (journal_staging(entries, e.path, st)) {
            struct stat before;
            bool have = fstat(dir.get(), &before) == 0;
            unsigned flags = flags_clear_protect(dir.get());
            rc = remove_tree_beneath(dir.get(), leaf);
            if (rc == 0 && have) {
                struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                (void)futimens(dir.get(), times);
            }
            flags_restore(dir.get(), flags);
        } else {
            rc = remove_as_owner(dir.get(), leaf, MIRROR_DIR, owner);
        }
        if (rc == 0) counts->removed++;
    }
    return 0;
}

bool journal_staging(const intent_list& entries, const char* path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0700) return false;
    for (size_t i = 0; i < entries.count; ++i) {
        const intent_record& e = entries.items[i];
        if (e.kind == intent_kind::named && e.type == MIRROR_DIR && e.id.ino == st.st_ino && strcmp(e.path, path) == 0)
            return true;
    }
    return false;
}
