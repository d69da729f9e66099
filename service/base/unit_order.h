// Shutdown order under systemd. systemd turns every mount it sees into a mount unit of its own and
// stops those units on its own schedule at poweroff; a volume unmounted before quilmemd.service has
// stopped would miss the service's shutdown save and write-back. Each volume's mount unit therefore
// gets a runtime drop-in (/run/systemd/system/<unit>.d/) ordering it Before=quilmemd.service: stop
// order is the reverse of start order, so the service stops first and the volume is unmounted after.
// Nothing happens when systemd is not the init system.
#pragma once

#include <cstddef>

// The mount unit name of an absolute path as systemd derives it ("/mnt/quil/a" -> "mnt-quil-a.mount").
// 0, -22 for a path that is not absolute or holds a "." or ".." component, -36 when it does not fit.
int unit_name_of_mount(const char* path, char* out, size_t size);

// Orders the mount unit of a volume's mount point before the service (and has systemd load the
// drop-in at once, unless a pass defers it).
void unit_order_volume(const char* mount_point);

// Drops the ordering of a mount point that was unmounted.
void unit_order_forget(const char* mount_point);

// While a pass is deferred, new drop-ins wait for its end, where systemd loads them all at once.
void unit_order_defer_begin();
void unit_order_defer_end();

// For tests: where drop-ins go (null: the systemd runtime folder), and whether systemd counts as
// running (-1: ask sd_booted).
void unit_order_set_root(const char* dir, int booted);
