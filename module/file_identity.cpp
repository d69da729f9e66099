/*
 * Records a file's device, inode, generation and birth time from an open descriptor, and compares
 * two such records, so that an identity recorded earlier can be matched against a file opened
 * later.
 */
#include "module/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

int file_identity_of(int fd, file_identity* out) {
    struct stat st {};
    if (fstat(fd, &st) < 0) return -errno;
    file_identity id;
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    // Asked of regular files only: the ioctl reaches the file system (a device's driver, for a node).
    int generation = 0;
    // The generation counts as known only when the ioctl succeeds; otherwise it stays 0 and
    // unknown.
    if (S_ISREG(st.st_mode) && ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        id.generation = uint32_t(generation);
        id.generation_known = true;
    }
    struct statx sx {};
    // AT_EMPTY_PATH with "" asks about fd itself; the birth time counts only when the returned
    // mask says it was filled.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id.birth_sec = sx.stx_btime.tv_sec;
        id.birth_nsec = sx.stx_btime.tv_nsec;
        id.birth_known = true;
    }
    *out = id;
    return 0;
}

// Example: same device and inode, recorded generation 7 and now 8, gives false. If only birth
// times are known on both sides and they are equal, the result is true. A recorded inode of 0
// always gives false.
bool same_file_since(const file_identity& recorded, const file_identity& now) {
    if (recorded.ino == 0 || recorded.dev != now.dev || recorded.ino != now.ino) return false;
    const bool generations = recorded.generation_known && now.generation_known;
    const bool births = recorded.birth_known && now.birth_known;
    if (!generations && !births) return false;
    if (generations && recorded.generation != now.generation) return false;
    if (births && (recorded.birth_sec != now.birth_sec || recorded.birth_nsec != now.birth_nsec)) return false;
    return true;
}
