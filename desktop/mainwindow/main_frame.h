// The program's one top-level window: menus, toolbar, the volume list, the RAM bar and a one-field
// status line, plus the notification-area icon that outlives the window's visibility.
//
// The frame's construction and window state live in main_frame.cpp, its events, command states and
// hover tips in main_frame_events.cpp, the poll's GUI side and the status line in main_frame_poll.cpp,
// the background job in main_frame_work.cpp, and the volume commands in the main_frame_*.cpp files
// named at their declarations below.
#pragma once

#include "desktop/foundation/service_client.h"
#include "desktop/mainwindow/poll_thread.h"
#include "desktop/mainwindow/work_texts.h"
#include "desktop/mainwindow/work_thread.h"

#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/tipwin.h>
#include <wx/weakref.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class QuilTaskBarIcon;
class RamBarPanel;
struct BoundFacts;
struct EditProgress;
struct ImageInUse;
struct UnmountAttempt;
class VolumeListModel;
class wxToolBar;
class wxMenu;

class MainFrame : public wxFrame, private PollReceiver {
public:
    MainFrame();
    ~MainFrame() override;

    // Shows, de-iconises and raises the window and restarts polling.
    void ShowAndRaise();
    // Asks for the program to end (a deferred forced close); ignored once exiting.
    void RequestExit();

    // Requests one poll; the commands call it after every change they send to the service.
    void WakePoller();
    // Ends the poll thread and waits for it; idempotent.
    void StopPoller();

    // The list's selected volume; null when nothing is selected. Valid until the model is refilled:
    // keep a copy (VolumeRow is a value) across a message box or a service call.
    const VolumeRow* GetSelectedVolume() const;
    // A copy of the selected volume, for a command that shows a message box or calls the service
    // before it is done with the row: the next poll may replace the model meanwhile.
    std::optional<VolumeRow> SelectedVolumeCopy() const;
    // The first volume of the last applied poll with exactly this mount point; null when none.
    const VolumeRow* FindVolume(const wxString& mountPoint) const;
    // Selects the first listed volume with exactly this mount point; no change when none.
    void SelectVolumeByName(const wxString& mountPoint);
    // Selects the volume at `mountPoint` once the list shows it (a volume just added, or one whose
    // rename took effect, appears with a later poll); at once when it is listed already.
    void SelectWhenListed(const wxString& mountPoint);

    // Sets the status line unless a flashed message is held.
    void ShowStatusMessage(const wxString& text);
    // Shows a command's message for at least 2,000 ms.
    void FlashStatusMessage(const wxString& text);

    // Sets the notification-area icon's image and tooltip from trayIconStyle.
    void UpdateTrayIcon();
    // Removes and deletes the notification-area icon; idempotent.
    void RemoveTrayIcon();

    // A background job (a save, mount, unmount, reload or remount) is under way.
    bool WorkUnderWay() const { return workKind != WorkKind::None; }

    // For tests: the list control, its model and the RAM bar.
    wxDataViewCtrl* VolumeList() const { return list; }
    VolumeListModel* ListModel() const { return model; }
    RamBarPanel* RamBar() const { return ramBar; }
    wxToolBar* ToolBar() const { return toolBar; }
    // For tests: how many poll results the window has applied to the list so far.
    unsigned AppliedPolls() const { return appliedPolls; }
    // For tests: the last message a command flashed into the status line, and how many were flashed so
    // far. The line itself is the poll's again two seconds later.
    const wxString& LastFlashedMessage() const { return lastFlashed; }
    unsigned FlashedMessages() const { return flashCount; }

private:
    // Construction (main_frame.cpp).
    void CreateMenuBar();
    wxMenu* CreateVolumeMenu(bool contextMenu);
    wxMenu* CreateLanguageMenu();
    void CreateControls();
    wxToolBar* CreateToolBar(wxWindow* parent);
    void RestoreWindowSize();
    void RestoreColumnWidths();
    void SaveWindowState();
    void OnContextMenu(wxDataViewEvent& event);
    // The context menu from the keyboard (Shift+F10, the Menu key).
    void OnContextMenuKey(wxContextMenuEvent& event);
    // The list's context menu at `at` (list coordinates; wxDefaultPosition: the mouse pointer).
    void ShowContextMenu(const wxPoint& at);

    // Events (main_frame_events.cpp).
    void BindEvents();
    void OnClose(wxCloseEvent& event);
    void OnCloseTimer(wxTimerEvent& event);
    void OnExit(wxCommandEvent& event);
    void OnUpdateVolumeCommand(wxUpdateUIEvent& event);
    void OnUpdateImportList(wxUpdateUIEvent& event);
    void OnListMotion(wxMouseEvent& event);
    void OnTooltipTimer(wxTimerEvent& event);
    void CloseTipWindow();

    // The poll's GUI side and the status line (main_frame_poll.cpp).
    void StartPoller();
    void PostPollResult() override;
    void OnPollTimer(wxTimerEvent& event);
    void OnPollResult();
    void ApplyPollResult(PollResult& result);
    void RefreshList();
    void UpdateRowTexts();
    void UpdateStatusLine(const quil_io_counters* counters, int statsStatus);
    void OnStatusBarClick(wxMouseEvent& event);
    void OnStatusTimer(wxTimerEvent& event);
    void OnConnectTimer(wxTimerEvent& event);

    // Commands.
    void OnAdd(wxCommandEvent& event);
    void OnProperties(wxCommandEvent& event);
    void OnDelete(wxCommandEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void OnMount(wxCommandEvent& event);
    void OnUnmount(wxCommandEvent& event);
    void OnMountAll(wxCommandEvent& event);
    void OnUnmountAll(wxCommandEvent& event);
    void OnSave(wxCommandEvent& event);
    void OnSaveAs(wxCommandEvent& event);
    void OnReload(wxCommandEvent& event);
    void OnBrowse(wxCommandEvent& event);
    void OnResize(wxCommandEvent& event);
    void OnSettings(wxCommandEvent& event);
    void OnExportList(wxCommandEvent& event);
    void OnImportList(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnLanguage(wxCommandEvent& event);
    void OnItemActivated(wxDataViewEvent& event);

    // The background job (main_frame_work.cpp). Runs `job` off the GUI thread with a client of its
    // own; until its results are back (and handled) the volume commands are disabled, the rows of
    // `mountPoints` show what is under way and so does the status line. One job at a time.
    void StartWork(WorkKind kind, std::vector<wxString> mountPoints, WorkJob job);
    // A job's results, on the GUI thread; `token` names the job they belong to.
    void OnWorkFinished(uint64_t token, const WorkDone& done);
    // Ends a running job without waiting for the service (its request is cancelled) and drops its
    // results; idempotent.
    void StopWork();

    // Volume commands: the helpers every command shares (main_frame_volume_helpers.cpp); mount,
    // unmount, delete and reload (main_frame_mount.cpp); save and save-as (main_frame_save.cpp);
    // settings, language, help, about, browse and refresh (main_frame_settings.cpp); export and import
    // of the volume list (main_frame_transfer.cpp).
    // The error box: the headline and the client's last error.
    void ShowError(const wxString& headline);
    // True, after saying why, when whoever holds `row` keeps this user from command `id` (the
    // service would refuse it): the command is not begun.
    bool RefusedForHolder(int id, const VolumeRow& row);
    // Another listed volume (not the one at `ownMountPoint`) names the same path as `newMountPoint`.
    bool MountPointTaken(const wxString& newMountPoint, const wxString& ownMountPoint) const;
    // What the window knows to word the service's bounds of a volume of `requestedSize` bytes.
    BoundFacts BoundFactsFor(uint64_t requestedSize) const;
    // The message after a failed mount of `config`.
    void ShowMountError(const quil_volume_config& config, const RequestResult& result);
    // The message after a mount that follows a discarding unmount failed.
    void ShowRemountError(const quil_volume_config& config, const RequestResult& result);
    // The in-use and write-back boxes; an UnmountAnswer.
    int AskVolumeInUse(const wxString& mountPoint, const wxString& users, const wxString& hint);
    int AskWritebackFailed(const wxString& mountPoint, bool noSpace);
    int AskSaveFailed(const wxString& mountPoint, bool noSpace, const wxString& reason);
    // Unmounts in the background with the in-use and write-back boxes, Retry and Force;
    // `finished` gets whether the volume was unmounted, on the GUI thread.
    void UnmountVolume(const wxString& mountPoint, uint32_t flags, const wxString& hint, WorkKind kind,
                       std::function<void(bool unmounted)> finished);
    // Mounts `config` in the background (with `folders`, one a line, when given; else the record's
    // own folders field); `finished` gets the result on the GUI thread.
    void MountVolume(const quil_volume_config& config, std::optional<wxString> folders, WorkKind kind,
                     std::function<void(const RequestResult&)> finished);
    // One pass of Unmount All over the volumes still `pending`, with the errors so far; asks Retry,
    // Force Unmount or Cancel for those still mounted after it, and ends with the summary.
    void UnmountAllPass(std::vector<wxString> pending, uint32_t flags, wxString errors);
    // Mounts an added or edited volume in the background, shows a failure, and wakes the poll. Once
    // mounted, the volume at `selectAfter` (not empty: the name a rename gave it) is selected.
    void MountAndReport(const quil_volume_config& config, const wxString& folders,
                        const wxString& selectAfter = wxString());
    // Starts the one background save; an empty `newImagePath` saves in place.
    void StartSave(const wxString& mountPoint, const wxString& newImagePath);
    // The save's completion, on the GUI thread.
    void OnSaveFinished(const wxString& mountPoint, const wxString& newImagePath, const RequestResult& saved);

    // Add, properties, rename and resize (main_frame_add.cpp, main_frame_resize.cpp).
    // The mount point of every listed volume, in list order (the Add Volume dialog's existing names,
    // and what an import counts as configured).
    std::vector<wxString> ConfiguredMountPoints() const;
    // Every listed volume with the image file it is bound to.
    std::vector<ImageInUse> ConfiguredImagePaths() const;
    // The live volumes the user holds, as the last poll counted them, without `except` (a volume being
    // edited; null: none).
    HeldVolumes HeldByUser(const VolumeRow* except) const;
    // Stores an edited configuration, moving it when its mount point changed; shows why it could not,
    // with what the edit had done before (`done`).
    bool StoreChangedConfig(const wxString& oldMountPoint, const quil_volume_config& newConfig,
                            const wxString& newFolders, const quil_volume_config& oldConfig,
                            const wxString& oldFolders, const EditProgress& done);
    // Applies an edit of a mounted volume that needs a remount, asking the user first.
    void ApplyByRemount(const VolumeRow& row, const wxString& current, const quil_volume_config& newConfig,
                        const wxString& newFolders, const quil_volume_config& oldConfig, const wxString& oldFolders,
                        const EditProgress& done);
    // A size change of a mounted volume: stored, then applied to the live volume.
    void ResizeLive(const wxString& current, const quil_volume_config& newConfig, const wxString& newFolders,
                    const quil_volume_config& oldConfig, const wxString& oldFolders, const EditProgress& done);

    ServiceClient client;
    std::vector<VolumeRow> volumes;
    HeldVolumes heldVolumes;  // the live volumes the user holds, from the last poll
    QuilTaskBarIcon* trayIcon = nullptr;
    int trayIconStyle = 0;
    bool exiting = false;
    bool isRoot = false;
    bool mayModify = false;
    wxDataViewCtrl* list = nullptr;
    VolumeListModel* model = nullptr;
    wxDataViewColumn* imageColumn = nullptr;
    int imageColumnMode = -1;
    RamBarPanel* ramBar = nullptr;
    wxToolBar* toolBar = nullptr;
    wxTimer pollTimer;
    Poller poller;  // the poll thread and the block it shares with this window
    unsigned appliedPolls = 0;
    wxString lastFlashed;
    unsigned flashCount = 0;
    WorkKind workKind = WorkKind::None;  // the background job under way
    std::vector<wxString> workNames;     // the volumes it acts on
    std::thread workThread;
    std::shared_ptr<WorkShared> workShared;  // the running job's link to this window; null when none
    uint64_t workToken = 0;                  // names the running job; results of an older one are dropped
    // This window as the job's queued results find it: checked, and only read, on the GUI thread.
    std::shared_ptr<wxWeakRef<MainFrame>> selfRef;
    bool statSpeed = true;
    bool haveSample = false;
    bool haveStats = false;
    int lastStatsStatus = 0;
    quil_io_counters lastCounters{};
    int64_t lastSampleMs = 0;  // steady clock
    int connectSeconds = -1;
    wxTimer connectTimer;
    bool troubleshooterLaunched = false;
    uint64_t readRate = 0;
    uint64_t writeRate = 0;
    wxString statusText;
    int64_t holdUntilMs = 0;  // steady clock
    wxTimer statusTimer;
    wxTimer tooltipTimer;
    wxTimer closeTimer;
    wxString tooltipText;
    wxRect tooltipRect;
    int hoverRow = -1;
    int hoverColumn = -1;
    wxTipWindow* tipWindow = nullptr;
    wxString selectWhenListed;  // SelectWhenListed's volume, until the list shows it
    std::vector<wxString> languageCodes;
    wxString currentLanguage;
    bool languageChangePending = false;
};
