// Runs a program in which inotify cannot be had: inotify_init and inotify_init1 fail with EMFILE, as
// when the user's inotify instances are used up. With --fanotify, fanotify_init fails with ENOSYS
// instead, as on a kernel without fanotify, and inotify works.
//
//   quil_no_inotify [--fanotify] PROGRAM [ARGUMENT...]
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
    // --fanotify counts only as the first argument. Shifting argv leaves the program in argv[1] in
    // both cases.
    const bool fanotify = argc > 1 && strcmp(argv[1], "--fanotify") == 0;
    if (fanotify) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: quil_no_inotify [--fanotify] PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    // On any architecture other than x86-64 the filter allows every call. On x86-64, inotify_init1
    // jumps to the EMFILE return and inotify_init falls into it. Every other call skips to the
    // final allow.
    struct sock_filter inotify[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Same layout, but only fanotify_init is refused, with ENOSYS.
    struct sock_filter no_fanotify[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fanotify_init, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = fanotify ? sock_fprog{sizeof no_fanotify / sizeof no_fanotify[0], no_fanotify}
                                      : sock_fprog{sizeof inotify / sizeof inotify[0], inotify};
    // Without CAP_SYS_ADMIN, the kernel installs a filter only after PR_SET_NO_NEW_PRIVS. The
    // filter stays in force across execv and passes to every child.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0) {
        fprintf(stderr, "quil_no_inotify: seccomp: %s\n", strerror(errno));
        return 1;
    }
    // execv does no PATH search, so PROGRAM must be a path. It returns only on failure, and 127
    // follows the shell's code for a command that cannot be run.
    execv(argv[1], argv + 1);
    fprintf(stderr, "quil_no_inotify: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
