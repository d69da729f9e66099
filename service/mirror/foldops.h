// The calls through which the folder mirror changes the names of a tree and makes it durable: linking,
// renaming, removing, making folders and symbolic links, and syncing (the guard, and the journal of the
// write-back). They sit behind one seam, so
// that tests can record the order in which a write-back changes the guard and syncs it (what a power
// cut at any moment would leave) or stop the process at any one of them (what a kill -9 would leave).
//
// Each returns 0 or -errno.
#pragma once

#include <sys/types.h>

struct fold_fs_ops {
    int (*linkat)(int olddir, const char* oldname, int newdir, const char* newname, int flags);
    int (*renameat2)(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags);
    int (*unlinkat)(int dir, const char* name, int flags);
    int (*mkdirat)(int dir, const char* name, mode_t mode);
    int (*symlinkat)(const char* target, int dir, const char* name);
    int (*syncfs)(int fd);
    // The file open as `fd` holds its new content and metadata (not yet durable); no call is made.
    void (*written)(int fd);
    // The file open as `fd` holds its new content, not yet its metadata and times; no call is made.
    // Optional.
    void (*copied)(int fd);
    // Puts the write-back's journal, open as `fd`, on disk (fdatasync). Optional.
    int (*fsync)(int fd);
};

// Null restores the system calls.
void fold_set_fs_ops(const fold_fs_ops* ops);

int fold_linkat(int olddir, const char* oldname, int newdir, const char* newname, int flags);
int fold_renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags);
int fold_unlinkat(int dir, const char* name, int flags);
int fold_mkdirat(int dir, const char* name, mode_t mode);
int fold_symlinkat(const char* target, int dir, const char* name);
int fold_syncfs(int fd);
void fold_written(int fd);
void fold_copied(int fd);
int fold_fsync(int fd);
