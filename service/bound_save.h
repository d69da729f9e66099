// Saves to the image a volume is bound to. The module takes no such save once the bound file is no
// longer the one its path names (it was removed or moved away), nor when it lost the binding (its
// daemon was restarted): -ENOLINK, since a save then would reach nothing the next mount opens. The
// image is then opened at the path its recipe names, as the user the volume belongs to and by the open
// rules of a first save (one step below its folder, no link of another user followed, created with
// mode 0600 when nothing stands there), and the volume is saved there, which binds that file: in full
// into a file made again (or an empty regular file of that user, what an interrupted attempt leaves),
// or into the very file the module had bound, which the module tells by device and inode. Anything
// else at the path is left alone and the save fails.
#pragma once

#include <cstdint>

struct ctl_save_result;
struct recipe;
struct service_state;

// Saves the live volume `volume_id` mounted at `m`, whose recipe is `r` (or null), to its bound image:
// the module's save result; -ENOLINK when its image is gone and no recipe names a path for it; the
// failure to open the image at that path, or -EEXIST when another file stands there. Each save that
// meets a vanished or lost image logs one line saying what became of it.
int bound_image_save(const service_state* state, const char* m, uint64_t volume_id, const recipe* r,
                     ctl_save_result* out);

// Whether nothing stands at the image path `path` (looked at, not opened): an image saved there was
// removed or moved away, or was never made.
bool image_path_missing(const char* path);
