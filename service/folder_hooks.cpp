// Stand-in bodies until folder-backed volumes are built (see folder_hooks.h).
#include "service/folder_hooks.h"

#include <errno.h>

int folder_writeback(service_state*, const char*, uint64_t* bytes_out) {
    if (bytes_out) *bytes_out = 0;
    return -EOPNOTSUPP;
}

int folder_clean_at(const quil_wire_volume_info*, uint64_t) { return 0; }

int folder_is_clean(service_state*, const char*) { return 0; }

int guard_unswap(const char*) { return -EOPNOTSUPP; }

int guard_exists(const char*) { return 0; }

void foldwatch_watch(const char*) {}

void foldwatch_unwatch(const char*) {}

void reconcile_guards(service_state*, const daemon_config*) {}

void restore_unused_guards(service_state*, const daemon_config*) {}
