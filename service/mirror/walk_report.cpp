// The report of a walk: what it could not mirror, entry by entry (the first 64 lines are kept), and the
// text of the report file that a copy-in leaves in the volume.
#include "service/mirror/walker.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>

namespace {

// Both a full disk and an exhausted quota count as running out of space.
bool out_of_space(int rc) { return rc == -ENOSPC || rc == -EDQUOT; }

// Only the first FOLDSYNC_REPORT_LINES entries get a text line; callers still count every entry,
// and foldsync_report_text turns the difference into an "and N more" line.
void store_line(walk_report* r, const char* dir, const char* name, const char* what, const char* tail) {
    if (r->lines >= FOLDSYNC_REPORT_LINES) return;
    // A line longer than its 192 bytes is cut short.
    char* line = r->line[r->lines++];
    // The slash is added only below the root: dir "a", name "b", what "copy", tail "x" gives "a/b:
    // copy: x", and dir "" gives "b: copy: x".
    int n = tail ? snprintf(line, FOLDSYNC_LINE_BYTES, "%s%s%s: %s: %s", dir, dir[0] ? "/" : "", name, what, tail)
                 : snprintf(line, FOLDSYNC_LINE_BYTES, "%s%s%s: %s", dir, dir[0] ? "/" : "", name, what);
    // An encoding failure still uses up the slot, leaving an empty line.
    if (n < 0) line[0] = '\0';
}

}  // namespace

namespace walk {

// rc is a negative errno. On write-back, running out of space asks the walk to stop, and only the
// first such rc is kept in ctx->stop.
void walker::fail(const char* dir, const char* name, const char* what, int rc) {
    if (writeback() && out_of_space(rc)) {
        if (ctx->stop == 0) ctx->stop = rc;
    }
    walk_error(report, dir, name, what, -rc);
}

void walker::unmirrorable(const char* dir, const char* name, const char* what) {
    walk_unmirrorable(report, dir, name, what);
}

void walker::kept(const char* dir, const char* name, const char* why) {
    report->unmirrorable++;
    store_line(report, dir, name, why, nullptr);
}

void walker::conflict(const char* dir, const char* name, const char* why) {
    report->failed++;
    if (report->first_errno == 0) report->first_errno = -FOLDSYNC_CONFLICT;
    store_line(report, dir, name, why, nullptr);
}

void walker::too_far(const char* dir, const char* name, const char* what, int rc) {
    if (writeback()) fail(dir, name, what, rc);
    else unmirrorable(dir, name, what);
}

// A vanished entry only raises the raced count and writes no line.
void walker::lost(const char* dir, const char* name, const char* what, int rc) {
    if (rc == -ENOENT) raced();
    else if (rc == -EXDEV) too_far(dir, name, "mount point in the destination (kept)", rc);
    else fail(dir, name, what, rc);
}

// With left_out 3 and left_name "x", the line reads "extended attribute x and 2 more left out
// (...)". Zeroing the count keeps it from being reported again with the next entry.
bool walker::left_out(const char* dir, const char* name) {
    copy_scratch& s = ctx->scratch;
    if (s.left_out == 0) return false;
    char what[FOLDSYNC_LINE_BYTES + XATTR_NAME_BYTES];  // the line cuts it short
    if (s.left_out == 1)
        snprintf(what, sizeof what, "extended attribute %s left out (%s)", s.left_name, strerror(s.left_error));
    else
        snprintf(what, sizeof what, "extended attribute %s and %u more left out (%s)", s.left_name, s.left_out - 1,
                 strerror(s.left_error));
    unmirrorable(dir, name, what);
    ctx->attrs_left_out++;
    s.left_out = 0;
    return true;
}

void walker::note_none() {
    if (!ctx->none_reported) {
        syslog(LOG_WARNING, "foldsync: no record of an earlier sync of this guard: nothing is removed from it");
        ctx->none_reported = 1;
    }
}

}  // namespace walk

// err is a positive errno here; first_errno keeps the first failure of the walk.
void walk_error(walk_report* r, const char* dir, const char* name, const char* what, int err) {
    r->failed++;
    if (r->first_errno == 0) r->first_errno = err;
    store_line(r, dir, name, what, strerror(err));
}

void walk_unmirrorable(walk_report* r, const char* dir, const char* name, const char* what) {
    r->unmirrorable++;
    store_line(r, dir, name, what, "not representable");
}

// len is clamped to size - 1, so once the buffer is full every later write is skipped. The result
// is the length of the text, without its terminating NUL.
size_t foldsync_report_text(const walk_report* r, char* out, size_t size) {
    uint32_t entries = r->failed + r->unmirrorable;
    size_t len = 0;
    auto add = [&](int n) {
        if (n > 0) len = std::min(len + static_cast<size_t>(n), size - 1);
    };
    add(snprintf(out, size, "Orvelline Quillory \xe2\x80\x94 folder sync report\n%u entr%s could not be mirrored:\n\n",
                 entries, entries == 1 ? "y" : "ies"));
    for (uint32_t i = 0; i < r->lines && len < size - 1; ++i) add(snprintf(out + len, size - len, "  %s\n", r->line[i]));
    // For example, 70 entries with 64 stored lines add "... and 6 more".
    if (r->lines < entries && len < size - 1)
        add(snprintf(out + len, size - len, "  ... and %u more (see syslog)\n", entries - r->lines));
    return len;
}
