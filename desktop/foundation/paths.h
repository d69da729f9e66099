// Path rules shared by the windows, and the walk that measures a source folder.
//
// The text helpers take '/' as the only separator and touch no file system; StatPath, NormalizePath,
// SamePath and WalkFolderSize look at the file system through the path's UTF-8 form.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>

// The path without trailing '/'; the root (and a run of slashes alone) stays "/".
wxString StripTrailingSlashes(const wxString& path);
// The last component: /mnt/quil/Work/ gives Work, "/" gives "/".
wxString PathBaseName(const wxString& path);
// The folder that holds the path: /Work gives "/", Work gives the empty text.
wxString PathParent(const wxString& path);
// folder + "/" + name; the root is not doubled.
wxString JoinPath(const wxString& folder, const wxString& name);
// True when the name holds none of "/\n\r[]," (the empty name passes).
bool IsValidVolumeName(const wxString& name);
// What the path names (symbolic links followed); all three false when it cannot be examined.
void StatPath(const wxString& path, bool& isFile, bool& isFolder, bool& isMountPoint);
// Single slashes, no trailing slash, then realpath; the cleaned text when realpath fails.
wxString NormalizePath(const wxString& path);
// True when both paths normalise to the same text (case-sensitive).
bool SamePath(const wxString& a, const wxString& b);

// Where a file or folder chooser opens: the folder of the path typed into its field (the path itself
// when it names a folder), or the nearest folder above it that exists; `home` (the user's home
// folder) when the field holds no absolute path, or only the root is left of it.
wxString ChooserStartFolder(const wxString& typed, const wxString& home);

// Results of WalkFolderSize.
inline constexpr int kWalkFinished = 1;
inline constexpr int kWalkUnusable = 0;
inline constexpr int kWalkAborted = -1;

// Sums the apparent sizes and counts the regular files under `path`, without leaving its file system
// and without following symbolic links. Unreadable subfolders are skipped. Returns kWalkFinished,
// kWalkUnusable when the start is missing or cannot be read as a folder, or kWalkAborted as soon as
// `sharedGeneration` no longer equals `ownGeneration` (the counts then hold partial sums).
int WalkFolderSize(const wxString& path, uint64_t& bytes, uint32_t& files, const std::atomic<int>& sharedGeneration,
                   int ownGeneration);
