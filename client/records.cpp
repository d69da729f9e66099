// Checking, packing and unpacking the client's volume records.
#include "client/client.h"
#include "client/text.h"

#include <string.h>

// Leaves the mount point to the request functions. The rules run in order, and the first one that
// fails returns SVC_INVALID_ARGUMENT.
svc_status svc_check_volume_config(const quil_volume_config* config) {
    if (config == nullptr) return SVC_INVALID_ARGUMENT;
    const quil_volume_config& c = *config;
    // Termination is checked first, so the string reads below (none_or_absolute, strcmp, the [0]
    // tests) stay inside each field.
    if (!svc_text::terminated(c.folders, sizeof c.folders) || !svc_text::terminated(c.imagePath, sizeof c.imagePath) ||
        !svc_text::terminated(c.sourcePath, sizeof c.sourcePath))
        return SVC_INVALID_ARGUMENT;
    if (!svc_text::none_or_absolute(c.imagePath) || !svc_text::none_or_absolute(c.sourcePath))
        return SVC_INVALID_ARGUMENT;
    // A source path rules out both an image and folders. Source "/srv/a" with image "-" and
    // folders "" passes; the same source with folders "docs" or image "/x.qli" is refused.
    if (c.sourcePath[0] == '/') {
        bool no_image = c.imagePath[0] == '\0' || strcmp(c.imagePath, "-") == 0;
        if (!no_image || c.folders[0] != '\0') return SVC_INVALID_ARGUMENT;
    }
    if (c.sizeBytes != 0 && c.sizeBytes < QUIL_MIN_VOLUME_SIZE) return SVC_INVALID_ARGUMENT;
    if (c.compression > QUIL_COMPRESS_MAX_LEVEL || c.flags > QUIL_VOLUME_FLAGS_ALL) return SVC_INVALID_ARGUMENT;
    if (c.noAutoSave > 1) return SVC_INVALID_ARGUMENT;
    // With auto-save off, only period 0 or QUIL_AUTOSAVE_KEEP is accepted: noAutoSave 1 with
    // period 60 is refused.
    if (c.noAutoSave == 1 && c.autoSavePeriodSec != 0 && c.autoSavePeriodSec != QUIL_AUTOSAVE_KEEP)
        return SVC_INVALID_ARGUMENT;
    // Octal 010000 is the first value past the permission, setuid, setgid and sticky bits, so 0755
    // and 01777 pass and 010000 fails.
    if (c.mode >= 010000) return SVC_INVALID_ARGUMENT;
    return SVC_OK;
}

// Copies without checking, so callers run svc_check_volume_config first. Zeroing first leaves
// unset wire bytes 0, mountable is reduced to 0 or 1, and pendingMountPoint is not packed.
void svc_pack_volume_config(const quil_volume_config* config, quil_wire_volume_config* out) {
    memset(out, 0, sizeof *out);
    svc_text::copy(out->mount_point, config->mountPoint);
    out->size = config->sizeBytes;
    out->compress = config->compression;
    out->mode = config->mode;
    svc_text::copy(out->folders, config->folders);
    out->mountable = config->mountable != 0 ? 1 : 0;
    out->autosave = config->autoSavePeriodSec;
    out->flags = config->flags;
    out->noautosave = config->noAutoSave;
    svc_text::copy(out->image, config->imagePath);
    svc_text::copy(out->source, config->sourcePath);
}

// The client record is zeroed, then every wire field is copied to its client name, with the texts
// going through svc_text::copy.
void svc_unpack_volume_info(const quil_wire_volume_info* in, quil_volume_info* out) {
    memset(out, 0, sizeof *out);
    svc_text::copy(out->mountPoint, in->mount_point);
    out->sizeBytes = in->size;
    out->usedBytes = in->used;
    out->algorithm = in->algorithm;
    out->compression = in->compress;
    out->mounted = in->mounted;
    out->hasConfig = in->has_config;
    out->mountable = in->mountable;
    out->mode = in->mode;
    out->flags = in->flags;
    out->autoSavePeriodSec = in->autosave;
    out->dirty = in->dirty;
    out->automountError = in->automount_error;
    svc_text::copy(out->imagePath, in->image);
    out->folderBacked = in->folder_backed;
    out->syncState = in->sync_state;
    out->lastSaveTime = in->last_save_time;
    out->ramUsed = in->ram_used;
    out->noAutoSave = in->noautosave;
    out->holders = in->holders;
    svc_text::copy(out->pendingMountPoint, in->pending_mount);
}
