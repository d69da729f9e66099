#include "service/volume_steps.h"

// reconcile_and_automount is in automount.cpp, autosave_tick and shutdown_saves in autosave.cpp,
// openat2_probe in foldsync.cpp and the guard watch in foldwatch.cpp.
