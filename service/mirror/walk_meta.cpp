/*
 * Gives folders and symbolic links their source's metadata once the walk is done with them, and
 * puts a folder's modification time back after its entries change. Folders go through
 * mirror_metadata; links have their owner and time set directly.
 */
#include "service/mirror/walk_meta.h"

#include "service/mirror/walk_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace walk {

void folder_metadata(walker& w, walk_level& L, bool removals) {
    // A copy-in that failed leaves the volume's root closed: nobody is to work on a partial copy.
    bool keep_closed = w.depth == 0 && !w.writeback() && w.report->failed > 0;
    if (w.ctx->stop == 0 && w.abandon == 0 && !keep_closed && !(w.depth == 0 && w.ctx->root_left)) {
        unsigned options = w.meta_options(w.depth == 0 ? META_ROOT : 0);
        // On write-back, when batch_folder_time takes the folder's time over, META_NO_TIME keeps
        // mirror_metadata from setting a time that later entries would change.
        if (w.writeback() && batch_folder_time(L.path, L.dst_fd, L.src_st.st_mtim, removals)) options |= META_NO_TIME;
        int rc = mirror_metadata(&w.ctx->scratch, L.src_fd, L.dst_fd, L.src_st, options);
        if (rc < 0) w.fail(L.path, ".", "dir metadata", rc);
        else (void)w.left_out("", L.path[0] ? L.path : ".");
        // The cleared protective flags go back only when the metadata failed or the source keeps
        // no flags.
        if (L.cleared && (rc < 0 || source_has_no_flags(L.src_fd))) flags_restore(L.dst_fd, L.cleared);
    } else {
        // Even with nothing given, the cleared flags go back so the folder keeps its protection.
        flags_restore(L.dst_fd, L.cleared);
    }
}

bool link_metadata_differs(const struct stat& st0, const struct stat& dst) {
    return dst.st_uid != st0.st_uid || dst.st_gid != st0.st_gid || dst.st_mtim.tv_sec != st0.st_mtim.tv_sec ||
           dst.st_mtim.tv_nsec != st0.st_mtim.tv_nsec;
}

bool link_metadata(walker& w, walk_level& L, const char* name, const struct stat& st0, const struct stat& dst) {
    if ((dst.st_uid != st0.st_uid || dst.st_gid != st0.st_gid) &&
        fchownat(L.dst_fd, name, st0.st_uid, st0.st_gid, AT_SYMLINK_NOFOLLOW) < 0) {
        w.fail(L.path, name, "symlink", -errno);
        return false;
    }
    if (dst.st_mtim.tv_sec != st0.st_mtim.tv_sec || dst.st_mtim.tv_nsec != st0.st_mtim.tv_nsec) {
        // UTIME_OMIT leaves the access time as it is, and AT_SYMLINK_NOFOLLOW sets the link's own
        // time rather than its target's.
        struct timespec times[2] = {{0, UTIME_OMIT}, st0.st_mtim};
        if (utimensat(L.dst_fd, name, times, AT_SYMLINK_NOFOLLOW) < 0) {
            w.fail(L.path, name, "symlink", -errno);
            return false;
        }
    }
    return true;
}

void restore_mtime(int dirfd, const struct stat& before) {
    struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    (void)futimens(dirfd, times);
}

bool source_has_no_flags(int fd) {
    unsigned flags = 0;
    // Only a result of exactly 1 counts as no flags; an error or any other result counts as flags
    // kept.
    return inode_flags_get(fd, &flags) == 1;
}

}  // namespace walk
