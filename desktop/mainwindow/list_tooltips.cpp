/*
 * Builds the hover text for the Flags and Compression cells from one VolumeRow; CellTooltip routes
 * by column. The Flags tip always starts with the startup line. A save line follows only for
 * volumes with an image or a source folder, then lines for compression, no Trash and wiping.
 */
#include "desktop/mainwindow/list_tooltips.h"

#include "desktop/foundation/service_client.h"
#include "desktop/foundation/texts.h"
#include "desktop/mainwindow/volume_list_model.h"

#include <wx/intl.h>

wxString FlagsTooltip(const VolumeRow& row) {
    wxArrayString lines;
    lines.Add(row.info.mountable != 0 ? _("Mounted automatically at startup") : _("Mounted manually"));
    const bool folder = IsFolderBacked(row);
    // A volume with neither an image nor a source folder has nowhere to save, so it gets no save
    // line.
    if (HasImagePath(row) || folder) {
        // noAutoSave wins: a nonzero period is ignored while automatic saving is off.
        if (row.info.noAutoSave != 0)
            lines.Add(folder ? _("Never written back to the source folder automatically")
                             : _("Never saved to the image automatically"));
        else if (row.info.autoSavePeriodSec != 0)
            lines.Add(folder ? _("Saved to the source folder at shutdown and periodically")
                             : _("Saved to the image at shutdown and periodically"));
        else
            lines.Add(folder ? _("Saved to the source folder at shutdown") : _("Saved to the image at shutdown"));
    }
    if (row.GetCompressionLevel() != 0) lines.Add(_("Compression enabled"));
    if (row.info.flags & QUIL_VOLUME_NOTRASH) lines.Add(_("No Trash on this volume"));
    if (row.info.flags & QUIL_VOLUME_WIPE) lines.Add(_("Memory is wiped before being released to the system"));
    // '\0' as the escape character means no escaping, so the lines are joined as they are.
    return wxJoin(lines, '\n', '\0');
}

wxString CompressionTooltip(const VolumeRow& row) {
    wxString text = wxString::Format(_("Compression: %s"), CompressionLevelName(row.GetCompressionLevel()));
    // A negative level means no change is pending.
    if (const int next = PendingCompressionLevel(row); next >= 0)
        text += "\n" + wxString::Format(_("Changes to %s when the volume is next mounted"), CompressionLevelName(next));
    // The RAM line appears only when the row reports a nonzero number of bytes saved.
    if (row.bytesSaved != 0) text += "\n" + wxString::Format(_("Saving %s RAM"), FormatSize(row.bytesSaved));
    return text;
}

wxString CellTooltip(const VolumeRow& row, unsigned column) {
    if (column == COL_FLAGS) return FlagsTooltip(row);
    if (column == COL_COMPRESSION) return CompressionTooltip(row);
    return wxString();
}
