#include "module/volumes.h"

#include "module/bindings.h"
#include "module/crash_point.h"
#include "module/file_identity.h"
#include "module/gauges.h"
#include "module/image.h"
#include "module/mapped_files.h"
#include "module/mount_options.h"
#include "module/mountinfo.h"
#include "wire/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// tmpfs cannot put a limit on a mount made without one, so "no limit" is this size instead, which
// also keeps statfs counting the blocks in use.
constexpr uint64_t kNoLimitSize = 1ull << 50;
static_assert(kMaxSizeLimit < kNoLimitSize);

constexpr uint64_t kFanotifyMask = FAN_MODIFY | FAN_ATTRIB | FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM |
                                   FAN_MOVED_TO | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR;

// What stat tells of a file's content having changed.
struct image_stamp {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
};

image_stamp stamp_of(int fd) {
    struct stat st{};
    image_stamp s;
    if (fstat(fd, &st) < 0) return s;
    s = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return s;
}

bool same_stamp(const image_stamp& a, const image_stamp& b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

struct volume {
    bool live = false;
    uint64_t id = 0;
    dev_t dev = 0;
    std::string target;
    unique_fd clone;  // O_PATH descriptor of the detached clone's root
    unique_fd image;  // bound image, or none
    std::string image_path;
    uint64_t size_limit = 0;
    uint32_t flags = 0;
    uint32_t level = 0;
    bool nosave = false;
    bool zeroelide = false;
    uint64_t generation = 1;
    uint64_t saved_generation = 1;        // captured by the last save or restore
    bool armed = false;                   // the change-tracking mark is in place
    bool untracked = false;               // placing the mark failed (logged once)
    uint64_t image_generation = 0;
    uint64_t last_save_ns = 0;
    // Identity of the bound image file. A volume adopted from a dead daemon keeps the one recorded
    // (and the path) without a descriptor: its binding is lost until a descriptor of that very file
    // comes with a SAVE (kSaveBoundFile).
    file_identity image_id;
    uint64_t retry_ns = 0;       // unmounted, final save failed: when to try again (0 = not pending)
    uint64_t retry_delay_ns = 0;
    // The bound image as this daemon last left it, when a save into it or the restore from it (which
    // checks every block) succeeded. A save into a file that no longer looks so was written by someone
    // else meanwhile: it checks the blocks it keeps.
    image_stamp seen;
};

// A final save that failed keeps the volume in memory; it is tried again after this delay, doubled
// on each failure up to the cap.
constexpr uint64_t kRetryFirstNs = 1000000000ull;
constexpr uint64_t kRetryMaxNs = 64 * kRetryFirstNs;

struct module_volumes {
    volume table[kMaxVolumes];
    unique_fd events;
    int control_mount = -1;
    // The mount table, polled for changes (a kept descriptor of /proc/self/mountinfo reports one
    // with POLLPRI), and whether its last full check found every live volume mounted.
    unique_fd mount_watch;
    bool all_shown = false;
};

module_volumes& state() {
    static module_volumes s;
    return s;
}

uint64_t fsid_of(const struct statfs& st) {
    uint32_t halves[2];
    static_assert(sizeof(halves) == sizeof(st.f_fsid));
    memcpy(halves, &st.f_fsid, sizeof(halves));
    return uint64_t(halves[0]) | (uint64_t(halves[1]) << 32);
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

volume* find(uint64_t id) {
    for (volume& v : state().table) {
        if (v.live && v.id == id) return &v;
    }
    return nullptr;
}

volume* free_slot() {
    for (volume& v : state().table) {
        if (!v.live) return &v;
    }
    return nullptr;
}

unique_fd open_root(const volume& v) { return unique_fd(openat(v.clone.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

void write_bindings() {
    std::vector<binding> list;
    for (const volume& v : state().table) {
        if (!v.live) continue;
        binding b;
        b.id = v.id;
        b.size = v.size_limit;
        b.flags = v.flags;
        b.level = v.level;
        b.nosave = v.nosave;
        b.zeroelide = v.zeroelide;
        b.target = v.target;
        b.image = v.image_path;
        b.image_id = v.image_id;
        list.push_back(std::move(b));
    }
    crash_point_write();
    int rc = replace_file(kBindingsPath, format_bindings(list), 0600);
    if (rc < 0) syslog(LOG_ERR, "cannot write %s: %s", kBindingsPath, strerror(-rc));
}

// The process that holds the caller's descriptors: requests carry the calling thread's id.
pid_t thread_group_of(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(tid));
    FILE* f = fopen(path, "re");
    if (!f) return tid;
    char line[128];
    pid_t tgid = tid;
    while (fgets(line, sizeof line, f)) {
        int value = 0;
        if (sscanf(line, "Tgid: %d", &value) == 1) {
            tgid = value;
            break;
        }
    }
    fclose(f);
    return tgid;
}

// The mount id of one of the daemon's descriptors, from fdinfo (which never asks the file system).
int mount_id_of(int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    char line[128];
    int id = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "mnt_id: %d", &id) == 1) break;
    }
    fclose(f);
    return id;
}

// Takes the caller's descriptor `fd` (pidfd_getfd); the daemon then holds its own reference. A
// descriptor of the control device itself is refused before anything could ask the file system.
int take_caller_fd(pid_t caller, int fd, unique_fd* out) {
    if (fd < 0) return -EBADF;
    unique_fd pidfd(int(syscall(SYS_pidfd_open, thread_group_of(caller), 0)));
    if (!pidfd) return -errno;
    unique_fd got(int(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (!got) return -errno;
    if (state().control_mount >= 0 && mount_id_of(got.get()) == state().control_mount) return -EINVAL;
    *out = std::move(got);
    return 0;
}

// An image descriptor must be a regular file open for reading and writing.
int check_image_fd(int fd, struct stat* st) {
    if (fstat(fd, st) < 0) return -errno;
    if (!S_ISREG(st->st_mode)) return -EINVAL;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -errno;
    if ((fl & O_ACCMODE) != O_RDWR) return -EINVAL;
    return 0;
}

// Whether the volume was bound to an image that this daemon holds no descriptor of: it was bound
// before the daemon restarted. Its path is not opened again here, as root: it may lead elsewhere by
// now (a link, a folder moved), and only the rights of whoever may use that file should reach it.
bool binding_lost(const volume& v) { return !v.image && (v.image_id.ino != 0 || !v.image_path.empty()); }

// Whether the file `id` describes is the one the volume is bound to (or was, before a restart). While
// the daemon holds the bound file open its number is its own; a binding lost in a restart held nothing,
// and a file made since may have that number: the generation and birth time tell (file_identity.h).
bool bound_to(const volume& v, const file_identity& id) {
    if (v.image) return v.image_id.ino != 0 && v.image_id.dev == id.dev && v.image_id.ino == id.ino;
    return binding_lost(v) && same_file_since(v.image_id, id);
}

// The volume other than `self` whose bound image is the file `id` describes, or null.
volume* bound_elsewhere(const file_identity& id, const volume* self) {
    for (volume& v : state().table) {
        if (v.live && &v != self && bound_to(v, id)) return &v;
    }
    return nullptr;
}

// The folder a volume is mounted on. A target /proc/self/fd/N names the caller's descriptor N (taken
// with pidfd_getfd): the mount then lands on the folder the caller opened and checked, whatever its
// path names by now. Any other target is resolved without following a symbolic link anywhere.
int open_target(pid_t caller, const std::string& target, unique_fd* out) {
    static constexpr char kOwnFd[] = "/proc/self/fd/";
    if (target.compare(0, sizeof kOwnFd - 1, kOwnFd) == 0) {
        const char* digits = target.c_str() + sizeof kOwnFd - 1;
        char* end = nullptr;
        long fd = strtol(digits, &end, 10);
        if (*digits == '\0' || *end != '\0' || fd < 0 || fd > INT32_MAX) return -EINVAL;
        int rc = take_caller_fd(caller, int(fd), out);
        return rc == -EBADF ? -EINVAL : rc;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    unique_fd fd(int(syscall(SYS_openat2, AT_FDCWD, target.c_str(), &how, sizeof how)));
    if (!fd) return -errno;
    *out = std::move(fd);
    return 0;
}

std::string path_of_fd(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, size_t(n));
}

int mark_events(const volume& v, unsigned action) {
    unique_fd root = open_root(v);
    if (!root) return -errno;
    if (fanotify_mark(state().events.get(), action | FAN_MARK_FILESYSTEM, kFanotifyMask, root.get(), nullptr) < 0)
        return -errno;
    return 0;
}

// Change tracking costs every program writing to a volume an event per operation, so a volume's mark
// is in place only while a change would tell something new: from the moment its generation is
// observed (a save begins, LIST reports it) until the first change after that, which raises the
// generation once and takes the mark away. Observers only ever compare generations, so one step per
// observation is all they can see.
void arm(volume& v) {
    if (v.armed) return;
    int rc = mark_events(v, FAN_MARK_ADD);
    if (rc == 0) {
        v.armed = true;
        v.untracked = false;
        return;
    }
    // Without a mark no change can be seen: the volume counts as changed at every observation.
    ++v.generation;
    if (!v.untracked) syslog(LOG_WARNING, "%s: no change tracking: %s", v.target.c_str(), strerror(-rc));
    v.untracked = true;
}

void disarm(volume& v) {
    if (!v.armed) return;
    (void)mark_events(v, FAN_MARK_REMOVE);
    v.armed = false;
}

uint64_t memory_held(const volume& v) {
    struct statfs st{};
    if (fstatfs(v.clone.get(), &st) < 0) return 0;
    return (uint64_t(st.f_blocks) - uint64_t(st.f_bfree)) * uint64_t(st.f_bsize);
}

// Whether the bound image can take a save: this daemon holds it (a binding lost in a restart waits
// for a descriptor of that file), and it is still the file its path names (a file removed or moved
// away, or a path that names another file by now, takes no save that could not be found at that path
// again). 0, or -ENOLINK.
int image_at_its_path(const volume& v) {
    if (!v.image) return -ENOLINK;
    if (v.image_path.empty()) return 0;  // its path could not be read when it was bound: nothing to compare
    struct stat st{};
    if (lstat(v.image_path.c_str(), &st) < 0 || uint64_t(st.st_dev) != v.image_id.dev ||
        uint64_t(st.st_ino) != v.image_id.ino)
        return -ENOLINK;
    return 0;
}

// How much a save takes from the image's previous generation on trust.
enum class save_trust {
    usual,      // files whose records match, and blocks unchecked unless the image was written by another
    checked,    // every kept block checked: the last save before the contents leave memory (kSaveFinal)
    at_unmount, // checked, and every file read again: the stand-in's own save at unmount
};

// Saves the volume into `image_fd`. A file whose identity and times match the image's record is kept
// from the image without being read, unless some process maps it shared; the save at unmount reads
// every file all the same, as nothing can make up for a change it would miss. What the save keeps of
// the image's previous generation is checked against its checksums first by the last save before the
// contents leave memory (at unmount, and any SAVE with kSaveFinal) and by any save into a file written
// by someone else since this daemon last saved into it or restored from it: what a damaged block held
// is written again from the volume, so that no such save answers 0 for an image that would not
// restore. A save that found damage and failed says that the image will not restore as it stands.
int save_into(volume& v, int image_fd, image_save_result* res, save_trust trust = save_trust::usual) {
    crash_point_arm();
    volumes_drain_events();
    arm(v);  // changes made from here on, during the save too, raise the generation past the captured one
    const uint64_t captured = v.generation;
    unique_fd root = open_root(v);
    if (!root) return -errno;
    image_header_info hdr{};
    uint64_t previous = 0;
    int rc = image_read_header(image_fd, &hdr);
    if (rc == 0)
        previous = hdr.generation;
    else if (rc != -ENODATA && rc != -EBADMSG)
        return rc;
    image_reuse reuse;
    std::vector<uint64_t> mapped;
    reuse.reread = trust == save_trust::at_unmount || shared_mapped_files(v.dev, &mapped) < 0;
    reuse.verify = trust != save_trust::usual || !same_stamp(stamp_of(image_fd), v.seen);
    reuse.mapped = mapped.data();
    reuse.mapped_count = mapped.size();
    *res = {};
    rc = image_save(root.get(), image_fd, previous + 1, v.size_limit, v.level, v.zeroelide, res, &gauges().io, &reuse);
    gauges().persist_bytes += res->written;
    (void)gauges_write();
    if (rc < 0 && res->damaged > 0)
        syslog(LOG_ERR, "save of %s: its image %s is damaged (%llu blocks) and the save that would write them again failed: %s; the image will not restore until a save of the volume succeeds",
               v.target.c_str(), path_of_fd(image_fd).c_str(), (unsigned long long)res->damaged, strerror(-rc));
    if (rc < 0) return rc;
    v.seen = stamp_of(image_fd);
    if (res->damaged > 0)
        syslog(LOG_WARNING, "save of %s: its image %s was damaged (%llu blocks); what they held was written again from the volume",
               v.target.c_str(), path_of_fd(image_fd).c_str(), (unsigned long long)res->damaged);
    if (res->vanished > 0)
        syslog(LOG_NOTICE, "save of %s: %llu entries went away or were replaced while the save read them; they are left out",
               v.target.c_str(), (unsigned long long)res->vanished);
    v.saved_generation = captured;
    v.image_generation = res->generation;
    v.last_save_ns = now_ns();
    return 0;
}

// The wipe walk: the volume's root and the length of the path prefix that names it. Files are opened
// relative to the root and never through a symbolic link: the tree may still be changed meanwhile
// through descriptors opened before the unmount, and a folder swapped for a link must not lead the
// wipe out of the volume.
struct wipe_walk {
    int root = -1;
    size_t prefix = 0;
};
wipe_walk& walk() {
    static wipe_walk w;
    return w;
}

// Overwrites the data of every regular file with zeros.
int wipe_file(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0) return 0;
    if (strlen(path) <= walk().prefix + 1) return 0;
    const char* rel = path + walk().prefix + 1;  // below "<root>/."
    open_how how{};
    how.flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    unique_fd fd(int(syscall(SYS_openat2, walk().root, rel, &how, sizeof how)));
    if (!fd) {
        syslog(LOG_WARNING, "wipe: cannot open %s: %s", rel, strerror(errno));
        return 0;
    }
    struct stat now{};
    if (fstat(fd.get(), &now) < 0 || !S_ISREG(now.st_mode)) return 0;
    static const char zeros[1 << 16] = {};
    off_t end = now.st_size;
    off_t pos = 0;
    while (pos < end) {
        off_t data = lseek(fd.get(), pos, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(fd.get(), data, SEEK_HOLE);
        if (hole < 0) hole = end;
        for (off_t at = data; at < hole;) {
            size_t chunk = size_t(hole - at) < sizeof zeros ? size_t(hole - at) : sizeof zeros;
            ssize_t n = pwrite(fd.get(), zeros, chunk, at);
            if (n <= 0) return 0;
            at += n;
        }
        pos = hole;
    }
    return 0;
}

void wipe(const volume& v) {
    unique_fd root = open_root(v);
    if (!root) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d/.", root.get());  // "/." keeps nftw from seeing the magic link
    walk() = {root.get(), strlen(path)};
    if (nftw(path, wipe_file, 16, FTW_PHYS | FTW_MOUNT) < 0)
        syslog(LOG_WARNING, "wipe of %s incomplete: %s", v.target.c_str(), strerror(errno));
    walk() = {};
}

// The volume's last mount is gone: the final save, the wipe, then the clone is dropped. A failed
// final save keeps the clone (and with it the data) and leaves the volume pending for a retry; the
// wipe waits for a successful save as well. Returns whether the volume was released.
bool release(volume& v) {
    volumes_drain_events();
    // The final save runs even when the generations say clean: writes made through shared memory
    // maps raise no change event, and a save of unchanged data reuses what the image already holds.
    if ((v.image || binding_lost(v)) && !v.nosave) {
        image_save_result res{};
        int rc = image_at_its_path(v);
        if (rc == 0) rc = save_into(v, v.image.get(), &res, save_trust::at_unmount);
        crash_point_disarm();
        if (rc < 0) {
            v.retry_delay_ns = v.retry_delay_ns == 0 ? kRetryFirstNs : std::min(2 * v.retry_delay_ns, kRetryMaxNs);
            v.retry_ns = now_ns() + v.retry_delay_ns;
            if (binding_lost(v))
                syslog(LOG_ERR, "final save of %s: its image %s was bound before the stand-in restarted and was not bound again; the volume stays in memory and the save is retried",
                       v.target.c_str(), v.image_path.c_str());
            else if (rc == -ENOLINK)
                syslog(LOG_ERR, "final save of %s: its image %s is no longer at that path (removed or moved); the volume stays in memory and the save is retried",
                       v.target.c_str(), v.image_path.c_str());
            else
                syslog(LOG_ERR, "final save of %s to %s failed: %s; the volume stays in memory and the save is retried",
                       v.target.c_str(), v.image_path.c_str(), strerror(-rc));
            return false;
        }
        syslog(LOG_INFO, "saved %s at unmount: generation %llu", v.target.c_str(), (unsigned long long)res.generation);
    }
    if (v.flags & kVolumeWipe) wipe(v);
    disarm(v);
    v = volume{};
    return true;
}

struct attr_flag {
    unsigned long ms;
    uint64_t attr;
};
constexpr attr_flag kAttrFlags[] = {
    {MS_NOSUID, MOUNT_ATTR_NOSUID},         {MS_NODEV, MOUNT_ATTR_NODEV},
    {MS_NOEXEC, MOUNT_ATTR_NOEXEC},         {MS_NOATIME, MOUNT_ATTR_NOATIME},
    {MS_NODIRATIME, MOUNT_ATTR_NODIRATIME}, {MS_STRICTATIME, MOUNT_ATTR_STRICTATIME},
    {MS_RELATIME, MOUNT_ATTR_RELATIME},     {MS_SILENT, 0},
    {MS_RDONLY, 0},  // applied once the volume is restored
};

int mount_attributes(uint64_t flags, unsigned* attrs) {
    unsigned out = 0;
    for (const attr_flag& f : kAttrFlags) {
        if (flags & f.ms) {
            out |= unsigned(f.attr);
            flags &= ~uint64_t(f.ms);
        }
    }
    if (flags != 0) return -EINVAL;
    *attrs = out;
    return 0;
}

// A fresh tmpfs with the source "quilmem" as a detached mount. Its root is root's own with mode 0700
// from the start: nobody else can put anything into a volume before its mounter opens it (a restore
// gives it the image's root, the service its mode or the folder's owner).
int new_tmpfs(uint64_t size, unsigned attrs, unique_fd* out) {
    unique_fd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!fs) return -errno;
    std::string size_text = std::to_string(size != 0 ? size : kNoLimitSize);
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", "quilmem", 0) < 0) return -errno;
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", size_text.c_str(), 0) < 0) return -errno;
    for (const char* key : {"uid", "gid"})
        if (fsconfig(fs.get(), FSCONFIG_SET_STRING, key, "0", 0) < 0) return -errno;
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0700", 0) < 0) return -errno;
    if (fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) < 0) return -errno;
    int mnt = fsmount(fs.get(), FSMOUNT_CLOEXEC, attrs);
    if (mnt < 0) return -errno;
    out->reset(mnt);
    return 0;
}

bool text_field(const char* field, size_t size, std::string* out) {
    size_t len = strnlen(field, size);
    if (len == size) return false;
    out->assign(field, len);
    return true;
}

// The daemon reads a volume (its saves, the wipe) through its clone, which moves no access time: a
// save then leaves the times of folders and symbolic links (which no open flag spares) as they were,
// and the image keeps them. The mount programs use keeps its own flags.
void clone_noatime(const volume& v) {
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NOATIME;
    attr.attr_clr = MOUNT_ATTR__ATIME;
    if (mount_setattr(v.clone.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) < 0)
        syslog(LOG_WARNING, "%s: its saves may move access times: %s", v.target.c_str(), strerror(errno));
}

int adopt_one(const mount_entry& m, const std::vector<binding>& bindings) {
    struct statfs st{};
    if (statfs(m.mount_point.c_str(), &st) < 0) return -errno;
    uint64_t id = fsid_of(st);
    if (find(id)) return 0;
    volume* v = free_slot();
    if (!v) return -ENOSPC;
    unique_fd clone(open_tree(AT_FDCWD, m.mount_point.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (!clone) return -errno;
    struct statfs cst{};
    struct stat dst{};
    if (fstatfs(clone.get(), &cst) < 0 || fstat(clone.get(), &dst) < 0) return -errno;
    if (fsid_of(cst) != id || dst.st_dev != m.dev) return -ESTALE;  // covered by another mount
    volume nv;
    nv.id = id;
    nv.dev = m.dev;
    nv.target = m.mount_point;
    nv.clone = std::move(clone);
    clone_noatime(nv);
    nv.size_limit = uint64_t(cst.f_blocks) * uint64_t(cst.f_bsize);
    if (nv.size_limit >= kNoLimitSize) nv.size_limit = 0;
    for (const binding& b : bindings) {
        if (b.id != id) continue;
        nv.target = b.target;
        nv.size_limit = b.size;
        nv.flags = b.flags;
        nv.level = b.level;
        nv.nosave = b.nosave;
        nv.zeroelide = b.zeroelide;
        // The image is not opened again here (see binding_lost): the binding is kept as recorded, and
        // the next save that brings a descriptor of that very file takes it up again.
        nv.image_path = b.image;
        nv.image_id = b.image_id;
        break;
    }
    // What changed while no daemon watched is unknown: the volume counts as changed.
    nv.generation = 1;
    nv.saved_generation = 0;
    nv.live = true;
    *v = std::move(nv);
    state().all_shown = false;
    arm(*v);
    if (binding_lost(*v))
        syslog(LOG_INFO, "adopted %s; its image %s takes saves again once a descriptor of it binds it", m.mount_point.c_str(),
               v->image_path.c_str());
    else
        syslog(LOG_INFO, "adopted %s", m.mount_point.c_str());
    return 1;
}

}  // namespace

int volumes_events_fd() { return state().events.get(); }

int volumes_init() {
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID, O_RDONLY | O_LARGEFILE);
    if (fd < 0) return -errno;
    state().events.reset(fd);
    return 0;
}

void volumes_set_control_mount(int mount_id) { state().control_mount = mount_id; }

void volumes_drain_events() {
    alignas(fanotify_event_metadata) char buf[8192];
    for (;;) {
        ssize_t n = read(state().events.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
        for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
            if (m->fd >= 0) close(m->fd);
            if (m->mask & FAN_Q_OVERFLOW) {
                for (volume& v : state().table) {
                    if (!v.live) continue;
                    ++v.generation;
                    disarm(v);
                }
                continue;
            }
            const char* p = reinterpret_cast<const char*>(m) + m->metadata_len;
            const char* end = reinterpret_cast<const char*>(m) + m->event_len;
            while (end - p >= ptrdiff_t(sizeof(fanotify_event_info_fid))) {
                fanotify_event_info_fid info;
                memcpy(&info, p, sizeof info);
                if (info.hdr.len == 0) break;
                uint64_t id = uint64_t(uint32_t(info.fsid.val[0])) | (uint64_t(uint32_t(info.fsid.val[1])) << 32);
                if (volume* v = find(id)) {
                    // Events queued before the mark went away add nothing an observer could see.
                    if (v->armed) {
                        ++v->generation;
                        disarm(*v);
                    }
                    break;
                }
                p += info.hdr.len;
            }
        }
    }
}

void volumes_check_mounts() { volumes_check_mounts(false); }

namespace {

// Whether the mount table changed since the last call (also when that cannot be told).
bool mount_table_changed() {
    unique_fd& watch = state().mount_watch;
    if (!watch) {
        watch.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!watch) return true;
    }
    pollfd p{watch.get(), POLLPRI, 0};
    if (poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLPRI | POLLERR)) != 0;
}

}  // namespace

void volumes_check_mounts_if_changed() {
    if (mount_table_changed() || !state().all_shown) volumes_check_mounts(false);
}

namespace {

bool shows(const std::vector<mount_entry>& mounts, dev_t dev) {
    for (const mount_entry& m : mounts) {
        if (m.dev == dev) return true;
    }
    return false;
}

}  // namespace

void volumes_check_mounts(bool retry_now) {
    state().all_shown = false;
    // A change from here on is one this reading may miss: the next request looks again.
    (void)mount_table_changed();
    std::vector<mount_entry> mounts;
    if (read_mountinfo(&mounts) < 0) return;
    // The table is read in pieces, and on some kernels a mount removed meanwhile shifts the rest so
    // that a line is skipped: a volume is taken as gone only when a second reading agrees, since
    // releasing a mounted volume would wipe it and end its saves.
    std::vector<mount_entry> again;
    bool reread = false;
    const uint64_t now = now_ns();
    bool changed = false;
    bool all_shown = true;
    for (volume& v : state().table) {
        if (!v.live || shows(mounts, v.dev)) continue;
        all_shown = false;
        if (v.retry_ns != 0 && now < v.retry_ns && !retry_now) continue;
        if (!reread) {
            if (read_mountinfo(&again) < 0) return;
            reread = true;
        }
        if (shows(again, v.dev)) continue;
        changed = release(v) || changed;
    }
    if (changed) write_bindings();
    // Released volumes are gone; one whose final save failed stays live and keeps this false.
    if (!all_shown) {
        all_shown = true;
        for (const volume& v : state().table) all_shown = all_shown && (!v.live || shows(mounts, v.dev));
    }
    state().all_shown = all_shown;
}

void volumes_retry_final_saves() {
    const uint64_t now = now_ns();
    for (const volume& v : state().table) {
        if (v.live && v.retry_ns != 0 && now >= v.retry_ns) {
            volumes_check_mounts(false);
            return;
        }
    }
}

int volumes_adopt() {
    std::string text;
    {
        unique_fd fd(open(kBindingsPath, O_RDONLY | O_CLOEXEC));
        char buf[8192];
        ssize_t n;
        while (fd && (n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    }
    std::vector<binding> bindings = parse_bindings(text);
    std::vector<mount_entry> mounts;
    int rc = read_mountinfo(&mounts);
    if (rc < 0) return rc;
    int adopted = 0;
    for (const mount_entry& m : mounts) {
        if (m.fstype != "tmpfs" || m.source != "quilmem") continue;
        rc = adopt_one(m, bindings);
        if (rc > 0) ++adopted;
        if (rc < 0) syslog(LOG_WARNING, "cannot adopt %s: %s", m.mount_point.c_str(), strerror(-rc));
    }
    write_bindings();
    return adopted;
}

unsigned volumes_live_count() {
    unsigned n = 0;
    for (const volume& v : state().table) n += v.live ? 1 : 0;
    return n;
}

int volume_mount(pid_t caller, const quilmem_mount_arg& arg) {
    std::string target, text;
    if (!text_field(arg.target, sizeof arg.target, &target) || target.empty() || target.front() != '/') return -EINVAL;
    if (!text_field(arg.options, sizeof arg.options, &text)) return -EINVAL;
    mount_options opts;
    int rc = parse_mount_options(text, &opts);
    if (rc < 0) return rc;
    unsigned attrs = 0;
    rc = mount_attributes(arg.flags, &attrs);
    if (rc < 0) return rc;
    volume* slot = free_slot();
    if (!slot) return -ENOSPC;
    unique_fd target_fd;
    rc = open_target(caller, target, &target_fd);
    if (rc < 0) return rc;
    struct stat tst{};
    if (fstat(target_fd.get(), &tst) < 0) return -errno;
    if (!S_ISDIR(tst.st_mode)) return -ENOTDIR;
    std::string target_path = path_of_fd(target_fd.get());
    if (!target_path.empty()) target = target_path;

    volume v;
    v.target = target;
    v.size_limit = opts.size;
    v.level = opts.level;
    v.zeroelide = opts.zeroelide;
    v.flags = (opts.wipe ? kVolumeWipe : 0) | (opts.notrash ? kVolumeNotrash : 0);
    struct stat ist{};
    if (opts.imagefd >= 0) {
        rc = take_caller_fd(caller, opts.imagefd, &v.image);
        if (rc == -EBADF) return -EINVAL;
        if (rc < 0) return rc;
        rc = check_image_fd(v.image.get(), &ist);
        if (rc < 0) return rc;
        rc = file_identity_of(v.image.get(), &v.image_id);
        if (rc < 0) return rc;
        // Two volumes saving into one file would destroy each other's data.
        if (bound_elsewhere(v.image_id, nullptr)) return -EBUSY;
        v.image_path = path_of_fd(v.image.get());
    }

    unique_fd mnt;
    rc = new_tmpfs(opts.size, attrs, &mnt);
    if (rc < 0) return rc;
    if (v.image && ist.st_size > 0) {
        unique_fd root(openat(mnt.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return -errno;
        image_header_info hdr{};
        rc = image_restore(v.image.get(), root.get(), &hdr, &gauges().io);
        (void)gauges_write();
        if (rc == -EPROTONOSUPPORT) {
            syslog(LOG_ERR, "cannot restore %s from %s: the image was written by an earlier version of the stand-in in a format this one does not read",
                   target.c_str(), v.image_path.c_str());
            return rc;
        }
        if (rc < 0) {
            syslog(LOG_ERR, "cannot restore %s from %s: %s", target.c_str(), v.image_path.c_str(), strerror(-rc));
            return rc;
        }
        if (hdr.newer_damaged && hdr.damaged_generation != 0)
            syslog(LOG_WARNING, "%s: the header copy of generation %llu is damaged; restored the older generation %llu",
                   v.image_path.c_str(), (unsigned long long)hdr.damaged_generation, (unsigned long long)hdr.generation);
        else if (hdr.newer_damaged)
            syslog(LOG_WARNING, "%s: a header copy is damaged beyond reading its generation; restored generation %llu",
                   v.image_path.c_str(), (unsigned long long)hdr.generation);
        v.image_generation = hdr.generation;
        v.seen = stamp_of(v.image.get());
    }
    if (move_mount(mnt.get(), "", target_fd.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) < 0)
        return -errno;
    // From here the volume is visible: keep it, whatever else fails.
    v.clone.reset(open_tree(mnt.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!v.clone) {
        rc = -errno;
        (void)umount2(target.c_str(), MNT_DETACH);
        return rc;
    }
    clone_noatime(v);
    if (arg.flags & MS_RDONLY) {
        mount_attr ro{};
        ro.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(mnt.get(), "", AT_EMPTY_PATH, &ro, sizeof ro) < 0)
            syslog(LOG_WARNING, "%s: cannot make the volume read-only: %s", target.c_str(), strerror(errno));
    }
    struct statfs st{};
    struct stat dst{};
    if (fstatfs(v.clone.get(), &st) < 0 || fstat(v.clone.get(), &dst) < 0) {
        rc = -errno;
        (void)umount2(target.c_str(), MNT_DETACH);
        return rc;
    }
    v.id = fsid_of(st);
    v.dev = dst.st_dev;
    v.live = true;
    *slot = std::move(v);
    state().all_shown = false;
    arm(*slot);
    write_bindings();
    return 0;
}

int volumes_list(quilmem_list* rec) {
    volumes_drain_events();
    // The generations reported here are observed: the next change of each volume must move its own.
    for (volume& v : state().table) {
        if (v.live) arm(v);
    }
    uint32_t start = rec->start;
    uint32_t index = 0;
    uint32_t returned = 0;
    for (const volume& v : state().table) {
        if (!v.live) continue;
        if (index++ < start || returned == kCtlListPage) continue;
        quilmem_volume_entry& e = rec->entries[returned++];
        e = {};
        e.id[0] = uint32_t(v.id);
        e.id[1] = uint32_t(v.id >> 32);
        e.figure_a = v.image ? 1 : 0;  // an image is bound
        e.figure_b = v.nosave ? 1 : 0;
        e.flags = v.flags;
        e.algorithm = v.level;
        e.size_limit = v.size_limit;
        e.mem_held = memory_held(v);
        e.image_generation = v.image_generation;
        e.generation = v.generation;
        e.saved_generation = v.saved_generation;
        e.last_save_ns = v.last_save_ns;
    }
    rec->returned = returned;
    rec->total = index;
    return 0;
}

int volumes_stats(quilmem_stats* rec) {
    uint64_t images = 0, held = 0;
    uint32_t live = 0;
    for (const volume& v : state().table) {
        if (!v.live) continue;
        ++live;
        held += memory_held(v);
        struct stat st{};
        if (v.image && fstat(v.image.get(), &st) == 0) images += uint64_t(st.st_size);
    }
    *rec = {};
    rec->figure1 = live;
    rec->figure2 = 1;
    rec->figure3 = images;
    rec->mem_held = held;
    snprintf(rec->version, sizeof rec->version, "standin-%s", QUIL_MODULE_VERSION);
    return 0;
}

int volume_resize(const quilmem_resize_arg& arg) {
    volume* v = find(arg.volume_id);
    if (!v) return -ENOENT;
    if (arg.size > kMaxSizeLimit) return -EINVAL;
    unique_fd fs(fspick(v->clone.get(), "", FSPICK_EMPTY_PATH | FSPICK_CLOEXEC));
    if (!fs) return -errno;
    std::string size_text = std::to_string(arg.size != 0 ? arg.size : kNoLimitSize);
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", size_text.c_str(), 0) < 0) return -errno;
    if (fsconfig(fs.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0) < 0) return -errno;
    v->size_limit = arg.size;
    write_bindings();
    return 0;
}

int volume_set_compress(const quilmem_flag_arg& arg) {
    volume* v = find(arg.volume_id);
    if (!v) return -ENOENT;
    if (arg.value > 3) return -EINVAL;
    v->level = arg.value;
    write_bindings();
    return 0;
}

int volume_set_nosave(const quilmem_flag_arg& arg) {
    volume* v = find(arg.volume_id);
    if (!v) return -ENOENT;
    v->nosave = arg.value != 0;
    write_bindings();
    // Unmounted already and waiting to retry its final save: told not to save, it is let go now, and
    // the image it was bound to with it, rather than at a retry that may be a minute away.
    if (v->nosave && v->retry_ns != 0) {
        v->retry_ns = now_ns();
        volumes_check_mounts(false);
    }
    return 0;
}

namespace {

// Binds the volume to `fd` (whose identity is `id`): later saves, and the final one at unmount, go
// there.
void bind_image(volume& v, unique_fd fd, const file_identity& id) {
    v.image = std::move(fd);
    v.image_path = path_of_fd(v.image.get());
    v.image_id = id;
    write_bindings();
    // An unmounted volume whose final save waited for an image has one now.
    if (v.retry_ns != 0) v.retry_ns = now_ns();
}

}  // namespace

int volume_save(pid_t caller, quilmem_save_arg* arg) {
    volume* v = find(arg->volume_id);
    if (!v) return -ENOENT;
    constexpr uint32_t kKnownFlags = kSaveBoundFile | kSaveBindOnly | kSaveFinal;
    const uint32_t file_flags = arg->flags & (kSaveBoundFile | kSaveBindOnly);
    if ((arg->flags & ~kKnownFlags) != 0 || (file_flags != 0 && arg->image_fd == -1) ||
        ((arg->flags & kSaveBindOnly) && !(arg->flags & kSaveBoundFile)))
        return -EINVAL;
    const save_trust trust = (arg->flags & kSaveFinal) ? save_trust::checked : save_trust::usual;
    image_save_result res{};
    int rc;
    if (arg->image_fd == -1) {
        if (!v->image && !binding_lost(*v)) return -EINVAL;
        rc = image_at_its_path(*v);
        if (rc < 0 && !v->image) {
            syslog(LOG_ERR, "save of %s refused: its image %s was bound before the stand-in restarted and is not bound again",
                   v->target.c_str(), v->image_path.c_str());
            return rc;
        }
        if (rc < 0) {
            syslog(LOG_ERR, "save of %s refused: its image %s is no longer at that path (removed or moved)",
                   v->target.c_str(), v->image_path.c_str());
            return rc;
        }
        rc = save_into(*v, v->image.get(), &res, trust);
    } else {
        unique_fd fd;
        rc = take_caller_fd(caller, arg->image_fd, &fd);
        if (rc < 0) return rc;
        struct stat st{};
        rc = check_image_fd(fd.get(), &st);
        if (rc < 0) return rc;
        file_identity id;
        rc = file_identity_of(fd.get(), &id);
        if (rc < 0) return rc;
        if ((arg->flags & kSaveBoundFile) && !bound_to(*v, id)) {
            syslog(LOG_ERR, "save of %s refused: the file given to bind its image %s again is another file",
                   v->target.c_str(), v->image_path.c_str());
            return -EEXIST;
        }
        if (arg->flags & kSaveBindOnly) {
            // The very file, found at the path it is to be known by from now on: nothing to write.
            bind_image(*v, std::move(fd), id);
            arg->bytes = uint64_t(st.st_size);
            arg->generation = v->image_generation;
            arg->written = 0;
            arg->reused = 0;
            return 0;
        }
        if (bound_elsewhere(id, v)) return -EBUSY;
        rc = save_into(*v, fd.get(), &res, trust);
        // Saved to a new image: that file is the volume's image from now on, so the later saves (and
        // the final one at unmount) keep what was written after this one.
        if (rc == 0) bind_image(*v, std::move(fd), id);
    }
    crash_point_disarm();
    if (rc < 0) {
        syslog(LOG_ERR, "save of %s failed: %s", v->target.c_str(), strerror(-rc));
        return rc;
    }
    arg->bytes = res.bytes;
    arg->generation = res.generation;
    arg->written = res.written;
    arg->reused = res.reused;
    return 0;
}

int volume_image_path(quilmem_image_arg* arg) {
    const volume* v = find(arg->volume_id);
    if (!v) return -ENOENT;
    if (!v->image && !binding_lost(*v)) return -ENODATA;
    if (v->image_path.empty()) return -ENODATA;
    if (v->image_path.size() >= sizeof arg->path) return -ENAMETOOLONG;
    memset(arg->path, 0, sizeof arg->path);
    memcpy(arg->path, v->image_path.data(), v->image_path.size());
    return 0;
}

void volumes_forget() {
    // Volumes unmounted but not yet released get their final save now (a last try for those whose
    // save failed before); what stays mounted is adopted by the next daemon.
    volumes_check_mounts(true);
    for (volume& v : state().table) {
        if (v.live && v.retry_ns != 0)
            syslog(LOG_ERR, "%s dropped without its final save to %s", v.target.c_str(), v.image_path.c_str());
        v = volume{};
    }
}
