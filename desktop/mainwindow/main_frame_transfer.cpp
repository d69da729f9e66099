// MainFrame: the Export Volume List and Import Volume List commands. Export writes the stored
// configurations of the listed volumes into one JSON file; import stores the volumes of such a file,
// asking first what to do with those already configured. Imported volumes are stored, never mounted.
#include "desktop/foundation/paths.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/utf8_text.h"
#include "desktop/foundation/volume_bounds.h"
#include "desktop/foundation/volume_list_json.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/volume_command_rules.h"
#include "desktop/mainwindow/volume_transfer_rules.h"

#include <wx/convauto.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include <string>
#include <vector>

void MainFrame::OnExportList(wxCommandEvent&) {
    std::vector<VolumeRow> rows = volumes;
    // An empty list may only mean that the service cannot be reached, or has not answered a poll yet.
    if (rows.empty() && !client.ListVolumes(rows)) {
        ShowCommandMessage(this, ExportReadFailure(client.lastStatus, client.LastErrorText()));
        return;
    }
    if (rows.empty()) {
        ShowMessage(this, _("Nothing to export"), _("There are no configured volumes to export."), kStyleInfo);
        return;
    }
    const wxString headline = _("Could not export the configuration");
    wxFileDialog dialog(this, _("Export Volume List"), wxGetHomeDir(), "volumes.json", _("JSON files (*.json)|*.json"),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString chosen = dialog.GetPath();
    const wxString path = ExportFilePath(chosen);
    // The file dialog asked about the name as typed; a file of the appended name is not replaced unasked.
    if (path != chosen && wxFileExists(path) && ShowCommandMessage(this, ReplaceExportQuestion(path)) != wxYES)
        return;

    wxBusyCursor busy;
    std::vector<quil_volume_config> configs;
    std::vector<wxString> folders;
    for (const VolumeRow& row : rows) {
        quil_volume_config config;
        if (!client.GetConfig(row.mountPoint, config)) continue;
        configs.push_back(config);
        folders.push_back(FoldersFromConfig(config));
    }
    if (configs.empty() && client.lastStatus == SVC_DAEMON_NOT_RUNNING) {
        // The service stopped since the list was polled.
        ShowCommandMessage(this, ExportReadFailure(client.lastStatus, client.LastErrorText()));
        return;
    }
    wxString text;
    if (configs.empty() || !ExportVolumesJson(configs, folders, text)) {
        ShowMessage(this, headline, _("The configuration could not be serialised."), kStyleError);
        return;
    }
    if (WriteFileReplacing(path, Utf8OrEmpty(text)) != 0) {
        ShowMessage(this, headline, wxString::Format(_("Could not write %s."), path), kStyleError);
        return;
    }
    FlashStatusMessage(ExportedText(configs.size()));
}

void MainFrame::OnImportList(wxCommandEvent&) {
    const wxString headline = _("Could not import the configuration");
    wxFileDialog dialog(this, _("Import Volume List"), wxGetHomeDir(), wxString(), _("JSON files (*.json)|*.json"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString path = dialog.GetPath();

    wxString text;
    {
        wxFile file;
        if (!file.Open(path, wxFile::read) || !file.ReadAll(&text, wxConvAuto())) {
            ShowMessage(this, headline, wxString::Format(_("Could not read %s."), path), kStyleError);
            return;
        }
    }
    std::vector<ImportedVolume> entries;
    if (!ReadVolumeList(text, entries) || entries.empty()) {
        ShowMessage(this, headline, _("The file is not a valid Quillory volume list, or contains no volumes."),
                    kStyleError);
        return;
    }

    const std::vector<wxString> listed = ConfiguredMountPoints();
    // Each volume is checked as the Add Volume dialog checks what the user types; a refused one is
    // skipped with the entries the file could not describe, and the box at the end names each with
    // its reason.
    {
        quil_mem_info memory{};
        const bool haveMemory = GetMemoryInfo(memory);
        CheckImportedVolumes(entries, haveMemory ? &memory : nullptr, ConfiguredImagePaths(), listed);
    }
    wxString invalidLines;
    std::vector<quil_volume_config> configs;
    std::vector<wxString> folders;
    for (const ImportedVolume& entry : entries) {
        if (!entry.problem.empty()) {
            invalidLines += SummaryLine(entry.label, entry.problem);
            continue;
        }
        configs.push_back(entry.config);
        folders.push_back(entry.folders);
    }
    const size_t invalid = entries.size() - configs.size();

    bool overwrite = false;
    const std::vector<wxString> existing = AlreadyConfigured(configs, listed);
    if (!existing.empty()) {
        const ImportChoice choice = ImportChoiceOf(ShowCommandMessage(this, AlreadyConfiguredQuestion(existing)));
        if (choice == ImportChoice::Cancel) return;
        overwrite = choice == ImportChoice::Overwrite;
    }

    wxBusyCursor busy;
    const std::vector<bool> store = ImportSelection(configs, listed, overwrite);
    size_t imported = 0, skipped = 0, notApplied = 0;
    wxString errors;
    for (size_t i = 0; i < configs.size(); ++i) {
        if (!store[i]) {
            ++skipped;
            continue;
        }
        if (client.SaveConfig(configs[i], folders[i])) {
            ++imported;
            continue;
        }
        ++notApplied;
        errors += SummaryLine(NormalizePath(TextFromUtf8Field(configs[i].mountPoint, QUIL_PATH_FIELD)),
                              StoreBoundOrErrorText(client.lastStatus, client.lastErrno, isRoot, client.LastErrorText()));
    }
    WakePoller();
    const wxString summary = ImportSummary(imported, skipped, invalid, notApplied);
    if (!invalidLines.empty() || !errors.empty())
        ShowCommandMessage(this, ImportReportMessage(summary, invalidLines, errors));
    else
        FlashStatusMessage(summary);
}
