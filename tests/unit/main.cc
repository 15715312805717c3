// Shared main of every unit-test binary: death tests in the "threadsafe"
// style (the call_rcu thread runs from start-up), and each test in a fresh
// private temporary directory that is removed afterwards.
#include <gtest/gtest.h>

#include "test-util.h"

namespace {

class TempDirListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { zuvo_test_enter_tmpdir(); }
    void OnTestEnd(const testing::TestInfo &) override { zuvo_test_leave_tmpdir(); }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::UnitTest::GetInstance()->listeners().Append(new TempDirListener);
    return RUN_ALL_TESTS();
}
