// quilmem-module: the user-space stand-in of the quilmem kernel module.
#include "module/daemon.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "load") == 0) return module_load();
    if (argc == 2 && strcmp(argv[1], "unload") == 0) return module_unload();
    if (argc >= 2 && strcmp(argv[1], "run") == 0) {
        // Only an exact third argument of --trace turns tracing on; any other argument list falls
        // through to the usage text and exit status 2.
        bool trace = argc == 3 && strcmp(argv[2], "--trace") == 0;
        if (argc == 2 || trace) return module_run(trace);
    }
    fprintf(stderr, "usage: quilmem-module load | run [--trace] | unload\n");
    return 2;
}
