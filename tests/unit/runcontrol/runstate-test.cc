// The run-state table, change-state handlers, starting and stopping, the
// requests with their actions, guest panics, and the two commands as a
// client reaches them through the dispatcher.
#include "fixture.h"
#include "zmp-command.h"
#include "replay/replay.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-run-state.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/zapi-init-commands.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"

namespace
{

// Used both for the trace and for the expected abort text, so the names come from the same table
// as the enum itself.
std::string state_name(int s)
{
    return zapi_enum_lookup(&RunState_lookup, s);
}

using RunStateDeathTest = RunControlTest;

// All 256 pairs: an allowed one changes the state, staying put is always
// accepted, any other aborts naming both states.
TEST_F(RunStateDeathTest, EveryPairFollowsTheTable)
{
    int allowed = 0;
    for (int from = 0; from < RUN_STATE__MAX; from++) {
        for (int to = 0; to < RUN_STATE__MAX; to++) {
            SCOPED_TRACE(state_name(from) + " -> " + state_name(to));
            // The diagonal counts as accepted here whatever the table says, but the next line
            // leaves it out of the total.
            bool ok = from == to || expected_allowed(RunState(from), RunState(to));
            allowed += from != to && ok;
            // Runs in a child process for each pair, so an abort ends only that child and the
            // parent's state never moves. Exit code 2 means that runstate_set returned without
            // reaching the new state, which differs from both success and an abort.
            auto attempt = [&] {
                drive_runstate_to(RunState(from));
                runstate_set(RunState(to));
                _exit(runstate_check(RunState(to)) ? 0 : 2);
            };
            if (ok) {
                EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
            } else {
                EXPECT_DEATH(attempt(), "invalid runstate transition: '" + state_name(from) +
                                            "' -> '" + state_name(to) + "'");
            }
        }
    }
    // Pins the size of the table. Of the 256 pairs 16 are the diagonal, so 85 of the other 240 are
    // allowed and 155 must abort. Adding or removing a transition means updating this number too.
    EXPECT_EQ(allowed, 85);
}

TEST_F(RunStateDeathTest, ShutdownToRunningOnlyWhilePlayingBack)
{
    // The three modes fail at different points. Playback adds the transition, recording is
    // accepted but adds nothing, so runstate_set aborts, and with no replay the assertion in
    // runstate_replay_enable fires first.
    auto attempt = [](int mode) {
        drive_runstate_to(RUN_STATE_SHUTDOWN);
        replay_mode = mode;
        runstate_replay_enable();
        // Cleared before the transition, so that only what runstate_replay_enable set up can allow
        // it, not the current mode.
        replay_mode = REPLAY_MODE_NONE;
        runstate_set(RUN_STATE_RUNNING);
        _exit(0);
    };
    EXPECT_EXIT(attempt(REPLAY_MODE_PLAY), testing::ExitedWithCode(0), "");
    EXPECT_DEATH(attempt(REPLAY_MODE_RECORD), "'shutdown' -> 'running'");
    EXPECT_DEATH(attempt(REPLAY_MODE_NONE), "replay_mode != REPLAY_MODE_NONE");
}

TEST_F(RunStateDeathTest, StateOutOfRangeIsRefused)
{
    // The first value past the end, which tests the bound itself.
    EXPECT_DEATH(runstate_set(RUN_STATE__MAX), "new_state < RUN_STATE__MAX");
}

// ---- Change-state handlers ----

std::vector<std::string> calls;
// The entry that delete_self removes. A handler is not told its own entry, and the entry exists
// only once registration returns, so it is handed over here.
VMChangeStateEntry *self_deleting;

void record_a(void *, bool running, RunState)
{
    calls.push_back(running ? "a+" : "a-");
}
void record_b(void *, bool running, RunState)
{
    calls.push_back(running ? "b+" : "b-");
}
void record_c(void *, bool running, RunState)
{
    calls.push_back(running ? "c+" : "c-");
}
void record_prep(void *, bool running, RunState)
{
    calls.push_back(running ? "p+" : "p-");
}
// Removes its entry while vm_state_notify is still walking the list, so the walk must not depend
// on this entry after the call.
void delete_self(void *, bool running, RunState)
{
    calls.push_back(running ? "d+" : "d-");
    zuvo_del_vm_change_state_handler(self_deleting);
    self_deleting = nullptr;
}
// Returns 1 where ret_four returns 4: separate bits, so a combined result shows which of them
// counted.
int ret_one(void *, bool running, RunState)
{
    calls.push_back(running ? "r+" : "r-");
    return 1;
}
// Records nothing, so adding it leaves the expected call lists unchanged.
int ret_four(void *, bool, RunState)
{
    return 4;
}

TEST_F(RunControlTest, HandlersRunByPriorityAndRegistrationBothWays)
{
    calls.clear();
    // Registered out of priority order, so the result cannot come from registration alone. The
    // default priority of a sorts before 5, and the 9 of the last entry comes after it.
    VMChangeStateEntry *e[] = {
        zuvo_add_vm_change_state_handler_prio(record_b, nullptr, 5),
        zuvo_add_vm_change_state_handler(record_a, nullptr),
        // Equal priority to b: after b when starting, before it when stopping.
        zuvo_add_vm_change_state_handler_prio(record_c, nullptr, 5),
        zuvo_add_vm_change_state_handler_prio_full(nullptr, record_prep, ret_one, nullptr, 9),
    };
    // The result is 0 although ret_one ran and returned 1: return values count only when stopping.
    EXPECT_EQ(vm_state_notify(true, RUN_STATE_RUNNING), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"p+", "a+", "b+", "c+", "r+"}));
    calls.clear();
    // Has neither a plain nor a prepare callback, only one with a result, and the lowest priority,
    // so it is the last to run when stopping.
    VMChangeStateEntry *four =
        zuvo_add_vm_change_state_handler_prio_full(nullptr, nullptr, ret_four, nullptr, -1);
    // Both results are combined, 1 | 4 = 5, so an early failure does not keep later handlers from
    // running.
    EXPECT_EQ(vm_state_notify(false, RUN_STATE_PAUSED), 1 | 4);
    // Prepare callbacks come first in both directions. The others run in exact reverse of the
    // start, so what started last stops first.
    EXPECT_EQ(calls, (std::vector<std::string>{"p-", "r-", "c-", "b-", "a-"}));
    for (VMChangeStateEntry *x : e) {
        zuvo_del_vm_change_state_handler(x);
    }
    zuvo_del_vm_change_state_handler(four);
    zuvo_del_vm_change_state_handler(nullptr);
}

TEST_F(RunControlTest, HandlerMayDeleteItselfWhileRunning)
{
    // Starting walks the list forwards and stopping walks it backwards, so removal during the walk
    // is tried both ways.
    for (bool running : {true, false}) {
        calls.clear();
        VMChangeStateEntry *a = zuvo_add_vm_change_state_handler(record_a, nullptr);
        // Registered between a and b, so in either direction one neighbour still has to be reached
        // after the entry is gone.
        self_deleting = zuvo_add_vm_change_state_handler(delete_self, nullptr);
        VMChangeStateEntry *b = zuvo_add_vm_change_state_handler(record_b, nullptr);
        vm_state_notify(running, RUN_STATE_RUNNING);
        // The second round shows that the removal lasts: the first gives a, d, b and this one only
        // a, b.
        vm_state_notify(running, RUN_STATE_RUNNING);
        if (running) {
            EXPECT_EQ(calls, (std::vector<std::string>{"a+", "d+", "b+", "a+", "b+"}));
        } else {
            EXPECT_EQ(calls, (std::vector<std::string>{"b-", "d-", "a-", "b-", "a-"}));
        }
        zuvo_del_vm_change_state_handler(a);
        zuvo_del_vm_change_state_handler(b);
    }
}

// ---- Start and stop ----

TEST_F(RunControlTest, StartWhileRunningWithStopPendingReportsStopThenResume)
{
    vm_start();
    ASSERT_TRUE(runstate_is_running());
    recorded_events().clear();
    zuvo_system_vmstop_request_prepare();
    zuvo_system_vmstop_request(RUN_STATE_PAUSED);
    // The machine never actually stopped, but a client waiting for the requested stop must still
    // see it. The start therefore consumes the request and reports a STOP and RESUME pair.
    vm_start();
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{"STOP", "RESUME"}));
    EXPECT_TRUE(runstate_is_running());
    // Only receives the state of a pending stop, and is not looked at because none is left.
    RunState r;
    EXPECT_FALSE(zuvo_vmstop_requested(&r)) << "the request was consumed";
    // Without a pending stop nothing is reported.
    recorded_events().clear();
    vm_start();
    EXPECT_TRUE(recorded_events().empty());
}

TEST_F(RunControlTest, StopWhileSuspendedResumesIntoSuspended)
{
    vm_start();
    // Set directly, without a guest request, so no suspend work is pending in the main loop.
    runstate_set(RUN_STATE_SUSPENDED);
    calls.clear();
    VMChangeStateEntry *e = zuvo_add_vm_change_state_handler(record_a, nullptr);
    // A suspended machine still counts as live, so the stop runs the handlers. It also remembers
    // the suspension for the next start.
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_TRUE(vm_get_suspended());
    // The start consumes the remembered flag and goes back to suspended instead of running. The
    // handlers are still told that the machine runs, hence the a+ below.
    EXPECT_EQ(vm_prepare_start(false), 1);
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    EXPECT_FALSE(vm_get_suspended());
    EXPECT_EQ(calls, (std::vector<std::string>{"a-", "a+"}));
    zuvo_del_vm_change_state_handler(e);
}

TEST_F(RunControlTest, StopOfAStoppedMachineOnlyFlushes)
{
    drive_runstate_to(RUN_STATE_PAUSED);
    recorded_events().clear();
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_TRUE(recorded_events().empty());
    // Unlike the plain stop, this one applies the given state even to a machine that is already
    // stopped: paused becomes prelaunch.
    EXPECT_EQ(vm_stop_force_state(RUN_STATE_PRELAUNCH), 0);
    EXPECT_TRUE(runstate_check(RUN_STATE_PRELAUNCH));
    // Finish-migrate is not a live state, so resuming into it starts nothing.
    vm_resume(RUN_STATE_FINISH_MIGRATE);
    EXPECT_TRUE(runstate_check(RUN_STATE_FINISH_MIGRATE)) << "not live: only set";
}

// ---- Requests and actions ----

TEST_F(RunControlTest, ResetWithRebootActionShutdownBecomesAShutdown)
{
    // With the shutdown action a guest reset becomes a shutdown that keeps its cause, so the reset
    // column is none and the shutdown column says guest-reset. A subsystem reset is not converted
    // and stays a reset under the same action.
    struct {
        RebootAction action;
        ShutdownCause cause;
        ShutdownCause reset, shutdown;
    } cases[] = {
        {REBOOT_ACTION_RESET, SHUTDOWN_CAUSE_GUEST_RESET, SHUTDOWN_CAUSE_GUEST_RESET,
         SHUTDOWN_CAUSE_NONE},
        {REBOOT_ACTION_SHUTDOWN, SHUTDOWN_CAUSE_GUEST_RESET, SHUTDOWN_CAUSE_NONE,
         SHUTDOWN_CAUSE_GUEST_RESET},
        {REBOOT_ACTION_SHUTDOWN, SHUTDOWN_CAUSE_SUBSYSTEM_RESET, SHUTDOWN_CAUSE_SUBSYSTEM_RESET,
         SHUTDOWN_CAUSE_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.cause));
        reboot_action = c.action;
        zuvo_system_reset_request(c.cause);
        EXPECT_EQ(zuvo_reset_requested_get(), c.reset);
        EXPECT_EQ(zuvo_shutdown_requested_get(), c.shutdown);
        int status;
        shutdown_action = SHUTDOWN_ACTION_PAUSE; // keep the loop from ending
        // Run only to consume whichever request the row left, so that the next row starts with
        // none pending.
        main_loop_should_exit(&status);
        shutdown_action = SHUTDOWN_ACTION_POWEROFF;
        // Under the pause action the shutdown row ends in the shutdown state, so each row is
        // brought back to prelaunch.
        drive_runstate_to(RUN_STATE_PRELAUNCH);
    }
}

TEST_F(RunControlTest, WakeUpOnlyFromSuspendedAndForEnabledReasons)
{
    Error *err = nullptr;
    // The machine has not been suspended yet, so even an enabled reason is an error.
    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_RTC, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unable to wake up: guest is not in suspended state");
    error_free(err);

    drive_runstate_to(RUN_STATE_SUSPENDED);
    zuvo_system_wakeup_enable(ZUVO_WAKEUP_REASON_RTC, false);
    // With error_abort an error would end the process, so this also shows that a disabled reason
    // is ignored silently instead of failing.
    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_RTC, &error_abort);
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED)) << "a disabled reason is ignored";
    zuvo_system_wakeup_enable(ZUVO_WAKEUP_REASON_RTC, true);
    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_RTC, &error_abort);
    EXPECT_TRUE(runstate_is_running());
    // The state changed at the request itself, while the event is sent by the loop's next pass.
    // Clearing in between proves the split.
    recorded_events().clear();
    int status;
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_EQ(recorded_events(), (std::vector<std::string>{"WAKEUP"}));
}

// Panic action x shutdown action: the event's action, the final state and
// whether a shutdown was asked for.
TEST_F(RunControlTest, GuestPanicFollowsTheActions)
{
    // A panic that asks for shutdown obeys the shutdown action too: with pause, the event says
    // pause and nothing is requested. Exit-failure is reported as poweroff, since only the exit
    // status differs. With none, the guest keeps running.
    struct {
        PanicAction panic;
        ShutdownAction shutdown;
        const char *event_action;
        RunState state;
        bool shutdown_requested;
    } cases[] = {
        {PANIC_ACTION_PAUSE, SHUTDOWN_ACTION_POWEROFF, "pause", RUN_STATE_GUEST_PANICKED, false},
        {PANIC_ACTION_SHUTDOWN, SHUTDOWN_ACTION_POWEROFF, "poweroff", RUN_STATE_GUEST_PANICKED,
         true},
        {PANIC_ACTION_SHUTDOWN, SHUTDOWN_ACTION_PAUSE, "pause", RUN_STATE_GUEST_PANICKED, false},
        {PANIC_ACTION_EXIT_FAILURE, SHUTDOWN_ACTION_POWEROFF, "poweroff", RUN_STATE_GUEST_PANICKED,
         true},
        {PANIC_ACTION_NONE, SHUTDOWN_ACTION_POWEROFF, "run", RUN_STATE_RUNNING, false},
    };
    std::vector<std::string> actions;
    // Keeps only the action of the panic event, so other events around it, such as those of a
    // stop, do not disturb the comparison with a single entry.
    zapi_event_set_watcher([](ZAPIEvent, ZDict *zmp) {
        if (!strcmp(zdict_get_str(zmp, "event"), "GUEST_PANICKED")) {
            recorded_events().push_back(zdict_get_str(zdict_get_zdict(zmp, "data"), "action"));
        }
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.panic) * 10 + int(c.shutdown));
        vm_start();
        recorded_events().clear();
        panic_action = c.panic;
        shutdown_action = c.shutdown;
        GuestPanicInformation *info = g_new0(GuestPanicInformation, 1);
        info->type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
        zuvo_system_guest_panicked(info); // takes ownership
        EXPECT_EQ(recorded_events(), (std::vector<std::string>{c.event_action}));
        EXPECT_TRUE(runstate_check(c.state));
        EXPECT_EQ(zuvo_shutdown_requested_get() == SHUTDOWN_CAUSE_GUEST_PANIC,
                  c.shutdown_requested);
        int status = -1;
        // Lets the next pass consume a requested shutdown without ending the loop, before the
        // normal action is put back for the following row.
        shutdown_action = SHUTDOWN_ACTION_PAUSE;
        main_loop_should_exit(&status);
        shutdown_action = SHUTDOWN_ACTION_POWEROFF;
        drive_runstate_to(RUN_STATE_PRELAUNCH);
    }
}

// ---- The commands through the dispatcher ----

std::string run_command(const char *request)
{
    return zuvo_test_zmp_command(request);
}

TEST_F(RunControlTest, QueryStatusReportsTheState)
{
    EXPECT_EQ(run_command(R"({"execute": "query-status"})"),
              R"({"return": {"status": "prelaunch", "running": false}})");
    vm_start();
    EXPECT_EQ(run_command(R"({"execute": "query-status"})"),
              R"({"return": {"status": "running", "running": true}})");
    drive_runstate_to(RUN_STATE_GUEST_PANICKED);
    EXPECT_EQ(run_command(R"({"execute": "query-status"})"),
              R"({"return": {"status": "guest-panicked", "running": false}})");
}

TEST_F(RunControlTest, SetActionChangesOnlyWhatIsGiven)
{
    // Every argument is optional, and an empty call succeeds without touching the defaults checked
    // next.
    EXPECT_EQ(run_command(R"({"execute": "set-action"})"), R"({"return": {}})");
    EXPECT_EQ(reboot_action, REBOOT_ACTION_RESET);
    EXPECT_EQ(shutdown_action, SHUTDOWN_ACTION_POWEROFF);
    EXPECT_EQ(panic_action, PANIC_ACTION_SHUTDOWN);
    EXPECT_EQ(run_command(R"({"execute": "set-action", "arguments": {"shutdown": "pause"}})"),
              R"({"return": {}})");
    EXPECT_EQ(shutdown_action, SHUTDOWN_ACTION_PAUSE);
    EXPECT_EQ(reboot_action, REBOOT_ACTION_RESET);
    // Sets the remaining three at once, leaving out shutdown, which was set by the previous
    // command.
    EXPECT_EQ(run_command(R"({"execute": "set-action", "arguments": {"reboot": "shutdown",
                           "panic": "exit-failure", "watchdog": "inject-nmi"}})"),
              R"({"return": {}})");
    EXPECT_EQ(reboot_action, REBOOT_ACTION_SHUTDOWN);
    EXPECT_EQ(panic_action, PANIC_ACTION_EXIT_FAILURE);
    EXPECT_EQ(watchdog_action, WATCHDOG_ACTION_INJECT_NMI);
    // "reboot" is not a value of the panic action, so the command must be refused. Only the
    // presence of an error is checked, not its wording.
    std::string bad = run_command(R"({"execute": "set-action", "arguments": {"panic": "reboot"}})");
    EXPECT_NE(bad.find("\"error\""), std::string::npos) << bad;
}

} // namespace
