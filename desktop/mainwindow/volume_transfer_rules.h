// The rules of the Export Volume List and Import Volume List commands: the exported file's name, its
// safe replacement, how an imported list is merged into the configured volumes, and the messages.
#pragma once

#include "client/client.h"
#include "desktop/dialogs/add_volume_rules.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/volume_list_json.h"
#include "desktop/mainwindow/command_message.h"

#include <wx/string.h>

#include <cstddef>
#include <string_view>
#include <vector>

// The chosen path with ".json" appended when its file name has no extension.
wxString ExportFilePath(const wxString& chosen);

// The question before replacing an existing file whose name the user did not type (".json" was
// appended after the file dialog's own overwrite question).
CommandMessage ReplaceExportQuestion(const wxString& path);

// Writes `bytes` as the file at `path`: into a new file beside it (permissions 0666 less the umask),
// flushed to disk and then renamed over `path`, so a failure never leaves part of a file behind.
// 0 or -errno.
int WriteFileReplacing(const wxString& path, std::string_view bytes);

// The box when the configuration could not be read for the export: the service is not running
// (`status` SVC_DAEMON_NOT_RUNNING), or another failure with the client's error text.
CommandMessage ExportReadFailure(svc_status status, const wxString& lastErrorText);

// "Exported %d volume." (plural by count).
wxString ExportedText(size_t count);

// Why an imported volume cannot be stored, checked as the Add Volume dialog checks what the user typed:
// the name of its mount point (`earlierMountPoints`: the sound entries before it in the list, whose
// names it may not repeat), its source folder, its image file (a regular file, or absent in an
// existing folder, bound to no other listed or imported volume, and never beside a source folder),
// its size limit (none, or within `memory`; null: unknown) and its folders. Empty when it can be
// stored. `listedMountPoints`: the configured volumes, which an import may overwrite.
wxString ImportEntryProblem(const quil_volume_config& config, const wxString& folders, const quil_mem_info* memory,
                            const std::vector<ImageInUse>& images, const std::vector<wxString>& listedMountPoints,
                            const std::vector<wxString>& earlierMountPoints = {});

// Runs ImportEntryProblem over the sound entries of a read list, in order, each against the ones
// before it: a refused entry gets its problem; an accepted one gets its folders in the form the
// dialog stores (one folder a line, parts joined by single '/').
void CheckImportedVolumes(std::vector<ImportedVolume>& entries, const quil_mem_info* memory,
                          std::vector<ImageInUse> images, const std::vector<wxString>& listedMountPoints);

// The normalised mount points of the imported volumes that a listed volume already has (the same
// folder, however written), in import order.
std::vector<wxString> AlreadyConfigured(const std::vector<quil_volume_config>& imported,
                                        const std::vector<wxString>& listedMountPoints);

// The question when some imported volumes are configured already: Yes overwrites them, No keeps them.
CommandMessage AlreadyConfiguredQuestion(const std::vector<wxString>& existing);

enum class ImportChoice { Cancel, Overwrite, KeepExisting };
ImportChoice ImportChoiceOf(int messageAnswer);

// Which imported volumes are stored: every new one, and the configured ones only with `overwrite`.
std::vector<bool> ImportSelection(const std::vector<quil_volume_config>& imported,
                                  const std::vector<wxString>& listedMountPoints, bool overwrite);

// "Imported %d volumes." with the existing volumes skipped, the entries of the file that could not be
// used and the volumes the service refused, each sentence only when its count is not 0; together the
// counts are the file's entries.
wxString ImportSummary(size_t imported, size_t skipped, size_t invalid, size_t notApplied = 0);

// The box when entries were skipped as invalid or volumes could not be stored (each list one
// "%s: %s\n" line per entry; either may be empty).
CommandMessage ImportReportMessage(const wxString& summary, const wxString& invalidLines, const wxString& errorLines);
