/*
 * Puts the volume's change-bitmap requests behind a replaceable table, g_ops, which defaults to
 * the ioctls. A file's first query records whether the volume tracks changes at all. Further
 * windows add their tokens to the same file_changes. Those tokens are acknowledged once the copy
 * is mirrored.
 */
#include "service/mirror/walk_sync.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

namespace {

int ioctl_query(int fd, sync_query_record* q) { return ioctl(fd, QUIL_SYNC_QUERY, q) < 0 ? -errno : 0; }

int ioctl_ack(int fd, uint64_t token) {
    sync_ack_record ack{token, 0};
    return ioctl(fd, QUIL_SYNC_ACK, &ack) < 0 ? -errno : 0;
}

constexpr sync_ops kIoctlOps = {ioctl_query, ioctl_ack};
sync_ops g_ops = kIoctlOps;

}  // namespace

namespace walk {

// ENOTTY marks the whole walk as untracked. Any other failure leaves the file to a full compare.
void query_changes(walker& w, int src, file_changes* ch) {
    memset(&ch->answer, 0, sizeof ch->answer);
    ch->count = 0;
    int rc = g_ops.query(src, &ch->answer);
    if (rc == -ENOTTY) {
        w.ctx->notrack = 1;
        ch->state = query_state::none;
    } else if (rc < 0) {
        if (!w.ctx->query_reported) {
            syslog(LOG_ERR, "foldsync: SYNC_QUERY: %s (degrading to full compare)", strerror(-rc));
            w.ctx->query_reported = 1;
        }
        ch->state = query_state::failed;
    } else {
        ch->state = query_state::answered;
        ch->tokens[ch->count++] = ch->answer.token;
    }
}

// Tokens beyond CHANGE_TOKENS are dropped, but the answer is still updated.
int query_window(int src, uint32_t first, file_changes* ch) {
    memset(&ch->answer, 0, sizeof ch->answer);
    ch->answer.first_chunk = first;
    int rc = g_ops.query(src, &ch->answer);
    if (rc < 0) return rc;
    if (ch->count < CHANGE_TOKENS) ch->tokens[ch->count++] = ch->answer.token;
    return 0;
}

// Acknowledging the token of a fresh query clears what the volume would report for the new file.
void start_clean(walker& w, int dst) {
    if (w.ctx->notrack) return;
    sync_query_record q{};
    int rc = g_ops.query(dst, &q);
    if (rc == -ENOTTY) w.ctx->notrack = 1;
    else if (rc == 0) (void)g_ops.ack(dst, q.token);
}

// Acknowledgement failures are ignored.
void ack_changes(int src, const uint64_t* tokens, int count) {
    for (int i = 0; i < count; ++i) (void)g_ops.ack(src, tokens[i]);
}

}  // namespace walk

// A null table restores the ioctl requests.
void foldsync_set_sync_ops(const sync_ops* ops) { g_ops = ops ? *ops : kIoctlOps; }
