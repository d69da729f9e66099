#include "service/mount_place.h"

#include "service/base/log_text.h"
#include "service/base/paths.h"
#include "service/base/run_as_caller.h"
#include "service/base/state.h"
#include "service/base/volume_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr int kAttempts = 3;  // walks when a folder appears while the service creates it

int refuse(const char* verb, const char* m, uint32_t uid) {
    syslog(LOG_NOTICE, "%s [%s] refused: uid %u may not change that folder", verb, log_text(m).text, uid);
    return -EACCES;
}

// The folder `name` of `parent` as it is below whatever is mounted on it: looked up in a detached copy
// of the parent's mount that holds none of the mounts on top of it. A descriptor or -errno.
int open_covered(int parent, const char* name) {
    unique_fd below(open_tree(parent, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!below) return -errno;
    return open_component(below.get(), name, false);
}

// The group the folders created for `uid` get: the caller's, or the user's primary group.
gid_t group_for(uint32_t uid, uint32_t gid) {
    if (gid != QUIL_UNKNOWN_ID) return gid;
    struct passwd pw_store;
    struct passwd* pw = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw_store, buf.data(), buf.size(), &pw) == 0 && pw) return pw->pw_gid;
    return static_cast<gid_t>(-1);  // fchown then leaves the group as it is
}

// May `uid` test as itself allow the folder open as `fd` with `mode`, reaching it by the first `len`
// characters of `m` as itself (every folder on the way searched with its own rights)? With `len` 0
// the folder is tested as it is open. 0, -EACCES (logged) or -ETIMEDOUT.
int user_may(int fd, size_t len, int mode, uint32_t uid, uint32_t gid, const char* verb, const char* m) {
    char path[RESOLVED_MAX];
    snprintf(path, sizeof path, "%.*s", static_cast<int>(len), m);
    int rc = len == 0 ? access_fd_as_user(uid, gid, fd, mode) : reach_fd_as_user(uid, gid, path, fd, mode);
    if (rc == -ETIMEDOUT) return rc;
    return rc < 0 ? refuse(verb, m, uid) : 0;
}

// What a walk does besides applying the rule.
enum class walk_mode {
    check,    // open what exists, create nothing
    create,   // create what is missing
    covered,  // check; the last folder is judged as it is below the volume mounted on it
};

// One walk of `m`: the existing folders are opened, the rule applied, and with walk_mode::create what
// is missing is made. -EAGAIN when a folder appeared while it was to be created.
int walk(const char* m, uint32_t uid, uint32_t gid, const char* verb, walk_mode mode, mount_place* out) {
    char path[RESOLVED_MAX];
    const size_t len = strlen(m);
    if (len == 0 || m[0] != '/' || len >= sizeof path) return -EINVAL;
    memcpy(path, m, len + 1);
    unique_fd up;
    unique_fd cur(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return -errno;
    // The names of the path, in place; `prefix` is the length of the part walked so far.
    char* names[RESOLVED_MAX / 2];
    size_t count = 0;
    char* save = nullptr;
    for (char* name = strtok_r(path, "/", &save); name; name = strtok_r(nullptr, "/", &save)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return -EINVAL;
        names[count++] = name;
    }
    if (count == 0) return -EINVAL;
    size_t found = 0;
    size_t prefix = 0;
    size_t up_prefix = 0;  // the length of the part that leads to `up`
    for (; found < count; ++found) {
        const bool last = found + 1 == count;
        int fd = last && mode == walk_mode::covered ? open_covered(cur.get(), names[found])
                                                     : open_component(cur.get(), names[found], false);
        if (fd == -ENOENT) break;
        if (fd < 0) return fd;
        up = std::move(cur);
        cur.reset(fd);
        up_prefix = prefix;
        prefix += 1 + strlen(names[found]);
    }

    // The user must get to the folder as itself, as the user-mount helper gets there with the user's
    // rights: a folder it may write inside one it may not search is no place of its.
    if (found == count) {
        if (uid != 0) {
            struct stat st;
            if (fstat(cur.get(), &st) < 0) return -errno;
            // In a sticky folder every user may create entries, but only its owner may cover it.
            if ((st.st_mode & S_ISVTX) && st.st_uid != uid) return refuse(verb, m, uid);
            int rc = 0;
            if (mode == walk_mode::covered) {
                // The folder below a volume has no path of its own: the user gets to the folder that
                // holds it, and may write the folder itself.
                rc = user_may(up.get(), up_prefix == 0 ? 1 : up_prefix, X_OK, uid, gid, verb, m);
                if (rc == 0) rc = user_may(cur.get(), 0, W_OK | X_OK, uid, gid, verb, m);
            } else {
                rc = user_may(cur.get(), prefix, W_OK | X_OK, uid, gid, verb, m);
            }
            if (rc < 0) return rc;
        }
        if (out) {
            out->covered = std::move(cur);
            out->parent = std::move(up);
            out->created = false;
        }
        return 0;
    }

    // `cur` is the deepest folder that exists: the default mount folder, where the service creates
    // the user's folder, or one where the user may create entries itself.
    if (uid != 0) {
        const bool mount_dir = prefix == strlen(QUIL_DEFAULT_MOUNT_DIR) && strncmp(m, QUIL_DEFAULT_MOUNT_DIR, prefix) == 0;
        if (!mount_dir) {
            int rc = user_may(cur.get(), prefix == 0 ? 1 : prefix, W_OK | X_OK, uid, gid, verb, m);
            if (rc < 0) return rc;
        }
    }
    if (mode != walk_mode::create) return 0;
    const gid_t group = uid != 0 ? group_for(uid, gid) : static_cast<gid_t>(-1);
    for (size_t i = found; i < count; ++i) {
        if (mkdirat(cur.get(), names[i], kFolderMode) < 0) return errno == EEXIST ? -EAGAIN : -errno;
        int fd = open_component(cur.get(), names[i], false);
        if (fd < 0) return fd;
        up = std::move(cur);
        cur.reset(fd);
        int rc = fchmod_if_needed(cur.get(), kFolderMode);
        if (rc == 0 && uid != 0 && fchown(cur.get(), uid, group) < 0) rc = -errno;
        if (rc < 0) return rc;
    }
    out->covered = std::move(cur);
    out->parent = std::move(up);
    out->created = true;
    return 0;
}

int walk_again(const char* m, uint32_t uid, uint32_t gid, const char* verb, walk_mode mode, mount_place* out) {
    int rc = -EAGAIN;
    for (int i = 0; i < kAttempts && rc == -EAGAIN; ++i) rc = walk(m, uid, gid, verb, mode, out);
    return rc == -EAGAIN ? -EEXIST : rc;
}

}  // namespace

int mount_place_open(const char* m, uint32_t uid, uint32_t gid, const char* verb, mount_place* out) {
    if (uid == QUIL_UNKNOWN_ID) return refuse(verb, m, uid);
    return walk_again(m, uid, gid, verb, walk_mode::create, out);
}

int mount_place_check(const char* m, uint32_t uid, uint32_t gid, const char* verb) {
    if (uid == 0) return 0;
    if (uid == QUIL_UNKNOWN_ID) return refuse(verb, m, uid);
    return walk_again(m, uid, gid, verb, walk_mode::check, nullptr);
}

int mount_place_check_covered(const char* m, uint32_t uid, uint32_t gid, const char* verb) {
    if (uid == 0) return 0;
    if (uid == QUIL_UNKNOWN_ID) return refuse(verb, m, uid);
    return walk_again(m, uid, gid, verb, walk_mode::covered, nullptr);
}
