// Path checks: forbidden places, INI safety, lenient resolution.
#include "service/base/log_text.h"
#include "service/base/paths.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Buffers of RESOLVED_MAX bytes receive realpath output, which needs PATH_MAX bytes.
static_assert(RESOLVED_MAX == PATH_MAX);

namespace {

constexpr int kMaxLinks = 40;  // links one resolution follows at most, as the kernel's

// The checks of a path's text: not empty (-EINVAL), shorter than `size` (-ENAMETOOLONG), absolute
// (-EINVAL), without a ".." component and INI-safe (-EPERM). Refusals are logged with `noun`.
int check_path_text(const char* path, size_t size, const char* noun) {
    // A null or empty path is refused before strlen runs on it.
    if (!path || !*path) return -EINVAL;
    if (strlen(path) >= size) return -ENAMETOOLONG;
    if (path[0] != '/') {
        syslog(LOG_WARNING, "security: rejected relative %s: %s", noun, log_text(path).text);
        return -EINVAL;
    }
    // This runs on the text before any resolution, so a '..' that resolution would remove is still
    // refused.
    if (has_dotdot(path)) {
        syslog(LOG_WARNING, "security: rejected %s with '..': %s", noun, log_text(path).text);
        return -EPERM;
    }
    return ini_check(path);
}

}  // namespace

int has_dotdot(const char* path) {
    if (!path) return 0;
    // An occurrence counts only as a whole component: "/a/../b" and "/.." match, but "/a..b" and
    // "/a/...b" do not.
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool starts = p == path || p[-1] == '/';
        bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) return 1;
    }
    return 0;
}

int ini_check(const char* text) {
    for (size_t i = 0; text[i]; i++) {
        char c = text[i];
        // Line breaks and brackets could start a new key or section once the text is written into
        // an INI file.
        if (c == '\n' || c == '\r' || c == '[' || c == ']') {
            syslog(LOG_WARNING, "security: rejected INI-unsafe string (char 0x%02x at %zu)",
                   static_cast<unsigned char>(c), i);
            return -EPERM;
        }
    }
    return 0;
}

// A null text counts as absent and passes.
int ini_check_opt(const char* text) {
    return text ? ini_check(text) : 0;
}

int path_under(const char* prefix, const char* path) {
    // The root is a prefix of every absolute path. Otherwise the match must end at a component
    // boundary, so /mnt/a is under /mnt but /mnt2 is not.
    if (strcmp(prefix, "/") == 0) return path[0] == '/';
    size_t n = strlen(prefix);
    return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

int realpath_lenient(const char* path, char* out) {
    char whole[RESOLVED_MAX];
    // When the whole path resolves, that result is used as it is; otherwise only the parent must
    // exist.
    if (realpath(path, whole)) {
        memcpy(out, whole, strlen(whole) + 1);
        return 0;
    }
    int err = errno;

    // Resolve the parent; the last component is taken as written. Trailing slashes do not make an
    // empty last component: the parent of "/mnt/quil/new/" is /mnt/quil, as for "/mnt/quil/new".
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') end--;
    // memrchr searches only up to `end`, so trailing slashes are skipped. For "/mnt/quil/new/" the
    // name is "new" (3 bytes) and the parent is "/mnt/quil"; a path without a slash, or "/new",
    // gets the root as parent.
    const char* slash = static_cast<const char*>(memrchr(path, '/', end));
    const char* name = slash ? slash + 1 : path;
    size_t name_len = end - static_cast<size_t>(name - path);
    size_t parent_len = slash ? static_cast<size_t>(slash - path) : 0;
    char parent[RESOLVED_MAX];
    if (parent_len == 0) {
        strcpy(parent, "/");
    } else if (parent_len < sizeof parent) {
        memcpy(parent, path, parent_len);
        parent[parent_len] = '\0';
    } else {
        syslog(LOG_WARNING, "security: cannot resolve parent of %s: %s", log_text(path).text, strerror(ENAMETOOLONG));
        return -ENOENT;
    }
    char resolved[RESOLVED_MAX];
    if (!realpath(parent, resolved)) {
        err = errno;
        syslog(LOG_WARNING, "security: cannot resolve parent of %s: %s", log_text(path).text, strerror(err));
        return -ENOENT;
    }
    size_t len = strlen(resolved);
    bool root = len == 1;
    // The root needs no separator before the name: parent "/" and name "new" give "/new", not
    // "//new".
    if (len + (root ? 0 : 1) + name_len >= RESOLVED_MAX) {
        syslog(LOG_WARNING, "security: cannot resolve parent of %s: %s", log_text(path).text, strerror(ENAMETOOLONG));
        return -ENOENT;
    }
    if (!root) resolved[len++] = '/';
    memcpy(resolved + len, name, name_len);
    len += name_len;
    resolved[len] = '\0';
    if (len > 1 && resolved[len - 1] == '/') resolved[--len] = '\0';
    memcpy(out, resolved, len + 1);
    return 0;
}

namespace {

// Appends "/name" to the resolved prefix `out` (of length *len; "" stands for the root). False when
// it would not fit RESOLVED_MAX.
bool append_component(char* out, size_t* len, const char* name, size_t name_len) {
    // The 1 is the separator, and equality is refused so that the terminator still fits.
    if (*len + 1 + name_len >= RESOLVED_MAX) return false;
    out[(*len)++] = '/';
    memcpy(out + *len, name, name_len);
    *len += name_len;
    out[*len] = '\0';
    return true;
}

}  // namespace

int realpath_guarded(const char* path, char* out, uint32_t follower, link_trust trust) {
    // `rest` holds what is still to walk; a link's target is put in front of it.
    static char rest[2 * RESOLVED_MAX];
    // Only the input is checked here; rest grows through link targets, and each splice is checked
    // where it happens.
    if (strlen(path) >= RESOLVED_MAX) return -ENAMETOOLONG;
    snprintf(rest, sizeof rest, "%s", path);
    char done[RESOLVED_MAX] = "";
    size_t done_len = 0;
    int links = 0;
    const char* p = rest;
    for (;;) {
        while (*p == '/') ++p;
        if (!*p) break;
        const char* end = strchrnul(p, '/');
        const size_t n = static_cast<size_t>(end - p);
        const char* after = end;
        while (*after == '/') ++after;
        // Trailing slashes do not hide the last component, and only that component may be missing.
        const bool last = *after == '\0';
        if (n == 1 && p[0] == '.') {
            p = end;
            continue;
        }
        // done never holds a link, because links are replaced by their targets, so '..' simply
        // drops its last component; at the root it stays at the root.
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            char* slash = strrchr(done, '/');
            done_len = slash ? static_cast<size_t>(slash - done) : 0;
            done[done_len] = '\0';
            p = end;
            continue;
        }
        // kept marks the prefix so that a link component can be cut off again before its target is
        // walked.
        const size_t kept = done_len;
        if (!append_component(done, &done_len, p, n)) return -ENAMETOOLONG;
        struct stat st;
        if (lstat(done, &st) < 0) {
            const int err = errno;
            if (err == ENOENT && last) break;  // the last component need not exist
            // Any other failure, including a missing component before the last, is reported as
            // -ENOENT.
            syslog(LOG_WARNING, "security: cannot resolve parent of %s: %s", log_text(path).text, strerror(err));
            return -ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            p = end;
            continue;
        }
        // A link is followed only when it is the follower's own or the own of the folder that holds
        // it: one that another user planted there leads nowhere.
        done[kept] = '\0';
        done_len = kept;
        struct stat folder;
        // An empty prefix means the link sits directly in the root.
        if (stat(kept ? done : "/", &folder) < 0) return -ENOENT;
        // With follower_only trust only the follower's own links pass; roots_only passes 0, so it
        // follows root's links alone.
        const bool folders_own = trust == link_trust::follower_or_folder_owner && st.st_uid == folder.st_uid;
        if (st.st_uid != follower && !folders_own) {
            syslog(LOG_WARNING,
                   "security: refused to follow a link of uid %u in %s (a folder of uid %u) for uid %u: %s",
                   static_cast<unsigned>(st.st_uid), log_text(kept ? done : "/").text,
                   static_cast<unsigned>(folder.st_uid), follower, log_text(path).text);
            return -ELOOP;
        }
        // Followed links are counted across the whole walk, so a loop of links ends in -ELOOP
        // after kMaxLinks of them.
        if (++links > kMaxLinks) return -ELOOP;
        char target[RESOLVED_MAX];
        char link_path[RESOLVED_MAX];
        const int link_len = snprintf(link_path, sizeof link_path, "%s/%.*s", done, static_cast<int>(n), p);
        if (link_len < 0 || static_cast<size_t>(link_len) >= sizeof link_path) return -ENAMETOOLONG;
        // readlink writes no terminator, so one byte is left free for it; an empty or failed read
        // gives -ENOENT.
        const ssize_t t = readlink(link_path, target, sizeof target - 1);
        if (t <= 0) return -ENOENT;
        target[t] = '\0';
        char next[2 * RESOLVED_MAX];
        // The target goes in front of what remained after the link. For a link l pointing to x,
        // with rest "/l/y", the walk continues with "x//y"; empty components are skipped. next is
        // a separate buffer because `end` points into rest.
        const int len = snprintf(next, sizeof next, "%s/%s", target, end);
        if (len < 0 || static_cast<size_t>(len) >= sizeof next) return -ENAMETOOLONG;
        memcpy(rest, next, static_cast<size_t>(len) + 1);
        p = rest;
        // An absolute target restarts from the root, and a relative one continues from the link's
        // folder, which done still holds.
        if (target[0] == '/') {
            done[0] = '\0';
            done_len = 0;
        }
    }
    // When nothing was resolved, because the path named the root or '..' climbed back to it, the
    // result is "/".
    if (done_len == 0) {
        strcpy(out, "/");
    } else {
        memcpy(out, done, done_len + 1);
    }
    return 0;
}

int place_forbidden(const char* resolved) {
    // Each listed place forbids itself and everything under it.
    for (const char* place : forbidden_places)
        if (path_under(place, resolved)) return 1;
    // "/home" or "/home/<one component>"; a folder such as /homes is not affected.
    if (strncmp(resolved, "/home", 5) == 0 &&
        (resolved[5] == '\0' || (resolved[5] == '/' && !strchr(resolved + 6, '/'))))
        return 1;
    // The root itself is forbidden, though not the paths under it.
    return strcmp(resolved, "/") == 0;
}

static bool below_image_exception(const char* resolved) {
    for (const char* place : image_exceptions) {
        size_t n = strlen(place);
        // Only paths strictly below an exception count: "<place>/x" does, but "<place>" and
        // "<place>/" do not.
        if (strncmp(resolved, place, n) == 0 && resolved[n] == '/' && resolved[n + 1] != '\0') return true;
    }
    return false;
}

namespace {

// How a path's links are followed before its resolved spelling is checked.
enum class resolution {
    any_link,    // every link (realpath_lenient)
    guarded,     // the follower's and those of the folders' owners
    roots_only,  // root's alone
};

// The text is checked, then resolved as `how` says, then the resolved spelling is checked again,
// since links can change it; on success dst gets the resolved path.
int validate_resolved(const char* path, char* dst, size_t dst_size, bool image, const char* noun, resolution how,
                      uint32_t follower) {
    int rc = check_path_text(path, dst_size, noun);
    if (rc < 0) return rc;
    char resolved[RESOLVED_MAX];
    switch (how) {
        case resolution::any_link: rc = realpath_lenient(path, resolved); break;
        case resolution::guarded: rc = realpath_guarded(path, resolved, follower); break;
        case resolution::roots_only: rc = realpath_guarded(path, resolved, 0, link_trust::follower_only); break;
    }
    if (rc < 0) return rc;
    // Link targets can bring characters the given text lacked, so the INI check runs again on the
    // result.
    if (ini_check(resolved) < 0) {
        syslog(LOG_WARNING, "security: rejected %s: resolved spelling is INI-unsafe (from %s)", noun,
               log_text(path).text);
        return -EPERM;
    }
    size_t len = strlen(resolved);
    bool excepted = false;
    if (image) {
        // The mount options separate their fields with commas.
        if (strchr(resolved, ',')) {
            syslog(LOG_WARNING, "security: rejected %s with ',': %s (resolved from %s)", noun, log_text(resolved).text,
                   log_text(path).text);
            return -EINVAL;
        }
        // Image paths are length-checked here because an excepted path skips the check below.
        if (len >= dst_size) return -ENAMETOOLONG;
        excepted = below_image_exception(resolved);
    }
    // Image paths below an exception skip the forbidden-place check, and other paths never skip
    // it.
    if (!excepted) {
        if (len >= dst_size) return -ENAMETOOLONG;
        if (place_forbidden(resolved)) {
            syslog(LOG_WARNING, "security: rejected forbidden %s: %s (resolved from %s)", noun, log_text(resolved).text,
                   log_text(path).text);
            return -EPERM;
        }
    }
    memcpy(dst, resolved, len + 1);
    return 0;
}

}  // namespace

int validate_path(const char* path, char* dst, size_t dst_size, bool image, const char* noun, uint32_t follower) {
    // Image paths follow only the follower's and folder owners' links, while other paths follow
    // every link.
    return validate_resolved(path, dst, dst_size, image, noun, image ? resolution::guarded : resolution::any_link,
                             follower);
}

// Normalizes without touching the file system: empty and "." components are dropped and ".." is
// refused, so "//a/./b/" gives "/a/b".
int path_lexical(const char* path, char* out, size_t size) {
    if (!path || path[0] != '/') return -EINVAL;
    size_t len = 0;
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        const char* end = strchrnul(p, '/');
        const size_t n = static_cast<size_t>(end - p);
        if (n == 0 || (n == 1 && p[0] == '.')) {
            p = end;
            continue;
        }
        if (n == 2 && p[0] == '.' && p[1] == '.') return -EPERM;
        if (len + 1 + n >= size) return -ENAMETOOLONG;
        out[len++] = '/';
        memcpy(out + len, p, n);
        len += n;
        p = end;
    }
    // A path of slashes and single dots alone becomes "/".
    if (len == 0) {
        if (size < 2) return -ENAMETOOLONG;
        out[len++] = '/';
    }
    out[len] = '\0';
    return 0;
}

// Only the text and its lexical form are checked, so no link on the path is followed, and the
// forbidden-place check sees the normalized spelling.
int validate_mountpoint_text(const char* path, char* dst) {
    int rc = check_path_text(path, MOUNTPOINT_MAX, "mountpoint");
    if (rc < 0) return rc;
    char lexical[MOUNTPOINT_MAX];
    rc = path_lexical(path, lexical, sizeof lexical);
    if (rc < 0) return rc;
    if (place_forbidden(lexical)) {
        syslog(LOG_WARNING, "security: rejected forbidden %s: %s", "mountpoint", log_text(path).text);
        return -EPERM;
    }
    memcpy(dst, lexical, strlen(lexical) + 1);
    return 0;
}

int validate_mountpoint(const char* path, char* dst) {
    return validate_path(path, dst, MOUNTPOINT_MAX, false, "mountpoint");
}

int validate_new_mountpoint(const char* path, char* dst, uint32_t uid) {
    // Root follows only root's own links, and other users follow every link. Neither mode uses the
    // follower argument.
    return validate_resolved(path, dst, MOUNTPOINT_MAX, false, "mountpoint",
                             uid == 0 ? resolution::roots_only : resolution::any_link, 0);
}

int validate_image_path(const char* path, char* dst, size_t dst_size, uint32_t follower) {
    return validate_path(path, dst, dst_size, true, "image path", follower);
}

int validate_image_to_open(const char* path, char* dst, size_t dst_size, uint32_t opener) {
    // Root's opens follow only root's links, while other openers follow their own links and those
    // of the folders' owners.
    return validate_resolved(path, dst, dst_size, true, "image path",
                             opener == 0 ? resolution::roots_only : resolution::guarded, opener);
}

int resolve_path(const char* path, char* buf, size_t size) {
    char resolved[RESOLVED_MAX];
    // Any failure to resolve becomes -ENOENT, and a result that does not fit `size` becomes
    // -ENAMETOOLONG.
    if (realpath_lenient(path, resolved) < 0) return -ENOENT;
    size_t len = strlen(resolved);
    if (len >= size) return -ENAMETOOLONG;
    memcpy(buf, resolved, len + 1);
    return 0;
}

const char* resolve_or_keep(const char* path, char* buf, size_t size) {
    // On any failure the caller's own text comes back, so the result may be unresolved.
    return resolve_path(path, buf, size) == 0 ? buf : path;
}

int check_folder_token(const char* token) {
    // A folder token must be relative: an absolute token, or one with a '..' component, is
    // refused.
    if (!token || !*token) return -EINVAL;
    if (token[0] == '/' || has_dotdot(token)) return -EPERM;
    return 0;
}
