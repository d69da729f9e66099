// Saves to the image a volume is bound to. The module takes no such save once the bound file is no
// longer the one its path names (it was removed or moved away), nor when it lost the binding (its
// daemon was restarted): -ENOLINK, since a save then would reach nothing the next mount opens. The one
// file such a save may write is then found here, and reached as the volume's holder (root for root's
// own volume) by the open rules of a first save: one step below its folder; root follows no link but
// its own, a user none that another user put in a folder not that user's.
// - It lies at the path the volume's recipe names for its image, or, for a volume whose recipe names
//   none (or that no stored recipe describes), at the path the module recorded when it bound the image.
// - The file found there is saved into only when the module finds it is the very file the volume was
//   bound to: the same device and inode, and the generation and birth time no file made since shares.
// - When nothing stands at the recipe's path, the image is made again: a new file of the holder's
//   alone (mode 0600, no other name) that a full save fills before it gets its name, so that a failure
//   or a crash at any point leaves nothing at the path and the next save starts over.
// Anything else at the path is left alone and the save fails.
#pragma once

#include <cstdint>

struct ctl_save_result;
struct recipe;
struct service_state;

// Saves the live volume `volume_id` mounted at `m`, mounted from the recipe `r` (null when no stored
// recipe describes it any more), to its bound image: the module's save result; -ENOLINK when its image
// is gone and no path is known for it (or nothing stands at the path the module recorded, for a volume
// whose recipe names no image); -EEXIST when another file stands at the path; the failure to open,
// make or name the image otherwise. `final`: the last save before the volume's contents leave memory
// (an unmount, the stop of the service), which has the module check every block it keeps of the
// image's previous generation (kSaveFinal), also when the image is made again or taken up again.
// Each save that meets a vanished or lost image logs one line saying what became of it.
int bound_image_save(const service_state* state, const char* m, uint64_t volume_id, const recipe* r,
                     ctl_save_result* out, bool final);

// Whether nothing stands at the image path `path` (looked at, not opened): an image saved there was
// removed or moved away, or was never made.
bool image_path_missing(const char* path);
