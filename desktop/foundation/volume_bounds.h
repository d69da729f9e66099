// How much the service lets a user hold, as far as the desktop program can know it: a user other than
// the administrator may have at most 8 volumes mounted, whose size limits add up to at most half of
// the memory (a volume without a limit counting as that half), and the last 8 of the 32 places for
// mounted volumes are kept for the administrator; the same numbers bound the stored configurations (8
// of one user, the last 8 of 32 the administrator's). The service answers a mount, resize or store
// beyond these with "out of space" and the detail 122 (the user's share) or 28 (no place left); these
// functions word such an answer, and give the dialogs the largest size a user may ask for.
#pragma once

#include "client/client.h"
#include "desktop/foundation/service_client.h"

#include <wx/string.h>

#include <cstdint>

inline constexpr unsigned kUserVolumesMax = 8;
inline constexpr unsigned kMountedVolumesMax = 32;
inline constexpr unsigned kAdministratorVolumes = 8;  // the last places, kept for the administrator
inline constexpr uint32_t kErrnoUserShare = 122;      // EDQUOT: beyond the user's share
inline constexpr uint32_t kErrnoNoPlace = 28;         // ENOSPC: no place left for another volume
inline constexpr unsigned kUserConfigsMax = 8;        // configurations one user other than the administrator holds
inline constexpr unsigned kConfigsMax = 32;
inline constexpr unsigned kAdministratorConfigs = 8;  // the last places, kept for the administrator

// Half of the memory's total: the most the volumes of one user may hold together.
uint64_t UserMemoryShare(uint64_t memoryTotal);

// What the program knows when it words a bound.
struct BoundFacts {
    bool isRoot = false;         // the program runs as the administrator
    uint64_t memoryTotal = 0;    // bytes; 0 when unknown
    uint64_t requestedSize = 0;  // the size limit asked for; 0: none (a user's volume then takes the share)
};

// What a user other than the administrator may still give new volumes: the share, less the limits of
// the live volumes the user holds (one without a limit counting as the whole share), as the service
// counts; 0 when nothing is left. `memoryTotal` 0: unknown, 0.
uint64_t UserShareLeft(uint64_t memoryTotal, const HeldVolumes& held);

// Whether a mount (`newVolume`) or a resize that the service refused with `status` and
// `errnoDetail` met one of the bounds above (a resize never meets the places).
bool MeetsServiceBound(svc_status status, uint32_t errnoDetail, bool newVolume);

// The bound such a refusal met, in words, with the figures of `facts`.
wxString ServiceBoundText(uint32_t errnoDetail, bool newVolume, const BoundFacts& facts);

// ServiceBoundText where MeetsServiceBound, otherwise `errorText`.
wxString BoundOrErrorText(svc_status status, uint32_t errnoDetail, bool newVolume, const BoundFacts& facts,
                          const wxString& errorText);

// The same for a store of a new configuration (Add, Import) that the service refused: the bound it
// met in words (`isRoot`: the program runs as the administrator), otherwise `errorText`.
bool MeetsStoreBound(svc_status status, uint32_t errnoDetail);
wxString StoreBoundOrErrorText(svc_status status, uint32_t errnoDetail, bool isRoot, const wxString& errorText);
