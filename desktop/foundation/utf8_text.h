// Conversions between the toolkit's texts and the UTF-8 that the service, the file system and the
// volume list document use.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string>

// The UTF-8 form of `text`. False (and `out` empty) when the text holds a character that has no UTF-8
// form; the empty text converts to the empty string.
bool TextToUtf8(const wxString& text, std::string& out);

// The UTF-8 form of `text`, or the empty string when it cannot be converted.
std::string Utf8OrEmpty(const wxString& text);

// Writes `text` as NUL-terminated UTF-8 into the `size` bytes of `field` (a record's path or name
// field). False, and the field unchanged, when the text has no UTF-8 form, holds a NUL, or needs more
// than size - 1 bytes.
bool TextToUtf8Field(const wxString& text, char* field, size_t size);

// Decodes at most `max_bytes` bytes of a NUL-terminated UTF-8 field; an undecodable field gives the
// empty text.
wxString TextFromUtf8Field(const char* field, size_t max_bytes);
