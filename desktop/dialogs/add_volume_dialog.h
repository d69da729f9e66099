// AddVolumeDlg: the modal dialog in which the user describes a new volume ("Add Volume") or changes a
// configured one ("Volume Properties"). It changes nothing by itself: after OK the main window reads
// the configuration, the Create Folders text and whether to mount at once, and sends them.
//
// Construction, layout, modes and input live in add_volume_dialog.cpp; the checks, the status line
// and OK in add_volume_dialog_ok.cpp; the examination of the path and the background probe and walk
// in add_volume_dialog_probes.cpp. The rules themselves are display-free (add_volume_rules.h).
#pragma once

#include "desktop/dialogs/add_volume_rules.h"
#include "desktop/dialogs/size_field.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class wxBoxSizer;
class wxCheckBox;
class wxChoice;
class wxGenericHyperlinkCtrl;
class wxHyperlinkEvent;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

class AddVolumeDlg : public wxDialog {
public:
    // `mountPoints`: every listed volume's mount point; `existing`: the volume to edit, or null to add
    // one; `imagesInUse`: the listed volumes' image files; `held`: the live volumes the user holds
    // (without the edited one), for the free RAM line. All are copied.
    AddVolumeDlg(wxWindow* parent, const std::vector<wxString>& mountPoints, const ExistingVolume* existing,
                 const std::vector<ImageInUse>& imagesInUse = {}, const HeldVolumes& held = {});
    ~AddVolumeDlg() override;

    // What accepting the input takes besides the checks: the caller's store of the volume, run before
    // the dialog ends. When it returns false (having said why, with the dialog as parent) the dialog
    // stays open with the input as typed, so nothing the user typed is lost.
    using AcceptStep = std::function<bool(const quil_volume_config& config, const wxString& folders)>;
    void SetAcceptStep(AcceptStep step) { acceptStep = std::move(step); }

    // Results, meaningful after ShowModal returned wxID_OK.
    const quil_volume_config& GetVolumeConfig() const { return config; }
    const wxString& GetFolders() const { return foldersText; }
    bool GetMountNow() const { return mountNow; }

private:
    // Construction, layout and input (add_volume_dialog.cpp).
    void BuildLayout();
    void BindEvents(wxWindow* browse, wxWindow* advanced);
    void LoadVolume(const ExistingVolume& existing);
    void UpdateModeLabels();
    void UpdateControls();
    void UpdateMountPointPreview();
    bool UsesCustomMountPoint() const;
    wxString GetVolumeName() const;
    wxString GetMountPath() const;
    void SetSizeControls(uint64_t bytes);
    uint64_t GetRequestedSize() const;
    void OnToggleSource(wxHyperlinkEvent& event);
    void OnAdvanced(wxCommandEvent& event);
    void OnBrowse(wxCommandEvent& event);

    // Checks, status line and OK (add_volume_dialog_ok.cpp).
    wxString ValidateImagePath() const;
    wxString ValidateSourceFolder() const;
    wxString GetSourceError() const;
    wxString GetPathError() const;
    bool CanProbeSource() const;
    bool IsSourceReady() const;
    bool IsProbeCurrent() const;
    bool IsOriginalPath(const wxString& path) const;
    wxString ValidateName() const;
    bool ValidateFolderList(wxString& out);
    void UpdateStatus();
    // Shows `text` in the status line, wrapped to the width of the path column; the dialog's height
    // follows.
    void ShowStatusText(const wxString& text);
    VolumeInputs ReadInputs(const wxString& path) const;
    void OnOK(wxCommandEvent& event);

    // Examination and background work (add_volume_dialog_probes.cpp).
    void RefreshPathState();
    void RefreshImageState();
    void RefreshSourceState();
    void ApplyImageDefaults();
    void OnTimer(wxTimerEvent& event);
    void StartSourceProbe();
    void CancelSourceProbe();
    void StartFolderWalk(const wxString& folder);
    void OnProbeDone(const wxString& folder, int generation, int status, uint32_t error);
    void OnWalkDone(const wxString& folder, int generation, int result, uint64_t bytes, uint32_t files);
    void SetProbeResult(const wxString& folder, int status, uint32_t error);
    void CancelFolderWalk();

    bool isProperties = false;
    bool wasMounted = false;
    bool mountNow = false;
    uint32_t origFlags = 0;
    uint32_t origNoAutoSave = 0;
    uint32_t origMode = 0;
    std::vector<wxString> existingMountPoints;
    std::vector<ImageInUse> imagesInUse;
    bool hadBackingPath = false;
    wxString origBackingPath;
    wxString origMountPoint;
    wxString effectiveMountPoint;
    bool nameOverridden = false;
    wxString savedName;
    wxString baseFolder;
    wxString origFolders;
    wxString shownFolders;  // the Create Folders field as loaded
    // Volume Properties: the stored configuration and how it was shown.
    bool hasStored = false;
    quil_volume_config storedConfig{};
    VolumeInputs shownInputs;

    quil_volume_config config{};
    wxString foldersText;
    AcceptStep acceptStep;

    bool sourceMode = false;
    wxString otherModePath;
    bool periodicSave = false;
    int saveMinutes = kDefaultSaveMinutes;
    bool noTrash = false;
    bool wipeMemory = false;

    ImageExamination image;  // the image path last examined
    bool userValuesSaved = false;
    wxString appliedImagePath;
    wxString savedSizeText = "1";
    int savedUnit = 0;
    int savedCompression = 0;

    SourceExamination source;  // the source folder last examined

    wxString probedPath;
    int probeStatus = 0;
    uint32_t probeErrno = 0;  // the errno detail of the service's verdict
    wxString probeInFlightPath;
    std::atomic<int> probeGeneration{0};
    // One probe thread at a time. A probe for a folder no longer wanted is cancelled in the client
    // library, and the next one starts when its thread has reported back.
    std::thread probeThread;
    bool probeRunning = false;
    bool probeWanted = false;
    std::atomic<bool> probeThreadDone{true};

    wxString walkedPath;
    bool walkComplete = false;
    uint64_t walkBytes = 0;
    uint32_t walkFiles = 0;
    std::atomic<int> walkGeneration{0};

    wxTimer debounceTimer;
    std::thread walkThread;
    std::vector<std::thread> retiredThreads;

    std::unique_ptr<SizeField> sizeField;
    wxChoice* unitChoice = nullptr;
    wxStaticText* freeRamLabel = nullptr;
    wxTextCtrl* nameField = nullptr;
    wxStaticText* pathLabel = nullptr;
    wxTextCtrl* pathField = nullptr;
    wxStaticText* statusLabel = nullptr;
    wxString statusText;  // the status line's text before wrapping
    wxWindow* browseButton = nullptr;
    wxGenericHyperlinkCtrl* modeLink = nullptr;
    wxChoice* compressionChoice = nullptr;
    wxStaticText* mountPointLabel = nullptr;
    wxTextCtrl* foldersField = nullptr;
    wxCheckBox* startupCheck = nullptr;
    wxCheckBox* saveAtShutdownCheck = nullptr;
};

// A vertical box of a label (2 pixels below it) over `inner`; the label control through `labelOut`.
wxSizer* MakeLabeledRow(wxWindow* parent, const wxString& label, wxSizer* inner, wxStaticText** labelOut = nullptr);
