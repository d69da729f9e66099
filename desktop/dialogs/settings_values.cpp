/*
 * Clamps a stored tray icon style to a valid choice index.
 */
#include "desktop/dialogs/settings_values.h"

int TrayIconStyleSelection(int storedStyle) {
    return storedStyle >= kTrayIconColour && storedStyle <= kTrayIconBlack ? storedStyle : kTrayIconColour;
}
