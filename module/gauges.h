// The gauges folder /run/quilmem-module/gauges: persist_bytes, io_read_bytes, io_write_bytes,
// io_reads, io_writes, one decimal u64 each, from 0 whenever the daemon starts.
#pragma once

#include "module/image.h"

#include <cstdint>

inline constexpr const char kModuleRunDir[] = "/run/quilmem-module";
inline constexpr const char kGaugesDir[] = "/run/quilmem-module/gauges";

// The running counters; the image code adds to io, saves add to persist_bytes.
struct module_gauges {
    uint64_t persist_bytes = 0;
    image_io io{};
};

module_gauges& gauges();

// Creates the folder and writes every gauge (replaced atomically). 0 or -errno.
int gauges_write();
