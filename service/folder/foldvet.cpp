/*
 * Decides whether a folder may become the source of a folder-backed volume. cmd_vet_folder first
 * checks that a non-root caller can search the folder's parent. It then resolves the path, refuses
 * a place that already holds a volume or a guard, reads the configuration and calls
 * foldvet_folder. foldvet_folder chains the checks in a fixed order: caller access (skipped for
 * root), structure and file-system type, the owner's home and its .config, then overlap with
 * configured sources. The first failure is the result.
 */
#include "service/folder/foldvet.h"

#include "service/config.h"
#include "service/request.h"
#include "service/folder/guard.h"
#include "service/base/live_volumes.h"
#include "service/base/log_text.h"
#include "service/base/mount_facts.h"
#include "service/base/paths.h"
#include "service/base/run_as_caller.h"
#include "service/base/state.h"
#include "wire/protocol.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace {

// Matched by exact name. A type in neither list, and not starting with "fuse", gets -EOPNOTSUPP.
constexpr const char* kServedTypes[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "bcachefs", "tmpfs"};
constexpr const char* kProtectedTypes[] = {"nfs",   "nfs4",  "cifs",   "smb3",      "9p",      "afs",  "ceph",
                                           "coda",  "ncpfs", "ocfs2",  "gfs2",      "lustre",  "glusterfs",
                                           "virtiofs"};
constexpr char kGuardSuffix[] = ".quilmem";

// The configuration a CMD_VET_FOLDER reads; too large for the stack.
daemon_config g_config;

// A path component of at least 8 characters ending in ".quilmem".
bool guard_like(std::string_view comp) {
    // The suffix length is sizeof minus the NUL, so 8. For example, "b.quilmem" (9 characters) and
    // the bare ".quilmem" both match, while "quilmem" does not.
    return comp.size() >= sizeof kGuardSuffix - 1 && comp.substr(comp.size() - (sizeof kGuardSuffix - 1)) == kGuardSuffix;
}

}  // namespace

// The served list is tried first, then the protected list, then any name starting "fuse" (e.g.
// "fuse.sshfs", "fuseblk") is protected.
int foldvet_fstype_verdict(const char* fstype) {
    for (const char* t : kServedTypes)
        if (strcmp(t, fstype) == 0) return 0;
    for (const char* t : kProtectedTypes)
        if (strcmp(t, fstype) == 0) return ERR_PROTECTED_PATH;
    if (strncmp(fstype, "fuse", 4) == 0) return ERR_PROTECTED_PATH;
    return -EOPNOTSUPP;
}

// lstat does not follow a final link, so a symlink at `path` gives -ENOTDIR. `st_out` is filled
// before that test. Components are split on runs of slashes, and a component followed only by
// slashes still counts as last. For example, "/a/b.quilmem/" with guard=1 passes the name rule,
// but "/x.quilmem/y" is refused whatever `guard` is.
int foldvet_structure(const char* path, int guard, struct stat* st_out) {
    struct stat st;
    if (lstat(path, &st) < 0) return -errno;
    if (st_out) *st_out = st;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of('/');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find('/');
        std::string_view comp = rest.substr(0, end);
        bool last = end == std::string_view::npos || rest.find_first_not_of('/', end) == std::string_view::npos;
        if (guard_like(comp) && !(last && guard)) return ERR_PROTECTED_PATH;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    mount_facts facts;
    int rc = foldvet_mount_of(path, &facts);
    if (rc < 0) return rc;
    // A folder that is itself a mount root, or has mounts below it, is refused as busy.
    if (facts.is_mount_root || facts.has_submount) return -EBUSY;
    return foldvet_fstype_verdict(facts.fstype);
}

// The caller needs write and search on the parent as itself, because the folder is renamed inside
// it. The parent of "/a" is "/" (len 1). In a sticky parent, the caller must own either the folder
// or the parent.
int foldvet_caller_access(const char* path, uint32_t uid, uint32_t gid) {
    if (uid == QUIL_UNKNOWN_ID) return -EACCES;
    const char* slash = strrchr(path, '/');
    if (!slash) return -EINVAL;
    char parent[RESOLVED_MAX];
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof parent) return -ENAMETOOLONG;
    memcpy(parent, path, len);
    parent[len] = '\0';
    int rc = access_as_user(uid, gid, parent, W_OK | X_OK);
    if (rc < 0) return rc;
    struct stat pst, st;
    if (stat(parent, &pst) == 0 && (pst.st_mode & S_ISVTX) && lstat(path, &st) == 0) {
        if (st.st_uid != uid && pst.st_uid != uid) return -EACCES;
    }
    return 0;
}

// Equal paths are skipped, so a recipe's own source does not clash with itself. Otherwise, either
// path lying under the other is refused; for example, /srv/docs against a recipe at /srv is
// refused.
int foldvet_overlap(const char* path, const daemon_config* cfg) {
    if (!cfg) return 0;
    for (int i = 0; i < cfg->count; ++i) {
        const recipe& r = cfg->recipes[i];
        if (!config_value_set(r.source)) continue;
        // A folder-backed recipe's source is its mount point, as stored (resolved when it was stored).
        const char* src = r.mount_point;
        if (strcmp(src, path) == 0) continue;
        if (path_under(src, path) || path_under(path, src)) {
            syslog(LOG_NOTICE, "foldvet: %s overlaps source recipe [%s]", log_text(path).text,
                   log_text(r.mount_point).text);
            return ERR_PROTECTED_PATH;
        }
    }
    return 0;
}

// Root skips the caller test. Refused are the owner's home itself (unless home is "/" or
// relative), the owner's home/.config, and any /home/<name>/.config. For example,
// "/home/ann/.config": before=9, "ann" holds no slash, so refused. If the passwd lookup fails,
// home stays null and only the /home rule applies.
int foldvet_folder(const char* path, const daemon_config* cfg, uint32_t uid, uint32_t gid, uint32_t* owner) {
    int rc;
    if (uid != 0) {
        rc = foldvet_caller_access(path, uid, gid);
        if (rc < 0) return rc;
    }
    struct stat st;
    rc = foldvet_structure(path, 0, &st);
    if (rc < 0) return rc;
    uint32_t folder_owner = st.st_uid;
    struct passwd pw_store;
    struct passwd* pw = nullptr;
    std::vector<char> buf(16384);
    const char* home = nullptr;
    if (getpwuid_r(folder_owner, &pw_store, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_dir) home = pw->pw_dir;
    if (home && home[0] == '/' && strcmp(home, "/") != 0 && strcmp(home, path) == 0) return ERR_PROTECTED_PATH;
    const char* last = strrchr(path, '/');
    if (last && strcmp(last, "/.config") == 0) {
        size_t before = static_cast<size_t>(last - path);
        if (home && strlen(home) == before && strncmp(home, path, before) == 0) return ERR_PROTECTED_PATH;
        if (strncmp(path, "/home/", 6) == 0 && before > 6 && memchr(path + 6, '/', before - 6) == nullptr)
            return ERR_PROTECTED_PATH;
    }
    rc = foldvet_overlap(path, cfg);
    if (rc < 0) return rc;
    if (owner) *owner = folder_owner;
    return 0;
}

// Only EACCES and ETIMEDOUT from the parent test end the request. Other errors go on to
// validation, which can report its own verdict.
int cmd_vet_folder(const request_context& ctx) {
    quil_path_request req;
    int rc = take_request(ctx, &req, &quil_path_request::path);
    if (rc < 0) return reply_status(ctx, rc);
    // What follows looks at names in the folder's parent (is it there, a mount point, beside a
    // guard?): a user learns that only of a folder it may look into itself.
    if (ctx.uid != 0 && req.path[0] == '/' && !has_dotdot(req.path)) {
        char parent[sizeof req.path];
        memcpy(parent, req.path, sizeof parent);
        size_t n = strlen(parent);
        while (n > 1 && parent[n - 1] == '/') parent[--n] = '\0';
        char* slash = strrchr(parent, '/');
        slash[slash == parent ? 1 : 0] = '\0';
        rc = access_as_user_seen(ctx.uid, ctx.gid, parent, X_OK);
        if (rc == -EACCES || rc == -ETIMEDOUT) return reply_status(ctx, rc);
    }
    char resolved[MOUNTPOINT_MAX];
    rc = validate_mountpoint(req.path, resolved);
    // A permission refusal from validation is reported as a protected path.
    if (rc == -EPERM) rc = ERR_PROTECTED_PATH;
    if (rc < 0) return reply_status(ctx, rc);
    if (volume_fsid(resolved, nullptr) == 1 || guard_exists(resolved)) return reply_status(ctx, -EEXIST);
    (void)config_read(ctx.state->config_path, &g_config);
    return reply_status(ctx, foldvet_folder(resolved, &g_config, ctx.uid, ctx.gid, nullptr));
}
