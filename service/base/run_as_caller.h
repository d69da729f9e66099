// Acting with the rights of the user who asked: a forked child takes the caller's user, primary group
// and supplementary groups, makes the one access, and reports back. The service's own credentials
// never change. Root callers (uid 0) are served without a child; a caller of uid 0xFFFFFFFF (peer
// credentials unknown) is always refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t QUIL_MAX_GROUPS = 256;           // supplementary groups a child takes at most
inline constexpr uint32_t QUIL_UNKNOWN_ID = 0xFFFFFFFFu;  // uid or gid that could not be learned
inline constexpr int QUIL_ACCESS_BUDGET_MS = 10000;      // access test child
inline constexpr int QUIL_OPEN_ANSWER_MS = 30000;         // open-as-user child's answer
inline constexpr int QUIL_REAP_BUDGET_MS = 2000;          // reaping the open-as-user child

// Supplementary groups: the first QUIL_MAX_GROUPS of them.
struct group_list {
    uint32_t count;
    uint32_t ids[QUIL_MAX_GROUPS];
};

// The caller of the request being served: its user, primary group and supplementary groups as its
// connection shows them (the peer's credentials). While it is set, a child that acts as that user
// takes these groups, not those the group database lists: a group the caller's processes do not
// hold grants nothing. Set for the length of one request (caller_scope); `groups` must outlive it.
void caller_set(uint32_t uid, uint32_t gid, const group_list* groups);
void caller_clear();

struct caller_scope {
    caller_scope(uint32_t uid, uint32_t gid, const group_list* groups) { caller_set(uid, gid, groups); }
    ~caller_scope() { caller_clear(); }
    caller_scope(const caller_scope&) = delete;
    caller_scope& operator=(const caller_scope&) = delete;
};

// The groups `uid` runs with. The caller of the request being served (caller_set) runs with the
// groups of its connection, and its primary group when *gid is 0xFFFFFFFF. Any other user: {*gid} at
// first; with a password entry, a *gid of 0xFFFFFFFF becomes the entry's primary group and the list
// the user's groups (the first QUIL_MAX_GROUPS of them).
void user_groups(uint32_t uid, uint32_t* gid, uint32_t groups[QUIL_MAX_GROUPS], size_t* count);

// setgroups, setresgid, setresuid in this order. 0, or -1 on any failure (also for gid 0xFFFFFFFF).
int drop_privileges(uint32_t uid, uint32_t gid, const uint32_t* groups, size_t count);

// First thing in every child: closes every descriptor from 3 up except `keep_a` and `keep_b` (-1 keeps
// nothing), resets signals 1..64 to their default and empties the signal mask.
void child_sanitise(int keep_a, int keep_b);

// Reaps `pid`, polling every 20 ms; once the sleeps reach `budget_ms` the child is killed (SIGKILL)
// and reaped. 0 reaped, -ETIMEDOUT killed, or -errno of waitpid (status then 0). `status` may be null.
int wait_child_bounded(pid_t pid, int budget_ms, int* status);

// Whether `uid` may access `path` with `mode` (R_OK, W_OK, X_OK bits), tested by a child within 10 s.
// 0 allowed, -EACCES refused (also for uid 0xFFFFFFFF), -ETIMEDOUT, -errno when the fork fails.
int access_as_user(uint32_t uid, uint32_t gid, const char* path, int mode);

// access_as_user for the file open as `fd` (the descriptor an action then uses, so that the test and
// the action meet the same file whatever happens to its path meanwhile).
int access_fd_as_user(uint32_t uid, uint32_t gid, int fd, int mode);

// access_fd_as_user for a folder that the user must also reach by `path` as itself: every folder on
// the way searched with the user's rights, no link followed, to the very folder open as `fd` (a
// folder the user could not get to is no folder the user may act on).
int reach_fd_as_user(uint32_t uid, uint32_t gid, const char* path, int fd, int mode);

// access_as_user that tells a path missing for the caller (-ENOENT: the caller could have found
// that out itself, as a folder on the way that the caller may not search gives -EACCES first).
int access_as_user_seen(uint32_t uid, uint32_t gid, const char* path, int mode);
