// The tests' own child-process helpers: a peer is reaped with its status,
// killed once its time is up or its owner goes, and nothing that is not an
// unreaped child of ours is ever signalled.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "test-util.h"

namespace
{

pid_t start_child(bool exits)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (exits) {
            _exit(3);
        }
        for (;;) {
            pause();
        }
    }
    return pid;
}

// True once PID is no child of ours any more (it was reaped).
bool reaped(pid_t pid)
{
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(TestChild, ReapGivesTheStatusOrKillsWhenTimeIsUp)
{
    pid_t done = start_child(true);
    ASSERT_GT(done, 0);
    int status = -1;
    EXPECT_TRUE(zuvo_test_reap_child(done, 60, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_TRUE(reaped(done));

    pid_t stuck = start_child(false);
    ASSERT_GT(stuck, 0);
    EXPECT_FALSE(zuvo_test_reap_child(stuck, 0, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(reaped(stuck));
}

TEST(TestChild, OwnerKillsItsChildUnlessReaped)
{
    pid_t stuck = start_child(false);
    ASSERT_GT(stuck, 0);
    {
        ZuvoTestChild owner(stuck);
        EXPECT_EQ(owner.pid(), stuck);
    }
    EXPECT_TRUE(reaped(stuck));

    ZuvoTestChild done(start_child(true));
    ASSERT_GT(done.pid(), 0);
    int status = -1;
    EXPECT_TRUE(done.reap(60, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(done.pid(), -1);
}

TEST(TestChild, MovedOwnerTakesTheChildAlong)
{
    pid_t stuck = start_child(false);
    ASSERT_GT(stuck, 0);
    ZuvoTestChild from(stuck);
    {
        ZuvoTestChild to(std::move(from));
        EXPECT_EQ(from.pid(), -1);
        EXPECT_EQ(to.pid(), stuck);
        from.kill();
        EXPECT_FALSE(reaped(stuck));
    }
    EXPECT_TRUE(reaped(stuck));

    // An owner given another child ends the one it had.
    pid_t first = start_child(false), second = start_child(false);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ZuvoTestChild owner(first);
    owner = ZuvoTestChild(second);
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(owner.pid(), second);
    owner.kill();
    EXPECT_TRUE(reaped(second));
}

TEST(TestChild, OnlyUnreapedChildrenAreSignalled)
{
    // In a process group of its own, so that a helper that signalled PID 0
    // would end only this child; its parent is not its child either.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        zuvo_test_kill_child(0);
        zuvo_test_reap_child(0, 0);
        zuvo_test_kill_child(getppid());
        zuvo_test_reap_child(getppid(), 0);
        ZuvoTestChild none;
        none.kill();
        _exit(0);
    }
    int status = -1;
    ASSERT_TRUE(zuvo_test_reap_child(pid, 60, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A child already reaped by someone else: its PID may be another
    // process's by now.
    pid_t gone = start_child(true);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    EXPECT_FALSE(zuvo_test_reap_child(gone, 0));
    zuvo_test_kill_child(gone);
}

} // namespace
