/*
 * These display-free rules sit behind the volume dialog. They examine a typed path on disk and
 * check paths, names, folder lists and sizes, each check giving a translated text that is empty
 * when there is no problem. They also turn a stored configuration into dialog inputs and inputs
 * back into a configuration, and compose the status line. The examine functions run first, and
 * their results feed the validators and ComposeStatus. ChooseResultSize picks the bytes that
 * BuildVolumeConfig then stores. Given a VolumeEdit, a field whose shown value is unchanged keeps
 * its stored value, so rounding in how sizes or minutes are shown never alters the stored
 * configuration.
 */
#include "desktop/dialogs/add_volume_rules.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/platform.h"
#include "desktop/foundation/texts.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/foundation/volume_bounds.h"

#include <wx/intl.h>
#include <wx/tokenzr.h>
#include <wx/translation.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// A folder-list component may use one byte less than the path field, matching ValidateName's test
// of `>= QUIL_PATH_FIELD` for the whole mount path.
constexpr size_t kPathBytesMax = QUIL_PATH_FIELD - 1;  // 255
// InputsFromConfig reads this period like zero, as no periodic save. BuildVolumeConfig never
// writes it, capping one below.
constexpr uint32_t kPeriodAllOnes = 0xFFFFFFFFu;

wxString Ellipsis() { return wxString::FromUTF8("\xE2\x80\xA6"); }

// This follows symbolic links. A path that does not convert to UTF-8 counts as no folder.
bool IsExistingFolder(const wxString& path) {
    const std::string utf8 = Utf8OrEmpty(path);
    struct stat st;
    return !utf8.empty() && stat(utf8.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameText(const wxString& a, const wxString& b) {
    return PathsCaseSensitive() ? a == b : a.CmpNoCase(b) == 0;
}

}  // namespace

// Only trailing whitespace is trimmed. A leading space stays and makes the path fail the
// absolute-path checks, where it is reported.
wxString CleanPathText(const wxString& text) {
    wxString trimmed = text;
    trimmed.Trim(true);
    return StripTrailingSlashes(trimmed);
}

// Only absolute paths are examined on disk. A missing file, or an empty regular file, leaves
// `exists` false and counts as a new image. Only a non-empty regular file is probed as an image,
// and a failed probe clears `info` so no stale size is shown.
ImageExamination ExamineImagePath(const wxString& path) {
    ImageExamination out;
    out.path = path;
    if (path.empty() || path[0] != '/') return out;
    const std::string utf8 = Utf8OrEmpty(path);
    struct stat st;
    if (utf8.empty() || stat(utf8.c_str(), &st) < 0) return out;
    if (S_ISDIR(st.st_mode)) {
        out.kind = PathKind::Folder;
    } else if (S_ISREG(st.st_mode)) {
        out.kind = PathKind::RegularFile;
    } else {
        out.kind = PathKind::Other;  // a device, a FIFO, a socket: never opened as an image
    }
    if (out.kind != PathKind::RegularFile || st.st_size == 0) return out;  // an empty file is a new image
    out.exists = true;
    out.status = ProbeImageFile(path, out.info);
    out.valid = out.status == SVC_OK;
    if (!out.valid) out.info = {};
    return out;
}

SourceExamination ExamineSourcePath(const wxString& path) {
    SourceExamination out;
    out.path = path;
    if (!path.empty() && path[0] == '/') StatPath(path, out.isFile, out.isDir, out.isMountPoint);
    return out;
}

// A new file needs only its parent folder to exist. An existing file that the service reports as
// access denied or busy is not refused here. The in-use check runs for new and existing files
// alike.
wxString ValidateImagePath(const ImageExamination& image, const std::vector<ImageInUse>& images,
                           const wxString& ownMountPoint) {
    const wxString& path = image.path;
    if (path.empty()) return wxString();
    if (path[0] != '/') return _("Must be an absolute path.");
    if (image.kind == PathKind::Folder) return _("Path is a folder, not a file.");
    if (image.kind == PathKind::Other) return _("Path is not a regular file.");
    if (!image.exists) {
        const wxString folder = PathParent(path);
        if (!folder.empty() && !IsExistingFolder(folder)) return _("Image folder does not exist.");
    } else if (!image.valid) {
        if (image.status == SVC_NOT_SUPPORTED) return _("Unrecognised image format.");
        if (image.status != SVC_ACCESS_DENIED && image.status != SVC_BUSY) return _("Invalid or corrupted image.");
    }
    // A second volume bound to the same file would overwrite the first one's data at its next save.
    for (const ImageInUse& other : images) {
        if (other.imagePath.empty() || other.mountPoint == ownMountPoint) continue;
        if (SamePath(other.imagePath, path))
            return wxString::Format(_("The image file is already used by volume %s."), PathBaseName(other.mountPoint));
    }
    return wxString();
}

// Nothing typed is not an error. A mount point is accepted only as the volume's own original
// folder, and a path that is neither a file nor a folder does not exist.
wxString ValidateSourceFolder(const SourceExamination& source, bool isOriginalPath) {
    const wxString& path = source.path;
    if (path.empty()) return wxString();
    if (path[0] != '/') return _("Must be an absolute path.");
    if (path == "/") return _("Source folder cannot be the root directory.");
    if (source.isFile) return _("Path is a file, not a folder.");
    if (source.isDir && !source.isMountPoint) return wxString();
    if (source.isDir && isOriginalPath) return wxString();
    if (source.isDir) return _("That folder is already a mounted volume.");
    return _("Source folder does not exist.");
}

// A path is free when nothing exists there, or when it is an empty real directory that is not a
// mount point. Any other lstat error, a symbolic link or a file makes it not free.
bool MountPathIsFree(const wxString& path) {
    const std::string utf8 = Utf8OrEmpty(path);
    if (utf8.empty()) return false;
    struct stat st;
    if (lstat(utf8.c_str(), &st) < 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    struct stat up;
    // A directory on a different device from its parent, or with the same inode as its parent (the
    // root), is a mount point.
    if (stat((utf8 + "/..").c_str(), &up) < 0 || up.st_dev != st.st_dev || up.st_ino == st.st_ino) return false;
    // O_NOFOLLOW makes the open fail if the directory was replaced by a link after lstat.
    const int fd = open(utf8.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// In Volume Properties the volume's own listed mount point never counts as a duplicate.
wxString ValidateName(const NameCheck& check) {
    const auto duplicate = [&]() -> bool {
        for (const wxString& existing : check.existing) {
            if (check.isProperties && existing == check.origMountPoint) continue;
            if (SamePath(existing, check.mountPath)) return true;
        }
        return false;
    };
    // A volume over its source folder takes the folder's own name; still, no other listed volume may
    // live there, or storing this one would replace that volume's configuration.
    if (check.usesCustomMountPoint)
        return duplicate() ? _("A volume with that name already exists.") : wxString();
    if (check.name.empty()) return _("Enter a name for the volume.");
    if (check.name == "." || check.name == "..") return _("That name cannot be used.");
    if (!IsValidVolumeName(check.name)) return _("The name contains an invalid character.");
    // The whole mount path in UTF-8 must fit the field with a byte to spare.
    if (Utf8OrEmpty(check.mountPath).size() >= QUIL_PATH_FIELD) return _("The name is too long.");
    if (duplicate()) return _("A volume with that name already exists.");
    // When adding, the disk is not consulted here. When editing, only a new mount path other than
    // the original or effective one must be free on disk.
    if (!check.isProperties) return wxString();
    if (SamePath(check.mountPath, check.origMountPoint) || SamePath(check.mountPath, check.effectiveMountPoint))
        return wxString();
    if (MountPathIsFree(check.mountPath)) return wxString();
    return wxString::Format(_("%s is already in use."), check.mountPath);
}

// Each line is trimmed and split on slashes, and empty parts are dropped, so "a//b/" is stored as
// "a/b" and counts as a duplicate of "a/b". Duplicates compare case-insensitively where paths do.
// The first problem ends the check with the list cleared.
FolderListCheck CheckFolderList(const wxString& text) {
    FolderListCheck out;
    const auto fail = [&out](const wxString& headline, const wxString& detail) {
        out.headline = headline;
        out.detail = detail;
        out.list.clear();
        return out;
    };
    std::vector<wxString> seen;
    wxStringTokenizer lines(text, "\n", wxTOKEN_STRTOK);
    while (lines.HasMoreTokens()) {
        wxString line = lines.GetNextToken();
        line.Trim(true).Trim(false);
        if (line.empty()) continue;
        wxString normal;
        wxStringTokenizer parts(line, "/", wxTOKEN_STRTOK);
        while (parts.HasMoreTokens()) {
            const wxString part = parts.GetNextToken();
            if (!IsValidVolumeName(part))
                return fail(_("Invalid folder name"),
                            wxString::Format(_("The folder name \"%s\" contains an invalid character."), line));
            if (part == "." || part == "..")
                return fail(_("Invalid folder name"), wxString::Format(_("\"%s\" cannot be used as a folder name."), part));
            if (Utf8OrEmpty(part).size() > kPathBytesMax)
                return fail(_("Invalid folder name"), wxString::Format(_("The folder name \"%s\" is too long."), part));
            if (!normal.empty()) normal += '/';
            normal += part;
        }
        if (normal.empty()) continue;  // slashes alone name no folder
        for (const wxString& earlier : seen)
            if (SameText(earlier, normal))
                return fail(_("Duplicate folder"), wxString::Format(_("The folder \"%s\" is listed more than once."), line));
        seen.push_back(normal);
        // The normal form is what the service compares and creates, so it is what gets stored.
        if (!out.list.empty()) out.list += '\n';
        out.list += normal;
    }
    // The limit applies to the UTF-8 bytes of the normalised, joined list, not to the text as
    // typed.
    if (Utf8OrEmpty(out.list).size() > kFoldersTextLimit)
        return fail(_("Folder list too long"),
                    wxString::Format(_("The folder list is limited to %d characters in total."),
                                     static_cast<int>(kFoldersTextLimit)));
    return out;
}

// The upper limit is the smaller of the room and the user's share. For 16 GiB of memory the room
// is 15 GiB; with an 18 GiB request and MB selected, the message reads "15360 MB". The room is
// unlimited when Shift is held, memory is unknown or the total is at most 1 GiB. The minimum is
// checked only after the maximum passes.
Problem SizeLimitProblem(uint64_t size, int unit, const quil_mem_info* memory, bool ignoreMaximum, bool userShare) {
    Problem problem;
    // The size in the unit of the size controls, rounded down; the units are not translated.
    const auto amount = [unit](uint64_t bytes) {
        const bool inMB = unit == kUnitMB;
        return wxString::Format("%llu %s", static_cast<unsigned long long>(bytes / (inMB ? kMiB : kGiB)),
                                inMB ? "MB" : "GB");
    };
    const bool systemBound = !ignoreMaximum && memory != nullptr && memory->totalBytes > kGiB;
    const uint64_t room = systemBound ? memory->totalBytes - kGiB : UINT64_MAX;
    const uint64_t share = userShare && memory != nullptr ? UserMemoryShare(memory->totalBytes) : UINT64_MAX;
    if (size > std::min(room, share)) {
        problem.headline = _("Volume size too large");
        problem.detail =
            share < room
                ? wxString::Format(_("A user other than the administrator may give a volume at most half of the "
                                     "memory: %s."),
                                   amount(share))
                : wxString::Format(_("The maximum volume size on this system is %s."), amount(room));
        return problem;
    }
    if (size < QUIL_MIN_VOLUME_SIZE) {
        problem.headline = _("Volume size too small");
        problem.detail = wxString::Format(_("The minimum volume size is %s."), FormatSize(QUIL_MIN_VOLUME_SIZE));
    }
    return problem;
}

// Source mode means a non-empty sourcePath. Compression out of range shows as the first choice.
// Bit 0 of noAutoSave turns off saving at shutdown. A periodic period shows as at least one
// minute, and otherwise the default minutes are shown.
VolumeInputs InputsFromConfig(const quil_volume_config& config) {
    VolumeInputs in;
    in.sourceMode = config.sourcePath[0] != '\0';
    in.path = in.sourceMode ? TextFromUtf8Field(config.sourcePath, sizeof config.sourcePath)
                            : TextFromUtf8Field(config.imagePath, sizeof config.imagePath);
    const SizeControls shown = SizeToControls(config.sizeBytes);
    in.size = SizeEntry(shown.value, shown.unit);
    in.compression = config.compression < kCompressionChoices ? static_cast<int>(config.compression) : 0;
    in.startup = config.mountable != 0;
    in.saveAtShutdown = (config.noAutoSave & 1u) == 0;
    const uint32_t period = config.autoSavePeriodSec;
    in.periodicSave = period != 0 && period != kPeriodAllOnes;
    in.saveMinutes =
        in.periodicSave ? static_cast<int>(std::max<int64_t>(1, SaveSecondsToMinutes(period))) : kDefaultSaveMinutes;
    in.wipeMemory = (config.flags & QUIL_VOLUME_WIPE) != 0;
    in.noTrash = (config.flags & QUIL_VOLUME_NOTRASH) != 0;
    return in;
}

// A size from the image or from an untouched entry returns userSet false, so OnOK applies no limit
// check to it. An unchanged entry keeps the stored bytes rather than re-reading the rounded text
// shown.
ResultSize ChooseResultSize(const VolumeInputs& inputs, const VolumeEdit* edit) {
    if (inputs.imageDictates)
        return {edit != nullptr && edit->samePath ? edit->stored.sizeBytes : inputs.image.volumeSize, false};
    if (edit != nullptr && inputs.size == edit->shown.size) return {edit->stored.sizeBytes, false};
    const SizeReading typed = ReadSizeEntry(inputs.size, DecimalSeparator());
    return {typed.bytes, typed.ok(), typed.problem};
}

// The output is zeroed first. It fails only when the mount path or path does not fit its field.
bool BuildVolumeConfig(const VolumeInputs& inputs, uint64_t size, const VolumeEdit* edit, quil_volume_config& out) {
    memset(&out, 0, sizeof out);
    const wxString& path = inputs.path;
    const bool hasPath = !path.empty();
    if (!TextToUtf8Field(inputs.mountPath, out.mountPoint, sizeof out.mountPoint)) return false;
    char* const pathField = inputs.sourceMode ? out.sourcePath : out.imagePath;
    if (hasPath && !TextToUtf8Field(path, pathField, QUIL_PATH_FIELD)) return false;
    out.sizeBytes = size;

    if (inputs.imageDictates) {
        const uint32_t level = inputs.image.compression < kCompressionChoices ? inputs.image.compression : 0;
        out.compression = edit != nullptr && edit->samePath ? edit->stored.compression : level;
    } else if (edit != nullptr && inputs.compression == edit->shown.compression) {
        out.compression = edit->stored.compression;
    } else {
        out.compression = static_cast<uint32_t>(std::clamp(inputs.compression, 0, kCompressionChoices - 1));
    }

    // The mode, and any flag bits outside QUIL_VOLUME_FLAGS_ALL, come from the stored
    // configuration. The dialog replaces only its own two flags.
    out.mode = edit != nullptr ? edit->stored.mode : 0;
    const uint32_t origFlags = edit != nullptr ? edit->stored.flags : 0;
    out.flags = (origFlags & ~QUIL_VOLUME_FLAGS_ALL) | (inputs.noTrash ? QUIL_VOLUME_NOTRASH : 0) |
                (inputs.wipeMemory ? QUIL_VOLUME_WIPE : 0);
    out.mountable = inputs.startup ? 1 : 0;

    // Without a path, or without saving at shutdown, the period stays zero from memset. A changed
    // period is capped one below all ones, so it is never read back as no periodic save.
    if (hasPath && inputs.saveAtShutdown && inputs.periodicSave) {
        if (edit != nullptr && edit->shown.periodicSave && inputs.saveMinutes == edit->shown.saveMinutes) {
            out.autoSavePeriodSec = edit->stored.autoSavePeriodSec;
        } else {
            const uint64_t seconds = SaveMinutesToSeconds(std::max(1, inputs.saveMinutes));
            out.autoSavePeriodSec = static_cast<uint32_t>(std::min<uint64_t>(seconds, kPeriodAllOnes - 1));
        }
    }
    const uint32_t origNoAutoSave = edit != nullptr ? edit->stored.noAutoSave : 0;
    // Stored bits above bit 0 are kept. Bit 0 is set only for a volume with a path that does not
    // save at shutdown.
    out.noAutoSave = (origNoAutoSave & ~1u) | (hasPath && !inputs.saveAtShutdown ? 1u : 0u);
    return true;
}

// A path error comes first, marked as an error. In source mode non-folders and mount points get no
// line, and an unfinished walk leaves the line empty. An image that exists but is not valid shows
// nothing, and a new image shows free space only if it can be read.
StatusLine ComposeStatus(const StatusInputs& in) {
    StatusLine line{in.pathError, !in.pathError.empty()};
    if (!line.text.empty()) return line;
    if (in.sourceMode) {
        if (!in.source.isDir || in.source.isMountPoint) return line;
        if (!in.probeCurrent) {
            line.text = _("Validating") + Ellipsis();
        } else if (!in.walkCurrent) {
            line.text = _("Calculating") + Ellipsis();
        } else if (in.walkComplete) {
            // The folder's contents are compared with the requested size, and a folder too big for
            // it turns the line into an error.
            const bool tooSmall = in.requestedSize < in.walkBytes;
            line.text = wxString::Format(tooSmall ? _("%s in %s files (won't fit).") : _("%s in %s files."),
                                         FormatSize(in.walkBytes), FormatCount(in.walkFiles));
            line.isError = tooSmall;
        }
        return line;
    }
    const ImageExamination& image = in.image;
    if (image.path.empty()) return line;
    if (image.valid) {
        line.text = wxString::Format(_("Existing image: %s"), FormatSize(image.info.volumeSize));
    } else if (!image.exists) {
        uint64_t freeBytes = 0;
        if (GetFreeSpace(image.path, freeBytes)) line.text = wxString::Format(_("New image: %s free."), FormatSize(freeBytes));
    }
    return line;
}

// Root gets all available memory. Other users get the smaller of what is available and what is
// left of their share after the volumes they already hold.
uint64_t FreeRamForUser(const quil_mem_info& memory, bool isRoot, const HeldVolumes& held) {
    if (isRoot) return memory.availableBytes;
    return std::min(memory.availableBytes, UserShareLeft(memory.totalBytes, held));
}
