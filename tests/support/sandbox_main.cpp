// main() of the sandboxed test executables: enter the private mount and PID namespaces once, and give
// every test fresh folders before it starts.
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <stdio.h>

namespace {

class FreshSandbox : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        int rc = quil::test::sandbox_reset();
        if (rc < 0) ADD_FAILURE() << "sandbox_reset failed: " << rc;
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    int rc = quil::test::sandbox_isolate();
    if (rc < 0) {
        fprintf(stderr, "these tests need root and private namespaces (sandbox_isolate: %d)\n", rc);
        return 1;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new FreshSandbox);
    return RUN_ALL_TESTS();
}
