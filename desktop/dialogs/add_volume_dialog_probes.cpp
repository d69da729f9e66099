// AddVolumeDlg: what the path field names. An image file is examined at once on the GUI thread; a
// source folder is examined locally at once, and 300 ms after the last change the service is asked in
// the background whether it may back a volume, then its contents are measured in the background.
//
// Workers never touch the dialog: they get copies of what they need (texts as UTF-8), hand their
// result back with CallAfter, and generation counters let the GUI thread drop stale results. There is
// at most one probe thread: a probe no longer wanted is cancelled in the client library, so closing
// never waits for the service and the dialog never fills the library's table of requests in flight.
#include "desktop/dialogs/add_volume_dialog.h"

#include "desktop/foundation/paths.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/choice.h>
#include <wx/textctrl.h>

#include <chrono>
#include <string>

namespace {

constexpr int kDebounceMs = 300;

}  // namespace

void AddVolumeDlg::RefreshPathState() {
    if (sourceMode)
        RefreshSourceState();
    else
        RefreshImageState();
}

void AddVolumeDlg::RefreshImageState() {
    const wxString path = CleanPathText(pathField->GetValue());
    if (path == image.path) return;
    image = ExamineImagePath(path);
}

void AddVolumeDlg::ApplyImageDefaults() {
    if (!sourceMode && image.valid) {
        if (!userValuesSaved) {
            savedSizeText = sizeField->Text()->GetValue();
            savedUnit = unitChoice->GetSelection();
            savedCompression = compressionChoice->GetSelection();
            userValuesSaved = true;
        }
        if (appliedImagePath != image.path) {
            appliedImagePath = image.path;
            SetSizeControls(image.info.volumeSize);
            compressionChoice->SetSelection(image.info.compression < kCompressionChoices
                                                ? static_cast<int>(image.info.compression)
                                                : 0);
        }
    } else if (userValuesSaved) {
        sizeField->Text()->ChangeValue(savedSizeText);
        unitChoice->SetSelection(savedUnit);
        compressionChoice->SetSelection(savedCompression);
        userValuesSaved = false;
        appliedImagePath.clear();
    }
}

void AddVolumeDlg::RefreshSourceState() {
    const wxString path = CleanPathText(pathField->GetValue());
    if (path == source.path) return;
    source = ExamineSourcePath(path);
    walkGeneration.fetch_add(1);  // a running walk stops; its result would be dropped
    debounceTimer.Stop();
    debounceTimer.StartOnce(kDebounceMs);
}

void AddVolumeDlg::OnTimer(wxTimerEvent&) {
    if (!sourceMode) return;
    if (probedPath != source.path)
        StartSourceProbe();
    else if (IsSourceReady() && walkedPath != source.path)
        StartFolderWalk(source.path);
    UpdateStatus();
}

void AddVolumeDlg::StartSourceProbe() {
    if (!source.isDir || source.isMountPoint) return;
    if (!ValidateSourceFolder().empty()) return;
    if (probedPath == source.path || probeInFlightPath == source.path) return;
    if (probeRunning) {
        // The running probe asks about a folder no longer named: end it, and probe this folder once its
        // thread has reported back.
        probeGeneration.fetch_add(1);
        probeInFlightPath.clear();
        CancelSourceProbe();
        probeWanted = true;
        return;
    }
    probeInFlightPath = source.path;
    probeRunning = true;
    probeThreadDone.store(false);
    const int generation = probeGeneration.load();
    probeThread = std::thread([this, folder = Utf8OrEmpty(source.path), own = Utf8OrEmpty(origBackingPath), generation] {
        uint32_t error = 0;
        const svc_status status = ProbeSourceFolder(wxString::FromUTF8(folder), wxString::FromUTF8(own), &error);
        CallAfter([this, folder, generation, status, error] {
            OnProbeDone(wxString::FromUTF8(folder), generation, status, error);
        });
        probeThreadDone.store(true);
    });
}

void AddVolumeDlg::CancelSourceProbe() {
    if (probeRunning && probeThread.joinable()) svc_cancel_thread(probeThread.get_id());
}

void AddVolumeDlg::OnProbeDone(const wxString& folder, int generation, int status, uint32_t error) {
    // The thread has queued this as its last act: joining it takes no time.
    if (probeThread.joinable()) probeThread.join();
    probeRunning = false;
    const bool wanted = probeWanted;
    probeWanted = false;

    if (probeGeneration.load() == generation) {
        if (probeInFlightPath == folder) probeInFlightPath.clear();
        if (folder == source.path) {
            SetProbeResult(folder, status, error);
            if (status == SVC_OK && IsSourceReady()) {
                if (walkedPath != source.path) StartFolderWalk(source.path);
            }
            UpdateStatus();
        }
    }
    // A probe asked for while this one ran starts now, unless the debounce will start it anyway.
    if (wanted && !debounceTimer.IsRunning()) {
        StartSourceProbe();
        UpdateStatus();
    }
}

void AddVolumeDlg::SetProbeResult(const wxString& folder, int status, uint32_t error) {
    probeStatus = status;
    probeErrno = error;
    probedPath = folder;
}

void AddVolumeDlg::StartFolderWalk(const wxString& folder) {
    if (walkThread.joinable()) retiredThreads.push_back(std::move(walkThread));  // it stops by itself
    const int generation = walkGeneration.load();
    walkThread = std::thread([this, path = Utf8OrEmpty(folder), generation] {
        uint64_t bytes = 0;
        uint32_t files = 0;
        const int result = WalkFolderSize(wxString::FromUTF8(path), bytes, files, walkGeneration, generation);
        if (result < 0) return;
        CallAfter([this, path, generation, result, bytes, files] {
            OnWalkDone(wxString::FromUTF8(path), generation, result, bytes, files);
        });
    });
}

void AddVolumeDlg::OnWalkDone(const wxString& folder, int generation, int result, uint64_t bytes, uint32_t files) {
    if (walkGeneration.load() != generation) return;
    if (folder != source.path) return;
    walkedPath = folder;
    walkComplete = result == kWalkFinished;
    walkBytes = bytes;
    walkFiles = files;
    UpdateStatus();
}

void AddVolumeDlg::CancelFolderWalk() {
    walkGeneration.fetch_add(1);
    debounceTimer.Stop();
}

AddVolumeDlg::~AddVolumeDlg() {
    walkGeneration.fetch_add(1);
    debounceTimer.Stop();
    if (probeThread.joinable()) {
        // Cancel until the probe has returned: a cancel that comes before the request is registered in
        // the client library would find nothing to end.
        const std::thread::id id = probeThread.get_id();
        while (!probeThreadDone.load()) {
            svc_cancel_thread(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        probeThread.join();
    }
    if (walkThread.joinable()) walkThread.join();
    for (std::thread& thread : retiredThreads)
        if (thread.joinable()) thread.join();
    // Completions queued but not run go with the dialog's pending events.
}
