// The Resize Volume dialog's rules without a display: the sizes it starts with and sends, the words
// of a refused resize, and the word wrap of its error line.
#include "desktop/dialogs/resize_rules.h"
#include "desktop/dialogs/size_controls.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

TEST(ResizeRules, StartingSizeAndSmallestSize) {
    EXPECT_EQ(SizeToControls(3 * kGiB).value, 3);
    EXPECT_EQ(SizeToControls(3 * kGiB).unit, kUnitGB);
    EXPECT_EQ(SizeToControls(kGiB + kGiB / 2).value, 1536);
    EXPECT_EQ(SizeToControls(kGiB + kGiB / 2).unit, kUnitMB);
    EXPECT_EQ(SizeToControls(0).value, 1);  // no limit
    EXPECT_EQ(SizeToControls(0).unit, kUnitMB);

    EXPECT_EQ(U(ResizeSizeProblem(SizeFromControls(1, kUnitMB))), "The minimum volume size is 2 MB.");
    EXPECT_EQ(U(ResizeSizeProblem(SizeFromControls(2, kUnitMB))), "");
    EXPECT_EQ(SizeFromControls(1048576, kUnitGB), 1ull << 50);  // no 32-bit overflow on the way
}

TEST(ResizeRules, FailureTexts) {
    const char* wontFit = "Could not resize: the volume holds more data than the new size - free some space and try again.";
    struct Case {
        svc_status status;
        uint64_t current;
        uint64_t requested;
        const char* text;
    };
    const Case cases[] = {
        {SVC_BUSY, 4 * kGiB, 2 * kGiB, wontFit},           // shrinking
        {SVC_BUSY, 0, 2 * kGiB, wontFit},                  // had no limit
        {SVC_BUSY, 2 * kGiB, 2 * kGiB, "Could not resize: busy."},  // at or above the limit: the plain reason
        {SVC_BUSY, 2 * kGiB, 4 * kGiB, "Could not resize: busy."},
        {SVC_ACCESS_DENIED, 4 * kGiB, 2 * kGiB, "Could not resize: access denied."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U(ResizeFailureText(c.status, c.current, c.requested, svc_status_name(c.status))), c.text)
            << c.status << " " << c.requested;
}

// Ten pixels a character.
int Width(const wxString& text) { return static_cast<int>(text.length()) * 10; }

TEST(ResizeRules, WrapText) {
    struct Case {
        const char* text;
        int width;
        const char* wrapped;
    };
    const Case cases[] = {
        {"keep  as   it is", 0, "keep  as   it is"},
        {"keep as it is", -5, "keep as it is"},
        {"", 100, ""},
        {"one two three", 100, "one two\nthree"},
        {"  many   blanks  here ", 200, "many blanks here"},
        {"abcdefghij", 40, "abcd\nefgh\nij"},       // broken between characters
        {"ab cdefghijk", 30, "ab\ncde\nfgh\nijk"},
        {"x", 5, "x\n"},                              // one character always goes on a line
        {"first\nsecond line here", 110, "first\nsecond line\nhere"},
        {"a\\\nb", 100, "a\nb"},                      // an escaped line break stays inside the line
        {"ends\n", 100, "ends\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(U(WrapTextMeasured(c.text, c.width, Width)), c.wrapped) << c.text;
}

}  // namespace
