#include "service/bound_save.h"

#include "service/config.h"
#include "service/base/ctl.h"
#include "service/base/log_text.h"
#include "service/base/paths.h"
#include "service/base/run_as_caller.h"
#include "service/base/state.h"
#include "service/savedrop.h"
#include "service/volume_holders.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

namespace {

// Whom a save of the volume acts as: its holder, or root for a volume no user holds (root's own).
uint32_t save_uid(const recipe* r, uint64_t volume_id, const char* m) {
    const uint32_t uid = volume_holder(r, volume_id, m);
    return uid == NO_HOLDER ? 0 : uid;
}

// The one file a save of the volume may write once the module's binding is gone: the image the recipe
// names when it names one (`*may_make` then tells that the image may be made again there), else the
// one the module recorded. Its path as named goes to `text`, resolved for `uid` to `path` (both
// RESOLVED_MAX bytes). 0; -ENOLINK when neither is known; the path checks' status.
int save_image_path(const service_state* state, uint64_t volume_id, const recipe* r, uint32_t uid, char* text,
                    char* path, bool* may_make) {
    *may_make = r && config_value_set(r->image);
    if (*may_make)
        snprintf(text, RESOLVED_MAX, "%s", r->image);
    else if (ctl_image_path(state->ctl_fd, volume_id, text, RESOLVED_MAX) < 0)
        return -ENOLINK;
    return validate_image_to_open(text, path, RESOLVED_MAX, uid);
}

// Makes the image again at `path`, where nothing stands, as `uid`: a new file without a name, the
// volume saved into it in full, then named `path` (never over anything put there meanwhile), then
// bound under that name. `*named` tells whether it got the name. The module's save result, or the
// failing step's status.
int make_image_again(const service_state* state, uint64_t volume_id, const char* path, uint32_t uid,
                     ctl_save_result* out, uint32_t final_flag, bool* named) {
    *named = false;
    int fd = savedrop_open(path, uid, QUIL_UNKNOWN_ID, image_open::unnamed);
    if (fd < 0) return fd;
    unique_fd fresh(fd);
    int rc = ctl_save(state->ctl_fd, volume_id, fresh.get(), out, final_flag);
    if (rc < 0) return rc;
    rc = savedrop_link(fresh.get(), path, uid, QUIL_UNKNOWN_ID);
    if (rc < 0) return rc;
    *named = true;
    // The module knows the file by the descriptor it was saved through, which names no path: the
    // binding takes the file as its name now shows it.
    fd = savedrop_open(path, uid, QUIL_UNKNOWN_ID, image_open::existing);
    if (fd < 0) return fd;
    unique_fd image(fd);
    return ctl_save(state->ctl_fd, volume_id, image.get(), nullptr, kSaveBoundFile | kSaveBindOnly);
}

}  // namespace

bool image_path_missing(const char* path) {
    struct stat st;
    return lstat(path, &st) < 0 && (errno == ENOENT || errno == ENOTDIR);
}

int bound_image_save(const service_state* state, const char* m, uint64_t volume_id, const recipe* r,
                     ctl_save_result* out, bool final) {
    const uint32_t final_flag = final ? kSaveFinal : 0;
    int rc = ctl_save(state->ctl_fd, volume_id, -1, out, final_flag);
    if (rc != -ENOLINK) return rc;
    const uint32_t uid = save_uid(r, volume_id, m);
    static char text[RESOLVED_MAX];
    static char path[RESOLVED_MAX];
    bool may_make = false;
    rc = save_image_path(state, volume_id, r, uid, text, path, &may_make);
    if (rc == -ENOLINK) {
        syslog(LOG_ERR, "save [%s]: its image is bound no more (removed, moved away, or lost when the module restarted) and no recipe names its path; nothing saved",
               log_text(m).text);
        return rc;
    }
    bool made = false, named = false;
    if (rc == 0) {
        int fd = savedrop_open(path, uid, QUIL_UNKNOWN_ID, image_open::existing);
        if (fd >= 0) {
            unique_fd image(fd);
            rc = ctl_save(state->ctl_fd, volume_id, image.get(), out, kSaveBoundFile | final_flag);
        } else if (fd == -ENOENT && may_make) {
            made = true;
            rc = make_image_again(state, volume_id, path, uid, out, final_flag, &named);
        } else {
            rc = fd == -ENOENT ? -ENOLINK : fd;
        }
    }
    if (rc == 0 && made)
        syslog(LOG_WARNING, "save [%s]: its image %s was removed or moved away; made again and saved in full",
               log_text(m).text, log_text(path).text);
    else if (rc == 0)
        syslog(LOG_WARNING, "save [%s]: the module had lost its image %s; bound again and saved", log_text(m).text,
               log_text(path).text);
    else if (named)
        syslog(LOG_ERR, "save [%s]: its image %s was made again and saved in full, but not bound under its name: %s (the next save binds it)",
               log_text(m).text, log_text(path).text, strerror(-rc));
    else if (may_make)
        syslog(LOG_ERR, "save [%s]: its image %s was removed or moved away and cannot be made again: %s; nothing saved",
               log_text(m).text, log_text(text).text, strerror(-rc));
    else
        syslog(LOG_ERR, "save [%s]: its image %s is bound no more and the file there is not the one it was bound to: %s; nothing saved",
               log_text(m).text, log_text(text).text, strerror(-rc));
    return rc;
}
