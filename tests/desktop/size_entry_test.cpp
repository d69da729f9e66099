// The size field read as the user typed it: either decimal separator, never another number than the
// one typed; and the steps of its arrows.
#include "desktop/dialogs/size_controls.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <string>

namespace {


// One reading case: the typed text, its unit, the program language's decimal separator, and either
// the expected bytes or the expected problem text.
struct EntryCase {
    const char* name;
    const char* typed;
    int unit;
    const char* own;  // the program's language's separator
    uint64_t bytes;
    const char* problem;  // empty: read as `bytes`
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

const char kNoNumber[] = "Enter the size as a number, such as 1.5.";

// Worked values: "0.3" GB is 0.3 × 1073741824 = 322122547.2, truncated to 322122547; "1.500" MB
// with "." as the own separator is 1.5 × 1048576 = 1572864, while with "," it is taken as a
// thousands separator and refused; "0,500" in English is 0.5 GB because the whole part is zero;
// 1048576 GB is 2^50 bytes.
const EntryCase kEntries[] = {
    {"whole", " 64 ", kUnitMB, ".", 64 * kMiB, ""},
    {"half_gb_point", "0.5", kUnitGB, ".", 512 * kMiB, ""},
    {"half_gb_comma_in_english", "0,5", kUnitGB, ".", 512 * kMiB, ""},
    {"one_and_a_half_point_in_german", "1.5", kUnitGB, ",", 1536 * kMiB, ""},
    {"one_and_a_half_comma_in_german", "1,5", kUnitGB, ",", 1536 * kMiB, ""},
    {"own_separator_before_three_digits", "1.500", kUnitMB, ".", 1572864, ""},
    {"other_separator_after_zero", "0,500", kUnitGB, ".", 512 * kMiB, ""},
    {"no_whole_part", ".25", kUnitGB, ".", 256 * kMiB, ""},
    {"no_decimals", "2.", kUnitMB, ".", 2 * kMiB, ""},
    {"rounded_down_to_a_byte", "0.3", kUnitGB, ".", 322122547, ""},
    {"largest", "1048576", kUnitGB, ".", 1ull << 50, ""},
    {"zero", "0", kUnitMB, ".", 0, ""},  // the minimum is the size check's, not the reading's
    {"thousands_in_english", "1,500", kUnitMB, ".", 0, "Enter the size without a thousands separator, such as 1500."},
    {"thousands_in_german", "1.500", kUnitMB, ",", 0, "Enter the size without a thousands separator, such as 1500."},
    {"two_separators", "1.2.3", kUnitGB, ".", 0, kNoNumber},
    {"empty", "", kUnitGB, ".", 0, kNoNumber},
    {"separator_alone", ".", kUnitGB, ".", 0, kNoNumber},
    {"negative", "-1", kUnitGB, ".", 0, kNoNumber},
    {"exponent", "1e3", kUnitMB, ".", 0, kNoNumber},
    {"inner_blank", "1 5", kUnitMB, ".", 0, kNoNumber},
    {"letters", "five", kUnitMB, ".", 0, kNoNumber},
    {"example_in_german", "x", kUnitMB, ",", 0, "Enter the size as a number, such as 1,5."},
    {"above_the_largest", "1048577", kUnitMB, ".", 0, "Enter a size of at most 1048576 MB."},
    {"just_above_the_largest", "1048576.5", kUnitGB, ".", 0, "Enter a size of at most 1048576 GB."},
    {"huge", "99999999999999999999999", kUnitGB, ".", 0, "Enter a size of at most 1048576 GB."},
};

class SizeEntryReading : public testing::TestWithParam<EntryCase> {};

TEST_P(SizeEntryReading, AsTyped) {
    const EntryCase& c = GetParam();
    // ReadSizeEntry receives the typed text with its unit and the own separator, so both
    // separators can be judged against the language.
    const SizeReading r = ReadSizeEntry(SizeEntry(wxString::FromUTF8(c.typed), c.unit), c.own);
    EXPECT_EQ(std::string(r.problem.utf8_str()), c.problem);
    EXPECT_EQ(r.bytes, c.bytes);
    // ok() must agree with an empty problem text; a failed reading leaves bytes at 0.
    EXPECT_EQ(r.ok(), c.problem[0] == '\0');
}

INSTANTIATE_TEST_SUITE_P(Table, SizeEntryReading, testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SizeEntryArrows, StepToTheNextWholeNumberWithinTheRange) {
    // The arrows move to the next whole number in their direction, kept within 1 to 1048576; text
    // that cannot be read steps to 1 either way.
    const auto step = [](const char* typed, bool up) { return std::string(StepSizeText(typed, up).utf8_str()); };
    EXPECT_EQ(step("1.5", true), "2");
    EXPECT_EQ(step("1,5", false), "1");
    EXPECT_EQ(step("3", false), "2");
    EXPECT_EQ(step("1", false), "1");
    EXPECT_EQ(step("1048576", true), "1048576");
    EXPECT_EQ(step("", true), "1");
    EXPECT_EQ(step("five", false), "1");
}

TEST(SizeEntryArrows, TheProgramShowsWholeNumbers) {
    // A number is shown as whole-number text, and equality compares both the text and the unit.
    EXPECT_EQ(SizeEntry(1536, kUnitMB), SizeEntry("1536", kUnitMB));
    EXPECT_FALSE(SizeEntry(1536, kUnitMB) == SizeEntry("1536", kUnitGB));
}

}  // namespace
