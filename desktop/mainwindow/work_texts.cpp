/*
 * Turns a WorkKind and the affected mount points into the texts shown during a background job: the
 * mark after each affected row's path, and the status line, which names one volume by the last
 * part of its mount point.
 */
#include "desktop/mainwindow/work_texts.h"

#include "desktop/foundation/paths.h"
#include "desktop/mainwindow/save_rules.h"

#include <wx/intl.h>
#include <wx/translation.h>

wxString WorkRowMark(WorkKind kind) {
    wxString word;
    switch (kind) {
        case WorkKind::None: return wxString();
        case WorkKind::Save: word = _("Saving"); break;
        case WorkKind::Mount: word = _("Mounting"); break;
        case WorkKind::Unmount: word = _("Unmounting"); break;
        case WorkKind::Reload: word = _("Reloading"); break;
    }
    // A fixed suffix follows the translated word, outside the translation.
    return word + wxString::FromUTF8("\xE2\x80\xA6");
}

wxString WorkStatusText(WorkKind kind, const std::vector<wxString>& mountPoints) {
    // Only Mount and Unmount have a text for several volumes; Save and Reload name just the first
    // mount point.
    if (mountPoints.size() > 1) {
        if (kind == WorkKind::Mount) return _("Mounting volumes...");
        if (kind == WorkKind::Unmount) return _("Unmounting volumes...");
    }
    const wxString name = mountPoints.empty() ? wxString() : PathBaseName(mountPoints.front());
    switch (kind) {
        case WorkKind::None: return wxString();
        // Save passes the whole first mount point to SavingStatusText, not its base name.
        case WorkKind::Save: return SavingStatusText(mountPoints.empty() ? wxString() : mountPoints.front());
        case WorkKind::Mount: return wxString::Format(_("Mounting %s..."), name);
        case WorkKind::Unmount: return wxString::Format(_("Unmounting %s..."), name);
        case WorkKind::Reload: return wxString::Format(_("Reloading %s..."), name);
    }
    return wxString();
}
