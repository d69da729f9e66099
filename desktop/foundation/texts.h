// Texts shown to users in more than one window: compression level names, the unmount consequence,
// the source-folder verdicts, and the size, speed, count, age and lifetime formats. Words pass through
// the translation catalog; format skeletons without words and the "K"/"M" suffixes do not.
#pragma once

#include "client/client.h"

#include <wx/string.h>

#include <cstdint>

struct VolumeRow;

// "Off", "Fast", "Normal", "Max"; any level outside 1..3 reads "Off".
wxString CompressionLevelName(int level);
wxString SaveAtShutdownLabel();
// What unmounting does to the volume's contents; `force` adds what happens when saving fails.
wxString UnmountConsequenceText(const VolumeRow& row, bool force);
// The verdict of ProbeSourceFolder in words; empty for SVC_OK. `error`: the answer's errno detail,
// which names a verdict without a text of its own.
wxString SourceFolderProblemText(svc_status status, uint32_t error = 0);

// The decimal separator of the program's language ("." in English, "," in German): the translation
// catalog says it, so numbers follow the language the texts are in, whatever locale the C library
// formats numbers in.
wxString DecimalSeparator();
// "%.1f" of the value with the language's decimal separator ("19.0"; "19,0" in German).
wxString FormatTenths(double value);
// FormatTenths of the value without a trailing zero tenth, a blank, the unit.
wxString FormatScaled(const wxString& unit, double value);
// Binary multiples under the units MB, GB and TB (per second: MB/s, GB/s, TB/s).
wxString FormatBytes(uint64_t bytes, bool perSecond);
wxString FormatSize(uint64_t bytes);
// A volume's size limit: FormatSize, or "No limit" for 0.
wxString FormatSizeLimit(uint64_t bytes);
wxString FormatSpeed(uint64_t bytesPerSecond);
// 999, 1K, 1.5K, 1000K, 1M, 2.3M.
wxString FormatCount(uint64_t count);
// Age of a save time (seconds since the epoch) as the clock `nowMs` (milliseconds since the epoch)
// sees it: empty for 0, "just now", minutes, hours, then the local date and time.
wxString FormatTimeAgo(uint64_t savedAt, int64_t nowMs);
// The same against the system clock.
wxString FormatTimeAgo(uint64_t savedAt);
// The About dialog's lifetime statistics; empty when nothing was recorded.
wxString LifetimeStatsText(const quil_lifetime_stats& stats);
