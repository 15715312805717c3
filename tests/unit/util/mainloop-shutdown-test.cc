// Shutdown requests: the cause is recorded and a sleeping main loop wakes,
// whether the request comes from another thread or from a console signal
// through the handler the early start-up installs.  Each case runs in a
// child process: the request and the handler stay for the process's life.
#include "util/osdep.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "system/bzl.h"
#include "system/runstate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace {

void *request_from_thread(void *)
{
    g_usleep(20000); // let the main loop fall asleep first
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
    return nullptr;
}

void *signal_from_thread(void *)
{
    g_usleep(20000);
    kill(getpid(), SIGTERM);
    return nullptr;
}

// Sleeps in the main loop until a request arrives from START on another
// thread, then reports the cause.  A loop that is never woken stays asleep
// until the alarm ends the child.
[[noreturn]] void wait_for_request(void *(*start)(void *), bool console_handler)
{
    alarm(60);
    zuvo_init_main_loop(&error_abort);
    if (console_handler) {
        os_setup_early_signal_handling();
    }
    bzl_lock();
    main_loop_wait(true);
    ZuvoThread thread;
    zuvo_thread_create(&thread, "requester", start, nullptr, ZUVO_THREAD_DETACHED);
    do {
        main_loop_wait(false);
    } while (zuvo_shutdown_requested_get() == SHUTDOWN_CAUSE_NONE);
    fprintf(stderr, "shutdown requested, cause %d\n", int(zuvo_shutdown_requested_get()));
    _exit(0);
}

TEST(MainLoopShutdownDeathTest, RequestFromAnotherThreadWakesTheLoop)
{
    EXPECT_EXIT(wait_for_request(request_from_thread, false), testing::ExitedWithCode(0),
                "shutdown requested, cause 2\n");
}

TEST(MainLoopShutdownDeathTest, ConsoleSignalRequestsAHostSignalShutdown)
{
    EXPECT_EXIT(wait_for_request(signal_from_thread, true), testing::ExitedWithCode(0),
                "shutdown requested, cause 4\n");
}

TEST(MainLoopShutdown, NoRequestBeforeAnyIsMade)
{
    EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE);
}

} // namespace
