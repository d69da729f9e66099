#include "service/mirror/foldsync.h"

#include "service/base/log_text.h"
#include "service/base/mount_facts.h"
#include "service/mirror/foldops.h"
#include "service/mirror/foldwalk.h"
#include "service/mirror/shared_maps.h"
#include "wire/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMarkMagic = 0x314d5051;  // "QPM1"
constexpr uint32_t kMarkVersion = 1;
constexpr char kGuardSuffix[] = ".quilmem";
// What the report's lines of attributes left out of the guard say (walker::left_out).
constexpr char kLeftOutMark[] = ": extended attribute ";
// Walks of one write-back at most: the first, and two more when entries appeared in the volume where
// the walk before had already looked.
constexpr int kPasses = 3;

walk_report g_report;
char g_report_text[FOLDSYNC_REPORT_LINES * (FOLDSYNC_LINE_BYTES + 4) + 256];
void (*g_mark_seam)(const char* mount_point) = nullptr;

// The two roots of a mirror, reached through the mount point's parent.
struct fold_roots {
    unique_fd parent;
    unique_fd volume;
    unique_fd guard;
    struct stat parent_st;
    struct stat volume_st;
    struct stat guard_st;
    char guard_leaf[FOLD_NAME_MAX];
};

int open_guard(fold_roots* r) {
    int fd = open_dir_beneath(r->parent.get(), r->guard_leaf);
    if (fd < 0) return fd;
    r->guard.reset(fd);
    return fstat(fd, &r->guard_st) < 0 ? -errno : 0;
}

uint64_t volume_id_of(int fd) {
    struct statfs sf;
    if (fstatfs(fd, &sf) < 0) return 0;
    uint32_t halves[2];
    static_assert(sizeof halves == sizeof sf.f_fsid);
    memcpy(halves, &sf.f_fsid, sizeof halves);
    return uint64_t(halves[0]) | (uint64_t(halves[1]) << 32);
}

// Opens the parent, the volume's root (a mount point: it is crossed into) and the guard (never a
// mount point). 0 or -errno.
int open_roots(const char* mount_point, fold_roots* r, bool need_guard) {
    if (strlen(mount_point) + sizeof kGuardSuffix > 4096) return -ENAMETOOLONG;
    char leaf[FOLD_NAME_MAX];
    int fd = open_parent_of(mount_point, leaf);
    if (fd < 0) return fd;
    r->parent.reset(fd);
    if (snprintf(r->guard_leaf, sizeof r->guard_leaf, "%s%s", leaf, kGuardSuffix) >= static_cast<int>(sizeof r->guard_leaf))
        return -ENAMETOOLONG;
    fd = fold_openat2(r->parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return fd;
    r->volume.reset(fd);
    if (fstat(r->parent.get(), &r->parent_st) < 0 || fstat(r->volume.get(), &r->volume_st) < 0) return -errno;
    return need_guard ? open_guard(r) : 0;
}

// 0 and the mark of the volume's root, or FOLDSYNC_NOT_POPULATED.
int read_mark(int volume, populated_mark* mark) {
    ssize_t n = fgetxattr(volume, FOLD_POPULATED_XATTR, mark, sizeof *mark);
    if (n != static_cast<ssize_t>(sizeof *mark)) return FOLDSYNC_NOT_POPULATED;
    if (mark->magic != kMarkMagic || mark->version != kMarkVersion) return FOLDSYNC_NOT_POPULATED;
    return 0;
}

// The mark must name this very volume and guard.
int check_mark(const fold_roots& r, const populated_mark& mark) {
    if (r.volume_st.st_dev == r.parent_st.st_dev) return FOLDSYNC_ROOT_CHANGED;
    if (volume_id_of(r.volume.get()) != mark.volume_id) return FOLDSYNC_ROOT_CHANGED;
    if (r.guard_st.st_dev != mark.guard_dev || r.guard_st.st_ino != mark.guard_ino) return FOLDSYNC_ROOT_CHANGED;
    return 0;
}

// A root that nobody but root reaches: root's, mode 0700.
bool root_closed(const struct stat& st) {
    return st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0700;
}

// Gives the volume's root the guard root's owner, mode, attributes, times and flags. When that fails
// the root is closed again: an owner or mode given in part is never taken for the folder's.
int give_root(copy_scratch* scratch, const fold_roots& r) {
    int rc = mirror_metadata(scratch, r.guard.get(), r.volume.get(), r.guard_st, META_ROOT);
    if (rc < 0) {
        (void)fchown(r.volume.get(), 0, 0);
        (void)fchmod(r.volume.get(), 0700);
    }
    return rc;
}

void write_report_file(int volume, const char* text, size_t len) {
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open_beneath(volume, FOLDSYNC_REPORT_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW, 0644);
        if (fd == -EEXIST && attempt == 0) (void)unlinkat(volume, FOLDSYNC_REPORT_NAME, 0);
    }
    if (fd < 0) return;
    unique_fd file(fd);
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    for (size_t done = 0; done < len;) {
        ssize_t n = write(fd, text + done, len - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The report file at the root of the folder open as `dir` into `text` (the size of g_report_text): its
// length; -ENOENT when there is none; -EINVAL for anything but a regular file of one name that fits.
ssize_t read_report(int dir, char* text) {
    unique_fd fd(open_beneath(dir, FOLDSYNC_REPORT_NAME, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return fd.get() == -ENOENT ? -ENOENT : -EINVAL;
    struct stat st;
    if (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size >= static_cast<off_t>(sizeof g_report_text))
        return -EINVAL;
    ssize_t n = pread(fd.get(), text, static_cast<size_t>(st.st_size), 0);
    return n == st.st_size ? n : -EINVAL;
}

// A write-back's report: written when the walk left out attributes the guard cannot hold, or when the
// report in the volume names some (it is then brought up to date, or removed once nothing is left to
// report); else the copy-in's report stands. The text the report is to hold goes to `text` (the size of
// g_report_text): its length, -ENOENT for no report, or -EINVAL for an entry at its name that is no
// report of the mirror's.
ssize_t report_after(int volume, const walk_report* report, uint32_t left_out, char* text) {
    ssize_t have = read_report(volume, text);
    const bool names_left_out = have > 0 && memmem(text, size_t(have), kLeftOutMark, strlen(kLeftOutMark)) != nullptr;
    if (left_out == 0 && !names_left_out) return have;
    if (report->failed + report->unmirrorable == 0) return -ENOENT;
    return static_cast<ssize_t>(foldsync_report_text(report, text, sizeof g_report_text));
}

// Brings the volume's report to `text` (`len` bytes, -ENOENT: none). Written only when its text
// changed, so that a report that stays the same does not make the volume look changed.
void update_report_file(int volume, const char* text, ssize_t len) {
    static char current[sizeof g_report_text];
    const ssize_t have = read_report(volume, current);
    if (have == len && (len < 0 || memcmp(current, text, size_t(len)) == 0)) return;
    if (len == -ENOENT) {
        if (have >= 0) (void)unlinkat(volume, FOLDSYNC_REPORT_NAME, 0);
        return;
    }
    if (len >= 0) write_report_file(volume, text, size_t(len));
}

// The folder keeps the report too: the guard's root holds a copy of it (the walk passes the name by on
// both sides), so that it is in the folder after the unmount, also when the volume was read-only for
// its last write-back. A changed report takes the name in one rename of a temporary name that the
// journal names first; the guard's report goes when there is none, if it is one the service wrote (its
// first line is the report's). Nothing is changed while the two agree. 0 or -errno.
int keep_report_in_guard(const fold_roots& r, const char* text, ssize_t len, fold_journal* j, const owner_ids* owner) {
    static char in_guard[sizeof g_report_text];
    if (len < 0 && len != -ENOENT) return 0;  // no report of the mirror's to keep
    const ssize_t g = read_report(r.guard.get(), in_guard);
    if (g == len && (len < 0 || memcmp(in_guard, text, size_t(len)) == 0)) return 0;
    struct stat root;
    if (fstat(r.guard.get(), &root) < 0) return -errno;
    int rc;
    if (len == -ENOENT) {
        walk_report none{};
        char header[256];
        size_t n = foldsync_report_text(&none, header, sizeof header);
        const char* eol = static_cast<const char*>(memchr(header, '\n', n));
        const size_t head = eol ? size_t(eol - header) + 1 : 0;
        if (g < 0 || head == 0 || static_cast<size_t>(g) < head || memcmp(in_guard, header, head) != 0) return 0;
        owner_scope as(owner);
        rc = as.active() ? unlink_forced(r.guard.get(), FOLDSYNC_REPORT_NAME, 0) : -EPERM;
    } else {
        if (g == -EINVAL) return 0;  // something else stands at the name: it stays
        char temp[FOLD_TEMP_NAME_MAX], trel[FOLD_PATH_MAX];
        journal_temp_name("", temp, trel);
        rc = journal_note(j, intent_kind::temporary, MIRROR_FILE, trel, nullptr);
        if (rc == 0) rc = journal_sync(j);
        if (rc < 0) return rc;
        unique_fd fd(open_beneath(r.guard.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW, 0644));
        rc = fd ? 0 : fd.get();
        for (size_t done = 0; rc == 0 && done < static_cast<size_t>(len);) {
            ssize_t n = write(fd.get(), text + done, static_cast<size_t>(len) - done);
            if (n <= 0) rc = n < 0 ? -errno : -EIO;
            else done += static_cast<size_t>(n);
        }
        if (rc == 0 && (fchown(fd.get(), r.guard_st.st_uid, r.guard_st.st_gid) < 0 || fchmod(fd.get(), 0644) < 0))
            rc = -errno;
        if (rc == 0 && fdatasync(fd.get()) < 0) rc = -errno;
        if (rc == 0) rc = fold_renameat2(r.guard.get(), temp, r.guard.get(), FOLDSYNC_REPORT_NAME, 0);
        if (rc < 0 && fd) (void)fold_unlinkat(r.guard.get(), temp, 0);
    }
    if (rc < 0) return rc;
    // The folder keeps its time: the report is the mirror's note, not a change of the folder.
    struct timespec times[2] = {{0, UTIME_OMIT}, root.st_mtim};
    (void)futimens(r.guard.get(), times);
    // On disk before the journal that names the temporary name goes.
    return fold_syncfs(r.guard.get());
}

int walk_result(int rc, const walk_report& report) {
    if (rc != 0) return rc;
    if (report.failed > 0) return report.first_errno ? -report.first_errno : -EIO;
    return 0;
}

void owner_of(uint32_t uid, uint32_t gid, owner_ids* ids) {
    owner_ids_of(uid, 0xFFFFFFFFu, ids);
    if (ids->gid == 0xFFFFFFFFu) {
        // No password entry: the guard's group is all the owner is known to have.
        ids->gid = gid;
        ids->groups[0] = gid;
        ids->count = 1;
    }
}

// A complete walk's findings become what the mirror knows of the volume.
void adopt(folder_track* t, walk_context* ctx) {
    inode_map_free(&t->files);
    t->files = ctx->new_files;
    ctx->new_files = inode_map{};
    t->notrack = ctx->notrack;
    t->trust = track_trust::full;
}

// The slot of a mount point, or a scratch slot when the table is full (its state is then dropped).
folder_track g_scratch_track;
folder_track* track_for(const char* mount_point) {
    folder_track* t = foldsync_track(mount_point, true);
    if (t) return t;
    track_reset(&g_scratch_track);
    return &g_scratch_track;
}

}  // namespace

int foldsync_populate(const char* mount_point, const fold_guard_id* expected) {
    // What a write-back cut short with the volume left in the guard is finished first: nothing of it
    // may reach the new volume.
    (void)foldsync_recover(mount_point);
    fold_roots r;
    int rc = open_roots(mount_point, &r, true);
    if (rc < 0) return rc;
    dev_t dev = 0;
    if (foldvet_volume_at(mount_point, &dev) != 1 || dev != r.volume_st.st_dev ||
        r.volume_st.st_dev == r.parent_st.st_dev)
        return FOLDSYNC_ROOT_CHANGED;
    if (expected && (r.guard_st.st_dev != expected->dev || r.guard_st.st_ino != expected->ino))
        return FOLDSYNC_ROOT_CHANGED;
    populated_mark mark{};
    if (read_mark(r.volume.get(), &mark) == 0) return -EEXIST;

    // Nobody but root reaches the volume until the copy is complete. A root that was already closed
    // holds what an interrupted copy-in left, which may be completed; an open one must be empty.
    bool was_closed = root_closed(r.volume_st);
    if (fchown(r.volume.get(), 0, 0) < 0 || fchmod(r.volume.get(), 0700) < 0) return -errno;
    if (!was_closed && !folder_is_empty(r.volume.get())) return -ENOTEMPTY;

    folder_track* t = track_for(mount_point);
    track_reset(t);
    walk_context ctx{};
    ctx.direction = walk_direction::populate;
    ctx.trust = track_trust::none;
    ctx.mirrored = &t->mirrored;
    ctx.dst_root = -1;
    ctx.root_left = 1;  // given below, around the mark
    ctx.fresh_root = was_closed ? 0 : 1;
    memset(&g_report, 0, sizeof g_report);
    rc = foldsync_walk(&ctx, r.guard.get(), r.volume.get(), &g_report);
    int result = walk_result(rc, g_report);

    // The mark goes on while the root is still closed, and only then does the root open to the
    // folder's owner: a service killed in between leaves a marked volume with a closed root, which no
    // write-back mirrors onto the guard and the next start opens (foldsync_finish_root), never an
    // open volume without a mark, which nothing could write back. A guard root that is itself closed
    // opens the root to nobody: its metadata goes first, so that a marked root always holds it.
    const bool guard_closed = root_closed(r.guard_st);
    auto open_root = [&] {
        int given = give_root(&ctx.scratch, r);
        if (given < 0) {
            walk_error(&g_report, "", ".", "dir metadata", -given);
            result = given;
        }
    };
    if (result == 0 && guard_closed) open_root();
    uint8_t token[FOLD_TOKEN_BYTES];
    if (result == 0 && getrandom(token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) result = -EIO;
    // The mirror state is kept before the mark goes on: a marked volume always has the record that lets
    // its write-backs trust the guard's files (without it, killed between the two, every file changed
    // after the next start would be kept in the guard as unknown and the unmount would fail). A kill
    // before the mark leaves an unmarked volume, whose copy-in the next start completes under a new
    // token; the record of this one is then never read.
    if (result == 0) {
        t->files = ctx.new_files;
        ctx.new_files = inode_map{};
        t->notrack = ctx.notrack;
        t->trust = track_trust::full;
        memcpy(t->token, token, sizeof token);
        t->has_token = 1;
        int saved = track_save(t);
        if (saved < 0)
            syslog(LOG_WARNING, "foldsync: populate [%s]: cannot keep the mirror state: %s", log_text(mount_point).text,
                   strerror(-saved));
        mark = populated_mark{kMarkMagic, kMarkVersion, r.guard_st.st_dev, r.guard_st.st_ino,
                              volume_id_of(r.volume.get()), r.guard_st.st_uid, r.guard_st.st_gid, {}};
        memcpy(mark.token, token, sizeof token);
        if (fsetxattr(r.volume.get(), FOLD_POPULATED_XATTR, &mark, sizeof mark, XATTR_CREATE) < 0) result = -errno;
    }
    if (result == 0 && g_mark_seam) g_mark_seam(mount_point);
    if (result == 0 && !guard_closed) {
        open_root();
        // Closed again: the mark goes too, so that the caller's undoing finds an unfinished copy.
        if (result != 0) (void)fremovexattr(r.volume.get(), FOLD_POPULATED_XATTR);
    }

    if (g_report.failed + g_report.unmirrorable > 0) {
        write_report_file(r.volume.get(), g_report_text, foldsync_report_text(&g_report, g_report_text, sizeof g_report_text));
        // The report is the mirror's note, not a change of the folder: the root keeps the guard's time.
        struct timespec times[2] = {{0, UTIME_OMIT}, r.guard_st.st_mtim};
        (void)futimens(r.volume.get(), times);
    }
    if (g_report.failed || g_report.unmirrorable || g_report.raced)
        syslog(LOG_WARNING, "foldsync: populate [%s]: %u failed, %u unmirrorable, %u raced", log_text(mount_point).text,
               g_report.failed, g_report.unmirrorable, g_report.raced);

    if (result != 0) {
        if (t != &g_scratch_track) foldsync_track_release(mount_point);
        else track_reset(t);
    }
    walk_context_free(&ctx);
    return result;
}

int foldsync_writeback(const char* mount_point, uint64_t* bytes, unsigned flags) {
    if (bytes) *bytes = 0;
    fold_roots r;
    int rc = open_roots(mount_point, &r, false);
    if (rc < 0) return rc;
    populated_mark mark{};
    rc = read_mark(r.volume.get(), &mark);
    if (rc < 0) return rc;
    rc = open_guard(&r);
    if (rc < 0) return rc == -ENOENT || rc == -EXDEV ? FOLDSYNC_ROOT_CHANGED : rc;
    rc = check_mark(r, mark);
    if (rc < 0) return rc;
    // A root still closed by a copy-in cut short holds none of the folder's own owner, mode,
    // attributes or times: the guard root keeps its own.
    const bool root_left = root_closed(r.volume_st) && !root_closed(r.guard_st);
    if (root_left)
        syslog(LOG_WARNING,
               "foldsync: writeback [%s]: the volume's root is still closed to all but root: the folder's owner, mode "
               "and times are kept",
               log_text(mount_point).text);

    folder_track* t = track_for(mount_point);
    if (!t->has_token || memcmp(t->token, mark.token, sizeof mark.token) != 0) {
        int loaded = track_load(t, mark.token);
        if (loaded < 0)
            syslog(LOG_WARNING, "foldsync: writeback [%s]: the saved mirror state is unreadable: %s",
                   log_text(mount_point).text, strerror(-loaded));
    }
    // A write-back of this volume cut short by a kill left its journal: what it made is the mirror's own.
    journal_owner whose{volume_id_of(r.guard.get()), r.guard_st.st_ino, mark.owner_uid, mark.owner_gid, {}};
    memcpy(whose.token, mark.token, sizeof whose.token);
    (void)journal_begin(&t->journal, mount_point, whose, &t->recovered);
    track_recover(t, r.guard.get());
    owner_ids owner;
    owner_of(mark.owner_uid, mark.owner_gid, &owner);
    (void)track_mark_busy(t);

    // A volume without change bitmaps shows no write made through a shared map: the files some
    // process maps shared are compared by content, and the last write-back before the volume goes (or
    // the service stops) compares every file, whose content nothing else proves unchanged.
    ino_set mapped{};
    bool compare_all = (flags & FOLDSYNC_FINAL) != 0;
    if (t->notrack && shared_maps_collect(r.volume_st.st_dev, &mapped) < 0) {
        syslog(LOG_WARNING,
               "foldsync: writeback [%s]: cannot list the files mapped shared: every file is compared by content",
               log_text(mount_point).text);
        compare_all = true;
    }

    walk_context ctx{};
    uint64_t written = 0, changes = 0;
    int pass = 0;
    for (;;) {
        ++pass;
        ctx = walk_context{};
        ctx.direction = walk_direction::writeback;
        ctx.old_files = &t->files;
        ctx.trust = t->trust;
        ctx.mirrored = &t->mirrored;
        ctx.notrack = t->notrack;
        ctx.owner = &owner;
        ctx.dst_root = -1;
        ctx.root_left = root_left ? 1 : 0;
        ctx.compare_all = compare_all ? 1 : 0;
        ctx.mapped = &mapped;
        ctx.journal = &t->journal;
        memset(&g_report, 0, sizeof g_report);
        // The walk ends with the guard synced: whatever it wrote is on disk before the write-back
        // counts as done.
        rc = foldsync_walk(&ctx, r.volume.get(), r.guard.get(), &g_report);
        written += ctx.bytes_written;
        changes += ctx.changes;
        if (pass == 1 && ctx.watch_error != 0)
            syslog(LOG_WARNING,
                   "foldsync: writeback [%s]: cannot watch the volume for entries moved during the walk: %s (only a "
                   "read-only volume is written back completely)",
                   log_text(mount_point).text, strerror(-ctx.watch_error));
        if (rc != 0 || !ctx.disturbed || pass == kPasses) break;
        // Complete, but entries appeared where the walk had already looked: the guard holds what it
        // met, nothing was removed, and the volume is walked again from what this walk found.
        adopt(t, &ctx);
        walk_context_free(&ctx);
        syslog(LOG_NOTICE, "foldsync: writeback [%s]: the volume changed under the walk; walking it again",
               log_text(mount_point).text);
    }
    if (rc == 0 && ctx.disturbed) walk_error(&g_report, "", ".", "the volume changed under the walk", EAGAIN);
    int result = walk_result(rc, g_report);
    if (rc == 0) {
        const ssize_t len = report_after(r.volume.get(), &g_report, ctx.attrs_left_out, g_report_text);
        update_report_file(r.volume.get(), g_report_text, len);
        int kept = keep_report_in_guard(r, g_report_text, len, &t->journal, &owner);
        if (kept < 0)
            syslog(LOG_WARNING, "foldsync: writeback [%s]: cannot keep %s in the folder: %s", log_text(mount_point).text,
                   FOLDSYNC_REPORT_NAME, strerror(-kept));
    }

    if (rc == 0 && pass == 1 && changes == 0 && t->trust == track_trust::full && t->notrack == ctx.notrack) {
        // Nothing was written, removed or recorded anew: the saved state still holds.
        (void)track_clear_busy(t);
    } else if (rc == 0) {
        adopt(t, &ctx);
        int saved = track_save(t);
        if (saved < 0)
            syslog(LOG_WARNING, "foldsync: writeback [%s]: cannot keep the mirror state: %s",
                   log_text(mount_point).text, strerror(-saved));
    } else {
        // A stopped walk changed part of the guard: its recorded identities may be stale.
        t->trust = track_trust::loose;
    }
    ino_set_free(&mapped);
    if (bytes) *bytes = written;
    syslog(LOG_INFO, "foldsync: writeback [%s]: %llu bytes written", log_text(mount_point).text,
           static_cast<unsigned long long>(written));
    if (g_report.failed || g_report.unmirrorable || g_report.raced) {
        syslog(LOG_WARNING, "foldsync: writeback [%s]: %u failed, %u unmirrorable, %u raced",
               log_text(mount_point).text, g_report.failed, g_report.unmirrorable, g_report.raced);
        for (uint32_t i = 0; i < g_report.lines; ++i)
            syslog(LOG_WARNING, "foldsync: writeback [%s]: %s", log_text(mount_point).text,
                   log_text(g_report.line[i]).text);
    }
    walk_context_free(&ctx);
    return result;
}

int foldsync_recover(const char* mount_point) {
    journal_owner whose{};
    intent_list entries{};
    int rc = journal_read(mount_point, &whose, &entries);
    if (rc == -ENOENT) return 0;
    if (rc < 0) {
        syslog(LOG_WARNING, "foldsync: [%s]: the journal of a write-back is damaged, or not root's own: dropped",
               log_text(mount_point).text);
        intent_list_free(&entries);
        return journal_drop(mount_point);
    }
    fold_roots r;
    rc = open_roots(mount_point, &r, false);
    // Its volume is still mounted: the next write-back takes the journal up.
    populated_mark mark{};
    if (rc == 0 && r.volume_st.st_dev != r.parent_st.st_dev && read_mark(r.volume.get(), &mark) == 0 &&
        memcmp(mark.token, whose.token, sizeof mark.token) == 0) {
        intent_list_free(&entries);
        return 0;
    }
    if (r.parent && rc != -ENAMETOOLONG) rc = open_guard(&r);
    if (rc < 0) {
        intent_list_free(&entries);
        if (rc != -ENOENT) return rc;
        syslog(LOG_WARNING, "foldsync: [%s]: a write-back journal was left, but no guard: dropped", log_text(mount_point).text);
        return journal_drop(mount_point);
    }
    if (volume_id_of(r.guard.get()) != whose.guard_fsid || r.guard_st.st_ino != whose.guard_ino) {
        intent_list_free(&entries);
        syslog(LOG_WARNING, "foldsync: [%s]: a write-back journal was left for another guard: dropped",
               log_text(mount_point).text);
        return journal_drop(mount_point);
    }
    owner_ids owner;
    owner_of(whose.uid, whose.gid, &owner);
    // What this finishing does is noted in the same journal: a power cut now leaves it to the next start.
    fold_journal j;
    (void)journal_begin(&j, mount_point, whose, &entries);
    journal_finish_counts counts{};
    int finished = journal_finish(r.guard.get(), entries, &owner, &j, &counts);
    intent_list_free(&entries);
    rc = fold_syncfs(r.guard.get());
    if (rc == 0) rc = finished;
    if (rc == 0) rc = journal_end(&j);
    journal_close(&j);
    if (rc == 0) rc = journal_drop(mount_point);
    if (rc < 0) {
        syslog(LOG_ERR, "foldsync: [%s]: cannot finish the write-back cut short: %s (its journal is kept)",
               log_text(mount_point).text, strerror(-rc));
        return rc;
    }
    syslog(LOG_NOTICE,
           "foldsync: [%s]: finished the write-back cut short: %u new copies named, %u temporary names removed, %u "
           "entries put back, %u hard links restored, %u hard links parted",
           log_text(mount_point).text, counts.named, counts.removed, counts.restored, counts.linked, counts.parted);
    return 0;
}

int foldsync_finish_root(const char* mount_point) {
    fold_roots r;
    int rc = open_roots(mount_point, &r, false);
    if (rc < 0) return rc;
    populated_mark mark{};
    if (read_mark(r.volume.get(), &mark) < 0 || !root_closed(r.volume_st)) return 0;
    rc = open_guard(&r);
    if (rc < 0) return rc == -ENOENT || rc == -EXDEV ? FOLDSYNC_ROOT_CHANGED : rc;
    rc = check_mark(r, mark);
    if (rc < 0) return rc;
    if (root_closed(r.guard_st)) return 0;
    copy_scratch scratch{};
    rc = give_root(&scratch, r);
    copy_scratch_free(&scratch);
    return rc < 0 ? rc : 1;
}

int foldsync_keeps_bitmaps(const char* mount_point) {
    const folder_track* t = foldsync_track(mount_point, false);
    return t && t->has_token && t->trust == track_trust::full && !t->notrack ? 1 : 0;
}

int foldsync_rechecks(const char* mount_point) {
    const folder_track* t = foldsync_track(mount_point, false);
    if (!t) return 0;
    for (size_t i = 0; i < t->files.cap; ++i)
        if (t->files.slots[i].key.ino != 0 && (t->files.slots[i].flags & TRACK_CHECK_CONTENT)) return 1;
    return 0;
}

int foldsync_maps_shared(const char* mount_point) {
    struct stat st;
    if (lstat(mount_point, &st) < 0) return -errno;
    ino_set mapped{};
    int rc = shared_maps_collect(st.st_dev, &mapped);
    if (rc == 0) rc = mapped.count > 0 ? 1 : 0;
    ino_set_free(&mapped);
    return rc;
}

void foldsync_set_mark_seam(void (*after_mark)(const char* mount_point)) { g_mark_seam = after_mark; }

int foldsync_populated(const char* mount_point) {
    fold_roots r;
    int rc = open_roots(mount_point, &r, false);
    if (rc < 0) return rc == -ENOENT ? 0 : rc;
    populated_mark mark{};
    if (read_mark(r.volume.get(), &mark) < 0) return 0;
    if (r.volume_st.st_dev == r.parent_st.st_dev || volume_id_of(r.volume.get()) != mark.volume_id) return 0;
    return 1;
}

int openat2_probe() {
    int fd = fold_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                          RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    syslog(LOG_ERR, "foldsync: openat2 is refused in this process: %s \xe2\x80\x94 no folder-backed volume can mount%s",
           strerror(-fd),
           fd == -ENOSYS ? " (a seccomp filter: RestrictSUIDSGID= on the unit blocks openat2 outright \xe2\x80\x94 remove it)" : "");
    return fd;
}
