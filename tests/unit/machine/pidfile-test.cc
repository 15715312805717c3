// "-pidfile": the file holds the PID and a newline while the process runs
// and is gone once it has exited, also when the directory changed meanwhile.
#include "util/osdep.h"
#include "system/vl-internal.h"
#include "system/runstate.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// A death-test child runs in a directory of its own, so parent and child
// meet in one named after the parent's PID.
std::string shared_dir(pid_t parent)
{
    const char *base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/zuvo-pidfile-" + std::to_string(parent);
}

void write_check_and_exit(const char *name)
{
    rmdir(shared_dir(getpid()).c_str()); // made by the child's own set-up
    if (chdir(shared_dir(getppid()).c_str()) != 0) {
        _exit(4);
    }
    atexit(zuvo_run_exit_notifiers);
    pid_file = name;
    zuvo_setup_pidfile();
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() != std::to_string(getpid()) + "\n") {
        _exit(2);
    }
    // Removal must not depend on the working directory.
    if (chdir("/") != 0) {
        _exit(3);
    }
    exit(0);
}

class PidFileDeathTest : public testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0); }
    void TearDown() override
    {
        unlink((dir + "/zuvo.pid").c_str());
        rmdir(dir.c_str());
    }
    std::string dir = shared_dir(getpid());
};

TEST_F(PidFileDeathTest, WrittenThenRemovedAtExit)
{
    EXPECT_EXIT(write_check_and_exit("zuvo.pid"), testing::ExitedWithCode(0), "");
    EXPECT_NE(access((dir + "/zuvo.pid").c_str(), F_OK), 0);
    // The directory is otherwise empty: the child did write there.
    EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST_F(PidFileDeathTest, UnwritablePathEndsStartUp)
{
    EXPECT_EXIT(write_check_and_exit("no-such-dir/zuvo.pid"), testing::ExitedWithCode(1),
                "cannot create PID file: ");
}

} // namespace
