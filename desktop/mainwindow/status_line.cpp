/*
 * Computes byte rates from two counter readings on the steady clock and builds the status line's
 * texts: the speed or totals line, the connecting countdown, the not-running text and the tooltip.
 * IsServiceUnreachable tells which statistics failures lead to the countdown rather than to the
 * normal line.
 */
#include "desktop/mainwindow/status_line.h"

#include "desktop/foundation/texts.h"

#include <wx/intl.h>

#include <chrono>

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t RateOf(uint64_t before, uint64_t now, int64_t elapsedMs) {
    if (elapsedMs <= 0 || now < before) return 0;
    // The difference times 1000 is taken in 128 bits, so it cannot overflow before the division,
    // and the result is clamped to UINT64_MAX; for example 5000000 bytes over 2500 ms gives
    // 2000000 bytes per second.
    const unsigned __int128 rate = static_cast<unsigned __int128>(now - before) * 1000 / static_cast<uint64_t>(elapsedMs);
    return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

wxString RamStatusLine(bool statSpeed, uint64_t readRate, uint64_t writeRate, const quil_io_counters& totals) {
    const wxString up = wxString::FromUTF8("\xE2\x96\xB2");    // ▲
    const wxString down = wxString::FromUTF8("\xE2\x96\xBC");  // ▼
    wxString prefix, part;
    if (statSpeed) {
        prefix = wxString::FromUTF8("\xE2\x9A\xA1");  // ⚡
        wxString parts;
        // "> kShownRateMin - 1" equals ">= kShownRateMin", so a rate of exactly 1048576 is shown;
        // the two shown parts are joined by two spaces.
        if (readRate > kShownRateMin - 1) parts = up + FormatSpeed(readRate);
        if (writeRate > kShownRateMin - 1) parts += (parts.empty() ? "" : "  ") + down + FormatSpeed(writeRate);
        // Never the symbol alone: a quiet line says what it measures.
        if (parts.empty()) parts = wxString::Format(_("below %s"), FormatSpeed(kShownRateMin));
        part = wxString::Format(_("RAM:  %s"), parts);
    } else {
        prefix = wxString::FromUTF8("\xF0\x9F\x93\x88");  // 📈
        // Only both counters at 0 give the nothing-yet text; a single nonzero counter already
        // shows both sizes.
        if (totals.readBytes != 0 || totals.writeBytes != 0)
            part = wxString::Format(_("RAM:  %s%s  %s%s"), up, FormatSize(totals.readBytes), down,
                                    FormatSize(totals.writeBytes));
        else
            part = wxString::Format(_("RAM:  %s"), _("nothing read or written yet"));
    }
    return prefix + " " + part;
}

wxString ConnectingText(int secondsLeft) {
    return wxString::Format(_("Connecting to the Quillory service... (%ds)"), secondsLeft);
}

wxString NotRunningText() {
    return _("The Quillory service is not running");
}

wxString StatusLineTip(bool statSpeed) {
    return statSpeed ? _("Read and write speed of the volumes.\nClick to show the totals of this session.")
                     : _("Bytes read and written in this session.\nClick to show the current speed.");
}

bool IsServiceUnreachable(int statsStatus) {
    return statsStatus == SVC_DAEMON_NOT_RUNNING || statsStatus == SVC_TRANSPORT_ERROR;
}
