// Saves to the image a volume is bound to. The module takes no such save once the bound file is no
// longer the one its path names (it was removed or moved away: -ENOLINK), since a save into it would
// reach nothing the next mount opens. The image is then made again at the path its recipe names, as
// the user the volume belongs to and by the open rules of a first save (one step below its folder, no
// symbolic link followed, created with mode 0600), and the volume is saved there in full, which binds
// the new file. A file that stands at that path by then is used only when it is an empty regular file
// of that user (what an interrupted attempt leaves); anything else is left alone and the save fails.
#pragma once

#include <cstdint>

struct ctl_save_result;
struct recipe;
struct service_state;

// Saves the live volume `volume_id` mounted at `m`, whose recipe is `r` (or null), to its bound image:
// the module's save result; -ENOLINK when its image is gone and no recipe names a path for it; the
// failure to open the image made again (-EEXIST when another file stands at the path). Each save that
// meets a vanished image logs one line saying what became of it.
int bound_image_save(const service_state* state, const char* m, uint64_t volume_id, const recipe* r,
                     ctl_save_result* out);

// Whether nothing stands at the image path `path` (looked at, not opened): an image saved there was
// removed or moved away, or was never made.
bool image_path_missing(const char* path);
