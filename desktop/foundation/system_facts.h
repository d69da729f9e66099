// Facts the desktop program gathers by itself, without the service: memory, free space and the
// header of a volume image file. The plain functions report with the client library's svc_status
// numbers; the wrappers below them take and give toolkit texts. No state; any thread.
#pragma once

#include "client/client.h"

#include <wx/string.h>

#include <cstdint>

struct quil_mem_info {
    uint64_t totalBytes;      // "MemTotal" of /proc/meminfo in bytes
    uint64_t availableBytes;  // "MemAvailable" in bytes, never above totalBytes; 0 when missing
};

// What the image header probe reports; all zero unless it succeeds.
struct quil_image_info {
    uint64_t volumeSize;
    uint32_t compression;  // 0..3 in a sound image
    uint32_t headerAux;    // the header's 16-bit field at offset 10, not interpreted
    uint64_t generation;
};

// Layout of one 4,096-byte header copy of an image file (two copies, at offsets 0 and 4,096).
inline constexpr char kImageMagic[8] = {'Q', 'U', 'I', 'L', '_', 'I', 'M', 'G'};
inline constexpr size_t kImageHeaderSize = 4096;
inline constexpr size_t kImageHeaderVersionAt = 8;       // u16
inline constexpr size_t kImageHeaderAuxAt = 10;          // u16
inline constexpr size_t kImageHeaderSizeAt = 12;         // u32
inline constexpr size_t kImageHeaderChecksumAt = 16;     // u64, XXH64 seed 0 with these bytes zero
inline constexpr size_t kImageHeaderGenerationAt = 24;   // u64
inline constexpr size_t kImageHeaderStateAt = 57;        // u8, 2 = complete
inline constexpr size_t kImageHeaderVolumeSizeAt = 72;   // u64
inline constexpr size_t kImageHeaderCompressionAt = 88;  // u32
inline constexpr uint16_t kImageHeaderVersion = 1;
inline constexpr uint8_t kImageStateComplete = 2;

// 0; SVC_INVALID_ARGUMENT for a null record; SVC_TRANSPORT_ERROR when /proc/meminfo cannot be read
// or has no "MemTotal" line.
svc_status sys_mem_info(quil_mem_info* info);

// Free bytes (for unprivileged users) of the file system that holds `path`, or would hold it once
// created: a missing tail is walked up to its nearest existing ancestor. 0; SVC_INVALID_ARGUMENT for
// a null, empty, relative or over-long path or a null out-pointer; SVC_TRANSPORT_ERROR when no
// ancestor can be examined.
svc_status sys_free_bytes(const char* path, uint64_t* free_bytes);

// Reads the two header copies of an image file and reports the newer valid one. See the status
// table in system_facts.cpp.
svc_status image_probe_header(const char* path, quil_image_info* info);

// Wrappers for the windows. A text that cannot be converted to UTF-8 is refused as the empty text.
bool GetMemoryInfo(quil_mem_info& info);
bool GetFreeSpace(const wxString& path, uint64_t& freeBytes);
svc_status ProbeImageFile(const wxString& path, quil_image_info& info);
