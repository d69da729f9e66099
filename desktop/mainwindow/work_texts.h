// What the window shows while its background job runs (work_thread.h): the mark after the path of
// each row the job acts on, and the status line. Plain functions, checked without a display.
#pragma once

#include <wx/string.h>

#include <vector>

// The kinds of background job, by what the user asked for. A reload (or clear) unmounts and mounts
// again under one name.
enum class WorkKind { None, Save, Mount, Unmount, Reload };

// "Saving…", "Mounting…", "Unmounting…", "Reloading…"; empty for None.
wxString WorkRowMark(WorkKind kind);

// The status line while the job acts on `mountPoints`: one volume by its name ("Unmounting Work..."),
// several together ("Mounting volumes..."); empty for None.
wxString WorkStatusText(WorkKind kind, const std::vector<wxString>& mountPoints);
