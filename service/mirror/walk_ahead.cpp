/*
 * Runs a read-only cursor ahead of the copy walk, holding files open in one static ring.
 * read_ahead_take tops the ring up through advance, which reads folders depth first, and through
 * hold, which opens each regular file and asks the kernel to read its start. It then hands over
 * the entry that matches the walk's file and drops the entries before it. Because the ring is
 * global, only one read_ahead can hold files at a time.
 */
#include "service/mirror/walk_ahead.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace walk {

namespace {

ahead_file g_ring[AHEAD_FILES];

// Example: a 10 MiB file counts as 4 MiB and a 1 KiB file as 1 KiB. The same value is added here
// and subtracted when the file leaves.
off_t asked_of(const struct stat& st) { return std::min(st.st_size, AHEAD_FILE_BYTES); }

void drop_oldest(read_ahead* ra) {
    ahead_file& f = g_ring[ra->first];
    close(f.fd);
    ra->bytes -= static_cast<uint64_t>(asked_of(f.st));
    ra->first = (ra->first + 1) % AHEAD_FILES;
    ra->count--;
}

void pop_level(read_ahead* ra) { closedir(ra->levels[ra->depth--]); }

// Opens the regular file `name` of the cursor's folder into the ring and asks for its data.
void hold(read_ahead* ra, const char* name) {
    DIR* d = ra->levels[ra->depth];
    int fd = open_beneath(dirfd(d), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return;
    ahead_file& f = g_ring[(ra->first + ra->count) % AHEAD_FILES];
    // The slot is written but not counted until the end, so a file that fails here leaves the ring
    // as it was.
    if (fstat(fd, &f.st) < 0 || !S_ISREG(f.st.st_mode) || strlen(name) >= sizeof f.name) {
        close(fd);
        return;
    }
    (void)posix_fadvise(fd, 0, asked_of(f.st), POSIX_FADV_WILLNEED);
    f.fd = fd;
    f.dir_dev = ra->level_st[ra->depth].st_dev;
    f.dir_ino = ra->level_st[ra->depth].st_ino;
    memcpy(f.name, name, strlen(name) + 1);
    ra->bytes += static_cast<uint64_t>(asked_of(f.st));
    ra->count++;
}

bool push(read_ahead* ra, int fd) {
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    // The folder's stat goes one level down before depth moves, so hold can tag files with their
    // folder.
    if (fstat(fd, &ra->level_st[ra->depth + 1]) < 0) {
        closedir(d);
        return false;
    }
    ra->levels[++ra->depth] = d;
    return true;
}

// Moves the cursor on to the next regular file of the walk's order and holds it. False at the end.
bool advance(read_ahead* ra) {
    while (ra->depth >= 0) {
        DIR* d = ra->levels[ra->depth];
        struct dirent* ent = readdir(d);
        if (!ent) {
            pop_level(ra);
            continue;
        }
        const char* name = ent->d_name;
        if (is_dot(name) || (ra->depth == 0 && strcmp(name, FOLDSYNC_REPORT_NAME) == 0)) continue;
        unsigned char type = ent->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            // Returns true even when hold could not keep the file, so the caller's loop stops only
            // on count, bytes or the end.
            hold(ra, name);
            return true;
        }
        // As the walk: no deeper than its levels, and never into a mount point (EXDEV).
        if (type != DT_DIR || ra->depth + 1 >= FOLDSYNC_LEVELS) continue;
        int sub = open_dir_beneath(dirfd(d), name);
        if (sub >= 0) (void)push(ra, sub);
    }
    return false;
}

}  // namespace

read_ahead::~read_ahead() {
    while (count > 0) drop_oldest(this);
    while (depth >= 0) pop_level(this);
}

void read_ahead_start(read_ahead* ra, int src_root) {
    int fd = open_dir_beneath(src_root, ".");
    if (fd >= 0) (void)push(ra, fd);
}

bool read_ahead_take(read_ahead* ra, const struct stat& dir, const char* name, source_file* src) {
    // Bytes are checked before each file, so the total can pass AHEAD_BYTES by less than one
    // AHEAD_FILE_BYTES: 63 MiB plus a 4 MiB file gives 67 MiB.
    while (ra->count < AHEAD_FILES && ra->bytes < AHEAD_BYTES && advance(ra)) {
    }
    for (unsigned i = 0; i < ra->count; ++i) {
        const ahead_file& f = g_ring[(ra->first + i) % AHEAD_FILES];
        if (f.dir_ino != dir.st_ino || f.dir_dev != dir.st_dev || strcmp(f.name, name) != 0) continue;
        // The walk has passed the files before it.
        while (i-- > 0) drop_oldest(ra);
        ahead_file& got = g_ring[ra->first];
        src->fd.reset(got.fd);
        src->st = got.st;
        ra->bytes -= static_cast<uint64_t>(asked_of(got.st));
        ra->first = (ra->first + 1) % AHEAD_FILES;
        ra->count--;
        return true;
    }
    // With no match the ring is unchanged, and the walk opens the file itself.
    return false;
}

}  // namespace walk
