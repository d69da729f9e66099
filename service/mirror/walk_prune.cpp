#include "service/mirror/walk_prune.h"

#include "service/mirror/walk_decide.h"
#include "service/mirror/walk_meta.h"
#include "wire/unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace walk {

namespace {

// Folders of a proven removal (write-back pruning of a whole folder).
struct prune_level {
    DIR* dir;
    int fd;
    char path[FOLD_PATH_MAX];
};
prune_level g_prune[FOLD_REMOVE_DEPTH];

int remove_proven_tree(walker& w, int dirfd, const char* name, const char* rel, const char* dir_for_report,
                       bool keep_folder = false);

// Removes a guard entry the mirror may remove, with the owner's rights (a folder with what of it may
// go). 0 when it went, 1 when it was kept (reported), or -errno.
int remove_proven(walker& w, int dirfd, const char* name, const char* rel, const struct stat& st,
                  const char* dir_for_report) {
    if (S_ISDIR(st.st_mode)) return remove_proven_tree(w, dirfd, name, rel, dir_for_report);
    if (const char* why = unproven(w, rel, st)) {
        if (w.ctx->trust != track_trust::none) w.kept(dir_for_report, name, why);
        return 1;
    }
    int rc;
    {
        owner_scope as(w.writeback() ? w.ctx->owner : nullptr);
        rc = as.active() ? unlink_forced(dirfd, name, 0) : -EPERM;
    }
    if (rc == 0 || rc == -ENOENT) {
        mirrored_erase(w.ctx->mirrored, rel);
        w.ctx->changes++;
        return 0;
    }
    return rc;
}

// Removes what of a guard folder the mirror may remove, with the owner's rights, and the folder
// itself when that left it empty (unless `keep_folder`). 0 when all of it went, 1 when something was
// kept, or -errno.
int remove_proven_tree(walker& w, int dirfd, const char* name, const char* rel, const char* dir_for_report,
                       bool keep_folder) {
    if (!w.writeback()) return remove_tree_beneath(dirfd, name);
    struct stat st;
    int rc = stat_beneath(dirfd, name, &st);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    if (const char* why = unproven(w, rel, st)) {
        if (w.ctx->trust != track_trust::none) w.kept(dir_for_report, name, why);
        return 1;
    }
    int depth = 0;
    int first = 0;
    bool kept_any = false;
    auto open_level = [&](int parent, const char* child, const char* path) -> int {
        int fd = open_dir_beneath(parent, child);
        if (fd < 0) return fd;
        DIR* d = fdopendir(fd);
        if (!d) {
            int err = errno;
            close(fd);
            return -err;
        }
        prune_level& l = g_prune[depth++];
        l.dir = d;
        l.fd = fd;
        snprintf(l.path, sizeof l.path, "%s", path);
        return 0;
    };
    rc = open_level(dirfd, name, rel);
    if (rc < 0) return rc;
    while (depth > 0) {
        prune_level& top = g_prune[depth - 1];
        errno = 0;
        struct dirent* ent = readdir(top.dir);
        if (!ent) {
            bool listed = errno == 0;
            int parent = depth >= 2 ? g_prune[depth - 2].fd : dirfd;
            const char* leaf = strrchr(top.path, '/') ? strrchr(top.path, '/') + 1 : top.path;
            if (listed && keep_folder && depth == 1) {
                // Emptied; the folder itself stays.
            } else if (listed) {
                struct stat before;
                bool have = fstat(parent, &before) == 0;
                int removed;
                {
                    owner_scope as(w.ctx->owner);
                    removed = as.active() ? unlink_forced(parent, leaf, AT_REMOVEDIR) : -EPERM;
                }
                if (removed == 0) {
                    mirrored_erase(w.ctx->mirrored, top.path);
                    if (have && depth >= 2) restore_mtime(parent, before);
                } else if (removed == -ENOTEMPTY || removed == -EEXIST) {
                    kept_any = true;  // what stayed inside was reported
                } else if (first == 0) {
                    first = removed;
                }
            } else if (first == 0) {
                first = -errno;
            }
            closedir(top.dir);
            depth--;
            continue;
        }
        if (is_dot(ent->d_name)) continue;
        char path[FOLD_PATH_MAX];
        if (join(top.path, ent->d_name, path) < 0) {
            kept_any = true;
            continue;
        }
        struct stat cst;
        rc = stat_beneath(top.fd, ent->d_name, &cst);
        if (rc == -ENOENT) continue;
        if (rc == -EXDEV) {
            w.unmirrorable(top.path, ent->d_name, "mount point in the destination (kept)");
            kept_any = true;
            continue;
        }
        if (rc < 0) {
            if (first == 0) first = rc;
            continue;
        }
        if (S_ISDIR(cst.st_mode)) {
            if (const char* why = unproven(w, path, cst)) {
                w.kept(top.path, ent->d_name, why);
                kept_any = true;
                continue;
            }
            if (depth >= FOLD_REMOVE_DEPTH) {
                kept_any = true;
                continue;
            }
            rc = open_level(top.fd, ent->d_name, path);
            if (rc < 0 && first == 0) first = rc;
            continue;
        }
        if (mirror_type(cst) == 0) {
            w.unmirrorable(top.path, ent->d_name, "special file kept (not representable on the volume)");
            kept_any = true;
            continue;
        }
        rc = remove_proven(w, top.fd, ent->d_name, path, cst, top.path);
        if (rc == 1) kept_any = true;
        if (rc < 0 && first == 0) first = rc;
    }
    if (first < 0) return first;
    return kept_any ? 1 : 0;
}

}  // namespace

int empty_proven(walker& w, int dirfd, const char* name, const char* rel, const char* dir_for_report) {
    return remove_proven_tree(w, dirfd, name, rel, dir_for_report, true);
}

bool in_volume(walker& w, const char* path) {
    char leaf[FOLD_NAME_MAX];
    int pfd = open_parent_beneath(w.ctx->src_root, path, leaf);
    if (pfd == -ENOENT || pfd == -ENOTDIR) return false;
    if (pfd < 0) return true;
    unique_fd parent(pfd);
    struct stat st;
    int rc = stat_beneath(pfd, leaf, &st);
    return rc != -ENOENT && rc != -ENOTDIR;
}

// The names and inode numbers of a destination folder. false when the listing is not complete.
bool list_folder(walker& w, int dir, name_ino_map* out) {
    int fd = open_beneath_noatime(dir, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool complete = true;
    for (;;) {
        errno = 0;
        struct dirent* ent = readdir(d);
        if (!ent) {
            complete = errno == 0;
            break;
        }
        if (is_dot(ent->d_name)) continue;
        if (name_ino_put(out, ent->d_name, ent->d_ino) < 0) {
            w.nomem();
            complete = false;
            break;
        }
    }
    closedir(d);
    return complete;
}

// Makes room for a new entry: removes what stands at `name` (in the guard only when proven).
// 0 done, 1 kept (reported), -errno.
int remove_dest(walker& w, int dirfd, const char* name, const char* rel, const struct stat& st,
                const char* dir_for_report) {
    if (!w.writeback()) return remove_entry_beneath(dirfd, name);
    return remove_proven(w, dirfd, name, rel, st, dir_for_report);
}

bool prune(walker& w, walk_level& L) {
    if (L.fresh) return false;  // a folder this copy-in made holds only what it put there
    // The names the folder held when it was entered, or a fresh listing when that one was not complete.
    name_ino_map fresh{};
    const name_ino_map* listing = &L.listing;
    if (!L.listed) {
        if (!list_folder(w, L.dst_fd, &fresh)) {
            w.fail(L.path, ".", "prune", -EIO);
            name_ino_free(&fresh);
            return false;
        }
        listing = &fresh;
    }
    name_set gone{};
    for (size_t i = 0; i < listing->cap && w.abandon == 0; ++i) {
        const char* name = listing->names[i];
        if (!name || name_set_contains(&L.seen, name)) continue;
        if (w.depth == 0 && strcmp(name, FOLDSYNC_REPORT_NAME) == 0) continue;
        if (name_set_insert(&gone, name) < 0) w.nomem();
    }
    name_ino_free(&fresh);
    bool aside = false;
    for (size_t i = 0; i < gone.cap && w.abandon == 0; ++i) {
        const char* name = gone.slots[i];
        if (!name) continue;
        char rel[FOLD_PATH_MAX];
        if (join(L.path, name, rel) < 0) {
            w.fail(L.path, name, "remove", -ENAMETOOLONG);
            continue;
        }
        struct stat st;
        int rc = stat_beneath(L.dst_fd, name, &st);
        if (rc == -ENOENT) continue;
        if (rc == -EXDEV) {
            w.unmirrorable(L.path, name, "mount point in the destination (kept)");
        } else if (rc < 0 || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            // Removed after the walk, once everything it made is on disk (folders too: what they
            // held may have gone elsewhere in the volume).
            if (name_set_insert(&w.ctx->pending, rel) < 0) w.nomem();
            aside = true;
        } else {
            w.unmirrorable(L.path, name, "special file kept (not representable on the volume)");
        }
    }
    name_set_free(&gone);
    return aside;
}

void remove_pending(walker& w) {
    for (size_t i = 0; i < w.ctx->pending.cap; ++i) {
        const char* path = w.ctx->pending.slots[i];
        if (!path) continue;
        // The volume holds that name again (a file renamed over it after the walk passed, say): the
        // walk did not see all of the volume, and the guard's entry stays for the next walk.
        if (w.writeback() && in_volume(w, path)) {
            w.ctx->disturbed = 1;
            continue;
        }
        char leaf[FOLD_NAME_MAX];
        int pfd = open_parent_beneath(w.ctx->dst_root, path, leaf);
        if (pfd == -ENOENT || pfd == -ENOTDIR) continue;  // its folder went first
        if (pfd < 0) {
            w.fail("", path, "remove", pfd);
            continue;
        }
        unique_fd parent(pfd);
        struct stat st;
        int rc = stat_beneath(pfd, leaf, &st);
        if (rc == -ENOENT) {
            mirrored_erase(w.ctx->mirrored, path);
            continue;
        }
        if (rc == -EXDEV) {
            w.unmirrorable("", path, "mount point in the destination (kept)");
            continue;
        }
        if (rc < 0) {
            w.fail("", path, "remove", rc);
            continue;
        }
        struct stat before;
        bool have = fstat(pfd, &before) == 0;
        const char* slash = strrchr(path, '/');
        char dir[FOLD_PATH_MAX] = "";
        if (slash) snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
        // An immutable or append-only folder lets go of the entry, and keeps its time, while its flags
        // are off; they come back after.
        unsigned flags = flags_clear_protect(pfd);
        rc = remove_proven(w, pfd, leaf, path, st, dir);
        if (rc == 0 && have) restore_mtime(pfd, before);
        flags_restore(pfd, flags);
        if (rc < 0) w.fail("", path, "remove", rc);
    }
}

}  // namespace walk
