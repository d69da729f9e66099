// The status line's texts and the input/output rates behind them. Times are steady-clock
// milliseconds: a change of the wall clock never makes a rate negative or huge, nor cuts a held
// message short.
#pragma once

#include "client/client.h"

#include <wx/string.h>

#include <cstdint>

// Milliseconds of the steady clock (an arbitrary origin; only differences mean anything).
int64_t SteadyMs();

// Bytes per second between two readings of a counter `elapsedMs` apart; 0 when the counter went
// down or no time passed.
uint64_t RateOf(uint64_t before, uint64_t now, int64_t elapsedMs);

// Rates below this are not shown (1 MiB/s).
inline constexpr uint64_t kShownRateMin = 1048576;

// The normal line: speed mode "⚡ RAM:  ▲<read>  ▼<write>" with the parts above the threshold, or
// "below 1 MB/s" when neither is; totals mode "📈 RAM:  ▲<read>  ▼<written>", or "nothing read or
// written yet" while both are 0. The symbol never stands alone.
wxString RamStatusLine(bool statSpeed, uint64_t readRate, uint64_t writeRate, const quil_io_counters& totals);

// The unreachable service: the countdown and, after it, the not-running text.
wxString ConnectingText(int secondsLeft);
// The service, not this program: it says so inside the running window.
wxString NotRunningText();

// The status line's tooltip: what the line shows in this mode, and that a click switches it (two
// short lines, so the tip stays on the screen below a window at its bottom edge).
wxString StatusLineTip(bool statSpeed);

// The statistics failed because the service cannot be reached (not running, or the transport
// failed): the status line counts down.
bool IsServiceUnreachable(int statsStatus);

// Seconds counted before the status line gives up on the service.
inline constexpr int kConnectSeconds = 60;
