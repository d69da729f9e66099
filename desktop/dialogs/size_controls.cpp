#include "desktop/dialogs/size_controls.h"

#include <wx/intl.h>

#include <algorithm>

SizeControls SizeToControls(uint64_t bytes) {
    SizeControls out;
    uint64_t value;
    if (bytes < kGiB || (bytes & (kGiB - 1)) != 0) {
        value = bytes / kMiB;
        out.unit = kUnitMB;
    } else {
        value = bytes / kGiB;
        out.unit = kUnitGB;
    }
    // A huge size must not wrap into a small number on its way into the control.
    value = std::clamp<uint64_t>(value, kSizeSpinMin, kSizeSpinMax);
    out.value = static_cast<int>(value);
    return out;
}

uint64_t SizeFromControls(int value, int unit) {
    const uint64_t number = value > 0 ? static_cast<uint64_t>(value) : 0;
    return number * (unit == kUnitMB ? kMiB : kGiB);
}

SizeEntry::SizeEntry(int value, int chosenUnit) : text(wxString::Format("%d", value)), unit(chosenUnit) {}

namespace {

// Decimals beyond these cannot change a whole number of bytes of a GB (2^30 bytes).
constexpr size_t kDecimalsRead = 18;

struct Number {
    bool ok = false;
    uint64_t whole = 0;         // the part before the separator, at most kSizeSpinMax + 1
    bool wholeTooLarge = false;  // more than kSizeSpinMax
    wxString decimals;          // the digits after it
    wxUniChar separator = 0;    // the separator typed; 0 when none
};

// Digits with at most one separator ("." or ","), and at least one digit.
Number Parse(const wxString& typed) {
    Number n;
    wxString text = typed;
    text.Trim(true).Trim(false);
    size_t at = wxString::npos;
    for (size_t i = 0; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (c >= '0' && c <= '9') continue;
        if ((c != '.' && c != ',') || at != wxString::npos) return n;
        at = i;
    }
    const wxString whole = at == wxString::npos ? text : text.Left(at);
    n.decimals = at == wxString::npos ? wxString() : text.Mid(at + 1);
    if (whole.empty() && n.decimals.empty()) return n;
    if (at != wxString::npos) n.separator = text[at];
    for (wxUniChar c : whole) {
        n.whole = n.whole * 10 + static_cast<uint64_t>(c.GetValue() - '0');
        if (n.whole > static_cast<uint64_t>(kSizeSpinMax)) {
            n.wholeTooLarge = true;
            n.whole = kSizeSpinMax + 1ull;
            break;
        }
    }
    n.ok = true;
    return n;
}

bool AnyNonZero(const wxString& digits) {
    return std::any_of(digits.begin(), digits.end(), [](wxUniChar c) { return c != '0'; });
}

}  // namespace

SizeReading ReadSizeEntry(const SizeEntry& entry, const wxString& ownSeparator) {
    SizeReading out;
    const Number n = Parse(entry.text);
    const wxString unitName = entry.unit == kUnitMB ? "MB" : "GB";
    if (!n.ok) {
        out.problem = wxString::Format(_("Enter the size as a number, such as %s."), "1" + ownSeparator + "5");
        return out;
    }
    // "1,500" in English (or "1.500" in German) is a thousand and a half to some readers and one and a
    // half to others: neither is guessed.
    if (n.separator != 0 && wxString(n.separator) != ownSeparator && n.decimals.length() == 3 && n.whole != 0) {
        out.problem = wxString::Format(_("Enter the size without a thousands separator, such as %s."), "1500");
        return out;
    }
    if (n.wholeTooLarge || (n.whole == static_cast<uint64_t>(kSizeSpinMax) && AnyNonZero(n.decimals))) {
        out.problem = wxString::Format(_("Enter a size of at most %s."), wxString::Format("%d %s", kSizeSpinMax, unitName));
        return out;
    }
    const unsigned __int128 unitBytes = entry.unit == kUnitMB ? kMiB : kGiB;
    unsigned __int128 scale = 1, fraction = 0;
    for (size_t i = 0; i < n.decimals.length() && i < kDecimalsRead; ++i) {
        fraction = fraction * 10 + static_cast<unsigned>(n.decimals[i].GetValue() - '0');
        scale *= 10;
    }
    out.bytes = static_cast<uint64_t>(n.whole * unitBytes + fraction * unitBytes / scale);
    return out;
}

wxString StepSizeText(const wxString& text, bool up) {
    const Number n = Parse(text);
    int64_t next = 1;
    if (n.ok) {
        const int64_t whole = static_cast<int64_t>(n.whole);
        next = up ? whole + 1 : (AnyNonZero(n.decimals) ? whole : whole - 1);
    }
    next = std::clamp<int64_t>(next, kSizeSpinMin, kSizeSpinMax);
    return wxString::Format("%lld", static_cast<long long>(next));
}
