// One /proc/self/mountinfo line as the vetting reads it: whatever the line holds, the parser stays
// inside it and hands out texts that lie within it.
#include "service/base/mount_facts.h"

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= FOLDVET_MOUNTINFO_LINE) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(strnlen(line.c_str(), line.size()));
    std::string copy = line;
    mountinfo_line m{};
    if (foldvet_parse_mountinfo_line(copy.data(), &m) != 0) return 0;
    const char* begin = copy.data();
    const char* end = begin + copy.size();
    for (const char* p : {m.mount_point, m.fstype, m.source}) {
        if (*p == '\0') continue;  // an absent field is the empty text
        if (p < begin || p > end) abort();
        if (p + strlen(p) > end) abort();
    }
    if (strlen(m.mount_point) > line.size()) abort();
    return 0;
}
