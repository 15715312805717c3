// Shared set-up of the run-control tests: the main loop and the run-state
// table as start-up leaves them, the BZL held by the test's thread as the
// main loop holds it, recorded management events, and a way to bring the
// run state anywhere along allowed transitions.
#pragma once

#include "util/osdep.h"
#include "system/runstate.h"
#include "system/bzl.h"
#include "monitor/event-seam.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "main-loop-util.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The allowed transitions as the documentation lists them; the code's own
// table is checked against this copy.
inline const std::vector<std::pair<RunState, std::vector<RunState>>> &expected_transitions()
{
    static const std::vector<std::pair<RunState, std::vector<RunState>>> table = {
        {RUN_STATE_DEBUG,
         {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_SUSPENDED}},
        {RUN_STATE_INMIGRATE,
         {RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_PAUSED, RUN_STATE_RUNNING,
          RUN_STATE_SHUTDOWN, RUN_STATE_SUSPENDED, RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED,
          RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_POSTMIGRATE, RUN_STATE_COLO}},
        {RUN_STATE_INTERNAL_ERROR,
         {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
        {RUN_STATE_IO_ERROR, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
        {RUN_STATE_PAUSED,
         {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH,
          RUN_STATE_COLO, RUN_STATE_SUSPENDED}},
        {RUN_STATE_POSTMIGRATE, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
        {RUN_STATE_PRELAUNCH,
         {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_INMIGRATE, RUN_STATE_SUSPENDED}},
        {RUN_STATE_FINISH_MIGRATE,
         {RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH,
          RUN_STATE_COLO, RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_SHUTDOWN,
          RUN_STATE_SUSPENDED, RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED}},
        {RUN_STATE_RESTORE_VM, {RUN_STATE_RUNNING, RUN_STATE_PRELAUNCH, RUN_STATE_SUSPENDED}},
        {RUN_STATE_RUNNING,
         {RUN_STATE_DEBUG, RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_PAUSED,
          RUN_STATE_FINISH_MIGRATE, RUN_STATE_RESTORE_VM, RUN_STATE_SAVE_VM, RUN_STATE_SHUTDOWN,
          RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED, RUN_STATE_COLO, RUN_STATE_SUSPENDED}},
        {RUN_STATE_SAVE_VM, {RUN_STATE_RUNNING, RUN_STATE_SUSPENDED}},
        {RUN_STATE_SHUTDOWN,
         {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO}},
        {RUN_STATE_SUSPENDED,
         {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO,
          RUN_STATE_PAUSED, RUN_STATE_SAVE_VM, RUN_STATE_RESTORE_VM, RUN_STATE_SHUTDOWN}},
        {RUN_STATE_WATCHDOG,
         {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO}},
        {RUN_STATE_GUEST_PANICKED,
         {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
        {RUN_STATE_COLO, {RUN_STATE_RUNNING, RUN_STATE_PRELAUNCH, RUN_STATE_SHUTDOWN}},
    };
    return table;
}

inline bool expected_allowed(RunState from, RunState to)
{
    for (const auto &[f, tos] : expected_transitions()) {
        if (f == from) {
            return std::find(tos.begin(), tos.end(), to) != tos.end();
        }
    }
    return false;
}

// Moves the run state to TARGET through allowed transitions only.
inline void drive_runstate_to(RunState target)
{
    if (runstate_check(target)) {
        return;
    }
    std::vector<int> prev(RUN_STATE__MAX, -1);
    std::deque<RunState> queue = {runstate_get()};
    prev[runstate_get()] = runstate_get();
    while (!queue.empty()) {
        RunState s = queue.front();
        queue.pop_front();
        for (int t = 0; t < RUN_STATE__MAX; t++) {
            if (prev[t] < 0 && expected_allowed(s, RunState(t))) {
                prev[t] = s;
                queue.push_back(RunState(t));
            }
        }
    }
    ASSERT_GE(prev[target], 0) << "unreachable " << target;
    std::vector<RunState> path;
    for (RunState s = target; s != runstate_get(); s = RunState(prev[s])) {
        path.insert(path.begin(), s);
    }
    for (RunState s : path) {
        runstate_set(s);
    }
}

// Every management event emitted, by name.
inline std::vector<std::string> &recorded_events()
{
    static std::vector<std::string> events;
    return events;
}

class RunControlTest : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        static bool once;
        if (!once) {
            once = true;
            zuvo_test_init_main_loop();
            runstate_init();
        }
    }

    void SetUp() override
    {
        bzl_lock();
        recorded_events().clear();
        zapi_event_set_watcher([](ZAPIEvent, ZDict *zmp) {
            recorded_events().push_back(zdict_get_str(zmp, "event"));
        });
        reboot_action = REBOOT_ACTION_RESET;
        shutdown_action = SHUTDOWN_ACTION_POWEROFF;
        panic_action = PANIC_ACTION_SHUTDOWN;
    }

    void TearDown() override
    {
        zapi_event_set_watcher(nullptr);
        // Leave no request behind for the next test of this process.
        int status;
        while (main_loop_should_exit(&status)) {
        }
        drive_runstate_to(RUN_STATE_PRELAUNCH);
        bzl_unlock();
    }
};
