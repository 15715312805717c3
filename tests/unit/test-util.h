// Helpers shared by the unit tests.
#pragma once

#include <string>

// The private temporary directory of the running test (also the current
// working directory while the test runs).
const std::string &zuvo_test_tmpdir();
void zuvo_test_enter_tmpdir();
void zuvo_test_leave_tmpdir();

// Source and build trees, for tests that read fixtures or run built programs.
inline std::string zuvo_test_source_path(const std::string &rel)
{
    return std::string(ZUVO_SOURCE_DIR) + "/" + rel;
}
inline std::string zuvo_test_build_path(const std::string &rel)
{
    return std::string(ZUVO_BUILD_DIR) + "/" + rel;
}
