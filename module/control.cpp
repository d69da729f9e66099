// Serves the control device as a one-file FUSE mount whose ioctl requests go through
// control_request to the volume functions. control_start clears dead mounts, creates or takes over
// the file, mounts it and records the mount's id; control_serve then handles one request each time
// control_fd is readable; control_stop unmounts and removes the file only when this daemon owns
// it. control_request checks the request code against the known table, checks the buffer sizes
// against the size and direction the code carries, and copies the record in and out. The trace and
// ownership flags live in one shared control_state.
#define FUSE_USE_VERSION 35
#include "module/control.h"

#include "module/mountinfo.h"
#include "module/volumes.h"
#include "module/quilmem_ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// trace is set by control_start and read on every request; created decides whether control_stop
// unlinks the control file.
struct control_state {
    bool trace = false;
    bool created = false;
};

control_state& ctl() {
    static control_state s;
    return s;
}

// Sized to the largest record; control_request refuses codes whose encoded size exceeds it, so
// both memcpy calls stay inside it.
union request_record {
    quilmem_stats stats;
    quilmem_list list;
    quilmem_resize_arg resize;
    quilmem_flag_arg flag;
    quilmem_save_arg save;
    quilmem_mount_arg mount;
    quilmem_image_arg image;
};

struct request_row {
    unsigned int code;
    const char* name;
};
// Only these codes get past control_request; any other code gets -ENOTTY before its size is looked
// at.
constexpr request_row kRequests[] = {
    {QUILMEM_GET_STATS, "GET_STATS"}, {QUILMEM_LIST, "LIST"},
    {QUILMEM_RESIZE, "RESIZE"},       {QUILMEM_SET_COMPRESS, "SET_COMPRESS"},
    {QUILMEM_SET_NOSAVE, "SET_NOSAVE"}, {QUILMEM_SAVE, "SAVE"},
    {QUILMEM_MOUNT, "MOUNT"},         {QUILMEM_IMAGE_PATH, "IMAGE_PATH"},
};

const char* request_name(unsigned int cmd) {
    for (const request_row& r : kRequests) {
        if (r.code == cmd) return r.name;
    }
    return nullptr;
}

// Each case reads the union member that matches its code; only save and mount are given the
// caller's pid.
int handle(int caller, unsigned int cmd, request_record& rec) {
    switch (cmd) {
        case QUILMEM_GET_STATS: return volumes_stats(&rec.stats);
        case QUILMEM_LIST: return volumes_list(&rec.list);
        case QUILMEM_RESIZE: return volume_resize(rec.resize);
        case QUILMEM_SET_COMPRESS: return volume_set_compress(rec.flag);
        case QUILMEM_SET_NOSAVE: return volume_set_nosave(rec.flag);
        case QUILMEM_SAVE: return volume_save(caller, &rec.save);
        case QUILMEM_MOUNT: return volume_mount(caller, rec.mount);
        case QUILMEM_IMAGE_PATH: return volume_image_path(&rec.image);
        default: return -ENOTTY;
    }
}

// Describes an empty regular file with mode 0600, owned by the daemon's uid and gid, cached for
// one second; the default_permissions mount option makes the kernel check opens against these
// bits.
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st{};
    st.st_ino = ino;
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_uid = getuid();
    st.st_gid = getgid();
    fuse_reply_attr(req, &st, 1.0);
}

// direct_io keeps reads out of the page cache, so each read reaches op_read.
void op_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

// Every read gets zero bytes: requests travel only by ioctl.
void op_read(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) { fuse_reply_buf(req, nullptr, 0); }

// Compat ioctls from 32-bit callers get ENOSYS. The -errno from control_request is sent back as a
// positive errno, and a success replies with out_size bytes of rec, or with no data when out_size
// is 0.
void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info*, unsigned flags, const void* in_buf,
              size_t in_size, size_t out_size) {
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    request_record rec;
    int rc = control_request(fuse_req_ctx(req)->pid, cmd, in_buf, in_size, &rec, out_size);
    if (rc < 0)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_ioctl(req, 0, out_size ? &rec : nullptr, out_size);
}

// Only these four operations are set; every other callback stays null.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.getattr = op_getattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.ioctl = op_ioctl;
    return ops;
}();

}  // namespace

// Example: a code marked read and write with size 16 needs in_size and out_size both 16, or the
// result is -EINVAL. rec starts zeroed, so a read-only code's handler sees zeros in every field.
int control_request(int caller, unsigned int cmd, const void* in, size_t in_size, void* out, size_t out_size) {
    const char* name = request_name(cmd);
    if (!name) {
        if (ctl().trace) syslog(LOG_DEBUG, "request 0x%x: unknown", cmd);
        return -ENOTTY;
    }
    const size_t size = _IOC_SIZE(cmd);
    const unsigned dir = _IOC_DIR(cmd);
    if (size > sizeof(request_record)) return -ENOTTY;
    if (((dir & _IOC_WRITE) && in_size != size) || ((dir & _IOC_READ) && out_size != size)) return -EINVAL;
    request_record rec{};
    if (dir & _IOC_WRITE) memcpy(&rec, in, size);
    // Answer from the current state: changes and unmounts not yet noticed are taken in first. The
    // later pages of a listing continue the first one, which has just done so.
    if (cmd != QUILMEM_LIST || rec.list.start == 0) {
        volumes_drain_events();
        volumes_check_mounts_if_changed();
    }
    if (ctl().trace) {
        if (cmd == QUILMEM_LIST)
            syslog(LOG_DEBUG, "request LIST start %u", rec.list.start);
        else
            syslog(LOG_DEBUG, "request %s", name);
    }
    int rc = handle(caller, cmd, rec);
    // The record is copied out only on success and only for codes that read; on failure out is
    // left as it was.
    if (rc == 0 && (dir & _IOC_READ)) memcpy(out, &rec, size);
    return rc;
}

// lstat does not follow a symlink at the path; while a live mount covers the path, op_getattr also
// answers with an empty regular file.
bool control_file_left_behind() {
    struct stat st{};
    return lstat(kCtlDevicePath, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Each detach uncovers the mount beneath, so up to 16 stacked dead mounts are removed. The loop
// stops at the first stat that succeeds or fails with anything other than ENOTCONN, or when a
// detach fails.
bool control_clear_dead() {
    bool found = false;
    for (int layer = 0; layer < 16; ++layer) {
        // Forced to ask the server: attributes cached from the dead daemon would still answer a stat.
        struct statx stx{};
        if (statx(AT_FDCWD, kCtlDevicePath, AT_STATX_FORCE_SYNC, STATX_TYPE, &stx) == 0 || errno != ENOTCONN) break;
        found = true;
        if (umount2(kCtlDevicePath, MNT_DETACH) < 0) {
            syslog(LOG_WARNING, "cannot detach the dead control device: %s", strerror(errno));
            break;
        }
    }
    return found;
}

int control_start(bool trace, fuse_session** out) {
    ctl().trace = trace;
    if (control_clear_dead()) syslog(LOG_NOTICE, "detached the control device of a dead daemon");
    // O_EXCL sets created only when this call made the file; an existing file that is not empty or
    // not regular is used but never removed at stop.
    int fd = open(kCtlDevicePath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ctl().created = true;
        close(fd);
    } else if (errno != EEXIST) {
        return -errno;
    } else if (control_file_left_behind()) {
        // The file an earlier daemon created and could not remove (it was killed): this one takes it
        // over and removes it when it stops.
        ctl().created = true;
    }
    char arg0[] = "quilmem-module";
    char arg1[] = "-o";
    // default_permissions makes the kernel enforce the 0600 mode that op_getattr reports.
    char arg2[] = "default_permissions,fsname=quilmem_ctl,subtype=quilmem_ctl";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* se = fuse_session_new(&args, &kOps, sizeof kOps, nullptr);
    if (!se) return -EIO;
    if (fuse_session_mount(se, kCtlDevicePath) != 0) {
        fuse_session_destroy(se);
        return -EIO;
    }
    // The newest mount at the control path is ours.
    std::vector<mount_entry> mounts;
    // Each match overwrites the one before, so the last match in the listing is used; if the read
    // fails, no control mount is recorded.
    if (read_mountinfo(&mounts) == 0) {
        for (const mount_entry& m : mounts) {
            if (m.mount_point == kCtlDevicePath) volumes_set_control_mount(m.id);
        }
    }
    *out = se;
    return 0;
}

// The receive buffer, allocated by libfuse on first use and kept for the daemon's life.
fuse_buf& receive_buffer() {
    // Starts zeroed with mem null, so libfuse allocates the buffer on the first receive.
    static fuse_buf buf{};
    return buf;
}

bool control_serve(fuse_session* se) {
    fuse_buf& buf = receive_buffer();
    int rc = fuse_session_receive_buf(se, &buf);
    // An interrupted or empty receive keeps serving; 0, meaning the mount went away, or any other
    // error ends serving.
    if (rc == -EINTR || rc == -EAGAIN) return true;
    if (rc <= 0) return false;
    fuse_session_process_buf(se, &buf);
    // A processed request may end the session, and false is then returned too.
    return !fuse_session_exited(se);
}

int control_fd(fuse_session* se) { return fuse_session_fd(se); }

void control_stop(fuse_session* se) {
    // The buffer is freed and reset to zero, so any later receive allocates a new one.
    free(receive_buffer().mem);
    receive_buffer() = {};
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    // Runs after the unmount; while the FUSE mount still covered the path, unlink would not reach
    // the file.
    if (ctl().created) (void)unlink(kCtlDevicePath);
}
