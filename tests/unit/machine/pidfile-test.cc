// "-pidfile": the file holds the PID and a newline while the process runs
// and is gone once it has exited, also when the directory changed meanwhile.
#include "util/osdep.h"
#include "system/vl-internal.h"
#include "test-util.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

void write_check_and_exit(const std::string &path)
{
    pid_file = path.c_str();
    zuvo_setup_pidfile();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() != std::to_string(getpid()) + "\n") {
        _exit(2);
    }
    if (chdir("/") != 0) {
        _exit(3);
    }
    exit(0);
}

TEST(PidFileDeathTest, WrittenThenRemovedAtExit)
{
    std::string path = zuvo_test_tmpdir() + "/zuvo.pid";
    EXPECT_EXIT(write_check_and_exit("zuvo.pid"), testing::ExitedWithCode(0), "");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(PidFileDeathTest, UnwritablePathEndsStartUp)
{
    EXPECT_EXIT(write_check_and_exit("no-such-dir/zuvo.pid"), testing::ExitedWithCode(1),
                "cannot create PID file: ");
}

} // namespace
