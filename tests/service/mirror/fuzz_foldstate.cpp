// The folder mirror's saved state read back from arbitrary bytes: refused or taken whole, and what is
// taken writes out as the same state again. The journal of a write-back is read from the same bytes.
#include "service/mirror/foldmap.h"

#include <stdlib.h>
#include <string.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    folder_track t{};
    if (track_parse(&t, data, size) == 0) {
        uint8_t* out = nullptr;
        size_t out_size = 0;
        if (track_serialise(&t, &out, &out_size) != 0) abort();
        folder_track again{};
        if (track_parse(&again, out, out_size) != 0) abort();
        if (again.files.count != t.files.count || again.mirrored.count != t.mirrored.count) abort();
        free(out);
        track_reset(&again);
    }
    track_reset(&t);
    // The same bytes as the journal of a write-back cut short: read up to the first broken entry.
    intent_list journal{};
    (void)intent_parse(&journal, data, size);
    intent_list_free(&journal);
    return 0;
}
