// Stand-in bodies of the folder rows of the start-up and reload pass (see folder_hooks.h).
#include "service/folder_hooks.h"

void reconcile_guards(service_state*, const daemon_config*) {}

void restore_unused_guards(service_state*, const daemon_config*) {}
