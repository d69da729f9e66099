// MainFrame: the Mount, Unmount, Mount All, Unmount All, Delete and Reload commands. Their mount and
// unmount requests run as the window's background job; each command works on copies of the rows it
// needs (a message box or a job lets the poll replace the list), and ends by waking the poll thread
// when it may have changed something.
#include "desktop/foundation/paths.h"
#include "desktop/foundation/volume_bounds.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/command_states.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/save_rules.h"
#include "desktop/mainwindow/unmount_procedure.h"
#include "desktop/mainwindow/volume_command_rules.h"

#include <wx/intl.h>
#include <wx/time.h>
#include <wx/translation.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// One volume of Mount All whose configuration could not be read or that could not be mounted.
struct MountFailure {
    wxString mountPoint;
    quil_volume_config config{};
    RequestResult read;
    RequestResult mounted;
};

}  // namespace

// With no selection nothing is sent, but the poll is still woken.
void MainFrame::OnMount(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row) {
        WakePoller();
        return;
    }
    if (RefusedForHolder(ID_MOUNT, *row)) return;
    // The mount point is copied out of the row so that the job and its completion carry their own
    // value.
    const wxString mountPoint = row->mountPoint;
    // The worker sends its requests through the job's client `c` and returns a WorkDone closure.
    // That closure gets every result by value and does all the messaging and the poll wake-up.
    StartWork(WorkKind::Mount, {mountPoint}, [this, mountPoint](ServiceClient& c, const auto&) -> WorkDone {
        quil_volume_config config;
        const RequestResult read = ResultOf(c, c.GetConfig(mountPoint, config));
        // The mount is only tried when the configuration was read. Otherwise `mounted` stays a
        // default RequestResult that no branch reads.
        const RequestResult mounted = read.ok ? ResultOf(c, c.Mount(config)) : RequestResult{};
        return [this, config, read, mounted] {
            // A read failure is reported on its own, so one attempt never produces both a read
            // error and a mount error.
            if (!read.ok)
                ShowMessage(this, _("Could not read the volume configuration."), read.ErrorText(), kStyleError);
            else if (!mounted.ok)
                ShowMountError(config, mounted);
            // The poll is woken whatever the outcome, success included.
            WakePoller();
        };
    });
}

// Nothing happens, not even a poll wake-up, when no mounted row is selected or the holder check
// refuses it.
void MainFrame::OnUnmount(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted || RefusedForHolder(ID_UNMOUNT, *row)) return;
    // The question is asked only when unmounting would lose contents. Any answer other than Yes,
    // including closing the box, keeps the volume mounted.
    if (UnmountLosesContents(*row) && ShowCommandMessage(this, UnmountQuestion(*row)) != wxYES) return;
    // The completion ignores whether the unmount worked; it only wakes the poll so the list shows
    // the new state.
    UnmountVolume(row->mountPoint, 0, wxString(), WorkKind::Unmount, [this](bool) { WakePoller(); });
}

// Only unmounted rows whose holder check yields Holder::Caller are sent. Every other unmounted row
// becomes a line in `refused`.
void MainFrame::OnMountAll(wxCommandEvent&) {
    std::vector<wxString> pending;
    wxString refused;  // the volumes this user may not mount, with the reason; nothing is sent for them
    for (const VolumeRow& row : volumes) {
        if (row.mounted) continue;
        const Holder holder = HolderKeepingFrom(ID_MOUNT, row);
        if (holder == Holder::Caller)
            pending.push_back(row.mountPoint);
        else
            refused += SummaryLine(PathBaseName(row.mountPoint), BelongsToText(holder));
    }
    // When nothing is left to send, the refusals are shown at once and no job starts.
    if (pending.empty()) {
        if (!refused.empty()) ShowMessage(this, _("Some volumes could not be mounted"), refused, kStyleError);
        WakePoller();
        return;
    }
    // `stopped()` is checked before each volume, so a stopped job sends no further requests. The
    // failures gathered so far are still reported by the completion.
    StartWork(WorkKind::Mount, pending, [this, pending, refused](ServiceClient& c, const std::function<bool()>& stopped) -> WorkDone {
        std::vector<MountFailure> failures;
        for (const wxString& mountPoint : pending) {
            if (stopped()) break;
            // `f.config` keeps the configuration as read, so the completion can work out the size
            // bounds for that volume's configured size.
            MountFailure f;
            f.mountPoint = mountPoint;
            f.read = ResultOf(c, c.GetConfig(mountPoint, f.config));
            if (f.read.ok) f.mounted = ResultOf(c, c.Mount(f.config));
            // Volumes that mounted successfully produce no line; only failures travel to the
            // completion.
            if (!f.read.ok || !f.mounted.ok) failures.push_back(std::move(f));
        }
        // Refusals come first, then failures in the order they were sent. For example, refused "a"
        // and failed "b" give the line for a above the line for b.
        return [this, failures, refused] {
            wxString errors = refused;
            for (const MountFailure& f : failures) {
                const wxString name = PathBaseName(f.mountPoint);
                if (!f.read.ok) {
                    // A failed read has no mount result, so its line takes the read's error text
                    // and skips the mount reason.
                    errors += SummaryLine(name, f.read.ErrorText());
                    continue;
                }
                // The reason comes from the mount status and errno together with the bound facts
                // for the configured size. The request's own error text is passed as the
                // alternative.
                const wxString reason = BoundOrErrorText(f.mounted.status, f.mounted.errnoDetail, true,
                                                         BoundFactsFor(f.config.sizeBytes), f.mounted.ErrorText());
                errors += SummaryLine(name, MountAllFailureReason(f.config, f.mounted.status, reason));
            }
            // One box covers the whole command, and it appears only when at least one line was
            // collected.
            if (!errors.empty()) ShowMessage(this, _("Some volumes could not be mounted"), errors, kStyleError);
            WakePoller();
        };
    });
}

// Only mounted rows whose holder check yields Holder::Caller are sent; others become lines in
// `refused`. Rows whose unmount would lose contents are also gathered in `losing`, so one question
// covers all of them.
void MainFrame::OnUnmountAll(wxCommandEvent&) {
    std::vector<wxString> pending;
    std::vector<VolumeRow> losing;
    wxString refused;  // the volumes this user may not unmount, with the reason; nothing is sent for them
    for (const VolumeRow& row : volumes) {
        if (!row.mounted) continue;
        const Holder holder = HolderKeepingFrom(ID_UNMOUNT, row);
        if (holder != Holder::Caller) {
            refused += SummaryLine(PathBaseName(row.mountPoint), BelongsToText(holder));
            continue;
        }
        pending.push_back(row.mountPoint);
        // Every row in `losing` was pushed to `pending` in the same iteration, so the find below
        // always finds its mount point.
        if (UnmountLosesContents(row)) losing.push_back(row);
    }
    if (!losing.empty()) {
        const int answer = ShowCommandMessage(this, UnmountAllQuestion(losing));
        // Any answer other than Yes or No abandons the whole command. No request is sent and the
        // refusals are not shown either.
        if (answer != wxYES && answer != wxNO) return;
        if (answer == wxNO) {
            // Keep Them Mounted: the others only.
            for (const VolumeRow& row : losing) pending.erase(std::find(pending.begin(), pending.end(), row.mountPoint));
        }
    }
    // The first pass sends no flags, i.e. no forced unmount.
    UnmountAllPass(std::move(pending), 0, std::move(refused));
}

// Runs one unmount pass, then calls itself from the completion with the volumes still mounted;
// `errors` accumulates across passes. A forced pass sends every failure to `errors`, so its
// `stuck` list is empty. The chain therefore ends at most one call after a forced pass, with the
// final call showing the errors and waking the poll.
void MainFrame::UnmountAllPass(std::vector<wxString> pending, uint32_t flags, wxString errors) {
    if (pending.empty()) {
        if (!errors.empty()) ShowMessage(this, _("Some volumes could not be unmounted"), errors, kStyleError);
        WakePoller();
        return;
    }
    // `folderBacked` is read from the current list before the job starts; a mount point no longer
    // listed counts as not folder-backed. It is indexed like `pending`.
    std::vector<bool> folderBacked;
    for (const wxString& mountPoint : pending) {
        const VolumeRow* row = FindVolume(mountPoint);
        folderBacked.push_back(row != nullptr && row->info.folderBacked != 0);
    }
    StartWork(WorkKind::Unmount, pending,
              [this, pending, flags, errors, folderBacked](ServiceClient& c, const std::function<bool()>& stopped) -> WorkDone {
                  std::vector<UnmountAttempt> attempts;
                  // A stop ends the loop early, so `attempts` can be shorter than `pending`. Index
                  // i of both still names the same volume, and unattempted volumes get no line.
                  for (size_t i = 0; i < pending.size() && !stopped(); ++i)
                      attempts.push_back(AttemptUnmount(c, pending[i], flags, folderBacked[i]));
                  // Declared mutable because `errors` is appended to and then moved into the next
                  // pass.
                  return [this, pending, flags, errors, folderBacked, attempts]() mutable {
                      // The volumes still mounted after this pass: in use, or kept because they could
                      // not be saved.
                      std::vector<wxString> stuck;
                      wxString busyLines, notSavedLines;
                      for (size_t i = 0; i < attempts.size(); ++i) {
                          const UnmountAttempt& a = attempts[i];
                          if (a.status == SVC_OK) continue;
                          const wxString name = PathBaseName(pending[i]);
                          const wxString reason =
                              WritebackFailureText(folderBacked[i], a.status, a.errnoDetail, a.ErrorText());
                          // On a forced pass no further question is asked: each failure becomes a
                          // final error line.
                          if (flags & QUIL_DESTROY_FORCE) {
                              errors += SummaryLine(name, reason);
                              continue;
                          }
                          // The in-use and not-saved cases go into separate line groups, so one
                          // question can say which kinds are present.
                          switch (ClassifyUnmountFailure(a.status, folderBacked[i], a.saveFailed)) {
                              case UnmountFailure::AskInUse: busyLines += StillInUseLine(name, JoinedUsers(a.users)); break;
                              case UnmountFailure::AskWriteback:
                              case UnmountFailure::AskSaveFailed:
                                  notSavedLines += NotSavedLine(name, folderBacked[i], reason);
                                  break;
                              // ReportError lines are final; the continue keeps those volumes out
                              // of `stuck`.
                              case UnmountFailure::ReportError:
                                  errors += SummaryLine(name, reason);
                                  continue;
                          }
                          stuck.push_back(pending[i]);
                      }
                      // The default wxCANCEL means that, with nothing stuck, no box appears and
                      // the next call only reports.
                      int answer = wxCANCEL;
                      if (!stuck.empty())
                          answer = ShowCommandMessage(this, StillMountedQuestion(busyLines + notSavedLines,
                                                                                  !busyLines.empty(), !notSavedLines.empty()));
                      // Cancelling or closing the box leaves the stuck volumes mounted, and they
                      // are not added to the error lines.
                      if (answer != wxYES && answer != wxNO) stuck.clear();
                      // Yes retries the stuck volumes with no flags. No retries them with
                      // QUIL_DESTROY_FORCE, which then ends the chain as described above.
                      UnmountAllPass(std::move(stuck), answer == wxNO ? QUIL_DESTROY_FORCE : 0, std::move(errors));
                  };
              });
}

// Deletion is always confirmed first. An unmounted volume's configuration is removed at once
// through the window's own client. A mounted one is unmounted first, and its configuration is
// removed only if that succeeds.
void MainFrame::OnDelete(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || RefusedForHolder(ID_DELETE, *row)) return;
    if (ShowCommandMessage(this, DeleteQuestion(*row)) != wxYES) return;
    const wxString mountPoint = row->mountPoint;
    // `removeConfig` is copied into the unmount completion, so it outlives this handler.
    const auto removeConfig = [this, mountPoint] {
        if (!client.DeleteConfig(mountPoint)) ShowError(_("Could not delete the configuration."));
        WakePoller();
    };
    if (!row->mounted) {
        removeConfig();
        return;
    }
    UnmountVolume(mountPoint, 0, wxString(), WorkKind::Unmount, [this, removeConfig](bool unmounted) {
        if (unmounted)
            removeConfig();
        else
            WakePoller();  // the configuration stays
    });
}

// The configuration is read before asking, so the question can use it. The remount then uses the
// configuration as it was read here, not a later copy.
void MainFrame::OnReload(wxCommandEvent&) {
    const std::optional<VolumeRow> row = SelectedVolumeCopy();
    if (!row || !row->mounted || RefusedForHolder(ID_RELOAD, *row)) return;
    quil_volume_config config;
    if (!client.GetConfig(row->mountPoint, config)) {
        ShowError(_("Could not read the volume configuration."));
        return;
    }
    // The question gets the configuration, the row's last save time and the current UTC time in
    // milliseconds.
    const CommandMessage question = ReloadQuestion(config, row->lastSaveTime, wxGetUTCTimeMillis().GetValue());
    if (ShowCommandMessage(this, question) != wxYES) return;
    // The unmount passes QUIL_DESTROY_DISCARD and the in-use hint text specific to Reload.
    UnmountVolume(row->mountPoint, QUIL_DESTROY_DISCARD, ReloadInUseHint(), WorkKind::Reload,
                  [this, config](bool unmounted) {
                      if (!unmounted) {
                          WakePoller();
                          return;
                      }
                      // Remounting happens only after a successful unmount, with the configuration
                      // captured before the question.
                      MountVolume(config, std::nullopt, WorkKind::Reload, [this, config](const RequestResult& mounted) {
                          if (!mounted.ok) ShowRemountError(config, mounted);
                          WakePoller();
                      });
                  });
}
