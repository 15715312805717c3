// Tests of what the whole process holds (its RAM blocks, its address
// spaces, its view storage, settings read once) that earlier tests of the
// same run also fill.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

// Runs BODY in a process of its own: a death test's child, started afresh
// with the running test alone (the binaries' death tests re-execute), where
// BODY passes or the test fails with the child's report.
inline void in_a_fresh_process(const std::function<void()> &body)
{
    EXPECT_EXIT(
        {
            body();
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
