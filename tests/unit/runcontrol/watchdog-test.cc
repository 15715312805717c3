// The expiring watchdog's action: its event comes first (for "pause" after
// the stop request is prepared), then the request the action makes, which
// the main loop carries out.
#include "fixture.h"

#include "zapi/zapi-commands-run-state.h"

namespace
{

// Event names, with the action of a WATCHDOG event and the guest flag and
// reason of a SHUTDOWN event, and the run state when each came.
std::vector<std::string> &seen()
{
    static std::vector<std::string> v;
    return v;
}

void watch_events()
{
    seen().clear();
    zapi_event_set_watcher([](ZAPIEvent, ZDict *zmp) {
        std::string name = zdict_get_str(zmp, "event");
        ZDict *data = zdict_haskey(zmp, "data") ? zdict_get_zdict(zmp, "data") : nullptr;
        if (name == "WATCHDOG") {
            name += std::string(" ") + zdict_get_str(data, "action");
        } else if (name == "SHUTDOWN" || name == "RESET") {
            name += std::string(zdict_get_bool(data, "guest") ? " guest " : " host ") +
                    zdict_get_str(data, "reason");
        }
        seen().push_back(name + " @" + zapi_enum_lookup(&RunState_lookup, runstate_get()));
    });
}

} // namespace

TEST_F(RunControlTest, WatchdogActionsSendTheEventThenRequest)
{
    struct {
        WatchdogAction action;
        std::vector<std::string> events; // after the main loop's turn
        RunState state;
        bool exits;
    } cases[] = {
        {WATCHDOG_ACTION_RESET,
         {"WATCHDOG reset @running", "RESET guest guest-reset @running"},
         RUN_STATE_RUNNING,
         false},
        {WATCHDOG_ACTION_SHUTDOWN,
         {"WATCHDOG shutdown @running", "POWERDOWN @running"},
         RUN_STATE_RUNNING,
         false},
        {WATCHDOG_ACTION_PAUSE,
         {"WATCHDOG pause @running", "STOP @watchdog"},
         RUN_STATE_WATCHDOG,
         false},
        {WATCHDOG_ACTION_NONE, {"WATCHDOG none @running"}, RUN_STATE_RUNNING, false},
        // No machine provides NMIs here: the failure is ignored.
        {WATCHDOG_ACTION_INJECT_NMI, {"WATCHDOG inject-nmi @running"}, RUN_STATE_RUNNING, false},
        // The shutdown action "pause" does not hold the watchdog's power-off.
        {WATCHDOG_ACTION_POWEROFF,
         {"WATCHDOG poweroff @running", "SHUTDOWN guest guest-shutdown @running"},
         RUN_STATE_RUNNING,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(zapi_enum_lookup(&WatchdogAction_lookup, c.action));
        drive_runstate_to(RUN_STATE_RUNNING);
        shutdown_action = SHUTDOWN_ACTION_PAUSE;
        // Set twice: the last one holds.
        zmp_watchdog_set_action(WATCHDOG_ACTION_DEBUG, nullptr);
        zmp_watchdog_set_action(c.action, nullptr);
        EXPECT_EQ(get_watchdog_action(), c.action);
        watch_events();
        watchdog_perform_action();
        // Only the event so far: the request waits for the main loop.
        ASSERT_EQ(seen().size(), 1u);
        EXPECT_EQ(seen()[0], c.events[0]);
        EXPECT_TRUE(runstate_check(RUN_STATE_RUNNING));
        int status = -1;
        EXPECT_EQ(main_loop_should_exit(&status), c.exits);
        if (c.exits) {
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(seen(), c.events);
        EXPECT_TRUE(runstate_check(c.state)) << zapi_enum_lookup(&RunState_lookup, runstate_get());
        // Nothing else left pending.
        seen().clear();
        EXPECT_FALSE(main_loop_should_exit(&status));
        EXPECT_TRUE(seen().empty());
        zapi_event_set_watcher(nullptr);
    }
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
    zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr);
}

TEST_F(RunControlTest, WatchdogDebugPrintsAndRequestsNothing)
{
    drive_runstate_to(RUN_STATE_RUNNING);
    zmp_watchdog_set_action(WATCHDOG_ACTION_DEBUG, nullptr);
    watch_events();
    testing::internal::CaptureStderr();
    watchdog_perform_action();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "watchdog: timer fired\n");
    int status = -1;
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_EQ(seen(), (std::vector<std::string>{"WATCHDOG debug @running"}));
    EXPECT_TRUE(runstate_check(RUN_STATE_RUNNING));
    zapi_event_set_watcher(nullptr);
    zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr);
}

// A forced shutdown is not held by "pause" only once: a later ordinary
// shutdown request is held again.
TEST_F(RunControlTest, ForcedShutdownDoesNotLeaveThePauseActionOff)
{
    drive_runstate_to(RUN_STATE_RUNNING);
    shutdown_action = SHUTDOWN_ACTION_PAUSE;
    int status = -1;
    zuvo_system_forced_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    EXPECT_TRUE(main_loop_should_exit(&status));
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    EXPECT_FALSE(main_loop_should_exit(&status));
    EXPECT_TRUE(runstate_check(RUN_STATE_SHUTDOWN));
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
}
