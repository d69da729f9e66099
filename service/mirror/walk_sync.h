// The volume's change bitmaps of a write-back (SYNC_QUERY, SYNC_ACK): which 2 MiB chunks of a volume
// file changed since the last acknowledged sync, and the acknowledgement once the guard holds them.
// The answers of one file travel with it (file_changes), from the decision to the copy and on to the
// batch that acknowledges them. The two requests sit behind the sync_ops seam (foldwalk.h).
#pragma once

#include "service/mirror/walker.h"

#include <cstdint>

namespace walk {

inline constexpr int CHANGE_TOKENS = 64;  // change-bitmap windows acknowledged per file

enum class query_state { none, failed, answered };

// What the volume said of one file's changes: its last answer, and the token of every window answered.
struct file_changes {
    query_state state = query_state::none;
    sync_query_record answer;
    uint64_t tokens[CHANGE_TOKENS];
    int count = 0;

    // The first answer reported a change (or the whole file as changed).
    bool reported() const { return state == query_state::answered && ((answer.flags & 1u) || answer.changed != 0); }
};

// Asks the volume which chunks of its file `src` changed, from the first window. A volume without
// change bitmaps (ENOTTY) is noted in the walk's context; another failure is logged once per walk.
void query_changes(walker& w, int src, file_changes* ch);

// Asks for the window that begins at chunk `first`; its token joins the others. 0 or -errno.
int query_window(int src, uint32_t first, file_changes* ch);

// Copy-in: the new volume file `dst` starts with nothing to report.
void start_clean(walker& w, int dst);

// Tells the volume that the changes reported under `count` tokens of its file `src` are mirrored.
void ack_changes(int src, const uint64_t* tokens, int count);

}  // namespace walk
