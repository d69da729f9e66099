// A volume's size limit as the dialogs show it: a number in a spin control and a unit, MB or GB.
#pragma once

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
// spin control's range while still 64 bits wide.
SizeControls SizeToControls(uint64_t bytes);
// `value` MiB for kUnitMB, `value` GiB for any other unit, in 64 bits.
uint64_t SizeFromControls(int value, int unit);
