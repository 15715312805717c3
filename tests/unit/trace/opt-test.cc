// The "-trace" option: the implied "enable" pattern, "events" files and the
// "file" key, and the refusal of texts that are not options of the group.
#include "util/osdep.h"
#include "trace/control.h"
#include "trace/trace-opts.h"
#include "util/error-report.h"

#include <gtest/gtest.h>

#include <string>

// Each test hands option texts to trace_opt_parse and looks at what they changed: the state bytes
// of three registered events, read back through enabled(), or the file name in this global. SetUp
// switches the events off between tests but leaves the file name as it was. Texts that must be
// refused end the process, so they run in the child of a death test.
extern char *trace_opts_file;

namespace {

uint8_t st_a, st_b1, st_b2;
TraceEvent ev_a = { "zopt_a", &st_a };
TraceEvent ev_b1 = { "zopt_b1", &st_b1 };
TraceEvent ev_b2 = { "zopt_b2", &st_b2 };
TraceEvent *opt_group[] = { &ev_a, &ev_b1, &ev_b2, nullptr };
TraceEvent *opt_events[] = { &ev_a, &ev_b1, &ev_b2 };

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this function; the
// calling test goes on.
void write_file(const char *name, const char *text)
{
    FILE *fp = fopen(name, "w");
    ASSERT_NE(fp, nullptr);
    fputs(text, fp);
    fclose(fp);
}

class TraceOptTest : public testing::Test {
protected:
    static void SetUpTestSuite() { trace_event_register_group(opt_group); }
    void SetUp() override
    {
        for (TraceEvent *ev : opt_events) {
            trace_event_set_state_dynamic(ev, false);
        }
    }
    // Names come in the order of opt_events, each followed by a space.
    static std::string enabled()
    {
        std::string out;
        for (TraceEvent *ev : opt_events) {
            if (*ev->dstate) {
                out += std::string(ev->name) + " ";
            }
        }
        return out;
    }
};

TEST_F(TraceOptTest, EnablePatterns)
{
    const struct {
        const char *text;
        const char *enabled;
    } cases[] = {
        { "zopt_a", "zopt_a " },                 // the implied "enable"
        { "enable=zopt_b*", "zopt_b1 zopt_b2 " }, // a glob
        { "zopt_?1", "zopt_b1 " },
        { "zopt_nothing*", "" },                 // a pattern may match nothing
    };
    for (const auto &c : cases) {
        SetUp();
        trace_opt_parse(c.text);
        EXPECT_EQ(enabled(), c.enabled) << c.text;
    }

    // a leading '-' disables
    trace_opt_parse("zopt_*");
    // States carry over between calls: the first text turns all three events on, and this one
    // takes zopt_b1 and zopt_b2 away again.
    trace_opt_parse("-zopt_b*");
    EXPECT_EQ(enabled(), "zopt_a ");
}

TEST_F(TraceOptTest, UnknownNameWarnsAndContinues)
{
    testing::internal::CaptureStderr();
    trace_opt_parse("enable=zopt_missing");
    std::string out = testing::internal::GetCapturedStderr();
    // Only part of the text is compared, since this fixture sets no program name for the start of
    // the message.
    EXPECT_NE(out.find("warning: trace event 'zopt_missing' does not exist"), std::string::npos)
        << out;
    EXPECT_EQ(enabled(), "");
}

TEST_F(TraceOptTest, EventsFile)
{
    write_file("events", "# a comment naming zopt_a\n\nzopt_b2\n");
    trace_opt_parse("events=events");
    EXPECT_EQ(enabled(), "zopt_b2 ");
}

TEST_F(TraceOptTest, AllKeysTogetherAndTheLastFileWins)
{
    write_file("ev", "zopt_b1\n");

    // The bare first item is the implied "enable" and turns on zopt_a, the events file adds
    // zopt_b1, and "file" sets only the name.
    trace_opt_parse("zopt_a,events=ev,file=first.log");
    EXPECT_EQ(enabled(), "zopt_a zopt_b1 ");
    ASSERT_NE(trace_opts_file, nullptr);
    EXPECT_STREQ(trace_opts_file, "first.log");

    trace_opt_parse("file=second.log");
    EXPECT_STREQ(trace_opts_file, "second.log");
    // a text without "file" keeps the earlier one
    trace_opt_parse("zopt_b2");
    EXPECT_STREQ(trace_opts_file, "second.log");
    // the option sets are not kept
    EXPECT_TRUE(ZTAILQ_EMPTY(&zuvo_trace_opts.head));
}

TEST_F(TraceOptTest, InvalidTextEndsTheProcess)
{
    // A valid item in front does not save the text: the unknown key still ends the process with
    // status 1.
    EXPECT_EXIT(trace_opt_parse("zopt_a,bogus=1"), testing::ExitedWithCode(1),
                "Invalid parameter 'bogus'");
    EXPECT_EXIT(trace_opt_parse("events=missing-file"), testing::ExitedWithCode(1),
                "missing-file: No such file or directory");
}

TEST_F(TraceOptTest, GroupDescribesItsOptions)
{
    EXPECT_STREQ(zuvo_trace_opts.name, "trace");
    EXPECT_STREQ(zuvo_trace_opts.implied_opt_name, "enable");
    std::string names;
    // The descriptions end at an entry without a name. The joined names also pin the order of the
    // options.
    for (const ZuvoOptDesc *d = zuvo_trace_opts.desc; d->name; d++) {
        EXPECT_EQ(d->type, ZUVO_OPT_STRING);
        names += std::string(d->name) + " ";
    }
    EXPECT_EQ(names, "enable events file ");
}

} // namespace
