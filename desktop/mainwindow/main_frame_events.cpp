// MainFrame: event bindings, command states, closing, and the hover tips of the list.
#include "desktop/foundation/autostart.h"
#include "desktop/foundation/platform.h"
#include "desktop/foundation/single_instance.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/command_states.h"
#include "desktop/mainwindow/list_tooltips.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/modal_dialogs.h"
#include "desktop/mainwindow/volume_list_model.h"

#include <wx/dialog.h>
#include <wx/taskbar.h>

namespace {

// How often a close that waits for modal dialogs to end looks again.
constexpr int kCloseRecheckMs = 100;

}  // namespace

void MainFrame::BindEvents() {
    Bind(wxEVT_MENU, &MainFrame::OnAdd, this, ID_ADD);
    Bind(wxEVT_MENU, &MainFrame::OnProperties, this, ID_PROPERTIES);
    Bind(wxEVT_MENU, &MainFrame::OnDelete, this, ID_DELETE);
    Bind(wxEVT_MENU, &MainFrame::OnRefresh, this, ID_REFRESH);
    Bind(wxEVT_MENU, &MainFrame::OnMount, this, ID_MOUNT);
    Bind(wxEVT_MENU, &MainFrame::OnUnmount, this, ID_UNMOUNT);
    Bind(wxEVT_MENU, &MainFrame::OnMountAll, this, ID_MOUNT_ALL);
    Bind(wxEVT_MENU, &MainFrame::OnUnmountAll, this, ID_UNMOUNT_ALL);
    Bind(wxEVT_MENU, &MainFrame::OnSave, this, ID_SAVE);
    Bind(wxEVT_MENU, &MainFrame::OnReload, this, ID_RELOAD);
    Bind(wxEVT_MENU, &MainFrame::OnBrowse, this, ID_BROWSE);
    Bind(wxEVT_MENU, &MainFrame::OnResize, this, ID_RESIZE);
    Bind(wxEVT_MENU, &MainFrame::OnSaveAs, this, ID_SAVE_AS);
    Bind(wxEVT_MENU, &MainFrame::OnExportList, this, ID_EXPORT_LIST);
    Bind(wxEVT_MENU, &MainFrame::OnImportList, this, ID_IMPORT_LIST);
    Bind(wxEVT_MENU, &MainFrame::OnSettings, this, ID_SETTINGS);
    Bind(wxEVT_MENU, &MainFrame::OnHelp, this, ID_HELP);
    Bind(wxEVT_MENU, &MainFrame::OnAbout, this, ID_ABOUT);
    Bind(wxEVT_MENU, &MainFrame::OnExit, this, ID_EXIT);

    // Each timer reaches only its own handler: the poll timer has an id of its own too.
    Bind(wxEVT_TIMER, &MainFrame::OnPollTimer, this, pollTimer.GetId());
    Bind(wxEVT_TIMER, &MainFrame::OnTooltipTimer, this, ID_TIMER_TOOLTIP);
    Bind(wxEVT_TIMER, &MainFrame::OnStatusTimer, this, ID_TIMER_STATUS);
    Bind(wxEVT_TIMER, &MainFrame::OnConnectTimer, this, ID_TIMER_CONNECT);
    Bind(wxEVT_TIMER, &MainFrame::OnCloseTimer, this, ID_TIMER_CLOSE);

    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::OnClose, this);

    list->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &MainFrame::OnContextMenu, this);
    list->Bind(wxEVT_CONTEXT_MENU, &MainFrame::OnContextMenuKey, this);
    list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &MainFrame::OnItemActivated, this);
    list->GetMainWindow()->Bind(wxEVT_MOTION, &MainFrame::OnListMotion, this);

    Bind(wxEVT_UPDATE_UI, &MainFrame::OnUpdateVolumeCommand, this, ID_ADD, ID_SAVE_AS);
    Bind(wxEVT_UPDATE_UI, &MainFrame::OnUpdateImportList, this, ID_IMPORT_LIST);
}

void MainFrame::OnUpdateVolumeCommand(wxUpdateUIEvent& event) {
    const int id = event.GetId();
    if (id == ID_REFRESH) return;
    const VolumeRow* selected = GetSelectedVolume();
    event.Enable(IsCommandEnabled(id, CommandContext{WorkUnderWay(), mayModify, selected}));
    if (id == ID_RELOAD) event.SetText(ReloadLabel(selected));
}

void MainFrame::OnUpdateImportList(wxUpdateUIEvent& event) {
    event.Enable(IsCommandEnabled(ID_IMPORT_LIST, CommandContext{WorkUnderWay(), mayModify, nullptr}));
}

void MainFrame::OnExit(wxCommandEvent&) {
    if (!exiting) RequestExit();
}

void MainFrame::RequestExit() {
    exiting = true;
    CallAfter([this] { Close(true); });
}

void MainFrame::OnClose(wxCloseEvent& event) {
    // Modal path: cancel the open dialogs and end once they are gone. GTK's message boxes end in
    // their own loop, later than the toolkit's dialogs, so the frame looks again on a timer rather
    // than posting close after close.
    if (OpenModalDialogCount() > 0 || !IsEnabled()) {
        CancelOpenModalDialogs();
        exiting = true;
        if (!closeTimer.IsRunning()) closeTimer.Start(kCloseRecheckMs);
        if (event.CanVeto()) event.Veto();
        return;
    }

    // Hide path: the program stays behind its notification-area icon. Without a notification area
    // there is no icon to bring the window back, so closing ends the program.
    if (event.CanVeto() && !exiting && !languageChangePending && IsAutostartEnabled() &&
        wxTaskBarIcon::IsAvailable()) {
        pollTimer.Stop();
        tooltipTimer.Stop();
        CloseTipWindow();
        statusTimer.Stop();
        connectTimer.Stop();
        Show(false);
        event.Veto();
        return;
    }

    // Shutdown path.
    StopSingleInstance();
    SaveWindowState();
    pollTimer.Stop();
    tooltipTimer.Stop();
    statusTimer.Stop();
    connectTimer.Stop();
    closeTimer.Stop();
    CloseTipWindow();
    StopPoller();
    StopWork();  // a running job's request is cancelled, not waited for
    RemoveTrayIcon();
    Destroy();
}

void MainFrame::OnCloseTimer(wxTimerEvent&) {
    if (OpenModalDialogCount() > 0 || !IsEnabled()) {
        CancelOpenModalDialogs();  // one opened since the last look
        return;
    }
    closeTimer.Stop();
    Close(true);
}

void MainFrame::CloseTipWindow() {
    if (tipWindow) {
        tipWindow->SetTipWindowPtr(nullptr);
        tipWindow->Close();
        tipWindow = nullptr;
    }
}

void MainFrame::OnListMotion(wxMouseEvent& event) {
    event.Skip();
    const wxPoint point = BinWindowToWidgetCoords(list, event.GetPosition());
    wxDataViewItem item;
    wxDataViewColumn* column = nullptr;
    list->HitTest(point, item, column);
    int row = -1, col = -1;
    if (column != nullptr && (column->GetModelColumn() == COL_COMPRESSION || column->GetModelColumn() == COL_FLAGS)) {
        col = static_cast<int>(column->GetModelColumn());
        row = item.IsOk() ? static_cast<int>(model->GetRow(item)) : -1;
    }
    if (row == hoverRow && col == hoverColumn && (tooltipTimer.IsRunning() || tipWindow)) return;
    hoverRow = row;
    hoverColumn = col;
    tooltipTimer.Stop();
    CloseTipWindow();
    if (row < 0 || col == -1) return;
    const VolumeRow* r = model->RowAt(static_cast<unsigned>(row));
    if (r == nullptr) return;
    tooltipText = CellTooltip(*r, static_cast<unsigned>(col));
    wxRect rect = list->GetItemRect(item, column);
    rect.SetPosition(list->ClientToScreen(rect.GetPosition()));
    tooltipRect = rect;
    tooltipTimer.StartOnce(500);
}

void MainFrame::OnTooltipTimer(wxTimerEvent&) {
    if (tooltipText.empty() || tipWindow) return;
    tipWindow = new wxTipWindow(list, tooltipText, 400, &tipWindow, &tooltipRect);
}
