// The Settings dialog's value rules.
#pragma once

// Notification-area icon styles, the values of the "TrayIconStyle" setting.
inline constexpr int kTrayIconColour = 0;
inline constexpr int kTrayIconWhite = 1;
inline constexpr int kTrayIconBlack = 2;

// The choice's selection for a stored style: the style when it is 0, 1 or 2, else colour.
int TrayIconStyleSelection(int storedStyle);
