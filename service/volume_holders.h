// Whose a live volume is (who may change it: volume_rights.h), and how much one user other than root may
// hold. A volume's holder is the owner pin of its recipe; a volume whose recipe has no pin (or that
// has no recipe) is held by the user it was mounted for, as long as it is mounted: the service keeps
// who that was (holder_store.h), so that a restart of the service or of the module forgets nobody.
// A volume that a rename of a folder above its mount point moved away from where it was mounted is
// held by the user it was mounted for, whatever recipe is stored at the place it came to.
// Root's own volumes, and those of nobody, have no holder; neither has a live volume the service did
// not mount for anyone it knows (mounted by hand, or while its record was lost): no user holds it.
#pragma once

#include <cstdint>

struct daemon_config;
struct recipe;
struct service_state;
struct volume_place;

inline constexpr uint32_t NO_HOLDER = 0xFFFFFFFFu;
inline constexpr unsigned USER_VOLUMES_MAX = 8;       // live volumes of one user other than root
inline constexpr unsigned ROOT_RESERVED_VOLUMES = 8;  // the last live volumes, kept for root

// What the system's shared-memory folder gives: half the memory. The limit of a user's volume that
// was asked for without one, and the most the limits of one user's live volumes may add up to.
uint64_t user_memory_share();

// Reads back the holders of the volumes still live from an earlier run (start-up, before anything is
// mounted): entries of volumes that are gone are dropped, and a mount that was under way when the
// service stopped is given to the user it was for when its volume is live.
void holders_restore();

// Notes, before a volume is mounted at `mount_point`, the user it is for (0: root's own), so that a
// service stopped between the mount and holder_record still knows the volume's holder.
void holder_intend(const char* mount_point, uint32_t uid);

// Remembers that the volume at `place`, just mounted at `mount_point`, was mounted for `uid` (0:
// root's own, held by nobody). The volume is the one the place leads to, whatever its path leads to
// by now.
void holder_record(const volume_place& place, const char* mount_point, uint32_t uid);
void holder_forget(uint64_t volume_id);

// Whether the live volume at `place`, now at `mount_point`, was mounted somewhere else: a rename of a
// folder above it moved it here, and the recipe stored here is not its recipe (neither for the rights
// on the volume nor for those on the recipe, nor for its saves).
bool holder_moved(const volume_place& place, const char* mount_point);

// The recipe of `cfg` that the live volume at `place` (now at the resolved mount point `m`) was
// mounted from: the one stored at m, unless the volume was mounted somewhere else and a rename of a
// folder above it moved it here. Null then (that recipe's image, period and holder are not this
// volume's), and when no recipe is stored at m. A volume the service did not mount for anyone it
// knows (mounted by hand, or while its record was lost) is root's: it takes the recipe stored where
// it is unless that is a user's image recipe. Every save of a live volume (a request, an unmount,
// the periodic saves and those at stop, image or folder) goes through the recipe this gives.
const recipe* volume_recipe(const daemon_config* cfg, const volume_place& place, const char* m);

// The holder of the live volume `volume_id` at `mount_point` whose recipe is `r` (or null); NO_HOLDER
// when it has none (also a volume the service does not know). A volume that is not live (id 0) is held
// by its recipe's pin alone.
uint32_t volume_holder(const recipe* r, uint64_t volume_id, const char* mount_point);

// Whether `uid` may hold one more live volume at `m` whose limit is `size` (a user's new volume:
// except_id 0), or hold the live volume `except_id` with the limit `size` (a resize). 0 for root;
// -28 when a new volume would take one of the last ROOT_RESERVED_VOLUMES; -122 when the user would
// hold more than USER_VOLUMES_MAX volumes, or limits adding up to more than user_memory_share(). Each
// refusal is logged ("<verb> [m] refused: ...").
int user_may_hold(const service_state* state, const daemon_config* cfg, uint32_t uid, uint64_t size,
                  uint64_t except_id, const char* m, const char* verb);
