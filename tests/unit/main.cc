// Shared main of every unit-test binary: death tests in the "threadsafe"
// style (the call_rcu thread runs from start-up), and each test in a fresh
// private temporary directory that is removed afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "test-util.h"

namespace {

class TempDirListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { zuvo_test_enter_tmpdir(); }
    void OnTestEnd(const testing::TestInfo &) override
    {
        // Also what the test entered itself and did not leave (it stopped
        // at a failed ASSERT).
        while (!zuvo_test_tmpdir().empty()) {
            zuvo_test_leave_tmpdir();
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    // A death test's child gets no test events: it runs in a directory of
    // its own all the same, inside its test's, which removes it.
    bool death_test_child = false;
    for (int i = 1; i < argc; i++) {
        death_test_child |= strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0;
    }
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::UnitTest::GetInstance()->listeners().Append(new TempDirListener);
    if (death_test_child) {
        zuvo_test_enter_tmpdir();
    }
    return RUN_ALL_TESTS();
}
