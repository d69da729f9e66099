/*
 * Text rules for the Resize Volume dialog that need no widgets. The size check defers to
 * SizeLimitProblem. The failure text picks one of three wordings from the service's answer. The
 * wrap fills lines through a measure the caller supplies, so it needs no window.
 */
#include "desktop/dialogs/resize_rules.h"

#include "desktop/dialogs/add_volume_rules.h"
#include "desktop/foundation/texts.h"

#include <wx/arrstr.h>
#include <wx/intl.h>
#include <wx/tokenzr.h>

wxString ResizeSizeProblem(uint64_t newSize, int unit, const quil_mem_info* memory, bool ignoreMaximum,
                           bool userShare) {
    return SizeLimitProblem(newSize, unit, memory, ignoreMaximum, userShare).detail;
}

wxString ResizeFailureText(svc_status status, uint32_t errnoDetail, uint64_t currentSize, uint64_t newSize,
                           const BoundFacts& facts, const wxString& lastErrorText) {
    // Tried before the bound test, so a shrink refused as busy or invalid always gets the
    // free-space wording.
    const bool wontFit =
        (status == SVC_BUSY || status == SVC_INVALID_ARGUMENT) && (currentSize == 0 || newSize < currentSize);
    if (wontFit)
        return wxString::Format(_("Could not resize: %s."),
                                _("the volume holds more data than the new size - free some space and try again"));
    // A bound in words is a sentence of its own.
    if (MeetsServiceBound(status, errnoDetail, false))
        return _("Could not resize the volume.") + " " + ServiceBoundText(errnoDetail, false, facts);
    return wxString::Format(_("Could not resize: %s."), lastErrorText);
}

wxString WrapTextMeasured(const wxString& text, int width, const std::function<int(const wxString&)>& measure) {
    if (width <= 0) return text;
    wxString out;
    bool firstLine = true;
    for (const wxString& line : wxSplit(text, '\n')) {
        if (!firstLine) out += '\n';
        firstLine = false;
        wxString current;
        // wxTOKEN_STRTOK drops empty tokens, so runs of blanks collapse to one.
        wxStringTokenizer words(line, " ", wxTOKEN_STRTOK);
        while (words.HasMoreTokens()) {
            wxString word = words.GetNextToken();
            // Repeats until the word is placed: a full line is flushed and the word retried, and a
            // word too wide on its own is cut and its rest retried.
            for (;;) {
                const wxString candidate = current.empty() ? word : current + " " + word;
                if (measure(candidate) <= width) {
                    current = candidate;
                    break;
                }
                if (!current.empty()) {
                    out += current + "\n";
                    current.clear();
                    continue;
                }
                // One word wider than the line: keep the longest prefix that fits, at least one
                // character and, for a longer word, at least one character less than the word.
                size_t keep = 1;
                // n stays below the word's length, so the rest is never empty for a word of two or
                // more characters; e.g. if "abc" fits but "abcd" does not, "abcdef" gives "abc"
                // and then retries "def".
                for (size_t n = 2; n < word.length(); ++n) {
                    if (measure(word.Left(n)) > width) break;
                    keep = n;
                }
                out += word.Left(keep) + "\n";
                word = word.Mid(keep);
            }
        }
        out += current;
    }
    return out;
}
