#include "service/volume_steps.h"

void reconcile_and_automount(service_state*, daemon_config*) {}

int autosave_tick(service_state*, daemon_config*) { return QUIL_AUTOSAVE_MAX_WAIT_MS; }

void shutdown_saves(service_state*, daemon_config*) {}
