// quilmem-module's three commands: load (start the daemon and return once the control device
// answers), run (the daemon in the foreground) and unload (stop it; refused while volumes are
// mounted). Each returns the program's exit status and prints its errors to standard error.
#pragma once

inline constexpr const char kPidPath[] = "/run/quilmem-module/pid";

int module_load();
int module_run(bool trace);
int module_unload();
