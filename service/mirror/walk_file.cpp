#include "service/mirror/walk_file.h"

#include "service/mirror/walk_copy.h"
#include "service/mirror/walk_decide.h"

#include <errno.h>

#include <utility>

namespace walk {

namespace {

// A group's first name that went from the volume before its copy was made: the group's next name
// takes its place (marks an entry of the walk's hard-link map).
constexpr uint32_t LINK_NOT_MADE = 1u << 31;

// How often a name whose file keeps being replaced is looked at again before the walk counts as
// disturbed.
constexpr int kLooks = 4;

// Decides what becomes of the file the walk looked at (`st0`), then writes it. False when another
// file stood at the name by the time it was opened (a save that renamed a new file over it): nothing
// was done, and `now` is that file's.
bool copy_file(walker& w, walk_level& L, const char* name, const char* rel, inode_key key, const struct stat& st0,
               source_file& src, struct stat* now) {
    file_changes ch;
    file_plan plan;
    file_step step = decide_file(w, L, name, rel, key, st0, &src, &ch, &plan, now);
    if (step == file_step::move) {
        // A file renamed (or given another name) in the volume gets its new name in the guard from its
        // copy there, not as a new copy; when the guard's copy cannot be linked or moved, the file is
        // copied as the plan says.
        file_identity moved;
        step = move_copy(w, L, name, rel, plan, &moved) ? decide_moved(w, L, name, rel, key, src, ch, moved, &plan)
                                                         : (plan.step = file_step::create);
    }
    if (step == file_step::replaced) return false;
    if (step == file_step::update || step == file_step::create) write_file(w, L, name, rel, key, src, ch, plan);
    return true;
}

}  // namespace

void handle_file(walker& w, walk_level& L, const char* name, const struct stat* listed, source_file* opened) {
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        w.too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    source_file src;
    struct stat st0;
    if (opened && opened->fd) {
        src = std::move(*opened);
        st0 = src.st;
    } else if (listed) {
        st0 = *listed;
    } else if (open_source(w, L, name, &src)) {
        st0 = src.st;
    } else {
        return;
    }
    for (int look = 1;; ++look) {
        inode_key key{st0.st_dev, st0.st_ino};
        bool first_of_group = false;
        if (st0.st_nlink > 1) {
            const tracked_file* first = inode_map_find(&w.links, key);
            if (first && !(first->flags & LINK_NOT_MADE)) {
                link_to_first(w, L, name, rel, first->path, key, st0);
                return;
            }
            if (inode_map_insert(&w.links, key, rel, {}, {}, 0) < 0) {
                w.nomem();
                return;
            }
            first_of_group = true;
        }
        const uint32_t raced = w.report->raced;
        struct stat now;
        const bool done = copy_file(w, L, name, rel, key, st0, src, &now);
        // No copy was made: linking the group's other names to this one would fail, or give them what
        // stands at this name in the guard.
        if (first_of_group && (!done || w.report->raced != raced))
            if (tracked_file* t = inode_map_find(&w.links, key)) t->flags |= LINK_NOT_MADE;
        if (done) return;
        // The name holds another file now. It stood there throughout the rest of the walk, and the
        // guard's copy under this name is older than either: the new file is the one to copy. One
        // replaced at every look leaves the walk to be made again.
        if (look == kLooks) {
            w.raced();
            w.ctx->disturbed = 1;
            return;
        }
        st0 = now;
        src = source_file{};
    }
}

void handle_link(walker& w, walk_level& L, const char* name, const struct stat& st0) {
    char rel[FOLD_PATH_MAX];
    if (join(L.path, name, rel) < 0) {
        w.too_far(L.path, name, "path too long", -ENAMETOOLONG);
        return;
    }
    link_plan plan;
    if (decide_link(w, L, name, rel, st0, &plan) != link_step::done) write_link(w, L, name, rel, st0, plan);
}

}  // namespace walk
