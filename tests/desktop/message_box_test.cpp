// What the message box shows and answers, apart from the dialog itself.
#include "desktop/mainwindow/message_box.h"
#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

// ComposeMessage puts one blank line between headline and detail, and an empty detail leaves the
// headline alone with no trailing line breaks.
TEST(MessageBox, MessageIsHeadlineOrHeadlineBlankLineDetail) {
    EXPECT_EQ(ComposeMessage("Mount failed.", ""), "Mount failed.");
    EXPECT_EQ(ComposeMessage("Mount failed.", "busy (error 16)"), "Mount failed.\n\nbusy (error 16)");
}

// One row of the label table holds the style flags and caller labels passed to
// MessageButtonLabels, and the four labels expected back.
struct LabelCase {
    const char* name;
    long style;
    const char* yes;
    const char* no;
    MessageLabels expected;  // as plain texts; empty: no such button
};

// Googletest picks up this PrintTo for the parameter type, so a failing case is reported by its
// row name rather than as raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageBoxLabels : public testing::TestWithParam<LabelCase> {};

// Each of the four labels is checked on its own, so a failure names the button that differs.
TEST_P(MessageBoxLabels, ForStyle) {
    const LabelCase& c = GetParam();
    const MessageLabels got = MessageButtonLabels(c.style, c.yes, c.no);
    EXPECT_EQ(got.yes, c.expected.yes);
    EXPECT_EQ(got.no, c.expected.no);
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.cancel, c.expected.cancel);
}

// Rows named Ok keep only the stock OK and Cancel labels even when caller labels are given. In
// YesNoOnlyYesOwn, a caller label replaces Yes while No keeps its stock text.
const LabelCase kLabelCases[] = {
    {"OkError", 0x204, "", "", {"", "", "&OK", ""}},
    {"OkIgnoresCallerLabels", 0x804, "Keep", "Drop", {"", "", "&OK", ""}},
    {"OkCancelIgnoresCallerLabels", wxOK | wxCANCEL, "Keep", "Drop", {"", "", "&OK", "&Cancel"}},
    {"YesNoStock", 0x10A, "", "", {"&Yes", "&No", "", ""}},
    {"YesNoOwn", 0x10A, "&Delete", "&Keep", {"&Delete", "&Keep", "", ""}},
    {"YesNoOnlyYesOwn", 0x80A, "&Save", "", {"&Save", "&No", "", ""}},
    {"YesNoCancelStock", 0x11A, "", "", {"&Yes", "&No", "", "&Cancel"}},
    {"YesNoCancelOwn", 0x11A, "&Retry", "&Force", {"&Retry", "&Force", "", "&Cancel"}},
    {"NoDefault", 0x18A, "", "", {"&Yes", "&No", "", ""}},
    {"OnlyYesBit", wxYES, "", "", {"&Yes", "&No", "", ""}},
};
// The row name becomes the test name suffix, so each name must be unique and usable as an
// identifier.
INSTANTIATE_TEST_SUITE_P(Styles, MessageBoxLabels, testing::ValuesIn(kLabelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Any identifier other than OK, Yes, No and Cancel answers wxCANCEL, including zero, negative and
// unknown values.
TEST(MessageBox, AnswerOfEveryIdentifier) {
    EXPECT_EQ(MessageAnswer(wxID_OK), wxOK);
    EXPECT_EQ(MessageAnswer(wxID_YES), wxYES);
    EXPECT_EQ(MessageAnswer(wxID_NO), wxNO);
    EXPECT_EQ(MessageAnswer(wxID_CANCEL), wxCANCEL);
    for (int other : {int(wxID_APPLY), int(wxID_CLOSE), int(wxID_NONE), 0, -1, 12345}) EXPECT_EQ(MessageAnswer(other), wxCANCEL) << other;
}
