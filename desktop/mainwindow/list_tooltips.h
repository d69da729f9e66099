// The hover tips of the list's Compression and Flags cells: the cell's letters and figures in words.
#pragma once

#include <wx/string.h>

struct VolumeRow;

// One line per flag of the Flags cell, joined with "\n".
wxString FlagsTooltip(const VolumeRow& row);
// "Compression: <level>", and the RAM it saves on a second line when it saves any.
wxString CompressionTooltip(const VolumeRow& row);
// The tip of a model column: Compression and Flags have one, the others none (empty).
wxString CellTooltip(const VolumeRow& row, unsigned column);
