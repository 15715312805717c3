// The replay log through its own interface: the bytes of the primitives and
// of short runs, the accounting between events, shutdown events met on the
// way, checkpoints, the replay breakpoint's cut, the mutex's ticket order,
// the synchronisation error, the configuration texts, the event queue's
// matching, the cached clocks, and logs that do not fit the run.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "accel/tcg/icount.h"
#include "backends/rng.h"
#include "replay/replay-audio.h"
#include "replay/replay-char.h"
#include "chardev/char.h"
#include "system/bzl.h"
#include "system/accel-ops.h"
#include "system/cpu-timers.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "system/vl-internal.h"
#include "ui/input.h"
#include "zom/object_interfaces.h"
#include "block/snapshot.h"
#include "zapi/zapi-commands-replay.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"
#include "main-loop-util.h"
#include "migration/stream-mutate.h"
#include "test-util.h"
#include "test-target.h"
#include "accel/tcg/internal.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

const Bytes HEADER = {0x00, 0xe0, 0x20, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes dword(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes qword(uint64_t v)
{
    Bytes b = dword(uint32_t(v >> 32));
    Bytes lo = dword(uint32_t(v));
    b.insert(b.end(), lo.begin(), lo.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void set_icount(int64_t raw)
{
    timers_state.zuvo_icount = raw;
}

void configure(const std::string &params)
{
    Error *err = nullptr;
    ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("icount"), params.c_str(), false, &err);
    ASSERT_TRUE(opts) << error_get_pretty(err);
    replay_configure(opts);
    zuvo_opts_del(opts);
}

std::string log_path()
{
    return zuvo_test_tmpdir() + "/test.rr";
}

void record()
{
    configure("rr=record,rrfile=" + log_path());
}

// Replays a log made of the header and EVENTS.
void play(const Bytes &events)
{
    write_file(log_path(), cat({HEADER, events}));
    configure("rr=replay,rrfile=" + log_path());
}

// The events a finished recording wrote after its header.
Bytes recorded_events()
{
    replay_finish();
    Bytes all = read_file(log_path());
    EXPECT_GE(all.size(), HEADER.size());
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 12), HEADER);
    return Bytes(all.begin() + 12, all.end());
}

// The code of a record of the family at BASE.
constexpr uint8_t ev(unsigned base, unsigned kind)
{
    return uint8_t(base + kind);
}

constexpr uint8_t CHECKPOINT_CODE(ReplayCheckpoint c)
{
    return uint8_t(EVENT_CHECKPOINT + unsigned(c));
}

const Bytes FINISH = {0x0e, 0x27};

class ReplayTest : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        static bool once = [] {
            zuvo_register_option_groups();
            zuvo_test_init_main_loop();
            runstate_init();
            return true;
        }();
        (void)once;
    }

    void SetUp() override
    {
        set_icount(0);
        use_icount = ICOUNT_PRECISE;
        replay_break_icount = UINT64_MAX;
    }

    void TearDown() override
    {
        replay_finish();
        use_icount = ICOUNT_DISABLED;
        replay_break_icount = UINT64_MAX;
        int status;
        main_loop_should_exit(&status); // forget shutdown requests
    }
};

// ---- The log's bytes ---------------------------------------------------------------

TEST_F(ReplayTest, PrimitivesWriteBigEndianAndReadBack)
{
    const uint8_t array[] = {0xde, 0xad, 0xbe};
    struct Row {
        const char *name;
        std::function<void()> write;
        Bytes bytes;
        std::function<void()> read_back;
    };
    const Row rows[] = {
        {"byte", [] { replay_put_byte(0xab); }, {0xab}, [] { EXPECT_EQ(replay_get_byte(), 0xab); }},
        {"event",
         [] { replay_put_event(EVENT_END); },
         {0x27},
         [] { EXPECT_EQ(replay_get_byte(), 0x27); }},
        {"word",
         [] { replay_put_word(0x1234); },
         {0x12, 0x34},
         [] { EXPECT_EQ(replay_get_word(), 0x1234); }},
        {"dword", [] { replay_put_dword(0x89abcdef); }, dword(0x89abcdef),
         [] { EXPECT_EQ(replay_get_dword(), 0x89abcdefu); }},
        {"qword", [] { replay_put_qword(int64_t(0xf102030405060708)); }, qword(0xf102030405060708),
         [] { EXPECT_EQ(uint64_t(replay_get_qword()), 0xf102030405060708u); }},
        {"array",
         [&] { replay_put_array(array, sizeof(array)); },
         {0, 0, 0, 3, 0xde, 0xad, 0xbe},
         [] {
             uint8_t buf[8] = {};
             EXPECT_EQ(replay_get_array(buf, sizeof(buf), "test"), 3u);
             EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0xde, 0xad, 0xbe}));
         }},
        {"empty array",
         [] { replay_put_array(nullptr, 0); },
         {0, 0, 0, 0},
         [] {
             uint8_t *buf;
             size_t size = 99;
             replay_get_array_alloc(&buf, &size, 16, "test");
             EXPECT_EQ(size, 0u);
             g_free(buf);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        record();
        row.write();
        EXPECT_EQ(recorded_events(), cat({row.bytes, FINISH}));
        // Read back in a replay of the same bytes behind an end record.
        play(cat({{EVENT_END}, row.bytes}));
        row.read_back();
        EXPECT_EQ(ftell(replay_file), long(HEADER_SIZE + 1 + row.bytes.size()));
        replay_finish();
    }
}

TEST_F(ReplayTest, RunWithoutEventsIsHeaderThenShutdownAndEnd)
{
    const struct {
        int64_t executed;
        Bytes events;
    } rows[] = {
        {0, FINISH},
        {5, cat({{0x00}, dword(5), FINISH})},
    };
    for (const auto &row : rows) {
        set_icount(0);
        record();
        set_icount(row.executed);
        EXPECT_EQ(recorded_events(), row.events) << row.executed;
        struct stat st;
        ASSERT_EQ(stat(log_path().c_str(), &st), 0);
        // The log holds every input the guest got: its owner's only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ReplayTest, EventsAtOneCountFollowEachOtherDirectly)
{
    record();
    set_icount(10);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    replay_save_instructions(); // a difference of 0 writes nothing
    set_icount(0x1000a);
    EXPECT_TRUE(replay_exception());
    EXPECT_TRUE(replay_interrupt());
    EXPECT_EQ(recorded_events(), cat({{0x00},
                                      dword(10),
                                      {CHECKPOINT_CODE(CHECKPOINT_CLOCK_HOST)},
                                      {CHECKPOINT_CODE(CHECKPOINT_CLOCK_VIRTUAL)},
                                      {0x00},
                                      dword(0x10000),
                                      {EVENT_EXCEPTION, EVENT_INTERRUPT},
                                      FINISH}));
}

TEST_F(ReplayTest, ShutdownEventsOnTheWayAreConsumedAndRequested)
{
    const uint8_t guest_shutdown = ev(EVENT_SHUTDOWN, SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    const uint8_t reset = ev(EVENT_SHUTDOWN, SHUTDOWN_CAUSE_GUEST_RESET);
    // Awaited event behind two shutdowns, and one that is not there.
    const struct {
        ReplayCheckpoint awaited;
        bool found;
    } rows[] = {{CHECKPOINT_CLOCK_HOST, true}, {CHECKPOINT_CLOCK_VIRTUAL, false}};
    for (const auto &row : rows) {
        play({guest_shutdown, reset, CHECKPOINT_CODE(CHECKPOINT_CLOCK_HOST), EVENT_END});
        EXPECT_EQ(replay_checkpoint(row.awaited), row.found);
        // Both shutdowns were taken off the log and requested.
        EXPECT_EQ(replay_state.data_kind, row.found
                                              ? unsigned(EVENT_END)
                                              : unsigned(CHECKPOINT_CODE(CHECKPOINT_CLOCK_HOST)));
        EXPECT_EQ(replay_state.current_event, row.found ? 4u : 3u);
        int status = -1;
        EXPECT_TRUE(main_loop_should_exit(&status));
        replay_finish();
    }
}

// A signal's shutdown request comes from a thread that holds no lock: it
// waits for the replay mutex and logs the request at the count reached.
TEST_F(ReplayTest, ShutdownRequestOfAThreadWithoutTheMutexWaitsForIt)
{
    record();
    set_icount(3);
    std::atomic<bool> logged{false};
    std::thread signal_thread([&] {
        replay_shutdown_request(SHUTDOWN_CAUSE_HOST_SIGNAL);
        logged = true;
    });
    usleep(20000);
    EXPECT_FALSE(logged) << "logged while the main thread held the mutex";
    replay_mutex_unlock();
    signal_thread.join();
    replay_mutex_lock();
    EXPECT_EQ(recorded_events(),
              cat({{0x00}, dword(3), {ev(EVENT_SHUTDOWN, SHUTDOWN_CAUSE_HOST_SIGNAL)}, FINISH}));
}

TEST_F(ReplayTest, FalseCheckpointLeavesItsEventPending)
{
    play({CHECKPOINT_CODE(CHECKPOINT_CLOCK_VIRTUAL), EVENT_END});
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_FALSE(replay_exception());
    EXPECT_FALSE(replay_has_interrupt());
    EXPECT_TRUE(replay_has_event());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(replay_state.data_kind, unsigned(EVENT_END));
    EXPECT_FALSE(replay_has_event());
}

TEST_F(ReplayTest, InstructionsToTheNextEventStopAtTheBreakpoint)
{
    play(cat({{0x00}, dword(100), {EVENT_EXCEPTION, EVENT_END}}));
    EXPECT_EQ(replay_get_instructions(), 100);
    replay_break_icount = 5;
    EXPECT_EQ(replay_get_instructions(), 5);
    replay_break_icount = 200;
    EXPECT_EQ(replay_get_instructions(), 100);
    // 60 executed: 40 left; all 100: the exception is next, nothing to run.
    set_icount(60);
    replay_account_executed_instructions();
    EXPECT_EQ(replay_get_instructions(), 40);
    EXPECT_FALSE(replay_has_exception());
    set_icount(100);
    EXPECT_TRUE(replay_has_exception());
    EXPECT_EQ(replay_get_instructions(), 0);
    EXPECT_EQ(replay_state.current_icount, 100u);
    EXPECT_TRUE(replay_exception());
}

TEST_F(ReplayTest, MutexServesThreadsInTicketOrder)
{
    record();
    ASSERT_TRUE(replay_mutex_locked()); // the configuring thread's ticket
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        unsigned long before = replay_mutex_tickets_drawn();
        threads.emplace_back([i, &order] {
            replay_mutex_lock();
            order.push_back(i);
            replay_mutex_unlock();
        });
        // The next thread starts only once this one holds its ticket.
        while (replay_mutex_tickets_drawn() == before) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(order.empty());
    replay_mutex_unlock();
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    replay_mutex_lock();
}

TEST_F(ReplayTest, SyncErrorNamesTheCountsAndThePendingEvent)
{
    play(cat({{0x00}, dword(7), {CHECKPOINT_CODE(CHECKPOINT_RESET)}}));
    EXPECT_DEATH(replay_sync_error("diverged"),
                 "diverged \\(insn total 0/7 left, event 1 is EVENT_INSTRUCTION\\)");
    set_icount(7);
    replay_account_executed_instructions();
    EXPECT_DEATH(replay_sync_error("diverged"),
                 "diverged \\(insn total 7/0 left, event 2 is CHECKPOINT_RESET\\)");
    EXPECT_STREQ(replay_event_name(EVENT_CHAR_READ_ALL_ERROR), "EVENT_CHAR_READ_ALL_ERROR");
    EXPECT_STREQ(replay_event_name(EVENT_SHUTDOWN + 10), "SHUTDOWN_CAUSE_SNAPSHOT_LOAD");
    EXPECT_STREQ(replay_event_name(EVENT_END), "EVENT_END");
}

TEST_F(ReplayTest, ConfigurationAndStartRefusals)
{
    write_file(zuvo_test_tmpdir() + "/killed.rr", Bytes(64, 0));
    write_file(zuvo_test_tmpdir() + "/short.rr", {0x00, 0xe0});
    const std::string dir = zuvo_test_tmpdir();
    const struct {
        std::function<void()> act;
        const char *message;
    } rows[] = {
        {[] { configure("rr=bogus,rrfile=x.rr"); }, "Invalid icount rr option: bogus"},
        {[] { configure("rr=replay"); }, "File name not specified for replay"},
        {[] { configure("rr=record"); }, "File name not specified for replay"},
        {[&] { configure("rr=replay,rrfile=" + dir + "/absent.rr"); },
         "Replay: open .*/absent.rr: No such file or directory"},
        {[&] { configure("rr=record,rrfile=" + dir + "/nodir/x.rr"); },
         "Replay: open .*/nodir/x.rr: No such file or directory"},
        {[&] { configure("rr=replay,rrfile=" + dir + "/killed.rr"); },
         "Replay: invalid input log file version"},
        {[&] { configure("rr=replay,rrfile=" + dir + "/short.rr"); },
         "Replay: invalid input log file version"},
        {[] {
             record();
             replay_add_blocker("-rtc base=localtime");
             replay_add_blocker("-snapshot");
             replay_start();
         },
         "Record/replay: Record/replay is not supported with -snapshot"},
        {[] {
             record();
             use_icount = ICOUNT_DISABLED;
             replay_start();
         },
         "Please enable icount to use record/replay"},
    };
    for (const auto &row : rows) {
        EXPECT_EXIT(row.act(), testing::ExitedWithCode(1), row.message);
    }
    // Without "rr" nothing happens.
    configure("shift=3");
    EXPECT_EQ(replay_mode, REPLAY_MODE_NONE);
}

// ---- The event queue ------------------------------------------------------------------

std::vector<std::string> ran;

struct NamedBH {
    std::string name;
    ZUVOBH *bh;
};

void run_named(void *opaque)
{
    ran.push_back(static_cast<NamedBH *>(opaque)->name);
}

NamedBH *named_bh(const char *name)
{
    NamedBH *n = new NamedBH{name, nullptr};
    n->bh = aio_bh_new(zuvo_get_aio_context(), run_named, n);
    return n;
}

TEST_F(ReplayTest, BottomHalvesAtOneCountShareAnIdAndMatchInQueueOrder)
{
    ran.clear();
    NamedBH *a = named_bh("a"), *b = named_bh("b"), *c = named_bh("c");
    record();
    replay_start();
    set_icount(7);
    replay_bh_schedule_event(a->bh);
    replay_bh_schedule_event(b->bh);
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(replay_can_snapshot());
    replay_async_events();
    EXPECT_TRUE(replay_can_snapshot());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(recorded_events(),
              cat({{0x00}, dword(7), {EVENT_ASYNC}, qword(7), {EVENT_ASYNC}, qword(7), FINISH}));

    // In play the first queued one matches first, whatever was scheduled
    // at other counts; the one of another count waits for its record.
    ran.clear();
    play(cat({{0x00}, dword(7), {EVENT_ASYNC}, qword(7), {EVENT_ASYNC}, qword(7), {EVENT_END}}));
    replay_start();
    set_icount(3);
    replay_bh_schedule_event(c->bh);
    set_icount(7);
    replay_bh_schedule_event(b->bh);
    replay_bh_schedule_event(a->bh);
    replay_account_executed_instructions();
    replay_async_events();
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(replay_state.data_kind, unsigned(EVENT_END));
    EXPECT_TRUE(replay_has_events()); // c: no record names it
    replay_finish();
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "c"})); // flushed at the end
    for (NamedBH *n : {a, b, c}) {
        zuvo_bh_delete(n->bh);
        delete n;
    }
}

TEST_F(ReplayTest, UnscheduledBottomHalfStaysPendingUntilItIsQueued)
{
    ran.clear();
    NamedBH *a = named_bh("a"), *early = named_bh("early");
    play(cat({{EVENT_ASYNC}, qword(9), {CHECKPOINT_CODE(CHECKPOINT_RESET), EVENT_END}}));
    replay_start();
    replay_async_events();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(replay_state.read_event_id, 9u);
    EXPECT_TRUE(replay_has_event());
    set_icount(8);
    replay_bh_schedule_event(early->bh); // another id: no match
    replay_async_events();
    EXPECT_TRUE(ran.empty());
    set_icount(9);
    replay_bh_schedule_event(a->bh);
    replay_async_events();
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    EXPECT_EQ(replay_state.read_event_id, UINT64_MAX);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
    replay_finish();
    for (NamedBH *n : {a, early}) {
        zuvo_bh_delete(n->bh);
        delete n;
    }
}

TEST_F(ReplayTest, ClockWithoutDueEventReturnsTheCachedValue)
{
    play(cat({{ev(EVENT_CLOCK, REPLAY_CLOCK_HOST)},
              qword(1234),
              {CHECKPOINT_CODE(CHECKPOINT_RESET)},
              {ev(EVENT_CLOCK, REPLAY_CLOCK_VIRTUAL_RT)},
              qword(99),
              {EVENT_END}}));
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST, 0), 1234);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST, 0), 1234);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, 0), 0);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_RESET));
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT, 0), 99);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST, 0), 1234);
}

TEST_F(ReplayTest, RecordedClockLandsAtItsCallersCount)
{
    record();
    set_icount(5); // the raw count the caller passes may lie ahead
    EXPECT_EQ(replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, 77, 12), 77);
    set_icount(12);
    EXPECT_EQ(
        recorded_events(),
        cat({{0x00}, dword(12), {ev(EVENT_CLOCK, REPLAY_CLOCK_VIRTUAL_RT)}, qword(77), FINISH}));
}

TEST_F(ReplayTest, InputEventsRoundTrip)
{
    ZuvoInputEvent key = {.type = INPUT_EVENT_KIND_KEY, .key = {.key = 30, .down = true}};
    ZuvoInputEvent abs = {.type = INPUT_EVENT_KIND_ABS,
                          .move = {.axis = INPUT_AXIS_Y, .value = -5}};
    record();
    replay_save_input_event(&key);
    replay_save_input_event(&abs);
    Bytes events = recorded_events();
    EXPECT_EQ(events,
              cat({dword(0), dword(30), {1}, dword(3), dword(1), qword(uint64_t(-5)), FINISH}));
    play(cat({{EVENT_END}, events}));
    ZuvoInputEvent *k = replay_read_input_event();
    ZuvoInputEvent *a = replay_read_input_event();
    EXPECT_EQ(k->type, INPUT_EVENT_KIND_KEY);
    EXPECT_EQ(k->key.key, 30u);
    EXPECT_TRUE(k->key.down);
    EXPECT_EQ(a->type, INPUT_EVENT_KIND_ABS);
    EXPECT_EQ(a->move.axis, INPUT_AXIS_Y);
    EXPECT_EQ(a->move.value, -5);
    delete k;
    delete a;
}

// ---- Logs that do not fit the run -------------------------------------------------------

TEST_F(ReplayTest, LogsThatDoNotFitEndTheReplayInOrder)
{
    const struct {
        const char *name;
        Bytes events;
        std::function<void()> reader;
        const char *what;
    } rows[] = {
        {"random array past the buffer", cat({{EVENT_RANDOM}, dword(0), dword(100), Bytes(100)}),
         [] {
             uint8_t buf[16];
             replay_read_random(buf, sizeof(buf));
         },
         "a random byte count"},
        {"random length short of the request", cat({{EVENT_RANDOM}, dword(0), dword(4), Bytes(4)}),
         [] {
             uint8_t buf[8];
             replay_read_random(buf, sizeof(buf));
         },
         "a random byte count"},
        {"blocking read past the file", cat({{EVENT_CHAR_READ_ALL}, dword(1000), Bytes(3)}),
         [] {
             static uint8_t buf[4096];
             replay_char_read_all_load(buf, sizeof(buf));
         },
         "a character device read"},
        {"blocking read past the buffer", cat({{EVENT_CHAR_READ_ALL}, dword(32), Bytes(32)}),
         [] {
             uint8_t buf[8];
             replay_char_read_all_load(buf, sizeof(buf));
         },
         "a character device read"},
        {"read error that is no error", cat({{EVENT_CHAR_READ_ALL_ERROR}, dword(5)}),
         [] {
             uint8_t buf[8];
             replay_char_read_all_load(buf, sizeof(buf));
         },
         "a character device read error"},
        {"character device past the table",
         cat({{ev(EVENT_ASYNC, REPLAY_ASYNC_EVENT_CHAR_READ), 5}, dword(1), {'x'}}),
         [] { replay_async_events(); }, "a character device"},
        {"network filter past the table",
         cat({{ev(EVENT_ASYNC, REPLAY_ASYNC_EVENT_NET), 0}, dword(0), dword(1), {'x'}}),
         [] { replay_async_events(); }, "a network filter"},
        {"input button 200",
         cat({{ev(EVENT_ASYNC, REPLAY_ASYNC_EVENT_INPUT)},
              dword(INPUT_EVENT_KIND_BTN),
              dword(200),
              {1}}),
         [] { replay_async_events(); }, "an input button"},
        {"input kind 9", cat({{ev(EVENT_ASYNC, REPLAY_ASYNC_EVENT_INPUT)}, dword(9)}),
         [] { replay_async_events(); }, "an input event kind"},
        {"input key past the key codes",
         cat({{ev(EVENT_ASYNC, REPLAY_ASYNC_EVENT_INPUT)},
              dword(INPUT_EVENT_KIND_KEY),
              dword(0x10000),
              {1}}),
         [] { replay_async_events(); }, "an input key"},
        {"input axis 7",
         cat({{ev(EVENT_ASYNC, REPLAY_ASYNC_EVENT_INPUT)},
              dword(INPUT_EVENT_KIND_REL),
              dword(7),
              qword(1)}),
         [] { replay_async_events(); }, "an input axis"},
        {"negative instruction count", cat({{0x00}, dword(0x80000000)}), [] {},
         "an instruction count"},
        {"zero instruction count", cat({{0x00}, dword(0)}), [] {}, "an instruction count"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string message =
            std::string("Replay: ") + row.what + " in the log does not fit this machine";
        EXPECT_EXIT(
            {
                play(row.events);
                replay_start();
                row.reader();
            },
            testing::ExitedWithCode(1), message);
    }
}

TEST_F(ReplayTest, TruncatedPayloadIsAReadError)
{
    EXPECT_EXIT(
        {
            play({ev(EVENT_CLOCK, REPLAY_CLOCK_HOST), 0, 0});
            replay_read_clock(REPLAY_CLOCK_HOST, 0);
        },
        testing::ExitedWithCode(1), "error reading the replay data");
    EXPECT_EXIT(play({0x55}), testing::ExitedWithCode(1), "Replay: unknown event kind 85");
}

// Records past a file size limit, then replays the log.
void record_past_the_size_limit()
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {.rlim_cur = 8192, .rlim_max = RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    record();
    static uint8_t chunk[4096];
    for (int i = 0; i < 8; i++) {
        replay_put_array(chunk, sizeof(chunk));
    }
    replay_finish();
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    Bytes log = read_file(log_path());
    if (log.size() < 4 || log[0] || log[1] || log[2] || log[3]) {
        exit(4);
    }
    configure("rr=replay,rrfile=" + log_path());
}

TEST_F(ReplayTest, LogWhoseWriteFailedIsNotMarkedFinished)
{
    // The file size limit makes the log's writes fail part-way; the log
    // keeps a zero version word, and a replay refuses it.
    EXPECT_EXIT(record_past_the_size_limit(), testing::ExitedWithCode(1),
                "replay write error(.|\n)*Replay: invalid input log file version");
}

// ---- Mutated logs -------------------------------------------------------------------------

void nothing(void *) {}

// Runs as the engine would: instructions only up to the next event.
void run_to(int64_t target)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        set_icount(target);
        return;
    }
    while (timers_state.zuvo_icount < target) {
        int64_t allowed = replay_get_instructions();
        if (allowed <= 0) {
            return; // an event is due first
        }
        set_icount(timers_state.zuvo_icount + MIN(allowed, target - timers_state.zuvo_icount));
        replay_account_executed_instructions();
    }
}

// One session of every kind of record, written in record and consumed in
// play in the same order.
void session()
{
    bool rec = replay_mode == REPLAY_MODE_RECORD;
    uint8_t buf[16] = {1, 2, 3};
    ZUVOBH *bh = aio_bh_new(zuvo_get_aio_context(), nothing, nullptr);
    replay_start();
    run_to(10);
    replay_checkpoint(CHECKPOINT_CLOCK_HOST);
    if (rec) {
        replay_save_clock(REPLAY_CLOCK_HOST, 1234, 10);
        replay_save_random(0, buf, sizeof(buf));
        ZuvoInputEvent key = {.type = INPUT_EVENT_KIND_KEY, .key = {.key = 30, .down = true}};
        replay_input_event(nullptr, &key);
        replay_input_sync_event();
        replay_char_write_event_save(3, 3);
        replay_char_read_all_save_buf(buf, 5);
        replay_char_read_all_save_error(-5);
    } else {
        replay_read_clock(REPLAY_CLOCK_HOST, timers_state.zuvo_icount);
        if (replay_state.data_kind == EVENT_RANDOM) {
            replay_read_random(buf, sizeof(buf));
        }
    }
    run_to(20);
    replay_bh_schedule_event(bh);
    replay_async_events();
    if (!rec) {
        int res, offset;
        if (replay_state.data_kind == EVENT_CHAR_WRITE) {
            replay_char_write_event_load(&res, &offset);
        }
        for (int i = 0; i < 2 && (replay_state.data_kind == EVENT_CHAR_READ_ALL ||
                                  replay_state.data_kind == EVENT_CHAR_READ_ALL_ERROR);
             i++) {
            replay_char_read_all_load(buf, sizeof(buf));
        }
    }
    run_to(30);
    replay_exception();
    replay_interrupt();
    size_t played = 8;
    if (rec || replay_state.data_kind == EVENT_AUDIO_OUT) {
        replay_audio_out(&played);
    }
    size_t captured = rec ? 2 : 4;
    if (rec || replay_state.data_kind == EVENT_AUDIO_IN) {
        replay_audio_in_start(&captured);
        for (size_t i = 0; i < captured; i++) {
            uint64_t left = i, right = ~i;
            replay_audio_in_sample_lr(&left, &right);
        }
        replay_audio_in_finish();
    }
    replay_shutdown_request(SHUTDOWN_CAUSE_GUEST_RESET);
    run_to(45);
    replay_checkpoint(CHECKPOINT_RESET);
    replay_finish();
    zuvo_bh_delete(bh);
}

// Plays LOG in a child; its exit status, or the signal with what it said.
std::string play_in_child(const Bytes &log)
{
    write_file(log_path(), log);
    int err[2];
    if (pipe(err) != 0) {
        return "pipe";
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        set_icount(0);
        configure("rr=replay,rrfile=" + log_path());
        session();
        _exit(0);
    }
    close(err[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(err[0], chunk, sizeof(chunk))) > 0) {
        text.append(chunk, size_t(n));
    }
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) {
        return "";
    }
    // A divergence ends in the synchronisation error or a missing audio
    // record, both of which abort on purpose; anything else is a fault.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT &&
        (text.find("(insn total ") != std::string::npos ||
         text.find("Missing audio") != std::string::npos) &&
        text.find("Assertion") == std::string::npos) {
        return "";
    }
    return "status " + std::to_string(status) + ": " + text;
}

TEST_F(ReplayTest, MutatedLogsEndInOrder)
{
    record();
    session();
    Bytes good = read_file(log_path());
    ASSERT_GT(good.size(), 100u);
    // The recorded session replays to its end.
    EXPECT_EQ(play_in_child(good), "");
    int faults = 0;
    for (const StreamMutation &m : zuvo_test_mutations(good, {}, 186, 400)) {
        std::string fault = play_in_child(m.bytes);
        if (!fault.empty() && faults++ < 10) {
            ADD_FAILURE() << m.what << ": " << fault;
        }
    }
    EXPECT_EQ(faults, 0);
}

// ---- Reverse debugging: the breakpoint, seeking and the commands -------------------

struct SnapshotEntry {
    const char *name;
    uint64_t icount;
    int held; // bdrv_all_has_snapshot's answer for the name
};

struct NearestCase {
    const char *what;
    std::vector<SnapshotEntry> list;
    uint64_t target;
    int want;
};

int held_by_all(const char *name, void *opaque)
{
    for (const SnapshotEntry &e : *static_cast<std::vector<SnapshotEntry> *>(opaque)) {
        if (!strcmp(e.name, name)) {
            return e.held;
        }
    }
    return 0;
}

TEST(ReplaySnapshotChoice, GreatestHeldCountNotAboveTheTargetFirstAmongEquals)
{
    const uint64_t NONE = UINT64_MAX;
    const NearestCase cases[] = {
        {"no snapshots", {}, 100, -1},
        {"at the target itself", {{"a", 0, 1}}, 0, 0},
        {"the greatest, not the last", {{"a", 100, 1}, {"b", 50, 1}}, 120, 0},
        {"one above the target is skipped", {{"a", 50, 1}, {"b", 101, 1}}, 100, 0},
        {"all above", {{"a", 50, 1}}, 49, -1},
        {"equal counts: the first listed", {{"a", 30, 1}, {"b", 20, 1}, {"c", 30, 1}}, 40, 0},
        {"not on every drive", {{"a", 10, 1}, {"b", 20, 0}}, 40, 0},
        {"without a count, even for the greatest target", {{"a", NONE, 1}, {"b", 10, 1}}, NONE, 1},
        {"a failed lookup abandons the search", {{"a", 10, 1}, {"b", 20, -1}}, 40, -1},
    };
    for (const NearestCase &c : cases) {
        std::vector<ZUVOSnapshotInfo> list(c.list.size());
        for (size_t i = 0; i < c.list.size(); i++) {
            snprintf(list[i].name, sizeof(list[i].name), "%s", c.list[i].name);
            list[i].icount = c.list[i].icount;
        }
        std::vector<SnapshotEntry> entries = c.list;
        EXPECT_EQ(
            replay_nearest_snapshot(list.data(), int(list.size()), c.target, held_by_all, &entries),
            c.want)
            << c.what;
    }
}

// Runs the main loop until the machine has stopped (a break's callback).
bool main_loop_until_stopped()
{
    for (int i = 0; i < 100 && runstate_is_running(); i++) {
        main_loop_wait(false);
    }
    return !runstate_is_running();
}

// The main loop's thread holds the BZL where it seeks and breaks.
struct MainLoopLocks {
    MainLoopLocks() { bzl_lock(); }
    ~MainLoopLocks() { bzl_unlock(); }
};

// ---- Entropy ------------------------------------------------------------------------

Bytes entropy;

void take_entropy(void *, const void *data, size_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    entropy.assign(p, p + size);
}

// "rng-builtin" fills requests in a bottom half that is an event of the
// queue: the bytes reach the consumer where the log processes events, not
// on a main-loop pass of their own, and a replay hands over the recorded
// bytes there.
TEST_F(ReplayTest, BuiltinEntropyArrivesAtTheRecordedPointWithTheRecordedBytes)
{
    MainLoopLocks locks;
    Object *obj = object_new("rng-builtin");
    user_creatable_complete(USER_CREATABLE(obj), &error_abort);
    RngBackend *rng = RNG_BACKEND(obj);
    auto log_of = [](const Bytes &bytes, const Bytes &end) {
        return cat({{0x00},
                    dword(5),
                    {EVENT_ASYNC},
                    qword(5),
                    {EVENT_RANDOM},
                    dword(0),
                    dword(uint32_t(bytes.size())),
                    bytes,
                    end});
    };

    entropy.clear();
    record();
    replay_start();
    set_icount(5);
    rng_backend_request_entropy(rng, 16, take_entropy, nullptr);
    main_loop_wait(true);
    EXPECT_TRUE(entropy.empty()) << "delivered outside the log's order";
    replay_async_events();
    ASSERT_EQ(entropy.size(), 16u);
    const Bytes recorded = entropy;
    EXPECT_EQ(recorded_events(), log_of(recorded, FINISH));

    entropy.clear();
    play(log_of(recorded, {EVENT_END}));
    replay_start();
    set_icount(5);
    rng_backend_request_entropy(rng, 16, take_entropy, nullptr);
    main_loop_wait(true);
    EXPECT_TRUE(entropy.empty()) << "delivered outside the log's order";
    replay_account_executed_instructions();
    replay_async_events();
    EXPECT_EQ(entropy, recorded);
    EXPECT_EQ(replay_state.data_kind, unsigned(EVENT_END));
    replay_finish();
    object_unref(obj);
}

// ---- Timers waiting for their checkpoint -------------------------------------------

int timer_runs;

void count_timer_run(void *)
{
    timer_runs++;
}

// A virtual-clock timer due at 5 ns of the instruction-counted clock
// (shift 0), which has just expired; EXTERNAL marks it so.  One armed when
// it is due already would run on the first vCPU instead.
ZUVOTimer *expired_timer(bool external = false)
{
    static AccelOpsClass ops;
    ops.create_vcpu_thread = [](CPUState *) {};
    ops.handle_interrupt = [](CPUState *, int) {};
    ops.get_virtual_clock = icount_get;
    cpus_register_accel(&ops);
    timers_state.icount_time_shift = 0;
    timers_state.zuvo_icount_bias = 0;
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    ZUVOTimer *t =
        timer_new_full(nullptr, ZUVO_CLOCK_VIRTUAL, SCALE_NS,
                       external ? ZUVO_TIMER_ATTR_EXTERNAL : 0, count_timer_run, nullptr);
    timer_mod_ns(t, 5);
    set_icount(5);
    return t;
}

// The vCPU's pass before each stretch: run what the log lets run, then
// the check.
void vcpu_pass()
{
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    replay_check_waiting_timers();
}

// An expired timer waits while the log still holds the instructions of the
// record it expired in and the events after them; it runs at its
// checkpoint.  An external one never needs a checkpoint.
TEST_F(ReplayTest, ExpiredTimerWaitsForItsCheckpointWithinItsRecord)
{
    for (bool external : {false, true}) {
        SCOPED_TRACE(external ? "external" : "guest");
        timer_runs = 0;
        play(cat({{0x00},
                  dword(10),
                  {EVENT_INTERRUPT},
                  {CHECKPOINT_CODE(CHECKPOINT_CLOCK_VIRTUAL)},
                  {0x00},
                  dword(10),
                  {EVENT_END}}));
        ZUVOTimer *t = expired_timer(external);
        vcpu_pass();
        set_icount(7);
        replay_account_executed_instructions();
        vcpu_pass();
        set_icount(10);
        replay_account_executed_instructions();
        vcpu_pass();
        EXPECT_TRUE(replay_interrupt());
        vcpu_pass();
        EXPECT_EQ(timer_runs, 1);
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
        cpus_unregister_accel_for_test();
        if (external) {
            // It ran without the checkpoint, which stays for another timer.
            EXPECT_EQ(replay_state.data_kind, CHECKPOINT_CODE(CHECKPOINT_CLOCK_VIRTUAL));
        } else {
            EXPECT_EQ(replay_state.data_kind, unsigned(EVENT_INSTRUCTION));
        }
        timer_free(t);
        replay_finish();
    }
}

// Without a checkpoint before the next record of instructions the timer
// can never run: the replay ends naming it instead of waiting for good.
TEST_F(ReplayTest, ExpiredTimerWithoutCheckpointIsASyncError)
{
    EXPECT_DEATH(
        {
            play(cat({{0x00}, dword(10), {EVENT_INTERRUPT}, {0x00}, dword(10), {EVENT_END}}));
            expired_timer();
            vcpu_pass();
            set_icount(10);
            replay_account_executed_instructions();
            vcpu_pass();
            if (replay_interrupt()) {
                vcpu_pass();
            }
            fprintf(stderr, "no error\n");
            exit(0);
        },
        "Replay: the log holds no checkpoint for the expired virtual-clock timer due at 5 ns "
        "\\(callback 0x[0-9a-f]+, opaque \\(nil\\)\\) \\(insn total 10/10 left, event 3 is "
        "EVENT_INSTRUCTION\\)");
}

// ---- An interrupt the vCPU cannot take ----------------------------------------------

// Where a replay stands once the vCPU has run all the instructions of the
// log before ITS next records: the vCPU of the test guest (interrupts off
// when BLOCKED, with REQUEST pending) runs, and what happened is printed.
struct RefusedInterruptRow {
    const char *name;
    Bytes after; // the records after ten instructions
    int request;
    bool blocked;
    bool halted = false;
    int sstep = 0;
    bool other_has_work = false; // a second vCPU with a deliverable request
    const char *outcome;         // what the run prints, or the error
};

void run_refused_interrupt_row(const RefusedInterruptRow &row)
{
    play(cat({{0x00}, dword(10), row.after}));
    set_icount(10);
    replay_account_executed_instructions();
    TestCPU *cpu = test_cpu_new();
    TestCPU *other = row.other_has_work ? test_cpu_new() : nullptr;
    if (other) {
        test_cs(other)->interrupt_request = 0x2;
    }
    CPUState *cs = test_cs(cpu);
    cs->interrupt_request = uint32_t(row.request);
    cs->halted = row.halted;
    cs->singlestep_flags = row.sstep;
    cpu->env.irq_blocked = row.blocked;
    test_thread_register();
    int r = cpu_exec(cs);
    fprintf(stderr, "exit %#x, %u taken, next %s\n", unsigned(r), cpu->env.excp_count,
            replay_event_name(replay_state.data_kind));
    exit(0);
}

// With no instruction left before the log's interrupt and the CPU refusing
// what it has, no record can come first to change its state: the replay
// has left the recording's path and says so instead of spinning (or, for a
// halted CPU with interrupts off, going idle for good).  Where a
// record may still come first, a line may still rise, another vCPU may
// take it or a debugger masks it, the replay waits as before.
TEST_F(ReplayTest, AnInterruptTheCpuRefusesWithNothingBeforeItIsASyncError)
{
    const Bytes interrupt_next = {EVENT_INTERRUPT, EVENT_END};
    const RefusedInterruptRow rows[] = {
        {"interrupts off, the line up", interrupt_next, 0x2, true, false, 0, false,
         "Replay: the log delivers an interrupt at icount 10 but the CPU refuses its pending "
         "requests \\(0x2\\) there \\(insn total 10/0 left, event 2 is EVENT_INTERRUPT\\)"},
        {"interrupts on, the line up", interrupt_next, 0x2, false, false, 0, false,
         "exit 0x10000, 1 taken, next EVENT_END"},
        {"interrupts off, the line not up yet", interrupt_next, 0, true, false, 0, false,
         "exit 0x10000, 0 taken, next EVENT_INTERRUPT"},
        {"interrupts off, only a block exit asked", interrupt_next, CPU_INTERRUPT_EXITTB, true,
         false, 0, false, "exit 0x10000, 0 taken, next EVENT_INTERRUPT"},
        {"halted, waiting for the line", interrupt_next, 0, false, true, 0, false,
         "exit 0x10003, 0 taken, next EVENT_INTERRUPT"},
        {"halted with interrupts off, the line up", interrupt_next, 0x2, true, true, 0, false,
         "Replay: the log delivers an interrupt at icount 10 but the CPU refuses its pending "
         "requests \\(0x2\\) there \\(insn total 10/0 left, event 2 is EVENT_INTERRUPT\\)"},
        {"halted with interrupts off, another vCPU can take it", interrupt_next, 0x2, true, true, 0,
         true, "exit 0x10003, 0 taken, next EVENT_INTERRUPT"},
        {"a checkpoint before the interrupt",
         {CHECKPOINT_CODE(CHECKPOINT_CLOCK_VIRTUAL), EVENT_INTERRUPT, EVENT_END},
         0x2,
         true,
         false,
         0,
         false,
         "exit 0x10000, 0 taken, next CHECKPOINT_CLOCK_VIRTUAL"},
        {"instructions before the interrupt", cat({{0x00}, dword(3), {EVENT_INTERRUPT, EVENT_END}}),
         0x2, true, false, 0, false, "exit 0x10000, 0 taken, next EVENT_INSTRUCTION"},
        {"another vCPU can take it", interrupt_next, 0x2, true, false, 0, true,
         "exit 0x10000, 0 taken, next EVENT_INTERRUPT"},
        {"a debugger's step masks it", interrupt_next, 0x2, false, false,
         SSTEP_ENABLE | SSTEP_NOIRQ, false, "exit 0x10000, 0 taken, next EVENT_INTERRUPT"},
    };
    for (const RefusedInterruptRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row in a child of its own: the vCPUs and the log stay there.
        if (strncmp(row.outcome, "Replay:", 7) == 0) {
            EXPECT_EXIT(run_refused_interrupt_row(row), testing::KilledBySignal(SIGABRT),
                        row.outcome);
        } else {
            EXPECT_EXIT(run_refused_interrupt_row(row), testing::ExitedWithCode(0), row.outcome);
        }
    }
}

// ---- An exception the instruction does not raise ----------------------------------

// The log has an exception after ten instructions; the vCPU, with those
// ten run, runs PROG's first instruction, and what happened is printed.
void run_logged_exception_row(void (*prog)(TestProg &))
{
    play(cat({{0x00}, dword(10), {EVENT_EXCEPTION, EVENT_END}}));
    set_icount(10);
    replay_account_executed_instructions();
    TestCPU *cpu = test_cpu_new();
    TestProg p(0x1000);
    prog(p);
    p.load();
    cpu->env.pc = 0x1000;
    test_thread_register();
    int r = cpu_exec(test_cs(cpu));
    fprintf(stderr, "exit %#x, %u taken, next %s\n", unsigned(r), cpu->env.excp_count,
            replay_event_name(replay_state.data_kind));
    exit(0);
}

// Where the log delivers an exception, the instruction there raises it
// and the replay goes on; one that raises nothing has left the recording's
// path, and the replay says so instead of running on outside the count.
TEST_F(ReplayTest, AnExceptionTheInstructionDoesNotRaiseIsASyncError)
{
    EXPECT_EXIT(run_logged_exception_row([](TestProg &p) { p.raise(5).hlt(); }),
                testing::ExitedWithCode(0), "exit 0x[0-9a-f]+, 1 taken, next EVENT_END");
    EXPECT_EXIT(run_logged_exception_row([](TestProg &p) { p.movi(1, 7).movi(2, 8).hlt(); }),
                testing::KilledBySignal(SIGABRT),
                "Replay: the log delivers an exception at icount 10 but the instruction there "
                "raises none \\(insn total 10/0 left, event 2 is EVENT_EXCEPTION\\)");
}

// A replay of 100 instructions before an exception, at count AT.
void play_at(int64_t at)
{
    play(cat({{0x00}, dword(100), {EVENT_EXCEPTION, EVENT_END}}));
    set_icount(at);
    replay_account_executed_instructions();
}

TEST_F(ReplayTest, SeekToTheCurrentCountStopsWithoutAnotherInstruction)
{
    MainLoopLocks locks;
    play_at(40);
    Error *err = nullptr;
    ASSERT_TRUE(replay_seek(40, replay_stop_vm, &err)) << error_get_pretty(err);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_EQ(replay_break_icount, 40u);
    // The vCPU gets no instruction to run; its accounting arms the break.
    EXPECT_EQ(replay_get_instructions(), 0);
    replay_account_executed_instructions();
    ASSERT_TRUE(main_loop_until_stopped());
    EXPECT_EQ(runstate_get(), RUN_STATE_PAUSED);
    EXPECT_EQ(replay_get_current_icount(), 40u);
    EXPECT_EQ(replay_break_icount, UINT64_MAX);
    EXPECT_EQ(replay_break_timer, nullptr);
}

TEST_F(ReplayTest, ForwardSeekWithoutSnapshotReplaysOnToTheTarget)
{
    MainLoopLocks locks;
    play_at(10);
    Error *err = nullptr;
    ASSERT_TRUE(replay_seek(70, replay_stop_vm, &err)) << error_get_pretty(err);
    EXPECT_EQ(replay_get_instructions(), 60);
    set_icount(69);
    replay_account_executed_instructions();
    main_loop_wait(true);
    EXPECT_TRUE(runstate_is_running()) << "stopped one instruction early";
    set_icount(70);
    replay_account_executed_instructions();
    ASSERT_TRUE(main_loop_until_stopped());
    EXPECT_EQ(replay_state.current_icount, 70u);
    EXPECT_EQ(replay_get_instructions(), 30);
}

TEST_F(ReplayTest, BackwardsWithoutSnapshotFailsAndChangesNothing)
{
    MainLoopLocks locks;
    play_at(60);
    RunState before = runstate_get();
    replay_break(80, replay_stop_vm, nullptr);
    ZUVOTimer *timer = replay_break_timer;
    Error *err = nullptr;
    EXPECT_FALSE(replay_seek(59, replay_stop_vm, &err));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "cannot seek to the specified instruction count");
    error_free(err);
    EXPECT_EQ(runstate_get(), before);
    EXPECT_EQ(replay_get_current_icount(), 60u);
    EXPECT_EQ(replay_break_icount, 80u);
    EXPECT_EQ(replay_break_timer, timer);
    // Reverse steps and continues find nothing to go back to either.
    EXPECT_FALSE(replay_reverse_step());
    EXPECT_FALSE(replay_reverse_continue());
    EXPECT_FALSE(replay_running_debug());
    EXPECT_EQ(replay_break_icount, 80u);
    replay_delete_break();
}

TEST_F(ReplayTest, ReverseStepAndContinueAtCountZeroFailUntouched)
{
    MainLoopLocks locks;
    play_at(0);
    RunState before = runstate_get();
    EXPECT_FALSE(replay_reverse_step());
    EXPECT_FALSE(replay_reverse_continue());
    EXPECT_FALSE(replay_running_debug());
    EXPECT_EQ(runstate_get(), before);
    EXPECT_EQ(replay_break_icount, UINT64_MAX);
    EXPECT_EQ(replay_break_timer, nullptr);
}

TEST_F(ReplayTest, BreakCommandsRefuseOutsidePlayModeAndThePast)
{
    MainLoopLocks locks;
    struct Case {
        const char *what;
        std::function<void(Error **)> call;
        const char *error;
    };
    const Case outside[] = {
        {"replay-break", [](Error **e) { zmp_replay_break(5, e); },
         "setting the breakpoint is allowed only in play mode"},
        {"replay-delete-break", [](Error **e) { zmp_replay_delete_break(e); },
         "replay breakpoints are allowed only in play mode"},
        {"replay-seek", [](Error **e) { zmp_replay_seek(5, e); }, "replay must be enabled to seek"},
    };
    for (bool recording : {false, true}) {
        if (recording) {
            record();
        }
        for (const Case &c : outside) {
            Error *err = nullptr;
            c.call(&err);
            ASSERT_TRUE(err) << c.what;
            EXPECT_STREQ(error_get_pretty(err), c.error)
                << c.what << (recording ? " recording" : "");
            error_free(err);
            EXPECT_EQ(replay_break_icount, UINT64_MAX) << c.what;
        }
        replay_finish();
    }

    play_at(60);
    Error *err = nullptr;
    zmp_replay_break(59, &err);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "cannot set breakpoint at the instruction in the past");
    error_free(err);
    EXPECT_EQ(replay_break_icount, UINT64_MAX);
    // The current count is not in the past; a new break replaces the old.
    zmp_replay_break(90, &error_abort);
    zmp_replay_break(60, &error_abort);
    EXPECT_EQ(replay_break_icount, 60u);
    EXPECT_EQ(replay_get_instructions(), 0);
    zmp_replay_delete_break(&error_abort);
    EXPECT_EQ(replay_break_icount, UINT64_MAX);
    EXPECT_EQ(replay_break_timer, nullptr);
    EXPECT_EQ(replay_get_instructions(), 40);
}

} // namespace

// The monitors' output under record/replay: a write the guest never sees
// neither leaves a record nor consumes one, also through a multiplexer whose
// base device takes part; a device's own writes are logged and replayed.
TEST_F(ReplayTest, UnloggedCharWritesLeaveTheLogAlone)
{
    const Bytes logged_write = cat({{EVENT_CHAR_WRITE}, dword(1), dword(1)});
    for (bool mux : {false, true}) {
        SCOPED_TRACE(mux ? "through a multiplexer" : "on the device");
        std::string out = zuvo_test_tmpdir() + "/chr-out";
        Chardev *chr = nullptr;
        auto open = [&] {
            remove(out.c_str());
            std::string spec = "file,id=rr-chr,path=" + out + (mux ? ",mux=on" : "");
            Error *err = nullptr;
            ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("chardev"), spec.c_str(), true, &err);
            ASSERT_TRUE(opts) << error_get_pretty(err);
            chr = zuvo_chr_new_from_opts(opts, nullptr, &error_abort);
            zuvo_opts_del(opts);
            ASSERT_TRUE(chr);
            Chardev *base = mux ? zuvo_chr_find("rr-chr-base") : chr;
            ASSERT_TRUE(base);
            zuvo_chardev_set_replay(base, &error_abort);
        };
        auto close = [&] {
            if (mux) {
                Chardev *base = zuvo_chr_find("rr-chr-base");
                object_unparent(OBJECT(chr));
                object_unparent(OBJECT(base));
            } else {
                object_unparent(OBJECT(chr));
            }
        };
        auto writes = [&] {
            EXPECT_EQ(zuvo_chr_write_unlogged(chr, reinterpret_cast<const uint8_t *>("m"), 1), 1);
            EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("g"), 1), 1);
            EXPECT_EQ(zuvo_chr_write_unlogged(chr, reinterpret_cast<const uint8_t *>("p"), 1), 1);
        };

        record();
        open();
        writes();
        close();
        Bytes events = recorded_events();
        EXPECT_EQ(events, cat({logged_write, FINISH}));
        EXPECT_EQ(read_file(out), (Bytes{'m', 'g', 'p'}));

        play(events);
        open();
        writes();
        // The logged write was consumed: the shutdown is next.
        EXPECT_EQ(replay_state.data_kind, unsigned(FINISH[0]));
        close();
        replay_finish();
        EXPECT_EQ(read_file(out), (Bytes{'m', 'g', 'p'}));
    }
}
