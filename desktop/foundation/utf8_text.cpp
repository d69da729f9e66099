#include "desktop/foundation/utf8_text.h"

#include <cstring>

bool TextToUtf8(const wxString& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    // The toolkit writes a lone surrogate out as bytes that are not UTF-8; refuse it like any other
    // character without a UTF-8 form.
    for (wxUniChar c : text) {
        const wxUint32 code = c.GetValue();
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    }
    wxScopedCharBuffer buf = text.utf8_str();
    if (buf.length() == 0) return false;  // the conversion failed
    out.assign(buf.data(), buf.length());
    return true;
}

std::string Utf8OrEmpty(const wxString& text) {
    std::string out;
    (void)TextToUtf8(text, out);
    return out;
}

bool TextToUtf8Field(const wxString& text, char* field, size_t size) {
    std::string utf8;
    if (size == 0 || !TextToUtf8(text, utf8) || utf8.size() > size - 1 || utf8.find('\0') != std::string::npos)
        return false;
    memcpy(field, utf8.c_str(), utf8.size() + 1);
    return true;
}

wxString TextFromUtf8Field(const char* field, size_t max_bytes) {
    if (field == nullptr) return wxString();
    return wxString::FromUTF8(field, strnlen(field, max_bytes));
}
