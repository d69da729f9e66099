// The rules of the Add Volume and Volume Properties dialog, apart from its widgets: what the path
// field names (examination), which message each input gives (the empty text: acceptable), the status
// line, the size controls, and the volume configuration that an accepted dialog hands to the main
// window. The dialog class only reads its controls into these records and shows what comes back.
#pragma once

#include "client/client.h"
#include "desktop/dialogs/advanced_volume_rules.h"
#include "desktop/dialogs/size_controls.h"
#include "desktop/foundation/service_client.h"
#include "desktop/foundation/system_facts.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// What the main window hands the dialog to edit a configured volume.
struct ExistingVolume {
    VolumeRow row;                  // the listed volume; the dialog reads only `mounted`
    quil_volume_config config{};    // its stored configuration
    wxString folders;               // its stored folders list, one folder a line
};

// A listed volume and the image file it is bound to (empty: none), so that no second volume is
// bound to the same file.
struct ImageInUse {
    wxString mountPoint;
    wxString imagePath;
};

inline constexpr int kCompressionChoices = 4;  // Off, Fast, Normal, Maximum
inline constexpr size_t kFoldersTextLimit = 4095;  // UTF-8 bytes of the whole Create Folders list

// The path field's text as the checks and the result use it: trailing white space trimmed, then
// trailing '/' removed.
wxString CleanPathText(const wxString& text);

// ---- Examination of the path field.

enum class PathKind { Missing, RegularFile, Folder, Other };

struct ImageExamination {
    wxString path;                   // CleanPathText of the field
    PathKind kind = PathKind::Missing;  // what the path names, links followed
    bool exists = false;             // a regular file whose size is not 0
    bool valid = false;              // its header probe returned 0
    int status = 0;                  // svc_status of the header probe (0 when not probed)
    quil_image_info info{};          // meaningful only while `valid`
};

// Examines an image path (already cleaned). A path that is empty or not absolute names nothing.
ImageExamination ExamineImagePath(const wxString& path);

struct SourceExamination {
    wxString path;  // CleanPathText of the field
    bool isFile = false;
    bool isDir = false;
    bool isMountPoint = false;
};

// Examines a source folder path (already cleaned); all false for an empty or relative path.
SourceExamination ExamineSourcePath(const wxString& path);

// ---- Checks. Each gives the message to show, the empty text when the input is acceptable.

// `images`: the listed volumes' image files; the entry of `ownMountPoint` (the edited volume) is
// skipped.
wxString ValidateImagePath(const ImageExamination& image, const std::vector<ImageInUse>& images,
                           const wxString& ownMountPoint);
// `isOriginalPath`: the edited volume's own source folder, which it mounts over itself.
wxString ValidateSourceFolder(const SourceExamination& source, bool isOriginalPath);

struct NameCheck {
    bool usesCustomMountPoint = false;  // mounted over the source folder itself
    wxString name;                      // the name field, trimmed
    wxString mountPath;                 // the mount point the dialog would use
    std::vector<wxString> existing;     // mount points of the listed volumes
    bool isProperties = false;
    wxString origMountPoint;            // Volume Properties: the stored mount point
    wxString effectiveMountPoint;       // Volume Properties: the pending one, else the stored one
};
wxString ValidateName(const NameCheck& check);

// True when a volume may be mounted at `path`: nothing is there, or an empty folder that can be
// opened and is no mount point.
bool MountPathIsFree(const wxString& path);

// The Create Folders check: on success `headline` is empty and `list` holds the folders one a line,
// each in its normal form (parts joined by single '/'); otherwise headline and detail say why.
struct FolderListCheck {
    wxString headline;
    wxString detail;
    wxString list;
};
FolderListCheck CheckFolderList(const wxString& text);

struct Problem {
    wxString headline;
    wxString detail;
    bool empty() const { return headline.empty(); }
};

// The limits of a size the user set: at least 2 MiB, and (unless `ignoreMaximum`) at most the
// memory's total less 1 GiB when the total is above 1 GiB. For a user other than the administrator
// (`userShare`) also at most half of the memory, the most the service lets one user hold, whatever
// `ignoreMaximum` says. `memory` null: the total is unknown.
Problem SizeLimitProblem(uint64_t size, int unit, const quil_mem_info* memory, bool ignoreMaximum,
                         bool userShare = false);

// The figure of the "Free RAM" line: the memory available; for a user other than the administrator
// no more than what the service still lets that user's volumes hold (`held`: the live volumes the user
// holds, those of the edited volume left out).
uint64_t FreeRamForUser(const quil_mem_info& memory, bool isRoot, const HeldVolumes& held);

// ---- The result.

// What the dialog's inputs show, in the terms of the result.
struct VolumeInputs {
    bool sourceMode = false;
    wxString path;       // the path field (cleaned where the result is built)
    wxString mountPath;  // the mount point made of name or source folder
    SizeEntry size;       // the size field and its unit
    int compression = 0;  // choice index
    bool startup = true;
    bool saveAtShutdown = true;
    bool periodicSave = false;
    int saveMinutes = kDefaultSaveMinutes;
    bool noTrash = false;
    bool wipeMemory = false;
    bool imageDictates = false;  // image mode and a valid image: its header gives size and compression
    quil_image_info image{};
};

// What the dialog shows for a stored configuration (mountPath stays empty).
VolumeInputs InputsFromConfig(const quil_volume_config& config);

// Volume Properties: the stored configuration, the inputs it was shown as, and whether the path field
// still names the stored image file or source folder in the same mode. A value whose input was left
// as shown keeps its stored form (a size that is no whole MiB, a period that is no whole minute, a
// compression level beyond the choices, a size the image file's header disagrees with).
struct VolumeEdit {
    quil_volume_config stored{};
    VolumeInputs shown;
    bool samePath = false;
};

struct ResultSize {
    uint64_t bytes = 0;
    bool userSet = false;  // the size comes from the size controls as the user set them: limits apply
    wxString problem;      // the size field holds no size (ReadSizeEntry): nothing else counts
};
ResultSize ChooseResultSize(const VolumeInputs& inputs, const VolumeEdit* edit);

// Fills `out` (zeroed first) from the inputs; `inputs.path` must be cleaned. False when the mount
// point or the path has more than 255 UTF-8 bytes or no UTF-8 form.
bool BuildVolumeConfig(const VolumeInputs& inputs, uint64_t size, const VolumeEdit* edit, quil_volume_config& out);

// ---- The status line under the path field.

struct StatusInputs {
    wxString pathError;  // the path check's message
    bool sourceMode = false;
    SourceExamination source;
    bool probeCurrent = false;  // the service's verdict on this folder is known
    bool walkCurrent = false;   // the walk result belongs to this folder
    bool walkComplete = false;
    uint64_t walkBytes = 0;
    uint32_t walkFiles = 0;
    uint64_t requestedSize = 0;
    ImageExamination image;
};

struct StatusLine {
    wxString text;
    bool isError = false;
};
StatusLine ComposeStatus(const StatusInputs& in);
