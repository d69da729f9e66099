// MainFrame: the background job. A save, mount, unmount, reload or remount request runs on a thread of
// its own with a client of its own, so the window keeps answering and repainting while the service
// works; the job's results come back as a call queued to the application, which finds this window
// through a weak reference and hands them over only while it lives and the job is still its own.
#include "desktop/mainwindow/main_frame.h"

#include <wx/app.h>
#include <wx/debug.h>

#include <utility>

void MainFrame::StartWork(WorkKind kind, std::vector<wxString> mountPoints, WorkJob job) {
    // The commands that start a job are disabled while one runs; a second job would be lost.
    wxCHECK_RET(!WorkUnderWay(), "one background job at a time");
    if (workThread.joinable()) workThread.join();  // a finished job whose results were handled
    workKind = kind;
    workNames = std::move(mountPoints);
    statusText = WorkStatusText(workKind, workNames);
    SetStatusText(statusText, 0);
    RefreshList();

    const uint64_t token = ++workToken;
    if (!selfRef) selfRef = std::make_shared<wxWeakRef<MainFrame>>(this);
    workShared = std::make_shared<WorkShared>();
    // Runs on the work thread with the shared lock held: it only queues a call, and copies nothing but
    // shared pointers there. The weak reference is read on the GUI thread alone.
    workShared->deliver = [self = selfRef, token](WorkDone done) {
        wxTheApp->CallAfter([self, token, done = std::move(done)] {
            if (MainFrame* frame = self->get()) frame->OnWorkFinished(token, done);
        });
    };
    workThread = std::thread(WorkThreadMain, workShared, std::move(job));
}

void MainFrame::OnWorkFinished(uint64_t token, const WorkDone& done) {
    // Results queued just before the window stopped the job are dropped.
    if (token != workToken || !WorkUnderWay()) return;
    workKind = WorkKind::None;
    workNames.clear();
    if (workThread.joinable()) workThread.join();
    workShared.reset();
    RefreshList();
    UpdateStatusLine(nullptr, 0);
    done();  // may start the next step's job
}

void MainFrame::StopWork() {
    if (workShared) StopWorkThread(*workShared);
    if (workThread.joinable()) workThread.join();
    workShared.reset();
    workKind = WorkKind::None;
    workNames.clear();
    ++workToken;
}
