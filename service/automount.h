// The start-up and reload pass: folder-backed leftovers brought in line with their guards, then the
// configured volumes mounted; volumes still mounted from an earlier run are adopted as they are.
#pragma once

struct daemon_config;
struct service_state;

void reconcile_and_automount(service_state* state, daemon_config* cfg);
