// The rules of the Resize Volume dialog apart from its widgets: the smallest size it sends, the
// message of a refused resize, and the word wrap of its error line.
#pragma once

#include "client/client.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/volume_bounds.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>

// The bounds of the Add Volume dialog: "The minimum volume size is %s." below 2 MiB, and (unless
// `ignoreMaximum`) "The maximum volume size on this system is %s." above the memory's total less
// 1 GiB, in the unit `unit` of the size controls; for a user other than the administrator
// (`userShare`) also at most half of the memory. `memory` null: the total is unknown. Empty when the
// size is acceptable.
wxString ResizeSizeProblem(uint64_t newSize, int unit, const quil_mem_info* memory, bool ignoreMaximum,
                           bool userShare);


// The error line after the service refused a resize: "Could not resize: %s." with the reason. A busy
// or invalid-argument answer while shrinking (or while the volume had no limit) means the data does
// not fit: a file system answers a size below what it holds either way. An answer beyond the user's
// share is worded by its rule, with what `facts` (the new size among them) tell.
wxString ResizeFailureText(svc_status status, uint32_t errnoDetail, uint64_t currentSize, uint64_t newSize,
                           const BoundFacts& facts, const wxString& lastErrorText);

// Breaks `text` into lines no wider than `width` as `measure` (the pixel width of a text) sees it:
// lines at '\n' (a backslash before it escapes the break), then words at blanks, filled greedily; a
// word wider than the width is broken between characters. A width of 0 or less returns the text.
wxString WrapTextMeasured(const wxString& text, int width, const std::function<int(const wxString&)>& measure);
