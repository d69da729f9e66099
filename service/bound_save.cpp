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
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

namespace {

// Opens the image of `r` at its path as `uid`, created when nothing stands there. The descriptor, or
// a negative errno value (-EEXIST for anything but a regular file); `*fresh` tells whether the file is
// empty and that user's (made now, or left by an interrupted attempt), to be saved in full. Any other
// file is saved into only when the module finds it is the one the volume was bound to.
int open_image_again(const recipe* r, uint32_t uid, char* path, size_t path_size, bool* fresh) {
    int rc = validate_image_path(r->image, path, path_size, uid);
    if (rc < 0) return rc;
    int fd = savedrop_open(path, uid, QUIL_UNKNOWN_ID);
    if (fd < 0) return fd;
    unique_fd image(fd);
    struct stat st;
    if (fstat(image.get(), &st) < 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EEXIST;
    *fresh = st.st_size == 0 && st.st_uid == uid;
    return image.release();
}

}  // namespace

bool image_path_missing(const char* path) {
    struct stat st;
    return lstat(path, &st) < 0 && (errno == ENOENT || errno == ENOTDIR);
}

int bound_image_save(const service_state* state, const char* m, uint64_t volume_id, const recipe* r,
                     ctl_save_result* out) {
    int rc = ctl_save(state->ctl_fd, volume_id, -1, out);
    if (rc != -ENOLINK) return rc;
    if (!r || !config_value_set(r->image)) {
        syslog(LOG_ERR, "save [%s]: its image is bound no more (removed, moved away, or lost when the module restarted) and no recipe names its path; nothing saved",
               log_text(m).text);
        return rc;
    }
    uint32_t uid = volume_holder(r, volume_id, m);
    if (uid == NO_HOLDER) uid = 0;
    char path[RESOLVED_MAX];
    bool fresh = false;
    int fd = open_image_again(r, uid, path, sizeof path, &fresh);
    if (fd >= 0) {
        unique_fd image(fd);
        rc = ctl_save(state->ctl_fd, volume_id, image.get(), out, fresh ? 0 : kSaveBoundFile);
    } else {
        rc = fd;
    }
    if (rc == 0 && fresh)
        syslog(LOG_WARNING, "save [%s]: its image %s was removed or moved away; made again and saved in full",
               log_text(m).text, log_text(path).text);
    else if (rc == 0)
        syslog(LOG_WARNING, "save [%s]: the module had lost its image %s; bound again and saved", log_text(m).text,
               log_text(path).text);
    else if (fd < 0 || rc == -EEXIST)
        syslog(LOG_ERR, "save [%s]: its image %s was removed or moved away and cannot be made again: %s; nothing saved",
               log_text(m).text, log_text(r->image).text, strerror(-rc));
    else
        syslog(LOG_ERR, "save [%s]: its image %s was removed or moved away; the save into the new one failed: %s",
               log_text(m).text, log_text(path).text, strerror(-rc));
    return rc;
}
