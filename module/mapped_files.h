// Files of a volume that some process maps shared. Writes through such a mapping change a file's
// data without moving its times once the mapped page is writable, so a save reads these files
// whatever their times say.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

// Adds the inode numbers of the shared mappings of files on device `dev` that one /proc/PID/maps
// text lists.
void parse_shared_maps(std::string_view text, dev_t dev, std::vector<uint64_t>* out);

// Every process's shared mappings of files on device `dev`. 0 or -errno (/proc cannot be read).
int shared_mapped_files(dev_t dev, std::vector<uint64_t>* out);
