/*
 * Path helpers for the dialogs. Some split and join '/'-separated paths as strings without
 * touching the file system. Others consult it through stat, realpath and a directory walk.
 * WalkFolderSize stops early when a shared atomic generation changes, and ChooserStartFolder
 * climbs from a typed path to the nearest existing folder.
 */
#include "desktop/foundation/paths.h"

#include "desktop/foundation/utf8_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

wxString StripTrailingSlashes(const wxString& path) {
    wxString out = path;
    while (out.length() > 1 && out.Last() == '/') out.RemoveLast();
    return out;
}

wxString PathBaseName(const wxString& path) {
    wxString stripped = StripTrailingSlashes(path);
    int slash = stripped.Find('/', true);
    if (slash == wxNOT_FOUND) return stripped;
    wxString tail = stripped.Mid(static_cast<size_t>(slash) + 1);
    // Only "/" itself has an empty tail and is returned whole; "/a/b/" gives "b".
    return tail.empty() ? stripped : tail;
}

wxString PathParent(const wxString& path) {
    wxString stripped = StripTrailingSlashes(path);
    int slash = stripped.Find('/', true);
    if (slash == wxNOT_FOUND) return wxString();
    // E.g. "/a" gives "/", "/a/b" gives "/a", and a bare "a" gives an empty string.
    if (slash == 0) return wxString("/");
    return stripped.Left(static_cast<size_t>(slash));
}

wxString JoinPath(const wxString& folder, const wxString& name) {
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

bool IsValidVolumeName(const wxString& name) {
    static const wxString kForbidden = "/\n\r[],";
    for (wxUniChar c : name)
        if (kForbidden.Find(c) != wxNOT_FOUND) return false;
    return true;
}

void StatPath(const wxString& path, bool& isFile, bool& isFolder, bool& isMountPoint) {
    isFile = isFolder = isMountPoint = false;
    if (path.empty()) return;
    std::string utf8 = Utf8OrEmpty(path);
    struct stat st;
    if (utf8.empty() || stat(utf8.c_str(), &st) < 0) return;
    isFolder = S_ISDIR(st.st_mode);
    // Anything that is not a directory, devices and sockets included, counts as a file; stat
    // follows symbolic links.
    isFile = !isFolder;
    if (!isFolder) return;
    struct stat up;
    if (stat((utf8 + "/..").c_str(), &up) < 0) return;
    // A folder is a mount point when its parent lies on another device, or when .. is the folder
    // itself, as at the root.
    isMountPoint = st.st_dev != up.st_dev || st.st_ino == up.st_ino;
}

wxString NormalizePath(const wxString& path) {
    wxString cleaned;
    cleaned.reserve(path.length());
    for (wxUniChar c : path)
        if (c != '/' || cleaned.empty() || cleaned.Last() != '/') cleaned += c;
    while (cleaned.length() > 1 && cleaned.Last() == '/') cleaned.RemoveLast();

    std::string utf8 = Utf8OrEmpty(cleaned);
    if (utf8.empty()) return cleaned;
    char resolved[PATH_MAX];
    static_assert(PATH_MAX == 4096);
    // realpath resolves links, . and .. only for a path that exists; otherwise the slash-cleaned
    // text is returned, e.g. "a//b/" as "a/b".
    if (realpath(utf8.c_str(), resolved) == nullptr) return cleaned;
    return wxString::FromUTF8(resolved);
}

bool SamePath(const wxString& a, const wxString& b) { return NormalizePath(a) == NormalizePath(b); }

namespace {

// One open directory of the walk, closed on every way out.
struct DirHolder {
    DIR* dir = nullptr;
    ~DirHolder() {
        if (dir != nullptr) closedir(dir);
    }
};

}  // namespace

int WalkFolderSize(const wxString& path, uint64_t& bytes, uint32_t& files, const std::atomic<int>& sharedGeneration,
                   int ownGeneration) {
    bytes = 0;
    files = 0;
    std::string start = Utf8OrEmpty(path);
    struct stat st;
    if (start.empty() || stat(start.c_str(), &st) < 0) return kWalkUnusable;
    const dev_t device = st.st_dev;

    // An explicit stack of folders replaces recursion. The walk is unusable only when the start
    // folder fails to open; unreadable subfolders are skipped.
    std::vector<std::string> stack{start};
    bool first = true;
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        DirHolder holder;
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            holder.dir = fdopendir(fd);
            // fdopendir did not take the descriptor, so it is closed here; once fdopendir
            // succeeds, closedir closes both.
            if (holder.dir == nullptr) close(fd);
        }
        if (holder.dir == nullptr) {
            if (first) return kWalkUnusable;
            continue;
        }
        first = false;
        while (struct dirent* entry = readdir(holder.dir)) {
            // Checked for each entry, so a change of the shared generation stops a long walk
            // quickly; bytes and files then hold partial counts.
            if (sharedGeneration.load() != ownGeneration) return kWalkAborted;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            struct stat es;
            // AT_SYMLINK_NOFOLLOW makes a link neither followed nor counted, and the device check
            // keeps the walk on the start file system.
            if (fstatat(dirfd(holder.dir), entry->d_name, &es, AT_SYMLINK_NOFOLLOW) < 0) continue;
            if (es.st_dev != device) continue;
            if (S_ISDIR(es.st_mode)) {
                stack.push_back(folder + "/" + entry->d_name);
            } else if (S_ISREG(es.st_mode)) {
                bytes += static_cast<uint64_t>(es.st_size);
                files += 1;
            }
        }
    }
    return kWalkFinished;
}

wxString ChooserStartFolder(const wxString& typed, const wxString& home) {
    wxString path = typed;
    path.Trim(true).Trim(false);
    path = StripTrailingSlashes(path);
    if (path.empty() || path[0] != '/') return home;
    const auto isFolder = [](const wxString& p) {
        bool file = false, folder = false, mountPoint = false;
        StatPath(p, file, folder, mountPoint);
        return folder;
    };
    wxString folder = isFolder(path) ? path : PathParent(path);
    while (folder != "/" && !folder.empty() && !isFolder(folder)) folder = PathParent(folder);
    // The root is where the program itself runs: a place to start only when the path is in it.
    if (folder == "/" && path != "/" && PathParent(path) != "/") return home;
    return folder;
}
