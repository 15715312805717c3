// The trace-event management commands: reading and switching events by name
// or pattern, unknown names, and the deprecated "ignore-unavailable".
#include "util/osdep.h"
#include "trace/control.h"
#include "util/error.h"
#include "zapi/zapi-commands-trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One state byte for each event below, which the commands are expected to change through the
// event's pointer.
uint8_t st_x1, st_x2, st_y;
TraceEvent ev_x1 = { "zzmp_x1", &st_x1 };
TraceEvent ev_x2 = { "zzmp_x2", &st_x2 };
TraceEvent ev_y = { "zzmp_y", &st_y };
TraceEvent *zmp_group[] = { &ev_x1, &ev_x2, &ev_y, nullptr };

// Takes over the error and frees it, so the caller must not use it again. The message is copied
// first, and a null error gives "<no error>", which fails the comparison with a readable text.
std::string take_error(Error *err)
{
    std::string msg = err ? error_get_pretty(err) : "<no error>";
    error_free(err);
    return msg;
}

// "name:state " for each entry, in list order.
std::string states(const char *pattern)
{
    // With error_abort an error ends the process, so this helper suits only patterns that are
    // expected to succeed.
    TraceEventInfoList *list = zmp_trace_event_get_state(pattern, &error_abort);
    std::string out;
    for (TraceEventInfoList *l = list; l; l = l->next) {
        out += std::string(l->value->name) +
               (l->value->state == TRACE_EVENT_STATE_ENABLED ? ":1 " : ":0 ");
    }
    // The names were copied into the result, so the list can be freed here.
    zapi_free_TraceEventInfoList(list);
    return out;
}

class TraceZmpTest : public testing::Test {
protected:
    static void SetUpTestSuite() { trace_event_register_group(zmp_group); }
    void SetUp() override
    {
        // Walks the registered group itself and stops at its closing nullptr.
        for (TraceEvent **ev = zmp_group; *ev; ev++) {
            trace_event_set_state_dynamic(*ev, false);
        }
    }
};

TEST_F(TraceZmpTest, GetStateListsMatchesInReverseOrder)
{
    // The events are registered as x1, x2, y and come back as y, x2, x1.
    EXPECT_EQ(states("zzmp_*"), "zzmp_y:0 zzmp_x2:0 zzmp_x1:0 ");
    EXPECT_EQ(states("zzmp_x1"), "zzmp_x1:0 ");
    zmp_trace_event_set_state("zzmp_x*", true, false, false, &error_abort);
    EXPECT_EQ(states("zzmp_*"), "zzmp_y:0 zzmp_x2:1 zzmp_x1:1 ");
    zmp_trace_event_set_state("zzmp_x2", false, false, false, &error_abort);
    EXPECT_EQ(states("zzmp_x*"), "zzmp_x2:0 zzmp_x1:1 ");
    // a pattern that matches nothing is an empty list, not an error
    EXPECT_EQ(states("zzmp_none*"), "");
}

TEST_F(TraceZmpTest, UnknownPlainNamesFail)
{
    Error *err = nullptr;
    EXPECT_EQ(zmp_trace_event_get_state("zzmp_nope", &err), nullptr);
    EXPECT_EQ(take_error(err), "unknown event \"zzmp_nope\"");
    // take_error freed the object but err still points to it; the next call needs a null pointer
    // to store into.
    err = nullptr;
    zmp_trace_event_set_state("zzmp_nope", true, false, false, &err);
    EXPECT_EQ(take_error(err), "unknown event \"zzmp_nope\"");
    // a pattern matching nothing changes nothing and succeeds
    zmp_trace_event_set_state("zzmp_none*", true, false, false, &error_abort);
    EXPECT_EQ(trace_events_enabled_count, 0);
}

TEST_F(TraceZmpTest, IgnoreUnavailableWarnsOnce)
{
    testing::internal::CaptureStderr();
    zmp_trace_event_set_state("zzmp_y", true, true, false, &error_abort);
    zmp_trace_event_set_state("zzmp_y", true, true, true, &error_abort);
    zmp_trace_event_set_state("zzmp_y", true, true, true, &error_abort);
    std::string out = testing::internal::GetCapturedStderr();
    const std::string warning = "the 'ignore-unavailable' property is deprecated and has no effect";
    size_t first = out.find(warning);
    EXPECT_NE(first, std::string::npos) << out;
    // The search resumes one character after the first match, so a second warning from any of the
    // three calls would be found.
    EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
    EXPECT_EQ(states("zzmp_y"), "zzmp_y:1 ");
}

} // namespace
