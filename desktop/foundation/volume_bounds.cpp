/*
 * Turns the service's "out of space" refusals into sentences that name the bound met, and computes
 * how much of a user's memory share is left. MeetsServiceBound and MeetsStoreBound decide whether
 * a status and errno detail are a bound at all; BoundOrErrorText and StoreBoundOrErrorText then
 * choose that wording or fall back to the caller's error text. Sizes are left out of the wording
 * when the memory total is unknown.
 */
#include "desktop/foundation/volume_bounds.h"

#include "desktop/foundation/texts.h"

#include <wx/intl.h>
#include <wx/translation.h>

// Integer halving: 16 GiB gives 8 GiB, and an odd byte count loses its last byte.
uint64_t UserMemoryShare(uint64_t memoryTotal) { return memoryTotal / 2; }

uint64_t UserShareLeft(uint64_t memoryTotal, const HeldVolumes& held) {
    const uint64_t share = UserMemoryShare(memoryTotal);
    if (held.unlimited != 0) return 0;  // one volume without a limit takes the whole share
    // Subtracting only while the held limits stay below the share avoids unsigned wraparound: with
    // a share of 8 GiB, 5 GiB held leaves 3 GiB and 9 GiB held leaves 0.
    return held.limitBytes < share ? share - held.limitBytes : 0;
}

namespace {

wxString UserShareText(bool newVolume, const BoundFacts& facts) {
    const uint64_t share = UserMemoryShare(facts.memoryTotal);
    // The administrator meets the bound when it mounts a volume that belongs to another user.
    wxString text = facts.isRoot ? _("This volume belongs to another user.") + " " : wxString();
    // With memoryTotal 0 there is no share to show, so the sentence gives only the count and the
    // half.
    text += facts.memoryTotal != 0
                ? wxString::Format(_("A user other than the administrator may have at most %u volumes mounted, "
                                     "whose sizes add up to at most half of the memory: %s."),
                                   kUserVolumesMax, FormatSize(share))
                : wxString::Format(_("A user other than the administrator may have at most %u volumes mounted, "
                                     "whose sizes add up to at most half of the memory."),
                                   kUserVolumesMax);
    if (facts.memoryTotal == 0) return text;
    text += " ";
    // A request larger than the whole share fails on its own, so the text blames it alone rather
    // than the user's other volumes.
    if (facts.requestedSize > share) {
        text += wxString::Format(_("This volume alone asks for %s."), FormatSize(facts.requestedSize));
    } else {
        // Without a limit, a user's volume takes the whole share.
        const uint64_t size = facts.requestedSize != 0 ? facts.requestedSize : share;
        // Only a mount adds a volume, so only then is kUserVolumesMax offered as a second possible
        // cause.
        text += newVolume ? wxString::Format(_("With %s for this volume, the same user's mounted volumes would "
                                               "together exceed that, or %u of them are mounted already."),
                                             FormatSize(size), kUserVolumesMax)
                          : wxString::Format(_("With %s for this volume, the same user's mounted volumes would "
                                               "together exceed that."),
                                             FormatSize(size));
    }
    return text;
}

wxString NoPlaceText(const BoundFacts& facts) {
    if (facts.isRoot) return wxString::Format(_("At most %u volumes can be mounted at once."), kMountedVolumesMax);
    // With the constants 32 and 8, a user other than the administrator stops at 24 mounted
    // volumes.
    return wxString::Format(_("At most %u volumes can be mounted at once, and the last %u places are kept for the "
                              "administrator: other users can mount a volume only while fewer than %u are mounted."),
                            kMountedVolumesMax, kAdministratorVolumes, kMountedVolumesMax - kAdministratorVolumes);
}

}  // namespace

bool MeetsServiceBound(svc_status status, uint32_t errnoDetail, bool newVolume) {
    // A resize refused with kErrnoNoPlace does not count as a bound, because it takes no new
    // place; it falls through to the caller's error text.
    return status == SVC_OUT_OF_SPACE && (errnoDetail == kErrnoUserShare || (newVolume && errnoDetail == kErrnoNoPlace));
}

wxString ServiceBoundText(uint32_t errnoDetail, bool newVolume, const BoundFacts& facts) {
    // Any other detail that reaches this point is worded as no place left, so callers check
    // MeetsServiceBound first, as BoundOrErrorText does.
    return errnoDetail == kErrnoUserShare ? UserShareText(newVolume, facts) : NoPlaceText(facts);
}

wxString BoundOrErrorText(svc_status status, uint32_t errnoDetail, bool newVolume, const BoundFacts& facts,
                          const wxString& errorText) {
    return MeetsServiceBound(status, errnoDetail, newVolume) ? ServiceBoundText(errnoDetail, newVolume, facts)
                                                             : errorText;
}

bool MeetsStoreBound(svc_status status, uint32_t errnoDetail) {
    // A new configuration always takes a place, so the no-place detail counts as a bound here even
    // though it does not for a resize.
    return status == SVC_OUT_OF_SPACE && (errnoDetail == kErrnoUserShare || errnoDetail == kErrnoNoPlace);
}

wxString StoreBoundOrErrorText(svc_status status, uint32_t errnoDetail, bool isRoot, const wxString& errorText) {
    if (!MeetsStoreBound(status, errnoDetail)) return errorText;
    if (errnoDetail == kErrnoUserShare)
        return wxString::Format(_("A user other than the administrator may have at most %u volumes configured. "
                                  "Delete one of them to add another."),
                                kUserConfigsMax);
    if (isRoot) return wxString::Format(_("At most %u volumes can be configured."), kConfigsMax);
    return wxString::Format(_("At most %u volumes can be configured, and the last %u places are kept for the "
                              "administrator: other users can add a volume only while fewer than %u are configured."),
                            kConfigsMax, kAdministratorConfigs, kConfigsMax - kAdministratorConfigs);
}
