// Texts that users gave (paths, names, image paths, folder names) as they go into a log line: every
// control character (line breaks, tabs, the other bytes below 0x20, DEL, the C1 controls) and the
// backslash are written as escapes, so that such a text cannot start a line of its own, pass for one of
// the service's own or command a terminal that shows the log.
#pragma once

#include <cstddef>
#include <string_view>

// The longest escaped text a log line shows; a longer one is cut and ends in "...".
inline constexpr size_t LOG_TEXT_MAX = 4096;

struct escaped_text {
    char text[LOG_TEXT_MAX + 1];
};

// `text` escaped: "\n", "\r", "\t", "\\" for a backslash, "\xHH" for any other control byte; characters
// of UTF-8 stay as they are, except the C1 controls, whose bytes are escaped as "\xHH" like every byte
// that is not part of a well-formed UTF-8 character. Used in the call that logs:
// syslog(..., "%s", log_text(path).text).
escaped_text log_text(std::string_view text);
inline escaped_text log_text(const char* text) { return log_text(std::string_view(text ? text : "")); }
