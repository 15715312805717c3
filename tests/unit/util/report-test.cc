// Report lines: head (time stamp, guest name, program name), location
// prefix per kind, report type word; the location stack; GLib messages;
// the print family; generated identifiers.
#include "util/osdep.h"
#include "util/error-report.h"
#include "monitor/monitor.h"
#include "util/coroutine.h"
#include "util/module.h"
#include "zom/object.h"

#include <gtest/gtest.h>

namespace {

// Checks the exact text that the report functions write, by capturing standard error and standard
// output. The fixture puts a Location of its own on the location stack and resets the global
// message switches before a test, then undoes both afterwards, so a test may change them as long
// as it pops whatever it pushed. Where a result depends on state kept for the life of the process,
// or the process is meant to exit or abort, the code runs in a death-test child whose exit status
// and standard error are matched.
class ReportTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_set_prgname("zuvo");
        plain_messages();
        loc_push_none(&loc_);
    }
    // The other files' cases in this process read messages without a time
    // or guest name too.
    void TearDown() override
    {
        loc_pop(&loc_);
        plain_messages();
    }
    static void plain_messages()
    {
        message_with_timestamp = false;
        error_with_guestname = false;
        error_guest_name = nullptr;
    }

    Location loc_;
};

char arg0[] = "zuvo", arg1[] = "-m", arg2[] = "abc", arg3[] = "-S";
char *test_argv[] = {arg0, arg1, arg2, arg3, nullptr};

TEST_F(ReportTest, LineLayoutPerLocationAndHead)
{
    enum Where { NONE, CMDLINE, FILE_LINE, FILE_NOLINE };
    struct Case {
        const char *prgname;
        Where where;
        report_type type;
        const char *guest;
        bool with_guest;
        const char *want;
    };
    const Case cases[] = {
        {"zuvo", NONE, REPORT_TYPE_ERROR, nullptr, false, "zuvo: boom\n"},
        {nullptr, NONE, REPORT_TYPE_ERROR, nullptr, false, "boom\n"},
        {"zuvo", CMDLINE, REPORT_TYPE_ERROR, nullptr, false, "zuvo: -m abc: boom\n"},
        {nullptr, CMDLINE, REPORT_TYPE_ERROR, nullptr, false, "-m abc: boom\n"},
        {"zuvo", FILE_LINE, REPORT_TYPE_ERROR, nullptr, false, "zuvo:vm.cfg:12: boom\n"},
        {"zuvo", FILE_NOLINE, REPORT_TYPE_ERROR, nullptr, false, "zuvo:vm.cfg: boom\n"},
        {"zuvo", NONE, REPORT_TYPE_WARNING, nullptr, false, "zuvo: warning: boom\n"},
        {"zuvo", FILE_LINE, REPORT_TYPE_INFO, nullptr, false, "zuvo:vm.cfg:12: info: boom\n"},
        {"zuvo", CMDLINE, REPORT_TYPE_WARNING, "g1", true, "g1 zuvo: -m abc: warning: boom\n"},
        {"zuvo", NONE, REPORT_TYPE_ERROR, "g1", false, "zuvo: boom\n"},
        {"zuvo", NONE, REPORT_TYPE_ERROR, nullptr, true, "zuvo: boom\n"},
    };
    for (const Case &c : cases) {
        g_set_prgname(c.prgname);
        error_guest_name = c.guest;
        error_with_guestname = c.with_guest;
        switch (c.where) {
        case NONE: loc_set_none(); break;
        case CMDLINE: loc_set_cmdline(test_argv, 1, 2); break;
        case FILE_LINE: loc_set_file("vm.cfg", 12); break;
        case FILE_NOLINE: loc_set_file("vm.cfg", 0); break;
        }
        testing::internal::CaptureStderr();
        switch (c.type) {
        case REPORT_TYPE_ERROR: error_report("bo%s", "om"); break;
        case REPORT_TYPE_WARNING: warn_report("bo%s", "om"); break;
        case REPORT_TYPE_INFO: info_report("bo%s", "om"); break;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

TEST_F(ReportTest, TimestampComesFirst)
{
    message_with_timestamp = true;
    error_with_guestname = true;
    error_guest_name = "g1";
    loc_set_file("vm.cfg", 3);
    testing::internal::CaptureStderr();
    error_report("x");
    std::string out = testing::internal::GetCapturedStderr();
    // The time can't be predicted, so its shape is matched, and a stamp without a fraction passes
    // too. FullMatch also pins down the order of what follows.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        out, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z g1 "
             "zuvo:vm\\.cfg:3: x\n"))
        << out;
}

TEST_F(ReportTest, LocationStack)
{
    loc_set_file("outer.cfg", 1);
    Location inner, saved;
    loc_push_none(&inner);
    loc_set_cmdline(test_argv, 3, 1);
    loc_save(&saved);
    EXPECT_EQ(saved.prev, nullptr);
    loc_set_file("x.cfg", 5);
    loc_set_file(nullptr, 6);  // keeps the file, changes the line

    testing::internal::CaptureStderr();
    error_report("a");
    // Overwrites the contents of the top entry but must keep its link downwards: report b shows
    // "-S" again, and the pop of inner still uncovers outer.cfg:1 for report c.
    loc_restore(&saved);
    error_report("b");
    loc_pop(&inner);
    error_report("c");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zuvo:x.cfg:6: a\nzuvo: -S: b\nzuvo:outer.cfg:1: c\n");

    loc_push_restore(&saved);
    testing::internal::CaptureStderr();
    error_report("d");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zuvo: -S: d\n");
    // saved has to come off before it goes out of scope and before TearDown pops loc_, since
    // loc_pop insists on being given the top entry.
    loc_pop(&saved);
}

TEST_F(ReportTest, LocationMisuseAsserts)
{
    Location other;
    // other was not pushed, so it is not the current entry. EXPECT_DEATH runs its statement in a
    // child, which leaves the stack of this process as it was for the checks below.
    EXPECT_DEATH(loc_pop(&other), "cur_loc == loc && loc->prev");
    loc_set_none();
    EXPECT_DEATH(loc_set_file(nullptr, 3), "fname \\|\\| cur_loc->kind == LOC_FILE");
    // loc_ is on the stack, so its prev is set; pushing it a second time would tie the stack into
    // a loop.
    EXPECT_DEATH(loc_push_restore(&loc_), "!loc->prev");
    EXPECT_DEATH(error_report_once_cond(nullptr, "x"), "printed");
}

TEST_F(ReportTest, OnceFormsPrintOnlyFirstTime)
{
    bool printed = false;
    testing::internal::CaptureStderr();
    // The return value tells whether the line was printed. The flag belongs to the caller, so
    // printed2 starts afresh although printed is already true.
    EXPECT_TRUE(warn_report_once_cond(&printed, "w%d", 1));
    EXPECT_FALSE(warn_report_once_cond(&printed, "w%d", 2));
    bool printed2 = false;
    EXPECT_TRUE(error_report_once_cond(&printed2, "e"));
    EXPECT_FALSE(error_report_once_cond(&printed2, "e"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zuvo: warning: w1\nzuvo: e\n");
    // A call site prints once in a process: in a child, so that no earlier
    // run in this one has taken it.
    auto twice_from_one_site = [] {
        for (int i = 0; i < 2; i++) {
            error_report_once("site %d", i);
        }
        exit(0);
    };
    EXPECT_EXIT(twice_from_one_site(), testing::ExitedWithCode(0), "^zuvo: site 0\n$");
}

TEST_F(ReportTest, PrintFamilyWithoutMonitor)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_printf("a%d", 1), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zuvo_printf("out%s", "!"), 4);
    EXPECT_EQ(zuvo_fprintf(stdout, "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out!x");
    EXPECT_EQ(zuvo_fprintf(nullptr, "dropped"), -1);
}

// A JSON monitor takes no free text: reports keep their full head on
// standard error, zuvo_printf prints nothing.
TEST_F(ReportTest, InsideJsonMonitorCommand)
{
    // A JSON monitor object (not completed: no device needed).
    module_call_init(MODULE_INIT_ZOM);
    Object *zmp = object_new("monitor-zmp");
    Monitor *mon = reinterpret_cast<Monitor *>(zmp);
    Coroutine *self = zuvo_coroutine_self();
    ASSERT_EQ(monitor_set_cur(self, mon), nullptr);
    EXPECT_EQ(monitor_cur(), mon);
    EXPECT_EQ(monitor_cur_hmp(), nullptr);

    error_with_guestname = true;
    error_guest_name = "g1";
    loc_set_cmdline(test_argv, 1, 2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    warn_report("w");
    EXPECT_EQ(error_printf("p"), 1);
    EXPECT_EQ(zuvo_printf("dropped"), -1);
    EXPECT_EQ(zuvo_fprintf(nullptr, "dropped"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "g1 zuvo: -m abc: warning: w\np");
    EXPECT_EQ(out, "");

    // Rebinding replaces, unbinding returns to no monitor.
    int other;
    // The address of other is just a distinct value to compare. Nothing may be reported while it
    // is bound, since no Monitor lies behind it.
    EXPECT_EQ(monitor_set_cur(self, reinterpret_cast<Monitor *>(&other)), mon);
    EXPECT_EQ(monitor_set_cur(self, nullptr), reinterpret_cast<Monitor *>(&other));
    EXPECT_EQ(monitor_cur(), nullptr);
    EXPECT_EQ(monitor_set_cur(self, nullptr), nullptr);
    object_unref(zmp);
}

// GLib messages become report lines; debug and info only for the domains
// listed in G_MESSAGES_DEBUG at error_init.  Each case runs in a child so
// that the environment and the captured domains are its own.
void glog_child(const char *env, const char *domain, GLogLevelFlags level)
{
    if (env) {
        g_setenv("G_MESSAGES_DEBUG", env, true);
    } else {
        g_unsetenv("G_MESSAGES_DEBUG");
    }
    error_init("/usr/bin/zuvo-system-i386");
    g_log(domain, level, "hello %d", 5);
    // Marks the end of output, so a suppressed message is seen as exactly "end" and not mistaken
    // for a child that wrote nothing.
    fprintf(stderr, "end\n");
    exit(0);
}

TEST(GlibLogTest, LevelsAndDomains)
{
    struct Case {
        const char *env;
        const char *domain;
        GLogLevelFlags level;
        const char *want;
    };
    // Critical messages become errors, warnings keep their word, and message, info and debug
    // become info reports, with the domain after the type word. The variable is searched for the
    // domain as a substring, so "xdomy" lets "dom" through. A message without a domain needs
    // "all".
    const Case cases[] = {
        {nullptr, "dom", G_LOG_LEVEL_CRITICAL, "^zuvo-system-i386: dom: hello 5\nend\n$"},
        {nullptr, nullptr, G_LOG_LEVEL_WARNING, "^zuvo-system-i386: warning: hello 5\nend\n$"},
        {nullptr, "dom", G_LOG_LEVEL_MESSAGE, "^zuvo-system-i386: info: dom: hello 5\nend\n$"},
        {nullptr, "dom", G_LOG_LEVEL_DEBUG, "^end\n$"},
        {"all", "dom", G_LOG_LEVEL_DEBUG, "^zuvo-system-i386: info: dom: hello 5\nend\n$"},
        {"all", nullptr, G_LOG_LEVEL_INFO, "^zuvo-system-i386: info: hello 5\nend\n$"},
        {"xdomy", "dom", G_LOG_LEVEL_INFO, "^zuvo-system-i386: info: dom: hello 5\nend\n$"},
        {"other", "dom", G_LOG_LEVEL_DEBUG, "^end\n$"},
        {"dom", nullptr, G_LOG_LEVEL_DEBUG, "^end\n$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EXIT(glog_child(c.env, c.domain, c.level), testing::ExitedWithCode(0), c.want);
    }
}

void init_twice()
{
    g_setenv("G_MESSAGES_DEBUG", "all", true);
    // With the variable set, the first call has domains to record, and the second finds them in
    // place. The failed check logs its condition and goes on: the child still ends with 0.
    error_init("zuvo");
    error_init("zuvo");
    exit(0);
}

TEST(GlibLogTest, SecondInitWarns)
{
    EXPECT_EXIT(init_twice(), testing::ExitedWithCode(0), "zuvo_glog_domains == NULL");
}

TEST(IdTest, WellformedAndGenerated)
{
    struct Case {
        const char *id;
        bool ok;
    };
    // A letter must come first; letters, digits, '-', '.' and '_' may follow. The leading '#'
    // makes "#net0" fail, and generated names start with it, so they can't equal a wellformed one.
    const Case cases[] = {
        {"a", true},     {"disk0", true}, {"a-b.c_d", true}, {"Z9", true},
        {"", false},     {"0disk", false}, {"_x", false},    {"a b", false},
        {"a/b", false},  {"#net0", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(id_wellformed(c.id), c.ok) << c.id;
    }
    // Each kind counts from 0 in a process: in a child, so that no earlier
    // run in this one has counted.
    auto generate = [] {
        char *first = id_generate(ID_NET);
        char *second = id_generate(ID_NET);
        char *blk = id_generate(ID_BLOCK);
        // Ids are '#', the kind, the count and two more digits, say #net0 followed by 42. The net
        // count goes from 0 to 1 while block still starts at 0.
        fprintf(stderr, "%s %s %s wellformed %d\n", first, second, blk, id_wellformed(first));
        g_free(first);
        g_free(second);
        g_free(blk);
        exit(0);
    };
    EXPECT_EXIT(generate(), testing::ExitedWithCode(0),
                "^#net0[0-9][0-9] #net1[0-9][0-9] #block0[0-9][0-9] wellformed 0\n$");
    EXPECT_DEATH(id_generate(ID_MAX), "id < ID_MAX");
}

} // namespace
