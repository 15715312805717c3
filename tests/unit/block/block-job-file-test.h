// The set-up of block-job tests over host files: the BLOCK_JOB_* events
// seen (with their error and action members), the main loop run until a
// condition holds (with a time limit), block-job commands by job id, and a
// tear-down that cancels every job left and checks none remains.
#pragma once

#include "debug-drivers-test.h"

#include "block/blockjob.h"
#include "monitor/event-seam.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/zdict.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

class BlockJobFileTest : public DebugDriverTest
{
  protected:
    static std::vector<std::string> &events()
    {
        static std::vector<std::string> ev;
        return ev;
    }
    static void watch(ZAPIEvent, ZDict *zmp)
    {
        const char *name = zdict_get_str(zmp, "event");
        if (strncmp(name, "BLOCK_JOB_", 10)) {
            return;
        }
        std::string e = name;
        ZDict *data = zdict_get_zdict(zmp, "data");
        if (zdict_haskey(data, "error")) {
            e += std::string(":") + zdict_get_str(data, "error");
        }
        if (zdict_haskey(data, "action")) {
            e += std::string(":") + zdict_get_str(data, "action");
        }
        events().push_back(e);
    }

    void SetUp() override
    {
        DebugDriverTest::SetUp();
        events().clear();
        zapi_event_set_watcher(watch);
    }
    // Cancels what is left and checks that no job remains.
    void stop_jobs()
    {
        job_cancel_sync_all();
        run_pending();
        EXPECT_EQ(job_next(nullptr), nullptr);
        zapi_event_set_watcher(nullptr);
    }
    void TearDown() override
    {
        stop_jobs();
        DebugDriverTest::TearDown();
    }

    static void poll_until(const std::function<bool()> &cond, int max_ms = 20000)
    {
        int64_t end = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + (int64_t)max_ms * 1000000;
        while (!cond() && zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) < end) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(50);
        }
        ASSERT_TRUE(cond());
    }
    // Runs the main loop for MS milliseconds.
    static void run_for(int ms)
    {
        int64_t end = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) + (int64_t)ms * 1000000;
        while (zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) < end) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(50);
        }
    }
    static bool has_event(const std::string &e)
    {
        return std::find(events().begin(), events().end(), e) != events().end();
    }
    static BlockJob *job(const char *id = "m") { return block_job_get(id); }
    static std::string cmd(void (*fn)(const char *, Error **), const char *id = "m")
    {
        Error *err = nullptr;
        fn(id, &err);
        return take_error(err);
    }
};
