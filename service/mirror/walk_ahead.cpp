#include "service/mirror/walk_ahead.h"

#include "wire/unique_fd.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace walk {

namespace {

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

void hint(int dir, const char* name) {
    unique_fd fd(open_beneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (fd) (void)posix_fadvise(fd.get(), 0, AHEAD_FILE_BYTES, POSIX_FADV_WILLNEED);
}

void pop(read_ahead* ra) { closedir(ra->levels[ra->depth--]); }

// Moves the cursor to the next regular file of the walk's order and hints it. False at the end.
bool advance(read_ahead* ra) {
    while (ra->depth >= 0) {
        DIR* d = ra->levels[ra->depth];
        struct dirent* ent = readdir(d);
        if (!ent) {
            pop(ra);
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
            hint(dirfd(d), name);
            return true;
        }
        if (type != DT_DIR || ra->depth + 1 >= FOLDSYNC_LEVELS) continue;
        int sub = open_dir_beneath(dirfd(d), name);  // a mount point (EXDEV) is not entered, as by the walk
        if (sub < 0) continue;
        DIR* sd = fdopendir(sub);
        if (!sd) {
            close(sub);
            continue;
        }
        ra->levels[++ra->depth] = sd;
    }
    return false;
}

}  // namespace

read_ahead::~read_ahead() {
    while (depth >= 0) pop(this);
}

void read_ahead_start(read_ahead* ra, int src_root) {
    int fd = open_dir_beneath(src_root, ".");
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    ra->levels[0] = d;
    ra->depth = 0;
}

void read_ahead_next(read_ahead* ra) {
    ra->taken++;
    while (ra->hinted < ra->taken + AHEAD_FILES && advance(ra)) ra->hinted++;
}

}  // namespace walk
