/*
 * Gathers system facts without the service: physical memory from /proc/meminfo, free space from
 * statvfs, and the verdict on an image file's two 4,096-byte header copies. Each plain function
 * clears its out-record first and returns an svc_status. The wx wrappers at the end convert the
 * path to UTF-8 and hand it on. The header probe validates each copy separately, prefers the valid
 * copy with the higher generation, and only then looks at its state and fields.
 */
#include "desktop/foundation/system_facts.h"

#include "desktop/foundation/utf8_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cstring>
#include <string>

// Scans every line for the two keys and multiplies their kB figures by 1024, so "MemTotal: 16384
// kB" gives 16,777,216; a file without MemAvailable leaves availableBytes at 0.
svc_status sys_mem_info(quil_mem_info* info) {
    if (info == nullptr) return SVC_INVALID_ARGUMENT;
    info->totalBytes = 0;
    info->availableBytes = 0;
    FILE* file = fopen("/proc/meminfo", "re");
    if (file == nullptr) return SVC_TRANSPORT_ERROR;
    char line[128];
    bool sawTotal = false;
    unsigned long long kib = 0;
    // A line longer than 127 bytes is read in pieces; only a piece that begins with a key can
    // match.
    while (fgets(line, sizeof line, file) != nullptr) {
        if (sscanf(line, "MemTotal: %llu kB", &kib) == 1) {
            info->totalBytes = kib * 1024;
            sawTotal = true;
        } else if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            info->availableBytes = kib * 1024;
        }
    }
    fclose(file);
    if (!sawTotal) return SVC_TRANSPORT_ERROR;
    // Keeps the documented rule that available memory never exceeds the total.
    if (info->availableBytes > info->totalBytes) info->availableBytes = info->totalBytes;
    return SVC_OK;
}

svc_status sys_free_bytes(const char* path, uint64_t* free_bytes) {
    // The path must be absolute so that walking up always ends at "/".
    if (path == nullptr || path[0] != '/' || free_bytes == nullptr) return SVC_INVALID_ARGUMENT;
    *free_bytes = 0;
    char buffer[4096];
    size_t length = strnlen(path, sizeof buffer);
    // Refusing a length of 4096 or more leaves room for the copy's terminating zero.
    if (length >= sizeof buffer) return SVC_INVALID_ARGUMENT;
    memcpy(buffer, path, length + 1);
    for (;;) {
        struct statvfs vfs;
        if (statvfs(buffer, &vfs) == 0) {
            *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
            return SVC_OK;
        }
        // Only a missing component lets the walk go on; any other error, or a failure at "/"
        // itself, ends it.
        if ((errno != ENOENT && errno != ENOTDIR) || strcmp(buffer, "/") == 0) return SVC_TRANSPORT_ERROR;
        // Cuts at the last slash: "/home/u/new/dir" tries "/home/u/new", then "/home/u"; "/a"
        // keeps its leading slash and becomes "/".
        char* slash = strrchr(buffer, '/');
        if (slash == buffer)
            buffer[1] = '\0';
        else
            *slash = '\0';
    }
}

namespace {

// An open descriptor, closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

using HeaderBlock = std::array<unsigned char, kImageHeaderSize>;

// memcpy reads fields at any offset without alignment demands; the assertion allows no byte swap
// because the host must itself be little-endian.
template <typename T>
T ReadLe(const HeaderBlock& block, size_t at) {
    T value;
    memcpy(&value, block.data() + at, sizeof value);
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "image headers are little-endian");
    return value;
}

bool HasMagic(const HeaderBlock& block) { return memcmp(block.data(), kImageMagic, sizeof kImageMagic) == 0; }

// The checksum is recomputed over a copy whose checksum field is zeroed. The caller's scratch
// holds that copy, so `block` stays unchanged.
bool IsValidCopy(const HeaderBlock& block, HeaderBlock& scratch) {
    if (!HasMagic(block) || ReadLe<uint16_t>(block, kImageHeaderVersionAt) != kImageHeaderVersion ||
        ReadLe<uint32_t>(block, kImageHeaderSizeAt) != kImageHeaderSize)
        return false;
    scratch = block;
    memset(scratch.data() + kImageHeaderChecksumAt, 0, sizeof(uint64_t));
    return XXH64(scratch.data(), scratch.size(), 0) == ReadLe<uint64_t>(block, kImageHeaderChecksumAt);
}

// Checks only the magic and a version above 1, not the checksum, so the probe can tell a newer
// format from garbage.
bool MarksNewerFormat(const HeaderBlock& block) {
    return HasMagic(block) && ReadLe<uint16_t>(block, kImageHeaderVersionAt) > kImageHeaderVersion;
}

}  // namespace

// Results:
//   SVC_OK                a valid copy was chosen and it is complete; `info` is filled
//   SVC_ACCESS_DENIED     the file cannot be opened (EPERM, EACCES)
//   SVC_NOT_FOUND         the file does not exist (ENOENT, ENOTDIR)
//   SVC_INVALID_ARGUMENT  null or empty path or null record; or no valid copy and none of a newer format
//   SVC_NOT_SUPPORTED     no valid copy but one of a newer format; or the newest copy is not complete
//   SVC_TRANSPORT_ERROR   any other open error, or a read error (a folder, for one)
svc_status image_probe_header(const char* path, quil_image_info* info) {
    if (path == nullptr || path[0] == '\0' || info == nullptr) return SVC_INVALID_ARGUMENT;
    *info = {};
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    Fd file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == EPERM || errno == EACCES) return SVC_ACCESS_DENIED;
        if (errno == ENOENT || errno == ENOTDIR) return SVC_NOT_FOUND;
        return SVC_TRANSPORT_ERROR;
    }
    HeaderBlock copies[2];
    HeaderBlock scratch;
    bool valid[2];
    for (int i = 0; i < 2; ++i) {
        ssize_t got = pread(file.fd, copies[i].data(), kImageHeaderSize, static_cast<off_t>(i * kImageHeaderSize));
        // A folder fails here with EISDIR and so reports a transport error.
        if (got < 0) return SVC_TRANSPORT_ERROR;
        // A short read zero-fills the copy, so it fails the magic check; a 5,000-byte file reads
        // copy 0 in full but only 904 bytes of copy 1.
        if (static_cast<size_t>(got) < kImageHeaderSize) copies[i].fill(0);
        valid[i] = IsValidCopy(copies[i], scratch);
    }

    int chosen = -1;
    // With both copies valid the higher generation wins, and a tie goes to copy 0.
    if (valid[0] && valid[1])
        chosen = ReadLe<uint64_t>(copies[1], kImageHeaderGenerationAt) >
                         ReadLe<uint64_t>(copies[0], kImageHeaderGenerationAt)
                     ? 1
                     : 0;
    else if (valid[0])
        chosen = 0;
    else if (valid[1])
        chosen = 1;
    if (chosen < 0) {
        bool newer = MarksNewerFormat(copies[0]) || MarksNewerFormat(copies[1]);
        return newer ? SVC_NOT_SUPPORTED : SVC_INVALID_ARGUMENT;
    }
    const HeaderBlock& block = copies[chosen];
    // The state byte at offset 57 must read 2; a valid but incomplete copy is refused, and `info`
    // stays all zero.
    if (block[kImageHeaderStateAt] != kImageStateComplete) return SVC_NOT_SUPPORTED;
    info->volumeSize = ReadLe<uint64_t>(block, kImageHeaderVolumeSizeAt);
    info->compression = ReadLe<uint32_t>(block, kImageHeaderCompressionAt);
    info->headerAux = ReadLe<uint16_t>(block, kImageHeaderAuxAt);
    info->generation = ReadLe<uint64_t>(block, kImageHeaderGenerationAt);
    return SVC_OK;
}

bool GetMemoryInfo(quil_mem_info& info) { return sys_mem_info(&info) == SVC_OK; }

bool GetFreeSpace(const wxString& path, uint64_t& freeBytes) {
    freeBytes = 0;
    return sys_free_bytes(Utf8OrEmpty(path).c_str(), &freeBytes) == SVC_OK;
}

svc_status ProbeImageFile(const wxString& path, quil_image_info& info) {
    info = {};
    return image_probe_header(Utf8OrEmpty(path).c_str(), &info);
}
