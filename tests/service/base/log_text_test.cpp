// How user texts look in log lines: one table of texts and what a line shows of them.
#include "service/base/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row: a name, the input bytes and the exact text log_text must show for them.
struct TextCase {
    const char* name;
    std::string text;
    std::string shown;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Valid UTF-8 is kept. Control bytes, DEL and the UTF-8 C1 controls are escaped, as are broken
// sequences byte by byte. Backslash is doubled. An overlong text is cut at a whole character or
// escape and marked with "...". Worked example with room for LOG_TEXT_MAX−3 before the marker:
// MAX−5 'a' plus three newlines would need MAX+1 characters, so it is cut. One "\\n" still fits,
// since MAX−5+2 equals MAX−3, and then "..." follows.
const TextCase kCases[] = {
    {"plain path", "/mnt/quil/my volume", "/mnt/quil/my volume"},
    {"empty", "", ""},
    {"line break forging a line", "/x\nquilmemd[1]: config: admin_only = no", "/x\\nquilmemd[1]: config: admin_only = no"},
    {"carriage return", "/x\r/y", "/x\\r/y"},
    {"tab", "/a\tb", "/a\\tb"},
    {"DEL", std::string("/a\x7f" "b"), "/a\\x7fb"},
    {"escape and bell", std::string("/a\x1b[2J\x07"), "/a\\x1b[2J\\x07"},
    {"first control byte", std::string("/a\x01"), "/a\\x01"},
    {"backslash, so an escape cannot be faked", "/a\\nb", "/a\\\\nb"},
    {"bytes of UTF-8 stay", "/mnt/quil/\xc3\xa9t\xc3\xa9", "/mnt/quil/\xc3\xa9t\xc3\xa9"},
    {"every length of UTF-8 stays", "/\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "/\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
    {"C1 control CSI", "/a\xc2\x9b" "2J", "/a\\xc2\\x9b2J"},
    {"C1 control NEL", "/a\xc2\x85", "/a\\xc2\\x85"},
    {"first character after the C1 controls stays", "/\xc2\xa0", "/\xc2\xa0"},
    {"lone 8-bit CSI byte", "/a\x9b" "2J", "/a\\x9b2J"},
    {"sequence cut short", "/a\xe2\x82", "/a\\xe2\\x82"},
    {"overlong form", "/\xc0\xaf", "/\\xc0\\xaf"},
    {"surrogate", "/\xed\xa0\x80", "/\\xed\\xa0\\x80"},
    {"beyond the last character", "/\xf4\x90\x80\x80", "/\\xf4\\x90\\x80\\x80"},
    {"cut never splits a character", std::string(LOG_TEXT_MAX - 4, 'a') + "\xe2\x82\xac\xe2\x82\xac",
     std::string(LOG_TEXT_MAX - 4, 'a') + "..."},
    {"NUL inside the text", std::string("/a\0b", 4), "/a\\x00b"},
    {"longest text shown whole", std::string(LOG_TEXT_MAX, 'a'), std::string(LOG_TEXT_MAX, 'a')},
    {"longer text cut and marked", std::string(LOG_TEXT_MAX + 1, 'a'), std::string(LOG_TEXT_MAX - 3, 'a') + "..."},
    {"cut never splits an escape", std::string(LOG_TEXT_MAX - 4, 'a') + "\n\nb", std::string(LOG_TEXT_MAX - 4, 'a') + "..."},
    {"cut after a whole escape", std::string(LOG_TEXT_MAX - 5, 'a') + "\n\n\n",
     std::string(LOG_TEXT_MAX - 5, 'a') + "\\n..."},
    {"escapes that just fit", std::string(LOG_TEXT_MAX - 4, 'a') + "\n\t", std::string(LOG_TEXT_MAX - 4, 'a') + "\\n\\t"},
};

class LogText : public testing::TestWithParam<TextCase> {};

TEST_P(LogText, ShowsControlCharactersEscaped) {
    const TextCase& c = GetParam();
    // The string_view overload is called, so an embedded NUL reaches log_text and is shown as
    // \x00.
    EXPECT_EQ(std::string(log_text(std::string_view(c.text)).text), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Table, LogText, testing::ValuesIn(kCases), [](const testing::TestParamInfo<TextCase>& info) {
    std::string out;
    // Case names contain spaces and commas, so every byte that is not a letter or digit becomes
    // '_' to form a valid test name.
    for (const char* p = info.param.name; *p; ++p) out += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
});

// The C-string overload shows a null pointer as an empty text.
TEST(LogTextNull, IsShownEmpty) { EXPECT_STREQ(log_text(static_cast<const char*>(nullptr)).text, ""); }

}  // namespace
