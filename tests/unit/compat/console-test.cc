// Console control handlers: signals reach the handlers on another thread,
// newest first; an unhandled event takes the signal's default action.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

// Raises real signals in the test process and checks, through shared atomics, what the registered
// handlers saw. The accepting handler records the event code, its thread and its turn, then sets
// got_event, which the test thread waits on before it reads any of them. The death test registers
// a handler that declines, so SIGTERM has to end the child.
HANDLE got_event;
std::atomic<DWORD> got_ctrl{~0u};
std::atomic<bool> on_other_thread;
pthread_t test_thread;
// Set to 0 before each raise; a handler takes its turn by pre-increment, so 1 marks the first to
// run and 2 the next.
std::atomic<int> order;
std::atomic<int> first_seen, second_seen;

BOOL accept_handler(DWORD ctrl)
{
    got_ctrl = ctrl;
    on_other_thread = !pthread_equal(pthread_self(), test_thread);
    first_seen = ++order;
    // Comes after the stores: the test thread reads them as soon as this wakes it.
    SetEvent(got_event);
    return TRUE;
}

BOOL decline_handler(DWORD)
{
    second_seen = ++order;
    return FALSE;
}

TEST(ConsoleCtrl, SignalsBecomeEventsOnTheDispatcherThread)
{
    test_thread = pthread_self();
    // Automatic reset: each wait takes the signal, so a case cannot pass on the previous one's.
    got_event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(SetConsoleCtrlHandler(accept_handler, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(decline_handler, TRUE));
    struct {
        int signo;
        DWORD ctrl;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGTERM, CTRL_SHUTDOWN_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT}};
    for (auto c : cases) {
        order = 0;
        raise(c.signo);
        ASSERT_EQ(WaitForSingleObject(got_event, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(got_ctrl.load(), c.ctrl);
        EXPECT_TRUE(on_other_thread.load());
        EXPECT_EQ(second_seen.load(), 1); // the newest handler runs first
        EXPECT_EQ(first_seen.load(), 2);
    }
    EXPECT_TRUE(SetConsoleCtrlHandler(decline_handler, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(decline_handler, FALSE));
    EXPECT_TRUE(SetConsoleCtrlHandler(accept_handler, FALSE));
    CloseHandle(got_event);
}

TEST(ConsoleCtrlDeathTest, UnhandledEventEndsTheProcess)
{
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(decline_handler, TRUE);
            raise(SIGTERM);
            for (;;) {
                // A caught signal makes pause() return, hence the loop.
                pause();
            }
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

} // namespace
