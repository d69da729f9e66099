#include "service/volume_steps.h"

// reconcile_and_automount is in automount.cpp, autosave_tick and shutdown_saves in autosave.cpp.

int openat2_probe() { return 0; }

int foldwatch_init() { return -1; }

void foldwatch_disable() {}

void foldwatch_on_events() {}
