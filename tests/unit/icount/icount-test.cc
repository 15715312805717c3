// Instruction counting on a fake host clock and a fake vCPU: the option
// checks, the clock arithmetic, the budget split, the adaptive shift, the
// idle warp, the align option's sleeps and warnings, the lock-free clock
// read against a writer, and the checks on a loaded "timer/icount".
#include "runcontrol/fixture.h"
#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/icount.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "system/accel-ops.h"
#include "system/cpu-timers.h"
#include "system/cpus.h"
#include "system/vl-internal.h"
#include "util/config-file.h"
#include "util/option.h"
#include "util/timer.h"

#include <atomic>
#include <string>
#include <thread>

namespace
{

int64_t fake_ns;

// A vCPU as far as the counting reads it: the record and its negative-offset
// words, laid out as a CPU model lays them out.
struct FakeCPU {
    CPUState cs;
    alignas(CPUNegativeOffsetState) CPUNegativeOffsetState neg;
};
static_assert(offsetof(FakeCPU, neg) == CPU_NEG_OFFSET);

void no_vcpu_thread(CPUState *) {}
void no_interrupt(CPUState *, int) {}

void nothing(void *) {}

class IcountTest : public RunControlTest
{
  protected:
    void SetUp() override
    {
        RunControlTest::SetUp();
        static bool once = [] {
            zuvo_register_option_groups();
            static AccelOpsClass ops;
            ops.create_vcpu_thread = no_vcpu_thread;
            ops.handle_interrupt = no_interrupt;
            ops.get_virtual_clock = icount_get;
            cpus_register_accel(&ops);
            return true;
        }();
        (void)once;
        fake_ns = 1000000000;
        cpu_timers_set_host_sources([] { return fake_ns; }, nullptr);
        cpu_timers_init();
        use_icount = ICOUNT_DISABLED;
        icount_sleep = true;
        icount_align_option = false;
        icount_reset_for_test();
        timers_state.zuvo_icount = 0;
        timers_state.zuvo_icount_bias = 0;
        timers_state.icount_time_shift = 0;
        timers_state.last_delta = 0;
        timers_state.vm_clock_warp_start = -1;
        timers_state.cpu_clock_offset = 0;
        cpu = new FakeCPU();
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    }

    void TearDown() override
    {
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
        current_cpu = nullptr;
        delete cpu;
        for (ZUVOTimer *t : timers) {
            timer_free(t);
        }
        timers.clear();
        for (ZUVOTimer **t : {&timers_state.icount_warp_timer, &timers_state.icount_rt_timer,
                              &timers_state.icount_vm_timer}) {
            if (*t) {
                timer_free(*t);
                *t = nullptr;
            }
        }
        use_icount = ICOUNT_DISABLED;
        cpu_disable_ticks();
        cpu_timers_set_host_sources(nullptr, nullptr);
        icount_set_align_sleep(nullptr);
        RunControlTest::TearDown();
    }

    // Applies "-icount ARGS"; the error text, empty on success.
    static std::string configure(const char *args)
    {
        Error *err = nullptr;
        ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("icount"), args, true, &err);
        EXPECT_NE(opts, nullptr) << args;
        if (!opts) {
            error_free(err);
            return "unparsed";
        }
        std::string text;
        if (!icount_configure(opts, &err)) {
            text = error_get_pretty(err);
            error_free(err);
        }
        zuvo_opts_del(opts);
        return text;
    }

    // The machine runs: the clocks count host time from here on.
    static void run_machine()
    {
        drive_runstate_to(RUN_STATE_RUNNING);
        cpu_enable_ticks();
    }

    // A fresh fixture counting with "-icount ARGS", the machine running.
    void start_counting(const char *args)
    {
        TearDown();
        SetUp();
        ASSERT_EQ(configure(args), "");
        run_machine();
    }

    ZUVOTimer *virtual_timer_in(int64_t ns)
    {
        ZUVOTimer *t = timer_new_ns(ZUVO_CLOCK_VIRTUAL, nothing, nullptr);
        timer_mod(t, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + ns);
        timers.push_back(t);
        return t;
    }

    FakeCPU *cpu = nullptr;
    std::vector<ZUVOTimer *> timers;
};

TEST_F(IcountTest, OptionsAreCheckedInOrder)
{
    struct Row {
        const char *args;
        const char *error; // empty: accepted
        int mode;
        int shift;
        bool sleep, align;
    };
    const Row rows[] = {
        {"shift=3", "", ICOUNT_PRECISE, 3, true, false},
        {"shift=0", "", ICOUNT_PRECISE, 0, true, false},
        {"shift=10", "", ICOUNT_PRECISE, 10, true, false},
        {"shift=11", "icount: Invalid shift value", ICOUNT_DISABLED, 0, true, false},
        {"shift=-1", "icount: Invalid shift value", ICOUNT_DISABLED, 0, true, false},
        {"shift=3x", "icount: Invalid shift value", ICOUNT_DISABLED, 0, true, false},
        {"shift=", "icount: Invalid shift value", ICOUNT_DISABLED, 0, true, false},
        {"shift=auto", "", ICOUNT_ADAPTATIVE, 3, true, false},
        {"shift=4,sleep=off", "", ICOUNT_PRECISE, 4, false, false},
        {"shift=5,align=on", "", ICOUNT_PRECISE, 5, true, true},
        {"sleep=off", "", ICOUNT_DISABLED, 0, true, false},
        {"align=on", "Please specify shift option when using align", ICOUNT_DISABLED, 0, true,
         false},
        {"align=off", "Please specify shift option when using align", ICOUNT_DISABLED, 0, true,
         false},
        // The sleep/align clash is found before a bad shift.
        {"shift=99,align=on,sleep=off", "align=on and sleep=off are incompatible",
         ICOUNT_DISABLED, 0, true, false},
        {"shift=auto,align=on", "shift=auto and align=on are incompatible", ICOUNT_DISABLED, 0,
         true, false},
        {"shift=auto,sleep=off", "shift=auto and sleep=off are incompatible", ICOUNT_DISABLED, 0,
         true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args);
        TearDown();
        SetUp();
        EXPECT_EQ(configure(r.args), r.error);
        EXPECT_EQ(use_icount, r.mode);
        EXPECT_EQ(timers_state.icount_time_shift, r.shift);
        EXPECT_EQ(icount_sleep, r.sleep);
        EXPECT_EQ(icount_align_option, r.align);
        bool counting = r.mode != ICOUNT_DISABLED;
        EXPECT_EQ(timers_state.icount_warp_timer != nullptr, counting && r.sleep);
        EXPECT_EQ(timers_state.icount_rt_timer != nullptr, r.mode == ICOUNT_ADAPTATIVE);
        EXPECT_EQ(timers_state.icount_vm_timer != nullptr, r.mode == ICOUNT_ADAPTATIVE);
    }
}

TEST_F(IcountTest, ClockArithmetic)
{
    struct Row {
        int shift;
        int64_t count, ns;
    };
    // icount_to_ns: count << shift.
    for (Row r : {Row{3, 1000, 8000}, Row{0, 1000, 1000}, Row{10, 3, 3072}, Row{3, 0, 0}}) {
        timers_state.icount_time_shift = int16_t(r.shift);
        EXPECT_EQ(icount_to_ns(r.count), r.ns) << r.shift << " " << r.count;
    }
    // icount_round: instructions covering ns, rounded up.
    for (Row r : {Row{3, 1, 1}, Row{3, 8, 1}, Row{3, 9, 2}, Row{3, 0, 0}, Row{0, 7, 7},
                  Row{10, 1025, 2}, Row{10, 1024, 1}}) {
        timers_state.icount_time_shift = int16_t(r.shift);
        EXPECT_EQ(icount_round(r.count), r.ns) << r.shift << " " << r.count;
    }
}

// With shift 3, 1000 instructions advance the clock by 8000 ns, counted
// both while the vCPU runs (its partial budget) and once it stopped.
TEST_F(IcountTest, ExecutedInstructionsDriveTheClock)
{
    ASSERT_EQ(configure("shift=3"), "");
    timers_state.zuvo_icount_bias = 500;
    int64_t start = icount_get();
    EXPECT_EQ(start, 500);

    CPUState *cs = &cpu->cs;
    cs->icount_budget = 70000;
    cpu->neg.icount_decr.u16.low = 0xffff;
    cs->icount_extra = 70000 - 0xffff;
    cpu->neg.icount_decr.u16.low -= 600; // 600 executed so far
    current_cpu = cs;
    cs->running = true;
    cpu->neg.can_do_io = true;
    EXPECT_EQ(icount_get_raw(), 600);
    EXPECT_EQ(icount_get(), start + 600 * 8);
    EXPECT_EQ(cs->icount_budget, 70000 - 600) << "the budget is what is left";
    EXPECT_EQ(icount_get_raw(), 600) << "counted once";

    cpu->neg.icount_decr.u16.low -= 400;
    cs->running = false;
    current_cpu = nullptr;
    EXPECT_EQ(icount_get(), start + 600 * 8) << "a stopped vCPU's count is folded in explicitly";
    icount_update(cs);
    EXPECT_EQ(timers_state.zuvo_icount, 1000);
    EXPECT_EQ(icount_get(), start + 8000);
}

TEST_F(IcountTest, BadIcountReadEndsTheProcess)
{
    ASSERT_EQ(configure("shift=3"), "");
    current_cpu = &cpu->cs;
    cpu->cs.running = true;
    cpu->neg.can_do_io = false;
    EXPECT_EXIT(icount_get_raw(), testing::ExitedWithCode(1), "Bad icount read");
}

// The budget of one run goes into the 16-bit decrementer, the rest into
// icount_extra; the next timer limits it.
TEST_F(IcountTest, BudgetSplitAndTimerLimit)
{
    ASSERT_EQ(configure("shift=3,sleep=off"), "");
    struct Row {
        int64_t timer_ns; // -1: no timer
        int64_t cpu_budget;
        int64_t budget, low, extra;
    };
    const Row rows[] = {
        {-1, 70000, 70000, 0xffff, 4465},
        {-1, 0xffff, 0xffff, 0xffff, 0},
        {-1, 100, 100, 100, 0},
        {800, 70000, 100, 100, 0},   // the timer in 800 ns: 100 instructions
        {801, 70000, 101, 101, 0},   // rounded up
        {1000000, 1 << 30, 125000, 0xffff, 125000 - 0xffff},
    };
    bzl_unlock(); // the round-robin thread prepares without the BZL
    for (const Row &r : rows) {
        SCOPED_TRACE(r.timer_ns);
        ZUVOTimer *t = r.timer_ns >= 0 ? virtual_timer_in(r.timer_ns) : nullptr;
        icount_prepare_for_run(&cpu->cs, r.cpu_budget);
        EXPECT_EQ(cpu->cs.icount_budget, r.budget);
        EXPECT_EQ(cpu->neg.icount_decr.u16.low, r.low);
        EXPECT_EQ(cpu->cs.icount_extra, r.extra);
        int64_t before = timers_state.zuvo_icount;
        cpu->neg.icount_decr.u16.low -= 7;
        icount_process_data(&cpu->cs);
        EXPECT_EQ(timers_state.zuvo_icount, before + 7);
        EXPECT_EQ(cpu->neg.icount_decr.u16.low, 0);
        EXPECT_EQ(cpu->cs.icount_extra, 0);
        EXPECT_EQ(cpu->cs.icount_budget, 0);
        if (t) {
            timer_del(t);
        }
    }
    bzl_lock();

    // No timer: the limit is 2^31 - 1 ns, shared among the vCPUs.
    EXPECT_EQ(icount_percpu_budget(1), (INT32_MAX + 7ll) >> 3);
    EXPECT_EQ(icount_percpu_budget(3), ((INT32_MAX + 7ll) >> 3) / 3);
    virtual_timer_in(16);
    EXPECT_EQ(icount_percpu_budget(3), 2) << "2 instructions: less than one each";
    EXPECT_EQ(icount_percpu_budget(2), 1);
}

// A timer due now gives a zero budget and runs at once.
TEST_F(IcountTest, ZeroBudgetRunsTheDueTimer)
{
    ASSERT_EQ(configure("shift=3,sleep=off"), "");
    static int fired;
    fired = 0;
    ZUVOTimer *t = timer_new_ns(ZUVO_CLOCK_VIRTUAL, [](void *) { fired++; }, nullptr);
    timers.push_back(t);
    timer_mod(t, icount_get());
    bzl_unlock();
    icount_prepare_for_run(&cpu->cs, 1000);
    EXPECT_EQ(cpu->cs.icount_budget, 0);
    EXPECT_EQ(fired, 1);
    icount_process_data(&cpu->cs);
    bzl_lock();
}

// The adaptive rule every second of real time: a guest 150 ms ahead slows
// down, one 150 ms behind speeds up, inside the tolerance nothing moves,
// and the clock does not jump either way.
TEST_F(IcountTest, AdaptiveShiftFollowsRealTime)
{
    struct Row {
        int64_t delta_ms, last_delta_ms;
        int shift_before, shift_after;
    };
    const Row rows[] = {
        {150, 0, 3, 2}, {-150, 0, 3, 4}, {40, 0, 3, 3},   {-40, 0, 3, 3},
        {150, 250, 3, 3}, {-150, -250, 3, 3}, {150, 0, 0, 0}, {-150, 0, 10, 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.delta_ms << " ms, shift " << r.shift_before);
        ASSERT_NO_FATAL_FAILURE(start_counting("shift=auto"));
        fake_ns += 1000000000; // the adjustment timer's period
        int64_t real = cpu_get_clock();
        int64_t guest = real + r.delta_ms * 1000000;
        timers_state.icount_time_shift = int16_t(r.shift_before);
        timers_state.last_delta = r.last_delta_ms * 1000000;
        timers_state.zuvo_icount = guest >> r.shift_before;
        timers_state.zuvo_icount_bias = guest - (timers_state.zuvo_icount << r.shift_before);
        int64_t before = icount_get();
        ASSERT_EQ(before, guest);

        EXPECT_TRUE(zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL_RT));
        EXPECT_EQ(timers_state.icount_time_shift, r.shift_after);
        EXPECT_EQ(timers_state.last_delta, r.delta_ms * 1000000);
        EXPECT_EQ(icount_get(), before) << "the bias keeps the clock continuous";
        EXPECT_TRUE(timer_pending(timers_state.icount_rt_timer)) << "re-armed";
        EXPECT_EQ(timer_expire_time_ns(timers_state.icount_rt_timer),
                  (real / 1000000 + 1000) * 1000000);
        // The new shift counts the next instructions.
        timers_state.zuvo_icount += 10;
        EXPECT_EQ(icount_get(), before + (10 << r.shift_after));
    }
}

TEST_F(IcountTest, AdaptiveShiftRestsWhileStopped)
{
    ASSERT_EQ(configure("shift=auto"), "");
    timers_state.cpu_clock_offset = 2000000000; // stopped at 2 s
    timers_state.zuvo_icount = 100000000;       // 800 ms of instructions
    EXPECT_TRUE(zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL_RT));
    EXPECT_TRUE(zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL));
    EXPECT_EQ(timers_state.icount_time_shift, 3);
    EXPECT_EQ(timers_state.last_delta, 0);
}

// The virtual-time trigger: 100 ms of guest time, re-armed first.
TEST_F(IcountTest, AdaptiveVirtualTrigger)
{
    ASSERT_EQ(configure("shift=auto"), "");
    run_machine();
    EXPECT_EQ(timer_expire_time_ns(timers_state.icount_vm_timer), 100000000);
    timers_state.zuvo_icount = 100000000 / 8; // 100 ms of instructions, no real time
    EXPECT_TRUE(zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL));
    EXPECT_EQ(timers_state.icount_time_shift, 2) << "100 ms ahead: slower";
    EXPECT_EQ(timer_expire_time_ns(timers_state.icount_vm_timer), 200000000);
}

// sleep=off: an idle guest jumps to its next timer at once; with no timer
// it only warns, once.
TEST_F(IcountTest, WarpWithSleepOff)
{
    ASSERT_EQ(configure("shift=3,sleep=off"), "");
    run_machine();
    testing::internal::CaptureStderr();
    icount_start_warp_timer();
    icount_start_warp_timer();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(icount_get(), 0) << "no timer: virtual time stands still";
    size_t first = err.find("icount sleep disabled and no active timers");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("icount sleep disabled", first + 1), std::string::npos) << "once: " << err;

    ZUVOTimer *t = virtual_timer_in(5000);
    icount_start_warp_timer();
    EXPECT_EQ(icount_get(), 5000);
    EXPECT_TRUE(zuvo_clock_expired(ZUVO_CLOCK_VIRTUAL));
    timer_del(t);

    // A timer that is due already needs no warp.
    t = virtual_timer_in(0);
    icount_start_warp_timer();
    EXPECT_EQ(icount_get(), 5000);
}

// sleep=on: the warp waits for real time and accounts what passed; in
// adaptive mode never beyond real time.
TEST_F(IcountTest, WarpWithSleepOnFollowsRealTime)
{
    struct Row {
        const char *args;
        int64_t lost_ns;  // real time passed before the guest went idle
        int64_t executed; // instructions run during the wait
        int64_t expect_clock;
    };
    const Row rows[] = {
        {"shift=3", 0, 250, 3000 + 2000}, // precise: the whole wait
        {"shift=3", 5000, 0, 3000},       // precise: only the wait
        {"shift=auto", 0, 250, 3000},     // adaptive: up to real time
        {"shift=auto", 0, 1000, 8000},    // already ahead: no warp at all
        {"shift=auto", 5000, 0, 3000},    // the time lost before is not the warp's
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.args << " " << r.lost_ns << " " << r.executed);
        ASSERT_NO_FATAL_FAILURE(start_counting(r.args));
        fake_ns += r.lost_ns;
        virtual_timer_in(1000000);
        icount_start_warp_timer();
        EXPECT_EQ(timers_state.vm_clock_warp_start, r.lost_ns);
        ASSERT_TRUE(timer_pending(timers_state.icount_warp_timer));
        EXPECT_EQ(timer_expire_time_ns(timers_state.icount_warp_timer), r.lost_ns + 1000000);
        fake_ns += 3000;
        timers_state.zuvo_icount = r.executed;
        icount_account_warp_timer();
        EXPECT_EQ(icount_get(), r.expect_clock);
        EXPECT_EQ(timers_state.vm_clock_warp_start, -1);
        EXPECT_FALSE(timer_pending(timers_state.icount_warp_timer));
        icount_account_warp_timer();
        EXPECT_EQ(icount_get(), r.expect_clock) << "one warp is accounted once";
    }
}

// The warp adds the real time waited since it began; in adaptive mode cut
// to how far the guest is behind real time (nothing when it is ahead).
// Both clocks are scripted: the real one at 10000 ns when the warp is
// accounted, the guest's through its instruction count (shift 3).
TEST_F(IcountTest, WarpAddsTheWaitCutAtRealTime)
{
    struct Row {
        const char *args;
        int64_t warp_start;
        int64_t executed;
        int64_t expect_bias;
    };
    const Row rows[] = {
        {"shift=auto", 7000, 0, 3000},    // far behind: the wait only
        {"shift=auto", 10000, 0, 0},      // far behind, nothing waited: nothing
        {"shift=auto", 7000, 1000, 2000}, // behind by less than the wait
        {"shift=auto", 7000, 1250, 0},    // at real time
        {"shift=auto", 7000, 2000, 0},    // ahead of real time
        {"shift=3", 7000, 2000, 3000},    // precise: the whole wait, ahead or not
        {"shift=3", 7000, 0, 3000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.args << " " << r.warp_start << " " << r.executed);
        ASSERT_NO_FATAL_FAILURE(start_counting(r.args));
        fake_ns += 10000;
        ASSERT_EQ(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL_RT), 10000);
        timers_state.zuvo_icount = r.executed;
        timers_state.vm_clock_warp_start = r.warp_start;
        icount_account_warp_timer();
        EXPECT_EQ(timers_state.zuvo_icount_bias, r.expect_bias);
        EXPECT_EQ(timers_state.vm_clock_warp_start, -1);
    }
}

// The warp timer fires when its warp can take the virtual clock to the
// guest's timer: in adaptive mode a guest that ran ahead waits out its lead
// first.  Fired any earlier, the limited warp would end short of the timer
// with every vCPU still idle, and the guest would stand still until
// something else woke the main loop.
TEST_F(IcountTest, WarpTimerWaitsOutTheLead)
{
    struct Row {
        const char *args;
        int64_t executed; // instructions run before the guest went idle
        int64_t real_ns;  // real time passed meanwhile
        int64_t expect_wait;
    };
    const Row rows[] = {
        {"shift=3", 625, 0, 1000000},           // precise: the wait alone
        {"shift=auto", 0, 0, 1000000},          // adaptive, on time
        {"shift=auto", 625, 0, 5000 + 1000000}, // adaptive, 5 us ahead
        {"shift=auto", 125, 2000, 1000000},     // adaptive, behind real time
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.args << " " << r.executed);
        ASSERT_NO_FATAL_FAILURE(start_counting(r.args));
        timers_state.zuvo_icount = r.executed;
        fake_ns += r.real_ns;
        ZUVOTimer *t = virtual_timer_in(1000000);
        int64_t idle_at = cpu_get_clock();
        icount_start_warp_timer();
        ASSERT_TRUE(timer_pending(timers_state.icount_warp_timer));
        int64_t expiry = timer_expire_time_ns(timers_state.icount_warp_timer);
        EXPECT_EQ(expiry - idle_at, r.expect_wait);

        fake_ns += expiry - idle_at;
        EXPECT_TRUE(zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL_RT));
        EXPECT_EQ(timers_state.vm_clock_warp_start, -1);
        EXPECT_TRUE(zuvo_clock_expired(ZUVO_CLOCK_VIRTUAL))
            << "the clock is at " << icount_get() << ", the timer at " << timer_expire_time_ns(t);
        if (use_icount == ICOUNT_ADAPTATIVE) {
            EXPECT_LE(icount_get(), cpu_get_clock()) << "never beyond real time";
        }
    }
}

TEST_F(IcountTest, WarpExpiryAccountsTheWait)
{
    ASSERT_EQ(configure("shift=3"), "");
    run_machine();
    ZUVOTimer *t = virtual_timer_in(4000);
    icount_start_warp_timer();
    fake_ns += 4000;
    EXPECT_TRUE(zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL_RT));
    EXPECT_EQ(icount_get(), 4000);
    EXPECT_TRUE(zuvo_clock_expired(ZUVO_CLOCK_VIRTUAL));
    timer_del(t);

    // Not running: no warp begins.
    drive_runstate_to(RUN_STATE_PAUSED);
    virtual_timer_in(1000);
    icount_start_warp_timer();
    EXPECT_EQ(timers_state.vm_clock_warp_start, -1);
}

// align=on: the lead is slept off once above 3 ms, in whole milliseconds.
TEST_F(IcountTest, AlignSleepsOffTheLead)
{
    static uint64_t slept;
    icount_set_align_sleep([](uint64_t us) { slept += us; });
    struct Row {
        int shift;
        int64_t diff, executed;
        uint64_t sleep_us;
        int64_t diff_after;
    };
    const Row rows[] = {
        {3, 0, 375000, 0, 3000000},          // exactly 3 ms: no sleep
        {3, 0, 375001, 3000, 0},             // above: 3 ms, lead dropped
        {10, 0, 10000, 10000, 0},            // 10.24 ms: 10 ms
        {0, -5000000, 1000, 0, -4999000},    // late: never sleeps
        {3, 2999992, 1, 0, 3000000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.shift << " " << r.executed);
        icount_align_option = true;
        timers_state.icount_time_shift = int16_t(r.shift);
        slept = 0;
        SyncClocks sc;
        sc.diff_clk = r.diff;
        sc.last_cpu_icount = 500000;
        cpu->neg.icount_decr.u16.low = 0;
        cpu->cs.icount_extra = 500000 - r.executed;
        align_clocks(&sc, &cpu->cs);
        EXPECT_EQ(slept, r.sleep_us);
        EXPECT_EQ(sc.diff_clk, r.diff_after);
        EXPECT_EQ(sc.last_cpu_icount, 500000 - r.executed);
    }
    icount_align_option = false;
    slept = 0;
    SyncClocks sc;
    sc.diff_clk = 1000000000;
    align_clocks(&sc, &cpu->cs);
    EXPECT_EQ(slept, 0u) << "only with align=on";
}

// The late warning: at most every 2 s, when the lateness leaves the
// announced band, at most 100 times.
TEST_F(IcountTest, LateWarningIsRateLimited)
{
    icount_align_option = true;
    struct Row {
        int64_t real_ns, late_ns;
        const char *printed; // empty: nothing
    };
    const Row rows[] = {
        {2000000000, 3200000000, "Warning: The guest is now late by 3.0 to 4.0 seconds\n"},
        {3000000000, 9000000000, ""},          // less than 2 s later
        {4100000000, 3200000000, ""},          // inside the band
        {6200000000, 5500000000, "Warning: The guest is now late by 5.0 to 6.0 seconds\n"},
        {8300000000, 1000000000, "Warning: The guest is now late by 1.0 to 2.0 seconds\n"},
        {10400000000, -500000000, "Warning: The guest is now late by 0.0 to 1.0 seconds\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.real_ns);
        SyncClocks sc;
        sc.realtime_clock = r.real_ns;
        sc.diff_clk = -r.late_ns;
        testing::internal::CaptureStdout();
        print_delay(&sc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    }
    int printed = 0;
    for (int i = 0; i < 200; i++) {
        SyncClocks sc;
        sc.realtime_clock = 20000000000ll + i * 2000000000ll;
        sc.diff_clk = -(i % 2 ? 1000000000ll : 9000000000ll);
        testing::internal::CaptureStdout();
        print_delay(&sc);
        printed += !testing::internal::GetCapturedStdout().empty();
    }
    EXPECT_EQ(printed, 100 - 4);
}

// Readers take no lock: a reader racing a writer that moves the count and
// the bias together must never see one without the other.
TEST_F(IcountTest, ClockReaderRetriesAgainstAWriter)
{
    ASSERT_EQ(configure("shift=3"), "");
    constexpr int64_t clock = 1 << 30;
    timers_state.zuvo_icount_bias = clock;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            zuvo_spin_lock(&timers_state.vm_clock_lock);
            seqlock_write_begin(&timers_state.vm_clock_seqlock);
            zatomic_set(&timers_state.zuvo_icount, timers_state.zuvo_icount + 1);
            zatomic_set(&timers_state.zuvo_icount_bias, timers_state.zuvo_icount_bias - 8);
            seqlock_write_end(&timers_state.vm_clock_seqlock);
            zuvo_spin_unlock(&timers_state.vm_clock_lock);
        }
    });
    // Read until the writer has made many changes (a cap for a stalled one).
    int torn = 0;
    int64_t end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    for (int i = 0; (i < 200000 || zatomic_read(&timers_state.zuvo_icount) < 20000) &&
                    g_get_monotonic_time() < end;
         i++) {
        torn += icount_get() != clock;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(timers_state.zuvo_icount, 20000);
}

// A stream of a counting machine, then the same stream crafted: a shift
// outside 0-10, a negative count, a clock below zero, and the other mode.
TEST_F(IcountTest, LoadedCountingStateIsChecked)
{
    struct Row {
        const char *saved_args;
        int shift;
        int64_t icount, bias;
        const char *loaded_args; // nullptr: no counting
        const char *error;       // empty: loads
    };
    const Row rows[] = {
        {"shift=auto", 4, 1000, -3000, "shift=auto", ""},
        {"shift=auto", 11, 1000, 0, "shift=auto", "icount_time_shift 11 is outside 0-10"},
        {"shift=auto", 255, 1000, 0, "shift=auto", "icount_time_shift 255 is outside 0-10"},
        {"shift=auto", -1, 1000, 0, "shift=auto", "icount_time_shift -1 is outside 0-10"},
        {"shift=3", 3, -1, 0, "shift=3", "zuvo_icount -1 is negative"},
        {"shift=3", 3, 1000, -8001, "shift=3", "gives no valid clock"},
        {"shift=3", 3, INT64_MAX / 4, 0, "shift=3", "gives no valid clock"},
        {"shift=3", 3, 1000, 0, "shift=5", ""},
        {"shift=3", 3, 1000, 0, nullptr, "saved with instruction counting"},
        {"shift=3,sleep=off", 3, 1000, 0, nullptr, "saved with instruction counting"},
        {"shift=3", 3, 1000, 0, "shift=auto", "a fixed shift, this machine's is adaptive"},
        {"shift=auto", 3, 1000, 0, "shift=3", "adaptive (shift=auto), this machine's is a fixed"},
        {nullptr, 0, 0, 0, "shift=3", "saved without instruction counting"},
        {"shift=3", 3, 1000, 0, "shift=3,sleep=off", "no warp timer (-icount sleep=off)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.saved_args << " " << r.shift << " " << r.icount);
        TearDown();
        SetUp();
        if (r.saved_args) {
            ASSERT_EQ(configure(r.saved_args), "");
        }
        timers_state.icount_time_shift = int16_t(r.shift);
        timers_state.zuvo_icount = r.icount;
        timers_state.zuvo_icount_bias = r.bias;
        std::vector<uint8_t> bytes = zuvo_test_save_bytes([](ZUVOFile *f) {
            EXPECT_EQ(vmstate_save_state(f, &vmstate_timers, &timers_state, nullptr, &error_abort),
                      0);
        });

        TearDown();
        SetUp();
        if (r.loaded_args) {
            ASSERT_EQ(configure(r.loaded_args), "");
        }
        ZUVOFile *f = zuvo_test_input(bytes);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_timers, &timers_state, vmstate_timers.version_id,
                                     &err);
        zuvo_fclose(f);
        if (!*r.error) {
            EXPECT_EQ(ret, 0) << (err ? error_get_pretty(err) : "");
            EXPECT_EQ(timers_state.zuvo_icount, r.icount);
            EXPECT_EQ(timers_state.zuvo_icount_bias, r.bias);
        } else {
            EXPECT_NE(ret, 0);
            ASSERT_NE(err, nullptr);
            EXPECT_NE(std::string(error_get_pretty(err)).find(r.error), std::string::npos)
                << error_get_pretty(err);
        }
        error_free(err);
    }
}

} // namespace
