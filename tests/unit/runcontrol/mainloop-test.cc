// The main loop's request check: its order, the exit status it returns,
// the pause shutdown action, resets out of stopped states, and the order
// of cleanup.
#include "fixture.h"
#include "util/thread.h"
#include "util/error-report.h"

#include <unistd.h>
#include <sys/socket.h>
#include "util/osdep-host.h"

namespace
{

class MainLoopTest : public RunControlTest
{
  protected:
    void TearDown() override
    {
        // Tests here leave requests and codes behind, such as code 5 from the last row of the exit
        // status table. Cause none with code 0 clears both before the fixture's own teardown runs.
        zuvo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_NONE, 0);
        RunControlTest::TearDown();
    }
};

TEST_F(MainLoopTest, ShutdownIsHandledBeforeAResetOfTheSameIteration)
{
    vm_start();
    // The reset is posted first on purpose: if the loop went by arrival it would win, so the
    // result below shows an order fixed by the loop.
    zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    recorded_events().clear();
    // Starts at a value that no case expects, so a pass that ends the loop without writing the
    // status is noticed.
    int status = -1;
    EXPECT_TRUE(main_loop_should_exit(&status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{"SHUTDOWN"}));
    // The pass returns as soon as the shutdown is handled, which leaves the reset pending.
    EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_GUEST_RESET) << "never performed";
    EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE) << "consumed";
}

TEST_F(MainLoopTest, ExitStatusFollowsTheRequest)
{
    // A non-zero code wins over everything: the last row gives 5 although its panic action would
    // give 1. With code 0, only a guest panic under exit-failure gives 1. A guest shutdown under
    // the same action still gives 0.
    struct {
        ShutdownCause cause;
        int code;
        PanicAction panic;
        int status;
    } cases[] = {
        {SHUTDOWN_CAUSE_HOST_ZMP_QUIT, 0, PANIC_ACTION_SHUTDOWN, 0},
        {SHUTDOWN_CAUSE_HOST_ZMP_QUIT, 3, PANIC_ACTION_SHUTDOWN, 3},
        {SHUTDOWN_CAUSE_GUEST_PANIC, 0, PANIC_ACTION_EXIT_FAILURE, 1},
        {SHUTDOWN_CAUSE_GUEST_PANIC, 0, PANIC_ACTION_SHUTDOWN, 0},
        {SHUTDOWN_CAUSE_GUEST_SHUTDOWN, 0, PANIC_ACTION_EXIT_FAILURE, 0},
        {SHUTDOWN_CAUSE_GUEST_PANIC, 5, PANIC_ACTION_EXIT_FAILURE, 5},
    };
    for (const auto &c : cases) {
        // Puts the row into one number for the failure message: code 3 adds 30 to a hundred times
        // the cause, plus the panic action.
        SCOPED_TRACE(int(c.cause) * 100 + c.code * 10 + int(c.panic));
        panic_action = c.panic;
        zuvo_system_shutdown_request_with_code(c.cause, c.code);
        // The real loop: the request is already there, so it ends at once.
        EXPECT_EQ(zuvo_main_loop(), c.status);
    }
}

TEST_F(MainLoopTest, GuestPanicWithExitFailureEndsWithStatusOne)
{
    vm_start();
    panic_action = PANIC_ACTION_EXIT_FAILURE;
    // Goes through the whole panic path, without panic information, where the table above posts
    // the cause by hand. The panic itself must set the state and ask for the shutdown that ends
    // the loop.
    zuvo_system_guest_panicked(nullptr);
    EXPECT_TRUE(runstate_check(RUN_STATE_GUEST_PANICKED));
    EXPECT_EQ(zuvo_main_loop(), 1);
}

TEST_F(MainLoopTest, PauseActionKeepsTheProcessUntilAResetAndStart)
{
    shutdown_action = SHUTDOWN_ACTION_PAUSE; // "-no-shutdown"
    vm_start();
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    int status = -1;
    // The request is consumed, but the pause action turns the exit into a stop in the shutdown
    // state.
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_TRUE(runstate_check(RUN_STATE_SHUTDOWN));
    EXPECT_TRUE(runstate_needs_reset());
    // From the shutdown state the machine needs a reset before it can run again. The next pass
    // performs it and lands in prelaunch, from where vm_start works.
    zuvo_system_reset_request(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET);
    recorded_events().clear();
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_TRUE(runstate_check(RUN_STATE_PRELAUNCH));
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{"RESET"}));
    vm_start();
    EXPECT_TRUE(runstate_is_running());
}

TEST_F(MainLoopTest, ResetLeavesStoppedStatesInPrelaunchButKeepsRunning)
{
    // Running and the two migration states survive a reset. The paused and panicked rows drop to
    // prelaunch, so they wait for an explicit start.
    struct {
        RunState before, after;
    } cases[] = {
        {RUN_STATE_PAUSED, RUN_STATE_PRELAUNCH},
        {RUN_STATE_RUNNING, RUN_STATE_RUNNING},
        {RUN_STATE_INMIGRATE, RUN_STATE_INMIGRATE},
        {RUN_STATE_FINISH_MIGRATE, RUN_STATE_FINISH_MIGRATE},
        {RUN_STATE_GUEST_PANICKED, RUN_STATE_PRELAUNCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.before));
        drive_runstate_to(c.before);
        zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        // Left unset because a pass that returns false gives no status to read.
        int status;
        EXPECT_FALSE(main_loop_should_exit(&status));
        EXPECT_EQ(runstate_get(), c.after);
        EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
        drive_runstate_to(RUN_STATE_PRELAUNCH);
    }
}

TEST_F(MainLoopTest, RequestsAreHandledInTheirOrder)
{
    vm_start();
    // Posted in the reverse of the order in which they take effect: power-down, then stop, then
    // debug.
    zuvo_system_powerdown_request();
    zuvo_system_vmstop_request_prepare();
    zuvo_system_vmstop_request(RUN_STATE_PAUSED);
    zuvo_system_debug_request();
    recorded_events().clear();
    int status;
    EXPECT_FALSE(main_loop_should_exit(&status));
    // The debug stop comes first, the power-down before the (now idle) stop.
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{"STOP", "POWERDOWN"}));
    // The debug stop has already halted the machine, so the later stop request neither emits a
    // second STOP nor changes the state to paused.
    EXPECT_TRUE(runstate_check(RUN_STATE_DEBUG));
}

TEST_F(MainLoopTest, SuspendRequestSuspendsAndNotifies)
{
    // Static because the callback is a plain function pointer, and a lambda with captures does not
    // convert to one.
    static int notified;
    Notifier n = {};
    n.notify = [](Notifier *, void *) { notified++; };
    zuvo_register_suspend_notifier(&n);
    vm_start();
    zuvo_system_suspend_request();
    recorded_events().clear();
    int status;
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{"SUSPEND"}));
    // The machine is already suspended, so this request must neither call the notifier nor change
    // anything else the loop acts on.
    zuvo_system_suspend_request();
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_EQ(notified, 1) << "ignored while suspended";
    // The notifier lives on this stack frame and must leave the list before the function returns.
    notifier_remove(&n);
}

TEST_F(MainLoopTest, KillBySignalIsReportedOnce)
{
    error_init("zuvo-system-i386");
    // Pid 0 means no known sender, so the line ends right after the signal number. For our own pid
    // only the text up to the bracket is compared, as the process name varies. The last pid is far
    // above what Linux hands out, so no name can be found for it.
    struct {
        pid_t pid;
        std::string message;
    } cases[] = {
        {0, "terminating on signal 15\n"},
        {getpid(), "terminating on signal 15 from pid " + std::to_string(getpid()) + " ("},
        {pid_t(0x7ffffff0), "(<unknown process>)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pid);
        zuvo_system_killed(15, c.pid);
        // Both requests are read before the loop's pass, which consumes them.
        EXPECT_TRUE(zuvo_force_shutdown_requested());
        EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_HOST_SIGNAL);
        testing::internal::CaptureStderr();
        int status = -1;
        EXPECT_TRUE(main_loop_should_exit(&status));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(status, 0);
        testing::internal::CaptureStderr();
        // A second shutdown with another cause would print the signal again if the first report
        // had not cleared it.
        zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_UI);
        EXPECT_TRUE(main_loop_should_exit(&status));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the signal is reported once";
    }
}

using MainLoopDeathTest = MainLoopTest;

// In a child process: cleanup closes the user-created objects for good.
TEST_F(MainLoopDeathTest, CleanupRunsInItsOrderAndStopsTheMachine)
{
    auto cleanup = [] {
        vm_start();
        static int events;
        // Set after vm_start, so the start's own events are not counted. A count of 0 then shows
        // that cleanup stops the machine without telling clients.
        zapi_event_set_watcher([](ZAPIEvent, ZDict *) { events++; });
        // Steps go to stderr because that is the stream a death test matches. They are printed
        // back to back, so a step added between two expected ones breaks the pattern.
        zuvo_cleanup_set_observer([](const char *step) { fprintf(stderr, "[%s]", step); });
        zuvo_cleanup(0);
        fprintf(stderr, "\nstate=%s events=%d\n",
                runstate_check(RUN_STATE_SHUTDOWN) ? "shutdown" : "other", events);
        // Leaves without running exit handlers or static destructors, which would otherwise work
        // on state that cleanup has torn down.
        _exit(0);
    };
    EXPECT_EXIT(cleanup(), testing::ExitedWithCode(0),
                "\\[gdb_exit\\]\\[migration_shutdown\\]\\[blk_exp_close_all\\]\\[vm_shutdown\\]"
                "\\[replay_finish\\]\\[bdrv_drain_all_begin\\]\\[job_cancel_sync_all\\]"
                "\\[bdrv_close_all\\]\\[net_cleanup\\]\\[audio_cleanup\\]\\[monitor_cleanup\\]"
                "\\[zuvo_chr_cleanup\\]\\[zuvo_display_cleanup\\]\\[user_creatable_cleanup\\]\n"
                "state=shutdown events=0");
}

TEST_F(MainLoopTest, ExitNotifiersRunUnderTheBzl)
{
    static bool held_during_notify;
    Notifier n = {};
    n.notify = [](Notifier *, void *) { held_during_notify = bzl_locked(); };
    zuvo_add_exit_notifier(&n);
    // From a thread that holds the BZL already, and from one that does not.
    held_during_notify = false;
    zuvo_run_exit_notifiers();
    EXPECT_TRUE(held_during_notify);
    // The second call starts without the lock: it must take the BZL for the notifiers and release
    // it again, as the check after it shows.
    bzl_unlock();
    held_during_notify = false;
    zuvo_run_exit_notifiers();
    EXPECT_TRUE(held_during_notify);
    EXPECT_FALSE(bzl_locked());
    // The test body is entered with the BZL held, so it is taken back before the list is changed
    // and teardown runs.
    bzl_lock();
    zuvo_remove_exit_notifier(&n);
}

} // namespace

namespace
{

// A write to a socket whose peer is gone fails with EPIPE instead of
// ending the process.
TEST(SocketInit, WriteToAClosedPeerFailsInsteadOfKilling)
{
    // By default a write to a closed peer raises SIGPIPE, which ends the process. This call has to
    // change that before the write below.
    ASSERT_EQ(socket_init(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    char c = 'x';
    EXPECT_EQ(write(sv[0], &c, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

} // namespace
