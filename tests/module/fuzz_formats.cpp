// The stand-in's parsers of outside text: mount options, the bindings record, mountinfo. The first
// byte picks the parser; bindings must survive a format and parse round trip unchanged.
#include "module/bindings.h"
#include "module/mount_options.h"
#include "module/mountinfo.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            mount_options o;
            (void)parse_mount_options(text, &o);
            break;
        }
        case 1: {
            std::vector<binding> list = parse_bindings(text);
            std::vector<binding> again = parse_bindings(format_bindings(list));
            if (again.size() != list.size()) abort();
            for (size_t i = 0; i < list.size(); ++i) {
                if (again[i].target != list[i].target || again[i].image != list[i].image || again[i].id != list[i].id)
                    abort();
            }
            break;
        }
        default: (void)parse_mountinfo(text); break;
    }
    return 0;
}
