// Trace-event registry: lookup, iteration by group and pattern, switching
// with the enabled count, the option pattern language and the events file.
#include "util/osdep.h"
#include "trace/control.h"
#include "util/error-report.h"
#include "monitor/monitor.h"
#include "util/coroutine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Two groups of our own; the test binary runs no module initialisation,
// so these are the only registered events.
uint8_t st_alpha, st_alpha_two, st_beta, st_gamma_x, st_gamma_y;
// Each event pairs its name with the state byte that enabled() reads through dstate.
TraceEvent ev_alpha = {"ztest_alpha", &st_alpha};
TraceEvent ev_alpha_two = {"ztest_alpha_two", &st_alpha_two};
TraceEvent ev_beta = {"ztest_beta", &st_beta};
TraceEvent ev_gamma_x = {"ztest_gamma_x", &st_gamma_x};
TraceEvent ev_gamma_y = {"ztest_gamma_y", &st_gamma_y};
// The closing nullptr marks the end of a group, which carries no length of its own.
TraceEvent *group_one[] = {&ev_alpha, &ev_alpha_two, &ev_beta, nullptr};
TraceEvent *group_two[] = {&ev_gamma_x, &ev_gamma_y, nullptr};
// enabled() builds its result in this order, so the expected strings in the tests must list names
// in the same order. There is no closing nullptr here, as the loops dereference each entry.
TraceEvent *all_events[] = {&ev_alpha, &ev_alpha_two, &ev_beta, &ev_gamma_x, &ev_gamma_y};

class TraceTest : public testing::Test {
protected:
    // Registration is done for the suite and not in SetUp, which runs again for each test and
    // would register the same groups repeatedly. The order counts too: group_two comes second and
    // is therefore group 1 in LookupAndIteration.
    static void SetUpTestSuite()
    {
        trace_event_register_group(group_one);
        trace_event_register_group(group_two);
    }
    void SetUp() override
    {
        // The expected warnings and errors begin with this program name, as in "zuvo: warning:
        // ...".
        g_set_prgname("zuvo");
        for (TraceEvent *ev : all_events) {
            trace_event_set_state_dynamic(ev, false);
        }
        // The tests compare the count with absolute numbers, so it has to be back at zero once the
        // events are off.
        ASSERT_EQ(trace_events_enabled_count, 0);
    }

    // Reads the state bytes directly instead of asking the trace functions. Each name is followed
    // by one space, the last included: with alpha and beta on, the result is "ztest_alpha
    // ztest_beta ".
    static std::string enabled()
    {
        std::string out;
        for (TraceEvent *ev : all_events) {
            if (*ev->dstate) {
                out += std::string(ev->name) + " ";
            }
        }
        return out;
    }
};

// Runs the iterator to its end, so it must be initialised again before the next call.
std::vector<std::string> names(TraceEventIter *iter)
{
    std::vector<std::string> out;
    TraceEvent *ev;
    while ((ev = trace_event_iter_next(iter)) != nullptr) {
        out.push_back(trace_event_get_name(ev));
    }
    return out;
}

TEST_F(TraceTest, LookupAndIteration)
{
    EXPECT_EQ(trace_event_name("ztest_beta"), &ev_beta);
    // A lookup by name needs the whole name; a prefix of a registered one finds nothing.
    EXPECT_EQ(trace_event_name("ztest_bet"), nullptr);
    EXPECT_DEATH(trace_event_name(nullptr), "name != \\(\\(void \\*\\)0\\)");

    TraceEventIter iter;
    trace_event_iter_init_all(&iter);
    EXPECT_EQ(names(&iter).size(), 5u);
    trace_event_iter_init_pattern(&iter, "ztest_alpha*");
    EXPECT_EQ(names(&iter), (std::vector<std::string>{"ztest_alpha", "ztest_alpha_two"}));
    trace_event_iter_init_pattern(&iter, "ztest_gamma_?");
    EXPECT_EQ(names(&iter), (std::vector<std::string>{"ztest_gamma_x", "ztest_gamma_y"}));
    trace_event_iter_init_pattern(&iter, "nomatch*");
    EXPECT_TRUE(names(&iter).empty());
    trace_event_iter_init_group(&iter, 1);
    EXPECT_EQ(names(&iter), (std::vector<std::string>{"ztest_gamma_x", "ztest_gamma_y"}));
}

// The count is of events that are on, not of calls. Repeating a switch must leave it alone: it
// goes 1, 1 for beta twice, 2 with alpha, then 1, 1 as beta is switched off twice.
TEST_F(TraceTest, SetStateKeepsCount)
{
    trace_event_set_state_dynamic(&ev_beta, true);
    trace_event_set_state_dynamic(&ev_beta, true);
    EXPECT_EQ(trace_events_enabled_count, 1);
    EXPECT_TRUE(trace_event_get_state_dynamic(&ev_beta));
    trace_event_set_state_dynamic(&ev_alpha, true);
    EXPECT_EQ(trace_events_enabled_count, 2);
    trace_event_set_state_dynamic(&ev_beta, false);
    trace_event_set_state_dynamic(&ev_beta, false);
    EXPECT_EQ(trace_events_enabled_count, 1);
    EXPECT_FALSE(trace_event_get_state_dynamic(&ev_beta));
}

TEST_F(TraceTest, EnableEventsPatterns)
{
    // The lines of a case are applied in order to the same state, so a later "-" line can take
    // back part of what an earlier one enabled.
    struct Case {
        std::vector<const char *> lines;
        const char *want_enabled;
        const char *want_stderr;
    };
    const Case cases[] = {
        {{"ztest_beta"}, "ztest_beta ", ""},
        {{"ztest_alpha*"}, "ztest_alpha ztest_alpha_two ", ""},
        {{"*"}, "ztest_alpha ztest_alpha_two ztest_beta ztest_gamma_x ztest_gamma_y ", ""},
        {{"*", "-ztest_gamma*"}, "ztest_alpha ztest_alpha_two ztest_beta ", ""},
        {{"ztest_beta", "-ztest_beta"}, "", ""},
        // without '*' only the first match is switched
        {{"ztest_gamma_?"}, "ztest_gamma_x ", ""},
        {{"nothing*"}, "", ""},
        {{"ztest_nope"}, "", "zuvo: warning: trace event 'ztest_nope' does not exist\n"},
        {{"-ztest_nope"}, "", "zuvo: warning: trace event 'ztest_nope' does not exist\n"},
    };
    for (const Case &c : cases) {
        // Called by hand because all cases share one test; without it the beta enabled by the
        // first case would still be on in the second.
        SetUp();
        testing::internal::CaptureStderr();
        for (const char *line : c.lines) {
            trace_enable_events(line);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_stderr) << c.lines[0];
        EXPECT_EQ(enabled(), c.want_enabled) << c.lines[0];
        // With one space after each name, the number of spaces is the number of enabled events:
        // "ztest_alpha ztest_alpha_two " gives 2.
        EXPECT_EQ(trace_events_enabled_count, (int32_t)std::count(c.want_enabled,
                                                                  c.want_enabled + strlen(c.want_enabled), ' '));
    }
}

void list_via_help(const char *word)
{
    dup2(2, 1);  // death tests see standard error only
    trace_enable_events(word);
    fprintf(stderr, "not reached\n");
}

TEST_F(TraceTest, HelpListsEventsAndExits)
{
    // The anchors make the list the whole output, so an extra event or the "not reached" line
    // would fail the match.
    const char *want = "^ztest_alpha\nztest_alpha_two\nztest_beta\nztest_gamma_x\nztest_gamma_y\n$";
    EXPECT_EXIT(list_via_help("help"), testing::ExitedWithCode(0), want);
    EXPECT_EXIT(list_via_help("?"), testing::ExitedWithCode(0), want);
}

TEST_F(TraceTest, HelpInsideMonitorCommandReturns)
{
    // A monitor command must not end the process: the list is printed and
    // the caller goes on.
    int token;
    // This is the address of a local int and not of a Monitor, so the code under test may test or
    // compare the pointer but must not read through it.
    Monitor *mon = reinterpret_cast<Monitor *>(&token);
    ASSERT_EQ(monitor_set_cur(zuvo_coroutine_self(), mon), nullptr);
    testing::internal::CaptureStdout();
    trace_enable_events("help");
    std::string out = testing::internal::GetCapturedStdout();
    // The call returns the previous monitor, which shows it was still set after the listing.
    // Clearing it also keeps the address of the local from outliving this test.
    EXPECT_EQ(monitor_set_cur(zuvo_coroutine_self(), nullptr), mon);
    EXPECT_EQ(out, "ztest_alpha\nztest_alpha_two\nztest_beta\nztest_gamma_x\nztest_gamma_y\n");
    EXPECT_EQ(trace_events_enabled_count, 0);
}

TEST_F(TraceTest, EventsFile)
{
    std::string long_name(3000, 'x');
    {
        // The inner scope closes the stream, which writes the buffered text out before
        // trace_init_events reads the file.
        std::ofstream f("events");
        f << "# a comment naming ztest_beta\n"     // 1
          << "\n"                                 // 2
          << "ztest_alpha\n"                      // 3
          << "ztest_gamma*\r\n"                   // 4
          << long_name << "\n"                    // 5
          << "-ztest_gamma_y\n"                   // 6
          << "#ztest_alpha_two\n"                 // 7
          << "ztest_beta";                        // 8, no newline
    }
    testing::internal::CaptureStderr();
    trace_init_events("events");
    // Comment and empty lines count towards the location, hence 5, and the very long name must
    // come back in one piece.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zuvo:events:5: warning: trace event '" + long_name + "' does not exist\n");
    EXPECT_EQ(enabled(), "ztest_alpha ztest_beta ztest_gamma_x ");
    EXPECT_EQ(trace_events_enabled_count, 3);

    // The location is popped afterwards.
    testing::internal::CaptureStderr();
    error_report("after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zuvo: after\n");

    trace_init_events(nullptr);  // nothing without a name
}

TEST_F(TraceTest, UnreadableEventsFileEndsProcess)
{
    // The message has no line number, as the file could not be opened and no line was read.
    EXPECT_EXIT(trace_init_events("missing-events"), testing::ExitedWithCode(1),
                "^zuvo:missing-events: No such file or directory\n$");
}

} // namespace
