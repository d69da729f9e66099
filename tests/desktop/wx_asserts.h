// Turns the toolkit's assertions into test failures (a wrong format argument type, for one, is
// otherwise only printed). Include once per test executable.
#pragma once

#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

namespace quil::test {

inline void FailOnWxAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg) {
    ADD_FAILURE() << "wx assertion " << cond.utf8_str() << " (" << msg.utf8_str() << ") in " << func.utf8_str()
                  << " at " << file.utf8_str() << ":" << line;
}

class WxAssertsFail : public testing::Environment {
public:
    void SetUp() override { wxSetAssertHandler(FailOnWxAssert); }
};

inline testing::Environment* const kWxAssertsFail = testing::AddGlobalTestEnvironment(new WxAssertsFail);

}  // namespace quil::test
