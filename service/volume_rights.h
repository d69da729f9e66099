// Who may change a volume or its recipe. One rule for every request that changes one (a resize, a
// change of compression, a rename, a save-as, an unmount that throws data away, an edit or removal
// of a recipe), so that none of them, nor a restart, a rename or a recipe reached another way, can
// pass it by.
#pragma once

#include <cstdint>

struct recipe;
struct request_context;

// Whether the caller of `ctx` may change the volume or recipe at the resolved mount point `m`: its
// recipe `r` (null when it has none) and its live volume `volume_id` (0 when it is not live). Root
// may; with admin_only set no other user may; otherwise only the volume's holder (volume_holders.h):
// a volume or recipe that no user holds is root's. A request that changes a stored recipe passes no
// volume: the recipe's holder decides, whoever holds the volume mounted from it. 0, or -EACCES after
// logging "<verb> [m] refused: ..." with the holder and the caller; a refusal by the recipe's owner pin
// of a configuration add, a save-as or a folder write-back in the words those have always had.
int may_change(const request_context& ctx, const recipe* r, uint64_t volume_id, const char* m, const char* verb);

// Whose the volume or recipe held by `holder` (volume_holder) is, as `caller` sees it: one of the
// QUIL_HELD_BY_* of the list and details replies. Root, and the holder itself, see their own.
// admin_only plays no part here: the settings reply says that.
uint32_t holder_as_seen_by(uint32_t caller, uint32_t holder);

// The `holders` field of a list or details entry for the caller of `ctx`: the recipe `r` stored at
// `m` (null: none) and the live volume `volume_id` there (0: not live), each judged by the rule the
// requests that change them apply.
uint32_t holders_field(const request_context& ctx, const recipe* r, uint64_t volume_id, const char* m);
