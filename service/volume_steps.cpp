#include "service/volume_steps.h"

int openat2_probe() { return 0; }

void reconcile_and_automount(service_state*, daemon_config*) {}

int foldwatch_init() { return -1; }

void foldwatch_disable() {}

void foldwatch_on_events() {}

int autosave_tick(service_state*, daemon_config*) { return QUIL_AUTOSAVE_MAX_WAIT_MS; }

void shutdown_saves(service_state*, daemon_config*) {}
