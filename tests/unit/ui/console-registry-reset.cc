// Every test of this binary starts from an empty console registry, as the
// program does, so that console numbers and the default console do not
// depend on which tests ran before in the same process.
#include <gtest/gtest.h>

#include "ui/console.h"

namespace
{
class ConsoleRegistryReset : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo &) override { zuvo_console_reset_for_test(); }
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ConsoleRegistryReset);
    return true;
}();
} // namespace
