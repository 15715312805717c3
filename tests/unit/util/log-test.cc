// Debug log: item masks, usage text, "-dfilter" ranges, log-file names and
// templates, per-thread files, time stamps and replacing the stream while
// another thread writes.
#include "util/osdep.h"
#include "util/log.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "trace/control.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Sets up the debug log through its setters, writes messages and reads the log files back to see
// where they went. Mask, file name, stream and address filter belong to the whole process, so the
// fixture puts the stream back after each test, and per-thread mode is tried in child processes.
// The last tests line up a writer and a file replacement, with events or by watching what the
// blocked thread sleeps on. Log files have relative names; one that cannot be opened reads as an
// empty string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What a failed setter said, or "" on success.
template <typename F> std::string setter_error(F &&setter)
{
    Error *err = nullptr;
    bool ok = setter(&err);
    // The return value and the error must agree: true with no error, false with one.
    EXPECT_EQ(ok, err == nullptr);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

class LogTest : public testing::Test {
protected:
    void SetUp() override { g_set_prgname("zuvo"); }
    // Back to standard error, so the next test starts from a known state.
    void TearDown() override
    {
        message_with_timestamp = false;
        zuvo_log_register_change_cb(nullptr);
        zuvo_set_log_filename_flags(nullptr, 0, &error_abort);
        // Callbacks deferred by RCU finish here and do not run into the next test.
        drain_call_rcu();
    }
};

uint8_t st_log_one, st_log_two;
TraceEvent ev_log_one = {"zlogtest_one", &st_log_one};
TraceEvent ev_log_two = {"zlogtest_two", &st_log_two};
TraceEvent *log_group[] = {&ev_log_one, &ev_log_two, nullptr};

TEST_F(LogTest, StrToLogMask)
{
    // The group must be known before the masks are parsed, or the pattern zlogtest_t* would find
    // nothing to enable.
    trace_event_register_group(log_group);
    // What "all" should yield: the masks of the table combined, up to the item with mask 0 that
    // ends it. That takes in per-thread mode but not tracing.
    int32_t all = 0;
    for (const ZUVOLogItem *item = zuvo_log_items; item->mask; item++) {
        all |= item->mask;
    }
    EXPECT_TRUE(all & LOG_PER_THREAD);
    EXPECT_FALSE(all & LOG_TRACE);

    struct Case {
        const char *str;
        int32_t want;
    };
    // One unknown item voids the whole list: "int,bogus" gives 0, not CPU_LOG_INT.
    const Case cases[] = {
        {"in_asm", CPU_LOG_TB_IN_ASM},
        {"in_asm,int,guest_errors", CPU_LOG_TB_IN_ASM | CPU_LOG_INT | LOG_GUEST_ERROR},
        {"invalid_mem,tid", LOG_INVALID_MEM | LOG_PER_THREAD},
        {"all", all},
        {"bogus", 0},
        {"int,bogus", 0},
        {"help", 0},
        {"trace:", 0},
        {"", 0},
        {"unimp,trace:zlogtest_t*", LOG_UNIMP | LOG_TRACE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zuvo_str_to_log_mask(c.str), c.want) << c.str;
    }
    EXPECT_EQ(*ev_log_two.dstate, 1);
    EXPECT_EQ(*ev_log_one.dstate, 0);
    // Event state outlives the test, so it is switched back off.
    trace_event_set_state_dynamic(&ev_log_two, false);
}

TEST_F(LogTest, UsageText)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    zuvo_print_log_usage(f);
    // buf and len are only sure to be up to date once the stream is closed, and the buffer is then
    // the caller's to free.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("Log items (comma separated):\n"
                         "out_asm         show generated host assembly code for each compiled TB\n",
                         0),
              0u);
    EXPECT_NE(text.find("\nguest_errors    log when the guest OS does something invalid (eg "
                        "accessing a\nnon-existent register)\n"),
              std::string::npos);
    EXPECT_NE(text.find("\ninvalid_mem     log invalid memory accesses\n"
                        "trace:PATTERN   enable trace events\n"
                        "\nUse \"-d trace:help\" to get a list of trace events.\n\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

void no_filter_passes_all()
{
    exit(zuvo_log_in_addr_range(0) && zuvo_log_in_addr_range(UINT64_MAX) ? 0 : 1);
}

TEST_F(LogTest, DfilterRanges)
{
    // The state before a filter is set can be seen only ahead of the zuvo_set_dfilter_ranges()
    // calls below, so this runs first.
    EXPECT_EXIT(no_filter_passes_all(), testing::ExitedWithCode(0), "");

    struct Case {
        const char *spec;
        const char *error;
        uint64_t lob, upb;  // the one range expected (when no error)
    };
    // With "+" and "-" the second number is a length that includes the first address: 0x1000+0x100
    // ends at 0x1000 + 0x100 - 1 = 0x10ff, and 0x10ff-0x100 starts at 0x10ff - 0xff = 0x1000. With
    // ".." both ends are included. Hence 5-6 reaches back exactly to 0, 5-7 would pass below it, a
    // length of 0 is refused, and a leading 0 means octal (010 is 8).
    const Case cases[] = {
        {"0x1000+0x100", "", 0x1000, 0x10ff},
        {"0x10ff-0x100", "", 0x1000, 0x10ff},
        {"0x1000..0x10ff", "", 0x1000, 0x10ff},
        {"4096+1", "", 4096, 4096},
        {"010..010", "", 8, 8},
        {"0-1", "", 0, 0},
        {"0..0xffffffffffffffff", "", 0, UINT64_MAX},
        {"0x1000+0", "Invalid range", 0, 0},
        {"0x1000-0", "Invalid range", 0, 0},
        {"0+0", "Invalid range", 0, 0},
        {"0xffffffffffffffff-0", "Invalid range", 0, 0},
        {"0xffffffffffffffff+2", "Invalid range", 0, 0},
        {"5-6", "", 0, 5},
        {"5-7", "Invalid range", 0, 0},
        {"5..4", "Invalid range", 0, 0},
        {"0x1000", "Bad range specifier", 0, 0},
        {",", "Bad range specifier", 0, 0},
        {"x-1", "Invalid number to the left of -", 0, 0},
        {"1+y", "Invalid number to the right of +", 0, 0},
        {"1..", "Invalid number to the right of ..", 0, 0},
        {"1 ..2", "Invalid number to the left of ..", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        Error *err = nullptr;
        zuvo_set_dfilter_ranges(c.spec, &err);
        EXPECT_EQ(err ? error_get_pretty(err) : "", std::string(c.error));
        if (err) {
            error_free(err);
            // Nothing parsed: the empty list passes nothing.
            EXPECT_FALSE(zuvo_log_in_addr_range(0));
            continue;
        }
        EXPECT_TRUE(zuvo_log_in_addr_range(c.lob));
        EXPECT_TRUE(zuvo_log_in_addr_range(c.upb));
        // Below 0 there is nothing to test: lob - 1 would wrap to UINT64_MAX, which the full range
        // contains.
        if (c.lob) {
            EXPECT_FALSE(zuvo_log_in_addr_range(c.lob - 1));
        }
        if (c.upb != UINT64_MAX) {
            EXPECT_FALSE(zuvo_log_in_addr_range(c.upb + 1));
        }
    }

    // Pieces before a faulty one stay; the list is replaced on each call.
    Error *err = nullptr;
    // The first two pieces give 0x100..0x10f and 0x400..0x401; the third has no operator and
    // fails.
    zuvo_set_dfilter_ranges("0x100+0x10,0x400..0x401,0x500", &err);
    EXPECT_STREQ(error_get_pretty(err), "Bad range specifier");
    error_free(err);
    EXPECT_TRUE(zuvo_log_in_addr_range(0x10f));
    EXPECT_TRUE(zuvo_log_in_addr_range(0x401));
    EXPECT_FALSE(zuvo_log_in_addr_range(0x110));
    zuvo_set_dfilter_ranges("0x400..0x401", &error_abort);
    EXPECT_FALSE(zuvo_log_in_addr_range(0x100));
    zuvo_set_dfilter_ranges("", &error_abort);  // an empty list passes nothing
    EXPECT_FALSE(zuvo_log_in_addr_range(0x400));
}

int change_calls;
void count_change()
{
    change_calls++;
}

TEST_F(LogTest, MaskAndSharedFile)
{
    zuvo_log_register_change_cb(count_change);
    change_calls = 0;
    ASSERT_TRUE(zuvo_set_log(LOG_GUEST_ERROR, &error_abort));
    // LOG_TRACE is added to the mask asked for.
    EXPECT_EQ(zuvo_loglevel, (uint32_t)(LOG_GUEST_ERROR | LOG_TRACE));
    EXPECT_EQ(change_calls, 1);
    EXPECT_TRUE(zuvo_log_enabled());
    EXPECT_FALSE(zuvo_log_separate());  // standard error

    ASSERT_TRUE(zuvo_set_log_filename("a.log", &error_abort));
    EXPECT_EQ(zuvo_loglevel, (uint32_t)(LOG_GUEST_ERROR | LOG_TRACE));
    EXPECT_TRUE(zuvo_log_separate());
    zuvo_log_mask(LOG_GUEST_ERROR, "guest %d\n", 1);
    zuvo_log_mask(LOG_UNIMP, "not logged\n");
    // The log still has the file open here, so the message must have been flushed after it was
    // written, not at closing.
    EXPECT_EQ(slurp("a.log"), "guest 1\n");

    // A failed setter leaves mask, name and stream as they were.
    EXPECT_EQ(setter_error([](Error **errp) {
                  return zuvo_set_log_filename_flags("no-such-dir/b.log", LOG_UNIMP, errp);
              }),
              "Error opening logfile no-such-dir/b.log: No such file or directory");
    EXPECT_EQ(setter_error([](Error **errp) {
                  return zuvo_set_log_filename_flags("bad%s", LOG_UNIMP, errp);
              }),
              "Bad logfile template: bad%s");
    EXPECT_EQ(zuvo_loglevel, (uint32_t)(LOG_GUEST_ERROR | LOG_TRACE));
    zuvo_log("still a\n");
    EXPECT_EQ(slurp("a.log"), "guest 1\nstill a\n");

    // A "%d" template without 'tid' is filled once with the process id.
    ASSERT_TRUE(zuvo_set_log_filename("pid-%d.log", &error_abort));
    zuvo_log("to pid\n");
    EXPECT_EQ(slurp("pid-" + std::to_string(getpid()) + ".log"), "to pid\n");
    drain_call_rcu();
    EXPECT_EQ(slurp("a.log"), "guest 1\nstill a\n");
}

TEST_F(LogTest, FileNameTemplateErrors)
{
    struct Case {
        const char *name;
        int32_t flags;
        const char *want;
    };
    // A template may hold one "%d" and no other conversion, and a lone trailing "%" is refused
    // too. Per-thread mode needs the "%d", and a null name counts as having none.
    const Case cases[] = {
        {"a%d%d.log", 0, "Bad logfile template: a%d%d.log"},
        {"a%x.log", 0, "Bad logfile template: a%x.log"},
        {"a%", LOG_PER_THREAD, "Bad logfile template: a%"},
        {"plain.log", LOG_PER_THREAD, "Filename template with '%d' required for 'tid'"},
        {nullptr, LOG_PER_THREAD, "Filename template with '%d' required for 'tid'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(setter_error([&](Error **errp) {
                      return zuvo_set_log_filename_flags(c.name, c.flags, errp);
                  }),
                  c.want)
            << (c.name ? c.name : "(null)");
    }
    // "all" includes "tid": without a "%d" name that fails too.
    EXPECT_EQ(setter_error([](Error **errp) {
                  return zuvo_set_log(zuvo_str_to_log_mask("all"), errp);
              }),
              "Filename template with '%d' required for 'tid'");
    // Per-thread files can only be chosen with the first name.
    ASSERT_TRUE(zuvo_set_log_filename("first.log", &error_abort));
    // Accepted although the name has no "%d": the file already in use stays shared.
    ASSERT_TRUE(zuvo_set_log(LOG_PER_THREAD | LOG_UNIMP, &error_abort));
    zuvo_log("shared\n");
    EXPECT_EQ(slurp("first.log"), "shared\n");
}

void *log_from_thread(void *opaque)
{
    zuvo_log("from %s\n", static_cast<const char *>(opaque));
    return nullptr;
}

// A failed gtest expectation in a death-test child is not reported to the parent, so the child
// prints the condition and leaves with status 2, which the parent's check for status 0 turns into
// a failure.
#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "check failed: %s\n", #cond);                          \
            exit(2);                                                               \
        }                                                                          \
    } while (0)

// Per-thread mode lasts for the process, so it runs in a child.
void per_thread_files()
{
    CHILD_CHECK(zuvo_set_log_filename_flags("t-%d.log", LOG_PER_THREAD | LOG_UNIMP,
                                            &error_abort));
    // The per-thread flag selects a mode and does not show up in zuvo_loglevel.
    CHILD_CHECK(zuvo_loglevel == (uint32_t)(LOG_UNIMP | LOG_TRACE));
    CHILD_CHECK(zuvo_log_enabled() && zuvo_log_separate());
    zuvo_log("main\n");

    ZuvoThread th;
    char name[] = "worker";
    zuvo_thread_create(&th, "logger", log_from_thread, name, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&th);
    zuvo_log("main again\n");

    // The files are numbered 0 for the main thread, which logs first, and 1 for the worker. Main's
    // second message follows its first, so a thread keeps its file between messages.
    CHILD_CHECK(slurp("t-0.log") == "main\nmain again\n");
    CHILD_CHECK(slurp("t-1.log") == "from worker\n");

    Error *err = nullptr;
    CHILD_CHECK(!zuvo_set_log_filename("other-%d.log", &err));
    CHILD_CHECK(strcmp(error_get_pretty(err), "Cannot change log filename after setting 'tid'") == 0);
    error_free(err);
    // Changing only the mask keeps per-thread mode, even without "tid".
    CHILD_CHECK(zuvo_set_log(LOG_GUEST_ERROR, &error_abort));
    CHILD_CHECK(zuvo_loglevel == (uint32_t)(LOG_GUEST_ERROR | LOG_TRACE));
    zuvo_log("third\n");
    CHILD_CHECK(slurp("t-0.log") == "main\nmain again\nthird\n");
    fprintf(stderr, "done\n");
    exit(0);
}

TEST_F(LogTest, PerThreadFiles)
{
    // The pattern covers all of the child's standard error, so even a stray message fails the
    // test.
    EXPECT_EXIT(per_thread_files(), testing::ExitedWithCode(0), "^done\n$");
}

// Opening a thread's file fails: the message is dropped, nothing crashes.
void per_thread_open_failure()
{
    // Setting the name succeeds although the directory does not exist, because a thread's file is
    // opened only when that thread needs it.
    CHILD_CHECK(zuvo_set_log_filename_flags("no-such-dir/t-%d.log", LOG_PER_THREAD,
                                            &error_abort));
    // A null stream means there is nothing to write to, so direct users of the lock must check for
    // it.
    CHILD_CHECK(zuvo_log_trylock() == nullptr);
    zuvo_log("dropped\n");
    fprintf(stderr, "done\n");
    exit(0);
}

TEST_F(LogTest, PerThreadOpenFailure)
{
    EXPECT_EXIT(per_thread_open_failure(), testing::ExitedWithCode(0), "^done\n$");
}

TEST_F(LogTest, TimestampOnOutermostLockOnly)
{
    ASSERT_TRUE(zuvo_set_log_filename("ts.log", &error_abort));
    message_with_timestamp = true;
    FILE *outer = zuvo_log_trylock_with_context();
    ASSERT_NE(outer, nullptr);
    fprintf(outer, "outer ");
    // Locks nest within a thread: the inner one yields the same stream and no new time stamp.
    FILE *inner = zuvo_log_trylock_with_context();
    ASSERT_EQ(inner, outer);
    fprintf(inner, "inner\n");
    // Each lock needs its own unlock; only the outer one ends the nesting, so the next message is
    // stamped again.
    zuvo_log_unlock(inner);
    zuvo_log_unlock(outer);
    zuvo_log("second\n");
    std::string text = slurp("ts.log");
    const char *stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z ";
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        text, std::string(stamp) + "outer inner\n" + stamp + "second\n"))
        << text;
}

TEST_F(LogTest, UnlockWithoutLockAsserts)
{
    // Matching this name in the output ties the death to the check on the lock depth rather than
    // to some crash.
    EXPECT_DEATH(zuvo_log_unlock(stderr), "log_depth");
}

// A writer holds the stream while the file is replaced: the old file is
// closed only after the writer's whole message is in it.
struct Writer {
    // Set by the writer when half its message is written and it holds the stream.
    ZuvoEvent locked;
    ZuvoEvent go;
};

void *slow_writer(void *opaque)
{
    Writer *w = static_cast<Writer *>(opaque);
    FILE *f = zuvo_log_trylock();
    fprintf(f, "first half, ");
    zuvo_event_set(&w->locked);
    zuvo_event_wait(&w->go);
    fprintf(f, "second half\n");
    zuvo_log_unlock(f);
    return nullptr;
}

void *replace_file(void *)
{
    // Runs on its own thread, so that a setter blocked by the writer could not keep the test from
    // setting go.
    zuvo_set_log_filename("new.log", &error_abort);
    return nullptr;
}

TEST_F(LogTest, ReplaceWhileWriting)
{
    ASSERT_TRUE(zuvo_set_log_filename("old.log", &error_abort));
    Writer w;
    zuvo_event_init(&w.locked, false);
    zuvo_event_init(&w.go, false);
    ZuvoThread writer, replacer;
    zuvo_thread_create(&writer, "writer", slow_writer, &w, ZUVO_THREAD_JOINABLE);
    // Without this wait the file could be replaced first, and the writer's message would land in
    // new.log.
    zuvo_event_wait(&w.locked);
    zuvo_thread_create(&replacer, "replacer", replace_file, nullptr, ZUVO_THREAD_JOINABLE);
    // The replacer may not have run yet: either order of the two must leave the same files.
    zuvo_event_set(&w.go);
    zuvo_thread_join(&writer);
    zuvo_thread_join(&replacer);
    drain_call_rcu();
    zuvo_log("into new\n");
    EXPECT_EQ(slurp("old.log"), "first half, second half\n");
    EXPECT_EQ(slurp("new.log"), "into new\n");
    zuvo_event_destroy(&w.locked);
    zuvo_event_destroy(&w.go);
}

// The window the grace period protects: a writer has read the shared
// stream's pointer but not yet locked it when the file is replaced.  The
// test thread holds the stream, so the writer stops right there (blocked
// on the lock); the replacement must not close the old file under it.
struct LateWriter {
    pid_t tid = 0;
    bool done = false;
};

void *late_writer(void *opaque)
{
    LateWriter *w = static_cast<LateWriter *>(opaque);
    rcu_register_thread();
    // Published before logging, since the test finds the blocked thread by this id.
    zatomic_set(&w->tid, pid_t(gettid()));
    zuvo_log("late\n");
    zatomic_set(&w->done, true);
    rcu_unregister_thread();
    return nullptr;
}

// Whether thread TID of this process waits on the futex at ADDR (here: the
// lock of a stream), as the kernel reports the system call it sleeps in.
bool thread_waits_on(pid_t tid, const void *addr)
{
    std::string call = slurp("/proc/self/task/" + std::to_string(tid) + "/syscall");
    unsigned long nr = 0, arg0 = 0;
    // A thread that is not blocked, or whose entry cannot be read, does not yield two numbers and
    // counts as not waiting. The first argument of the futex call is the address waited on.
    return sscanf(call.c_str(), "%lu %lx", &nr, &arg0) == 2 && nr == SYS_futex &&
           arg0 == uintptr_t(addr);
}

TEST_F(LogTest, ReplacedWhileAWriterWaitsForTheStream)
{
    ASSERT_TRUE(zuvo_set_log_filename("old.log", &error_abort));
    FILE *held = zuvo_log_trylock();
    fprintf(held, "held, ");
    LateWriter w;
    ZuvoThread writer;
    zuvo_thread_create(&writer, "late-writer", late_writer, &w, ZUVO_THREAD_JOINABLE);
    // The writer has the stream's pointer once it waits for the stream's lock.
    auto blocked = [&] {
        // The id is checked first, as 0 means it is not published yet. The comparison relies on
        // the C library keeping the futex word at the start of the stream's lock.
        return zatomic_read(&w.tid) && thread_waits_on(zatomic_read(&w.tid), held->_lock);
    };
    for (int i = 0; i < 20000 && !blocked(); i++) {
        g_usleep(1000);
    }
    // The loop also ends when its 20000 rounds of 1 ms run out, so the state is checked once more.
    ASSERT_TRUE(thread_waits_on(zatomic_read(&w.tid), held->_lock))
        << "the writer never blocked on the held stream";
    ASSERT_FALSE(zatomic_read(&w.done));
    // This thread still holds the stream the writer waits for, so the setter must return without
    // waiting for the writer; the unlock comes only afterwards.
    ASSERT_TRUE(zuvo_set_log_filename("new.log", &error_abort));
    zuvo_log_unlock(held);
    zuvo_thread_join(&writer);
    drain_call_rcu();
    // The writer took the old stream's pointer before the switch, so its message still belongs in
    // the old file.
    EXPECT_EQ(slurp("old.log"), "held, late\n");
    EXPECT_EQ(slurp("new.log"), "");
}

} // namespace
