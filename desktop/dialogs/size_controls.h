// A volume's size limit as the dialogs show it: a number in a size field and a unit, MB or GB; and how
// what the user typed into the field is read.
#pragma once

#include <wx/string.h>

#include <cstdint>

inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kGiB = 1ull << 30;
inline constexpr int kSizeSpinMin = 1;
inline constexpr int kSizeSpinMax = 1048576;
inline constexpr int kUnitMB = 0;
inline constexpr int kUnitGB = 1;

struct SizeControls {
    int value = 1;
    int unit = kUnitGB;
};

// Whole GiB in GB, anything else (0 included) in whole MiB, rounded down; the number clamped to the
// field's range while still 64 bits wide.
SizeControls SizeToControls(uint64_t bytes);
// `value` MiB for kUnitMB, `value` GiB for any other unit, in 64 bits.
uint64_t SizeFromControls(int value, int unit);

// What the size field holds and the unit chosen beside it.
struct SizeEntry {
    wxString text;
    int unit = kUnitGB;

    SizeEntry() = default;
    SizeEntry(const wxString& typed, int chosenUnit) : text(typed), unit(chosenUnit) {}
    // The field as the program fills it: a whole number.
    SizeEntry(int value, int chosenUnit);
    bool operator==(const SizeEntry& other) const { return text == other.text && unit == other.unit; }
};

// The size field read as typed: a number of the unit, whole or with decimals after the decimal
// separator of the program's language (`ownSeparator`) or the other one of "." and ",", white space
// around it ignored; `bytes` rounded down to a whole byte. Anything else is refused with `problem`
// (bytes 0), never read as another number: a text that is no number, a second separator, the other
// separator before exactly three digits (a thousands separator: "1,500" in English), a number above
// 1048576 of the unit.
struct SizeReading {
    uint64_t bytes = 0;
    wxString problem;
    bool ok() const { return problem.empty(); }
};
SizeReading ReadSizeEntry(const SizeEntry& entry, const wxString& ownSeparator);

// The field's text after one step of its arrows (`up`, else down): the next whole number above or
// below the number typed, within 1 to 1048576. A text that is no number steps from 1.
wxString StepSizeText(const wxString& text, bool up);
