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

    EXPECT_EQ(SizeFromControls(1048576, kUnitGB), 1ull << 50);  // no 32-bit overflow on the way
}

// The bounds of the Add Volume dialog: at least 2 MiB, at most the memory less 1 GiB, and for a user
// other than the administrator at most half of the memory.
TEST(ResizeRules, SizeBounds) {
    const quil_mem_info sixteen{16 * kGiB, 8 * kGiB};
    const char* share = "A user other than the administrator may give a volume at most half of the memory: 8 GB.";
    struct Case {
        int value;
        int unit;
        const quil_mem_info* memory;
        bool ignoreMaximum;
        bool userShare;
        const char* problem;
    };
    const Case cases[] = {
        {1, kUnitMB, &sixteen, false, false, "The minimum volume size is 2 MB."},
        {2, kUnitMB, &sixteen, false, false, ""},
        {15, kUnitGB, &sixteen, false, false, ""},
        {16, kUnitGB, &sixteen, false, false, "The maximum volume size on this system is 15 GB."},
        {999999, kUnitMB, &sixteen, false, false, "The maximum volume size on this system is 15360 MB."},
        {1048576, kUnitGB, &sixteen, false, false, "The maximum volume size on this system is 15 GB."},
        {16, kUnitGB, &sixteen, true, false, ""},      // Shift held, as in the Add Volume dialog
        {16, kUnitGB, nullptr, false, false, ""},      // the memory is unknown
        {1, kUnitMB, nullptr, true, false, "The minimum volume size is 2 MB."},
        {8, kUnitGB, &sixteen, false, true, ""},       // a user: up to the share
        {9, kUnitGB, &sixteen, false, true, share},
        {9, kUnitGB, &sixteen, true, true, share},     // Shift does not lift what the service refuses
        {8193, kUnitMB, &sixteen, false, true,
         "A user other than the administrator may give a volume at most half of the memory: 8192 MB."},
        {64, kUnitGB, nullptr, false, true, ""},       // the memory is unknown
    };
    for (const Case& c : cases)
        EXPECT_EQ(U(ResizeSizeProblem(SizeFromControls(c.value, c.unit), c.unit, c.memory, c.ignoreMaximum,
                                      c.userShare)),
                  c.problem)
            << c.value << (c.unit == kUnitMB ? " MB" : " GB") << (c.userShare ? " user" : "");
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
        {SVC_INVALID_ARGUMENT, 4 * kGiB, 2 * kGiB, wontFit},  // what a file system answers for a size below use
        {SVC_INVALID_ARGUMENT, 2 * kGiB, 4 * kGiB, "Could not resize: invalid argument."},
        {SVC_BUSY, 2 * kGiB, 2 * kGiB, "Could not resize: busy."},  // at or above the limit: the plain reason
        {SVC_BUSY, 2 * kGiB, 4 * kGiB, "Could not resize: busy."},
        {SVC_ACCESS_DENIED, 4 * kGiB, 2 * kGiB, "Could not resize: access denied."},
    };
    BoundFacts facts;
    facts.memoryTotal = 24 * kGiB;
    for (const Case& c : cases) {
        facts.requestedSize = c.requested;
        EXPECT_EQ(U(ResizeFailureText(c.status, 0, c.current, c.requested, facts, svc_status_name(c.status))), c.text)
            << c.status << " " << c.requested;
    }

    // Beyond the user's share: the rule and the figures, never "out of space (error 122)". A resize
    // never meets the places kept for the administrator: 28 is the plain reason.
    facts.requestedSize = 20 * kGiB;
    EXPECT_EQ(U(ResizeFailureText(SVC_OUT_OF_SPACE, 122, 64 << 20, 20 * kGiB, facts, "out of space (error 122)")),
              "Could not resize the volume. A user other than the administrator may have at most 8 volumes mounted, "
              "whose sizes add up to at most half of the memory: 12 GB. This volume alone asks for 20 GB.");
    EXPECT_EQ(U(ResizeFailureText(SVC_OUT_OF_SPACE, 28, 64 << 20, 20 * kGiB, facts, "out of space (error 28)")),
              "Could not resize: out of space (error 28).");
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
