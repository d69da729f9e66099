/*
 * Routes every name-changing and syncing call of the mirror through one table, g_ops, which starts
 * as the system calls and which fold_set_fs_ops replaces with a copy of a caller's table or
 * restores. Each system wrapper turns a failed call's -1 into -errno, so every fold_ call returns
 * 0 or -errno whichever table is in use.
 */
#include "service/mirror/foldops.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int sys_linkat(int olddir, const char* oldname, int newdir, const char* newname, int flags) {
    return linkat(olddir, oldname, newdir, newname, flags) < 0 ? -errno : 0;
}
int sys_renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
    return renameat2(olddir, oldname, newdir, newname, flags) < 0 ? -errno : 0;
}
int sys_unlinkat(int dir, const char* name, int flags) { return unlinkat(dir, name, flags) < 0 ? -errno : 0; }
int sys_mkdirat(int dir, const char* name, mode_t mode) { return mkdirat(dir, name, mode) < 0 ? -errno : 0; }
int sys_symlinkat(const char* target, int dir, const char* name) {
    return symlinkat(target, dir, name) < 0 ? -errno : 0;
}
int sys_syncfs(int fd) { return syncfs(fd) < 0 ? -errno : 0; }
// The system has nothing to do when a file is written; the entry exists so that a replaced table
// can observe it.
void sys_written(int) {}

constexpr fold_fs_ops kSystem = {sys_linkat, sys_renameat2, sys_unlinkat, sys_mkdirat,
                                 sys_symlinkat, sys_syncfs, sys_written, nullptr, nullptr};
fold_fs_ops g_ops = kSystem;

}  // namespace

// The table is copied by value, so the caller's table need not outlive this call.
void fold_set_fs_ops(const fold_fs_ops* ops) { g_ops = ops ? *ops : kSystem; }

int fold_linkat(int olddir, const char* oldname, int newdir, const char* newname, int flags) {
    return g_ops.linkat(olddir, oldname, newdir, newname, flags);
}
int fold_renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) {
    return g_ops.renameat2(olddir, oldname, newdir, newname, flags);
}
int fold_unlinkat(int dir, const char* name, int flags) { return g_ops.unlinkat(dir, name, flags); }
int fold_mkdirat(int dir, const char* name, mode_t mode) { return g_ops.mkdirat(dir, name, mode); }
int fold_symlinkat(const char* target, int dir, const char* name) { return g_ops.symlinkat(target, dir, name); }
int fold_syncfs(int fd) { return g_ops.syncfs(fd); }
void fold_written(int fd) { g_ops.written(fd); }
// Of the table's entries only fsync and copied are checked for null; a null fsync falls back to
// fdatasync.
int fold_fsync(int fd) {
    if (g_ops.fsync) return g_ops.fsync(fd);
    return fdatasync(fd) < 0 ? -errno : 0;
}
void fold_copied(int fd) {
    if (g_ops.copied) g_ops.copied(fd);
}
