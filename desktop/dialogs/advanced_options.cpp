#include "desktop/dialogs/advanced_options.h"

// The Advanced Volume Properties dialog is not part of the program yet: until it is, the options keep
// the values they were loaded with.
bool EditAdvancedOptions(wxWindow*, AdvancedOptions&, bool, bool) {
    return false;
}
