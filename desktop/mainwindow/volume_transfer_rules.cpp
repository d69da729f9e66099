/*
 * Implements the Export and Import Volume List rules as plain functions. Export turns the chosen
 * name into a file path, asks before replacing a file, writes the bytes through a hidden temporary
 * file that is renamed over the target, and builds its failure and success texts. Import runs in
 * stages: CheckImportedVolumes checks each read entry in order through ImportEntryProblem;
 * AlreadyConfigured finds entries whose mount point is already listed; the three-way question's
 * answer becomes an ImportChoice; ImportSelection picks the entries to store; ImportSummary and
 * ImportReportMessage report the counts and the skipped lines.
 */
#include "desktop/mainwindow/volume_transfer_rules.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/service_client.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/arrstr.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/translation.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

wxString Field(const char (&field)[QUIL_PATH_FIELD]) { return TextFromUtf8Field(field, QUIL_PATH_FIELD); }

// A stored path field as text; empty for none (empty, or the mark "-").
wxString PathOrNone(const char (&field)[QUIL_PATH_FIELD]) {
    // StoredPathIsSet decides whether the field holds a path; an unset field becomes an empty
    // string, so callers only test empty().
    return StoredPathIsSet(field) ? Field(field) : wxString();
}

// Linear scan over the list. Equality is decided by SamePath rather than by plain string
// comparison.
bool IsListed(const wxString& mountPoint, const std::vector<wxString>& listed) {
    for (const wxString& other : listed)
        if (SamePath(other, mountPoint)) return true;
    return false;
}

// Loops because write may take only part of the bytes. EINTR retries, and a write of zero bytes is
// reported as -EIO so the loop cannot spin. Returns 0 or -errno.
int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

// Example: "backup" becomes "backup.json", while "backup.txt" is returned unchanged because it
// already has an extension.
wxString ExportFilePath(const wxString& chosen) {
    return wxFileName(chosen).HasExt() ? chosen : chosen + ".json";
}

CommandMessage ReplaceExportQuestion(const wxString& path) {
    return {wxString::Format(_("A file named \"%s\" already exists."), path), _("Do you want to replace it?"),
            kStyleConfirm, _("Replace"), _("Cancel")};
}

// Example: for "/home/u/list.json" in process 4242, the first try is
// "/home/u/.list.json.4242.0.tmp". Returns -EINVAL when the path cannot be turned into UTF-8 or is
// empty.
int WriteFileReplacing(const wxString& path, std::string_view bytes) {
    std::string target;
    if (!TextToUtf8(path, target) || target.empty()) return -EINVAL;
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A hidden name beside the target, on the same file system, so the rename replaces it in one step.
    const std::string prefix =
        target.substr(0, nameStart) + "." + target.substr(nameStart) + "." + std::to_string(getpid()) + ".";
    // Shared by every call and thread, so two writes in one process never try the same name; the
    // pid in the prefix keeps processes apart.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // O_EXCL refuses any existing file, so a leftover name only moves on to the next counter
    // value. Any other open error returns at once, and 100 collisions in a row give -EEXIST.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = prefix + std::to_string(counter++) + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return -errno;
    }
    if (fd < 0) return -EEXIST;
    int rc = WriteAll(fd, bytes);
    // The data is flushed before the rename, so the target holds either the old file or the
    // complete new one. After any failure the rename is skipped and the temporary file is removed.
    if (rc == 0 && fsync(fd) < 0) rc = -errno;
    if (close(fd) < 0 && rc == 0) rc = -errno;
    if (rc == 0 && rename(temp.c_str(), target.c_str()) < 0) rc = -errno;
    if (rc != 0) (void)unlink(temp.c_str());
    return rc;
}

// Only SVC_DAEMON_NOT_RUNNING gets its own sentence; every other status shows the client's error
// text in parentheses.
CommandMessage ExportReadFailure(svc_status status, const wxString& lastErrorText) {
    const wxString detail =
        status == SVC_DAEMON_NOT_RUNNING
            ? _("The configuration could not be read because the Quillory service is not running.")
            : wxString::Format(_("The configuration could not be read (%s)."), lastErrorText);
    return {_("Could not export the configuration"), detail, kStyleError};
}

wxString ExportedText(size_t count) {
    // The count is narrowed to unsigned for the plural choice and to int for %d.
    const unsigned n = static_cast<unsigned>(count);
    return wxString::Format(wxPLURAL("Exported %d volume.", "Exported %d volumes.", n), static_cast<int>(n));
}

wxString ImportEntryProblem(const quil_volume_config& config, const wxString& folders, const quil_mem_info* memory,
                            const std::vector<ImageInUse>& images, const std::vector<wxString>& listedMountPoints,
                            const std::vector<wxString>& earlierMountPoints) {
    // The name as written: the dialog builds a mount point from a name, never one that climbs out
    // of its folder.
    const wxString written = StripTrailingSlashes(Field(config.mountPoint));
    // Any "." or ".." component refuses the name before NormalizePath could fold it away. The
    // escape character '\0' means that no character escapes the split.
    for (const wxString& part : wxSplit(written, '/', '\0'))
        if (part == "." || part == "..") return _("That name cannot be used.");
    const wxString mountPoint = NormalizePath(written);
    const wxString source = PathOrNone(config.sourcePath);
    const wxString image = PathOrNone(config.imagePath);
    // The dialog's one path field holds either an image file or a source folder.
    if (!source.empty() && !image.empty()) return _("A volume cannot have both an image file and a source folder.");
    // The checks run in a fixed order and stop at the first problem: the name, a repeated place,
    // the source folder, the image file, the size limit and the folders.
    NameCheck name;
    name.usesCustomMountPoint = !source.empty();  // mounted over its source folder, which names it
    name.name = PathBaseName(written);
    name.mountPath = written;
    name.existing = earlierMountPoints;
    wxString problem = ValidateName(name);
    // Mounted over its source folder, the name is the folder's own and is not checked; the list may
    // still not name that place twice.
    if (problem.empty() && name.usesCustomMountPoint && IsListed(mountPoint, earlierMountPoints))
        problem = _("A volume with that name already exists.");
    // The source folder check is told whether a listed volume already has this mount point,
    // because an import may overwrite that volume.
    if (problem.empty() && !source.empty())
        problem = ValidateSourceFolder(ExamineSourcePath(CleanPathText(source)), IsListed(mountPoint, listedMountPoints));
    // This check also runs when no image is set, with an empty path.
    if (problem.empty()) problem = ValidateImagePath(ExamineImagePath(CleanPathText(image)), images, mountPoint);
    // A size of zero means no limit and is not checked; the unit is the one SizeToControls would
    // show for that size.
    if (problem.empty() && config.sizeBytes != 0)
        problem = SizeLimitProblem(config.sizeBytes, SizeToControls(config.sizeBytes).unit, memory, false).detail;
    if (problem.empty()) problem = CheckFolderList(folders).detail;
    return problem;
}

void CheckImportedVolumes(std::vector<ImportedVolume>& entries, const quil_mem_info* memory,
                          std::vector<ImageInUse> images, const std::vector<wxString>& listedMountPoints) {
    // `earlier` holds only accepted entries. An entry already refused while the list was read
    // keeps its problem and blocks nothing. Example: of two entries for /mnt/work, the first is
    // accepted and recorded, and the second is refused as a repeat. `images` is a copy, so the
    // images added here stay local to this run.
    std::vector<wxString> earlier;
    for (ImportedVolume& entry : entries) {
        if (!entry.problem.empty()) continue;
        entry.problem =
            ImportEntryProblem(entry.config, entry.folders, memory, images, listedMountPoints, earlier);
        if (!entry.problem.empty()) continue;
        // Only accepted entries are rewritten, with their folder list in the form CheckFolderList
        // returns.
        entry.folders = CheckFolderList(entry.folders).list;
        // Built the same way as in ImportEntryProblem, so later entries are compared against the
        // same text.
        const wxString mountPoint = NormalizePath(StripTrailingSlashes(Field(entry.config.mountPoint)));
        earlier.push_back(mountPoint);
        // A later entry may not bind the same image file; the listed volume this one replaces keeps
        // its entry, which ValidateImagePath skips for this mount point alone.
        const wxString image = PathOrNone(entry.config.imagePath);
        if (!image.empty()) images.push_back({mountPoint, CleanPathText(image)});
    }
}

std::vector<wxString> AlreadyConfigured(const std::vector<quil_volume_config>& imported,
                                        const std::vector<wxString>& listedMountPoints) {
    std::vector<wxString> existing;
    // Gives one result per matching import entry, so an import that names a listed volume twice
    // lists it twice.
    for (const quil_volume_config& config : imported) {
        const wxString mountPoint = NormalizePath(Field(config.mountPoint));
        if (IsListed(mountPoint, listedMountPoints)) existing.push_back(mountPoint);
    }
    return existing;
}

CommandMessage AlreadyConfiguredQuestion(const std::vector<wxString>& existing) {
    // Example: {"/mnt/a", "/mnt/b"} gives "2 of these volumes already have a configuration
    // (/mnt/a, /mnt/b)."
    wxString list;
    for (const wxString& mountPoint : existing) {
        if (!list.empty()) list += ", ";
        list += mountPoint;
    }
    // The same separator is put into each of the three answer lines, outside the translated text.
    const wxString dash = wxString::FromUTF8("\xE2\x80\x94");
    return {wxString::Format(_("%d of these volumes already have a configuration (%s)."),
                             static_cast<int>(existing.size()), list),
            wxString::Format(_("Yes %s overwrite them\nNo %s keep the existing ones, import only new volumes\nCancel "
                               "%s do nothing"),
                             dash, dash, dash),
            kStyleThreeWay};
}

// Any answer other than wxYES or wxNO, such as closing the box, counts as Cancel.
ImportChoice ImportChoiceOf(int messageAnswer) {
    if (messageAnswer == wxYES) return ImportChoice::Overwrite;
    if (messageAnswer == wxNO) return ImportChoice::KeepExisting;
    return ImportChoice::Cancel;
}

std::vector<bool> ImportSelection(const std::vector<quil_volume_config>& imported,
                                  const std::vector<wxString>& listedMountPoints, bool overwrite) {
    // Holds one flag per imported config in the same order, so the caller can index both lists
    // together.
    std::vector<bool> store;
    for (const quil_volume_config& config : imported)
        store.push_back(overwrite || !IsListed(NormalizePath(Field(config.mountPoint)), listedMountPoints));
    return store;
}

wxString ImportSummary(size_t imported, size_t skipped, size_t invalid, size_t notApplied) {
    const int i = static_cast<int>(imported), s = static_cast<int>(skipped), n = static_cast<int>(invalid),
              f = static_cast<int>(notApplied);
    // Example: (3, 1, 2, 0) gives "Imported 3 volumes. 1 existing volume was skipped. 2 invalid
    // entries were skipped."
    wxString summary = wxString::Format(wxPLURAL("Imported %d volume.", "Imported %d volumes.", i), i);
    // Each added sentence is joined to the summary with a single space.
    const auto add = [&summary](const wxString& sentence) { summary = wxString::Format("%s %s", summary, sentence); };
    if (skipped != 0)
        add(wxString::Format(wxPLURAL("%d existing volume was skipped.", "%d existing volumes were skipped.", s), s));
    if (invalid != 0)
        add(wxString::Format(wxPLURAL("%d invalid entry was skipped.", "%d invalid entries were skipped.", n), n));
    if (notApplied != 0)
        add(wxString::Format(wxPLURAL("%d volume could not be applied.", "%d volumes could not be applied.", f), f));
    return summary;
}

CommandMessage ImportReportMessage(const wxString& summary, const wxString& invalidLines, const wxString& errorLines) {
    // A newline separates the two parts. The detail is empty when both lists are empty.
    wxString detail;
    if (!invalidLines.empty()) detail = wxString::Format(_("These entries were skipped:\n%s"), invalidLines);
    if (!errorLines.empty()) {
        if (!detail.empty()) detail += "\n";
        detail += wxString::Format(_("Some volumes could not be applied:\n%s"), errorLines);
    }
    return {summary, detail, kStyleWarningOk};
}
