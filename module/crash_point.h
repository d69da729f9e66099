// A point at which the daemon dies, for crash tests of the saves: root writes a number N into
// /run/quilmem-module/die-at-write, and the next save the daemon begins takes it (the file is removed)
// and kills the daemon (SIGKILL) just before the Nth write of that save: the writes into the image and
// the one of the bindings record that the save ends with. Without the file nothing is counted.
#pragma once

inline constexpr char kCrashPointPath[] = "/run/quilmem-module/die-at-write";

// At the start of a save: takes the number in the file, if there is one.
void crash_point_arm();

// Before each write a save makes: dies at the armed one.
void crash_point_write();

// At the end of a save: nothing more is counted.
void crash_point_disarm();
