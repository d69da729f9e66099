/*
 * Builds the module's mount option text for a volume request. It starts from "zeroelide", appends
 * one comma-led piece for each setting the request asks for, and copies the result out only when
 * it fits in 192 bytes.
 */
#include "service/volume_options.h"

#include "service/config.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kOptionsMax = 192;  // the option text holds at most 191 characters
constexpr size_t kPieceMax = 32;

}  // namespace

int volume_mount_options(const quil_wire_volume_config* req, int image_fd, char* out) {
    char text[kOptionsMax * 2] = "zeroelide";
    size_t len = strlen(text);
    // Appends a piece only while it and its terminator fit the double-size scratch buffer. On
    // overflow, len is pinned at sizeof text, which is above 191, so the single check at the end
    // refuses the text whichever piece overflowed.
    auto add = [&](const char* piece) {
        size_t n = strlen(piece);
        if (len + n < sizeof text) {
            memcpy(text + len, piece, n + 1);
            len += n;
        } else {
            len = sizeof text;
        }
    };
    char piece[kPieceMax];
    if (req->size) {
        snprintf(piece, sizeof piece, ",size=%llu", static_cast<unsigned long long>(req->size));
        add(piece);
    }
    if (req->compress) {
        snprintf(piece, sizeof piece, ",compress=%s", compress_level_name(req->compress));
        add(piece);
    }
    if (req->flags & QUIL_VOLUME_WIPE) add(",wipe");
    if (req->flags & QUIL_VOLUME_NOTRASH) add(",notrash");
    if (image_fd >= 0) {
        snprintf(piece, sizeof piece, ",imagefd=%d", image_fd);
        add(piece);
    }
    if (config_value_set(req->source)) add(",synctrack");
    if (len > kOptionsMax - 1) return -ENAMETOOLONG;
    memcpy(out, text, len + 1);
    return 0;
}
