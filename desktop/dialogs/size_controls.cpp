#include "desktop/dialogs/size_controls.h"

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
