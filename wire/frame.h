// The frame header that leads every request and reply on the service socket, and the constants of
// the framing: magics, protocol version, the socket's path and the largest request payload.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Every integer on the wire is little-endian and the records are read and written in host order:
// refuse to build where that would silently send the wrong byte order.
static_assert(std::endian::native == std::endian::little, "quilmem's wire records need a little-endian target");

inline constexpr uint32_t QUIL_REQUEST_MAGIC = 0x516C4D43;  // "CMlQ" on the wire
inline constexpr uint32_t QUIL_REPLY_MAGIC = 0x516C4D52;    // "RMlQ" on the wire
inline constexpr uint32_t QUIL_PROTOCOL_VERSION = 5;

inline constexpr const char QUIL_SOCKET_PATH[] = "/run/quilmemd.sock";

// The service reads each request into one buffer of this size; a longer payload is refused.
inline constexpr size_t QUIL_MAX_REQUEST_PAYLOAD = 65536;

// Ahead of every payload. A frame without payload is the header alone with length 0.
struct __attribute__((packed)) quil_frame_header {
    uint32_t magic;    // QUIL_REQUEST_MAGIC or QUIL_REPLY_MAGIC
    uint32_t version;  // QUIL_PROTOCOL_VERSION
    int32_t code;      // request: command code; reply: status (0 or negative)
    uint32_t length;   // payload bytes that follow
};
static_assert(sizeof(quil_frame_header) == 16);
static_assert(offsetof(quil_frame_header, magic) == 0);
static_assert(offsetof(quil_frame_header, version) == 4);
static_assert(offsetof(quil_frame_header, code) == 8);
static_assert(offsetof(quil_frame_header, length) == 12);
