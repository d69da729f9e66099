// MainFrame: the GUI side of the poll, the list refresh that keeps the selection, and the status line.
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/troubleshooter.h"
#include "desktop/mainwindow/command_states.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/modal_dialogs.h"
#include "desktop/mainwindow/ram_bar_panel.h"
#include "desktop/mainwindow/status_line.h"
#include "desktop/mainwindow/volume_list_model.h"

#include <wx/config.h>
#include <wx/statusbr.h>
#include <wx/time.h>

namespace {

// How long, in milliseconds, a flashed message keeps ordinary status updates from replacing it.
constexpr int kHoldMs = 2000;
// Interval of the connect countdown timer; each tick adds one to `connectSeconds`.
constexpr int kConnectTickMs = 1000;

}  // namespace

void MainFrame::StartPoller() {
    poller.Start(this);
}

void MainFrame::WakePoller() {
    poller.Wake();
}

void MainFrame::StopPoller() {
    poller.Stop();
}

// Poll thread, with the shared lock held: only queue the call. StopPoller clears the receiver before
// the window goes, and the toolkit drops the queued calls of a window it destroys.
void MainFrame::PostPollResult() {
    // CallAfter queues OnPollResult on the window's event loop instead of running it on the poll
    // thread.
    CallAfter(&MainFrame::OnPollResult);
}

// Applies any waiting result, then asks for the next poll unless a job runs or a modal dialog is
// open. In those cases the timer pauses polling.
void MainFrame::OnPollTimer(wxTimerEvent&) {
    OnPollResult();
    if (!WorkUnderWay() && OpenModalDialogCount() == 0) WakePoller();
}

void MainFrame::OnPollResult() {
    // While the poller is stopped or a modal dialog is open, the result is left with the poller
    // and the list does not change under the dialog.
    if (!poller.Running() || OpenModalDialogCount() > 0) return;
    PollResult result;
    // Take returns false when there is nothing to apply, and the list is then left as it is.
    if (poller.Take(result)) ApplyPollResult(result);
}

void MainFrame::ApplyPollResult(PollResult& result) {
    ++appliedPolls;
    // The rows are moved out, so `result` must not be read for rows after this line.
    volumes = std::move(result.rows);
    heldVolumes = result.held;
    SortVolumes(volumes);
    // Permission to modify is recomputed on every applied poll from the service's answers.
    mayModify = MayModify(isRoot, result.settingsOk, result.allowStandardUsers);
    // The RAM held by volumes counts only when the stats request succeeded; otherwise the bar is
    // given 0.
    const uint64_t volumeRam = result.statsStatus == SVC_OK ? result.moduleStatus.ramHeld : 0;
    RefreshList();
    quil_mem_info memory{};
    // When memory information cannot be read, the bar keeps its previous figures.
    if (GetMemoryInfo(memory)) ramBar->SetFigures(memory.totalBytes, memory.availableBytes, volumeRam);
    // A non-null counters pointer marks a fresh sample; the timer handlers pass null to redraw
    // from stored values.
    UpdateStatusLine(&result.ioCounters, result.statsStatus);
}

void MainFrame::RefreshList() {
    wxString selected;
    // The selection is remembered by mount point, because replacing the model's rows loses it.
    if (const VolumeRow* row = GetSelectedVolume()) selected = row->mountPoint;
    UpdateRowTexts();
    std::vector<VolumeRow> fresh = volumes;
    // When the same volumes are present in the same order, the rows are swapped and each is marked
    // changed, so the view keeps its rows. Any other change resets the model with the new row
    // count.
    if (SameVolumesInOrder(model->Rows(), fresh)) {
        model->SwapRows(fresh);
        for (unsigned i = 0; i < model->Rows().size(); ++i) model->RowChanged(i);
    } else {
        model->SwapRows(fresh);
        model->Reset(static_cast<unsigned>(model->Rows().size()));
    }
    if (!selected.empty()) SelectVolumeByName(selected);
    // `selectWhenListed` stays set across polls until that mount point appears. It is then
    // selected, scrolled into view and cleared.
    if (!selectWhenListed.empty() && FindVolume(selectWhenListed) != nullptr) {
        SelectVolumeByName(selectWhenListed);
        list->EnsureVisible(list->GetSelection());
        selectWhenListed.clear();
    }
}

void MainFrame::UpdateRowTexts() {
    // FillRowTexts also marks the rows named in `workNames` for the running job kind. The column
    // title is set only when the returned mode differs from the last one.
    const int mode =
        FillRowTexts(volumes, RowMarks{workNames, WorkRowMark(workKind)}, wxGetUTCTimeMillis().GetValue());
    if (mode == imageColumnMode) return;
    imageColumnMode = mode;
    imageColumn->SetTitle(PathColumnTitle(mode));
}

void MainFrame::ShowStatusMessage(const wxString& text) {
    // During a hold, ordinary messages are dropped, not queued; the status timer redraws once the
    // hold ends.
    if (SteadyMs() < holdUntilMs) return;
    // An unchanged text is not written again.
    if (text == statusText) return;
    statusText = text;
    SetStatusText(text, 0);
}

void MainFrame::FlashStatusMessage(const wxString& text) {
    lastFlashed = text;
    ++flashCount;
    statusText = text;
    SetStatusText(text, 0);
    // The hold starts now. `statusTimer` fires once when it ends so the regular line returns.
    holdUntilMs = SteadyMs() + kHoldMs;
    statusTimer.StartOnce(kHoldMs);
}

void MainFrame::UpdateStatusLine(const quil_io_counters* counters, int statsStatus) {
    // While a job runs, this poll's counters are not used and the stored sample stays as it was.
    if (WorkUnderWay()) return;  // the status line says what the job does
    if (counters != nullptr) {
        lastStatsStatus = statsStatus;
        if (statsStatus != SVC_OK) {
            // A failed stats request forgets the sample, so the first rate after recovery shows as
            // 0.
            haveSample = false;
            haveStats = false;
        } else {
            const int64_t now = SteadyMs();
            // A rate needs an earlier sample and a positive time gap; otherwise both rates are 0.
            if (haveSample && now - lastSampleMs > 0) {
                readRate = RateOf(lastCounters.readBytes, counters->readBytes, now - lastSampleMs);
                writeRate = RateOf(lastCounters.writeBytes, counters->writeBytes, now - lastSampleMs);
            } else {
                readRate = writeRate = 0;
            }
            lastCounters = *counters;
            lastSampleMs = now;
            haveSample = haveStats = true;
            // A successful sample resets the connect countdown and allows the troubleshooter to
            // launch again after a later outage.
            connectSeconds = -1;
            troubleshooterLaunched = false;
            connectTimer.Stop();
        }
    }
    // Timer calls pass no counters, so this shows the last stored rates while stats remain valid.
    if (haveStats) {
        ShowStatusMessage(RamStatusLine(statSpeed, readRate, writeRate, lastCounters));
        return;
    }
    // A failure other than an unreachable service shows an empty status line.
    if (!IsServiceUnreachable(lastStatsStatus)) {
        ShowStatusMessage(wxString());
        return;
    }
    if (connectSeconds < 0) connectSeconds = 0;
    // After `kConnectSeconds` ticks the countdown stops and "not running" stays shown. The
    // troubleshooter launches once per outage, until a successful sample clears the flag.
    if (connectSeconds > kConnectSeconds - 1) {
        connectTimer.Stop();
        ShowStatusMessage(NotRunningText());
        if (!troubleshooterLaunched) {
            troubleshooterLaunched = true;
            LaunchTroubleshooter();
        }
        return;
    }
    if (!connectTimer.IsRunning()) connectTimer.Start(kConnectTickMs);
    // Shows the seconds left: after 3 ticks it shows kConnectSeconds - 3.
    ShowStatusMessage(ConnectingText(kConnectSeconds - connectSeconds));
}

void MainFrame::OnConnectTimer(wxTimerEvent&) {
    if (OpenModalDialogCount() > 0) return;
    // The count stops at `kConnectSeconds` and does not advance while a modal dialog is open.
    if (connectSeconds >= 0 && connectSeconds < kConnectSeconds) ++connectSeconds;
    UpdateStatusLine(nullptr, 0);
}

void MainFrame::OnStatusTimer(wxTimerEvent&) {
    if (OpenModalDialogCount() > 0) return;
    UpdateStatusLine(nullptr, 0);
}

void MainFrame::OnStatusBarClick(wxMouseEvent& event) {
    // Switches which figures RamStatusLine shows, and stores the choice under "StatSpeed".
    statSpeed = !statSpeed;
    GetStatusBar()->SetToolTip(StatusLineTip(statSpeed));
    if (wxConfigBase* config = wxConfigBase::Get()) {
        config->Write("StatSpeed", statSpeed);
        config->Flush();
    }
    // Ending the hold lets the line in the new mode show immediately, even right after a flash.
    holdUntilMs = 0;
    statusTimer.Stop();
    UpdateStatusLine(nullptr, 0);
    // Skip lets the click reach the status bar's other handling too.
    event.Skip();
}
