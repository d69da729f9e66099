// Stand-in for a later start of the desktop program in the single-instance tests.
//   quil_instance_probe second raise|tray   start as the program would; exit 0 to go on, 10 to end
//   quil_instance_probe hold <uid> <name-uid>  as user <uid>, hold the instance name of <name-uid>
//                                              (print "ready", then wait to be killed)
#include "desktop/foundation/single_instance.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "second") == 0) {
        const bool goOn = StartSingleInstance([] {}, strcmp(argv[2], "raise") == 0);
        StopSingleInstance();
        return goOn ? 0 : 10;
    }
    if (argc == 4 && strcmp(argv[1], "hold") == 0) {
        const uid_t uid = static_cast<uid_t>(strtoul(argv[2], nullptr, 10));
        if (setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0) return 2;
        sockaddr_un addr;
        const socklen_t len = SingleInstanceAddress(static_cast<uid_t>(strtoul(argv[3], nullptr, 10)), addr);
        const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), len) < 0 || listen(sock, 4) < 0) return 3;
        printf("ready\n");
        fflush(stdout);
        pause();
        return 0;
    }
    fprintf(stderr, "usage: %s second raise|tray | hold <uid> <name-uid>\n", argv[0]);
    return 1;
}
