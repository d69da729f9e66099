/*
 * Builds the user-facing texts that several windows share: level names, unmount consequences,
 * source-folder verdicts, and the size, speed, count, age and lifetime formats. Number formatting
 * passes through FormatTenths, which swaps whatever separator the C library printed for the one
 * the translation catalog names. FormatScaled then drops a zero tenth. FormatBytes picks the
 * largest binary unit that fits.
 */
#include "desktop/foundation/texts.h"

#include "desktop/foundation/service_client.h"

#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/time.h>
#include <wx/translation.h>
#include <wx/uilocale.h>

#include <cmath>
#include <cstdint>
#include <limits>

// 0, negative levels and anything above 3 all fall to "Off".
wxString CompressionLevelName(int level) {
    switch (level) {
        case 1: return _("Fast");
        case 2: return _("Normal");
        case 3: return _("Max");
        default: return _("Off");
    }
}

wxString SaveAtShutdownLabel() { return _("Save changes at shutdown"); }

wxString UnmountConsequenceText(const VolumeRow& row, bool force) {
    const bool folderBacked = row.info.folderBacked != 0;
    const bool hasImage = row.info.imagePath[0] != '\0';
    // A volume with no source folder and no image file has nowhere to save to.
    if (!folderBacked && !hasImage) return _("All its contents will be lost.");
    // Bit 0 of noAutoSave set means nothing is saved on unmount, so `force` makes no difference.
    if ((row.info.noAutoSave & 1u) != 0)
        return wxString::Format(
            _("\"%s\" is off, so any changes made since the volume was mounted will be discarded."),
            SaveAtShutdownLabel());
    wxString text = folderBacked ? _("Its contents will be written back to the source folder first.")
                                 : _("Its contents will be saved to the image file first.");
    if (force) text += " " + _("If that fails, the volume is unmounted anyway and those changes are lost.");
    return text;
}

wxString SourceFolderProblemText(svc_status status, uint32_t error) {
    switch (status) {
        case SVC_OK: return wxString();
        case SVC_ACCESS_DENIED: return _("Insufficient access rights.");
        case SVC_BUSY: return _("This folder is, or contains, a mount point.");
        case SVC_NOT_FOUND: return _("Source folder does not exist.");
        case SVC_ALREADY_EXISTS: return _("Already in use, or a previous session's guard folder (.quilmem) blocks it.");
        case SVC_NOT_SUPPORTED: return _("Local ext4, XFS, Btrfs, F2FS, bcachefs or tmpfs folder required.");
        case SVC_PROTECTED_PATH: return _("Protected location, or a network or FUSE file system.");
        // Statuses without their own text pass the errno detail on to StatusNameText.
        default:
            return wxString::Format(_("Folder cannot be used (%s)."), StatusNameText(status, error));
    }
}

namespace {

// Drops a trailing decimal separator and zero ("1.0" → "1"; "1,0" in German).
wxString WithoutZeroTenth(wxString number) {
    size_t n = number.length();
    // "1.0" (n = 3, '0' after the non-digit '.') becomes "1"; "10" is kept because a digit
    // precedes its zero, and "0" is too short to touch.
    if (n >= 2 && number[n - 1] == '0' && !wxIsdigit(number[n - 2])) number.Truncate(n - 2);
    return number;
}

}  // namespace

wxString DecimalSeparator() {
    // TRANSLATORS: the decimal separator of the language: "." or ",".
    const wxString separator = wxGETTEXT_IN_CONTEXT("decimal separator", ".");
    // Any other catalog answer falls back to ".".
    return separator == "," ? wxString(",") : wxString(".");
}

wxString FormatTenths(double value) {
    wxString number = wxString::Format("%.1f", value);
    // Whatever the C library's numeric locale put there.
    const size_t at = number.find_first_of(".,");
    // "%.1f" prints no digit grouping, so the first '.' or ',' is the only separator.
    if (at != wxString::npos) number.replace(at, 1, DecimalSeparator());
    return number;
}

wxString FormatScaled(const wxString& unit, double value) {
    return wxString::Format("%s %s", WithoutZeroTenth(FormatTenths(value)), unit);
}

wxString FormatBytes(uint64_t bytes, bool perSecond) {
    // Below 1 GiB everything is in MB: 512 KiB shows "0.5 MB", 0 shows "0 MB" ("0.0" loses its
    // zero tenth), and 1,610,612,736 bytes shows "1.5 GB".
    constexpr double kTiB = 1099511627776.0, kGiB = 1073741824.0, kMiB = 1048576.0;
    const double value = static_cast<double>(bytes);
    if (value >= kTiB) return FormatScaled(perSecond ? _("TB/s") : _("TB"), value / kTiB);
    if (value >= kGiB) return FormatScaled(perSecond ? _("GB/s") : _("GB"), value / kGiB);
    return FormatScaled(perSecond ? _("MB/s") : _("MB"), value / kMiB);
}

wxString FormatSize(uint64_t bytes) { return FormatBytes(bytes, false); }

wxString FormatSizeLimit(uint64_t bytes) { return bytes == 0 ? _("No limit") : FormatSize(bytes); }

wxString FormatSpeed(uint64_t bytesPerSecond) { return FormatBytes(bytesPerSecond, true); }

wxString FormatCount(uint64_t count) {
    if (count <= 999) return wxString::Format("%u", static_cast<unsigned>(count));
    // Up to 999,999 the count is shown in thousands, so 999,999 rounds to 1000.0 and reads
    // "1000K", not "1M".
    const bool millions = count > 999999;
    const double divisor = millions ? 1000000.0 : 1000.0;
    // Rounds to tenths first: 1,500 gives 15/10 = 1.5 → "1.5K", and 2,340,000 gives round(23.4)/10
    // = 2.3 → "2.3M".
    const double value = std::round(static_cast<double>(count) / divisor * 10.0) / 10.0;
    // A whole value skips FormatTenths, so 1,000 reads "1K" rather than "1.0K".
    wxString number = value == std::round(value) ? wxString::Format("%.0f", value) : FormatTenths(value);
    return number + (millions ? "M" : "K");
}

wxString FormatTimeAgo(uint64_t savedAt, int64_t nowMs) {
    if (savedAt == 0) return wxString();
    // The guard makes savedAt * 1000 fit in int64_t.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
    // A time that does not fit the clock's range lies ahead of it.
    if (savedAt > static_cast<uint64_t>(kMaxSeconds)) return _("just now");
    const int64_t savedMs = static_cast<int64_t>(savedAt) * 1000;
    // A save time later than the clock, as after a clock change, reads "just now".
    if (nowMs < savedMs) return _("just now");
    const int64_t minutes = (nowMs - savedMs) / 60000;  // both non-negative: no overflow
    if (minutes == 0) return _("just now");
    // An age of 150,000 ms gives 2 minutes; ages from 60 up to 1,439 minutes show whole hours,
    // rounded down.
    if (minutes < 60) {
        const int n = static_cast<int>(minutes);
        return wxString::Format(wxPLURAL("%d min ago", "%d min ago", n), n);
    }
    if (minutes < 1440) {
        const int hours = static_cast<int>(minutes / 60);
        return wxString::Format(wxPLURAL("%d h ago", "%d h ago", hours), hours);
    }
    // From one day on, the text shows the local date and time in the current UI locale's short
    // formats; an invalid date gives an empty text.
    const wxDateTime when(static_cast<time_t>(savedAt));
    if (!when.IsValid()) return wxString();
    const wxUILocale& locale = wxUILocale::GetCurrent();
    return when.Format(locale.GetInfo(wxLOCALE_SHORT_DATE_FMT)) + " " + when.Format(locale.GetInfo(wxLOCALE_TIME_FMT));
}

wxString FormatTimeAgo(uint64_t savedAt) { return FormatTimeAgo(savedAt, static_cast<int64_t>(wxGetUTCTimeMillis().GetValue())); }

wxString LifetimeStatsText(const quil_lifetime_stats& stats) {
    if (stats.bytesRead == 0 && stats.bytesWritten == 0 && stats.bytesWrittenToDisk == 0) return wxString();
    uint64_t processed = stats.bytesRead + stats.bytesWritten;
    // If the sum wraps around, it is held at the largest value instead of showing a small total.
    if (processed < stats.bytesRead) processed = std::numeric_limits<uint64_t>::max();
    wxString text = wxString::FromUTF8("\xF0\x9F\x9A\x80  ") +
                    wxString::Format(_("Processed %s of data"), FormatSize(processed));
    text += wxString::FromUTF8("\n\n\xF0\x9F\x9B\xA1  ") +
            wxString::Format(_("Saved your storage from %s of additional wear"), FormatSize(stats.bytesWritten));
    // The third paragraph appears only when some bytes were written back to disk.
    if (stats.bytesWrittenToDisk != 0)
        text += wxString::FromUTF8("\n\n\xF0\x9F\x92\xBE  ") +
                wxString::Format(_("Written just %s back to disk"), FormatSize(stats.bytesWrittenToDisk));
    return text;
}
