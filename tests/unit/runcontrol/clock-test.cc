// The virtual CPU clock and the tick counter with a fake host clock and
// time-stamp counter: frozen while stopped, continued afterwards, never
// backwards.
#include "fixture.h"
#include "system/cpu-timers.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/stream-util.h"

#include <atomic>
#include <thread>

namespace
{

int64_t fake_ns;
int64_t fake_tsc;

class ClockTest : public RunControlTest
{
  protected:
    void SetUp() override
    {
        RunControlTest::SetUp();
        fake_ns = 1000000000;
        fake_tsc = 5000000;
        cpu_timers_set_host_sources([] { return fake_ns; }, [] { return fake_tsc; });
        cpu_timers_init();
    }

    void TearDown() override
    {
        cpu_disable_ticks();
        cpu_timers_set_host_sources(nullptr, nullptr);
        RunControlTest::TearDown();
    }
};

TEST_F(ClockTest, StoppedTimeDoesNotCount)
{
    cpu_enable_ticks();
    int64_t clock0 = cpu_get_clock(), ticks0 = cpu_get_ticks();
    fake_ns += 3000;
    fake_tsc += 700;
    EXPECT_EQ(cpu_get_clock(), clock0 + 3000);
    EXPECT_EQ(cpu_get_ticks(), ticks0 + 700);

    cpu_disable_ticks();
    int64_t clock_stop = cpu_get_clock(), ticks_stop = cpu_get_ticks();
    fake_ns += 10 * 1000000000ll; // ten seconds stopped
    fake_tsc += 30000000000ll;
    EXPECT_EQ(cpu_get_clock(), clock_stop);
    EXPECT_EQ(cpu_get_ticks(), ticks_stop);

    cpu_enable_ticks();
    EXPECT_EQ(cpu_get_clock(), clock_stop);
    EXPECT_EQ(cpu_get_ticks(), ticks_stop);
    fake_ns += 5;
    fake_tsc += 9;
    EXPECT_EQ(cpu_get_clock(), clock_stop + 5);
    EXPECT_EQ(cpu_get_ticks(), ticks_stop + 9);
}

TEST_F(ClockTest, EnablingOrDisablingTwiceChangesNothing)
{
    cpu_enable_ticks();
    fake_ns += 100;
    cpu_enable_ticks(); // must not subtract the host clock again
    int64_t running = cpu_get_clock();
    fake_ns += 50;
    EXPECT_EQ(cpu_get_clock(), running + 50);
    cpu_disable_ticks();
    int64_t frozen = cpu_get_clock();
    fake_ns += 1000;
    cpu_disable_ticks(); // must not add the host clock again
    EXPECT_EQ(cpu_get_clock(), frozen);
}

TEST_F(ClockTest, ReadersInOtherThreadsSeeEveryStartAndStopWhole)
{
    // With the host clock standing still, starting and stopping never move
    // the clock: a reader that saw the new running flag with the old offset
    // (or the reverse) would read a value one host clock away.  Another
    // thread reads while this one starts and stops (an I/O thread computing
    // a virtual timer's deadline while the machine starts or stops).
    int64_t c0 = cpu_get_clock();
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, wrong{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            if (cpu_get_clock() != c0) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 20000 || reads.load(std::memory_order_relaxed) < 1000; i++) {
        cpu_enable_ticks();
        cpu_disable_ticks();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cpu_get_clock(), c0);
}

TEST_F(ClockTest, TicksNeverGoBackwards)
{
    cpu_enable_ticks();
    fake_tsc += 1000;
    int64_t before = cpu_get_ticks();
    fake_tsc -= 400; // another processor's counter is behind
    EXPECT_EQ(cpu_get_ticks(), before);
    // The step is absorbed: counting resumes from there.
    fake_tsc += 10;
    EXPECT_EQ(cpu_get_ticks(), before + 10);
}

TEST_F(ClockTest, VmStopAndStartFreezeTheClock)
{
    vm_start();
    fake_ns += 100;
    int64_t at_stop = cpu_get_clock();
    vm_stop(RUN_STATE_PAUSED);
    fake_ns += 10 * 1000000000ll;
    vm_start();
    EXPECT_EQ(cpu_get_clock(), at_stop);
    EXPECT_EQ(cpus_get_virtual_clock(), at_stop) << "no accelerator clock: the CPU clock";
}

// A migration carries both counters in the machine's "timer" section: the
// destination's guest goes on from the source's last readings, however
// long either process had run before (a destination whose counters
// restart at zero shows the guest a clock far behind what it read last).
TEST_F(ClockTest, BothCountersTravelInTheTimerSection)
{
    cpu_timers_init(); // start-up again: still one section
    SaveStateEntry *se = zuvo_savevm_find_section("timer", 0);
    ASSERT_NE(se, nullptr) << "the clocks are not in the state stream";
    EXPECT_EQ(zuvo_savevm_entry_opaque(se), &timers_state);
    int sections = 0;
    zuvo_savevm_foreach([&](SaveStateEntry *e) {
        sections += !strcmp(zuvo_savevm_entry_idstr(e), "timer");
        return true;
    });
    EXPECT_EQ(sections, 1);

    // The source ran nine seconds, then stopped for the switchover.
    cpu_enable_ticks();
    fake_ns += 9 * 1000000000ll;
    fake_tsc += 27000000000ll;
    cpu_disable_ticks();
    int64_t clock = cpu_get_clock(), ticks = cpu_get_ticks();
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([](ZUVOFile *f) {
        EXPECT_EQ(vmstate_save_state(f, &vmstate_timers, &timers_state, nullptr, &error_abort), 0);
    });

    // The destination: counters that never ran, on a host whose clock and
    // counter read differently.
    timers_state.cpu_clock_offset = 0;
    timers_state.cpu_ticks_offset = 0;
    timers_state.cpu_ticks_prev = 0;
    fake_ns += 123 * 1000000000ll;
    fake_tsc -= 4000000;
    ZUVOFile *f = zuvo_test_input(bytes);
    zuvo_savevm_entry_set_load_ids(se, vmstate_timers.version_id, zuvo_savevm_entry_section_id(se));
    Error *err = nullptr;
    EXPECT_EQ(zuvo_savevm_entry_load(f, se, &err), 0);
    zuvo_fclose(f);
    error_free(err);
    EXPECT_EQ(cpu_get_clock(), clock);
    EXPECT_EQ(cpu_get_ticks(), ticks);
    cpu_enable_ticks();
    fake_ns += 5;
    fake_tsc += 7;
    EXPECT_EQ(cpu_get_clock(), clock + 5);
    EXPECT_EQ(cpu_get_ticks(), ticks + 7);
}

} // namespace

namespace
{

// What the stream carries of the clocks: the field layout a peer reads.
TEST(TimerSection, DescribesBothOffsetsAndTheCountingSubsections)
{
    EXPECT_STREQ(vmstate_timers.name, "timer");
    EXPECT_EQ(vmstate_timers.version_id, 2);
    EXPECT_EQ(vmstate_timers.minimum_version_id, 1);
    struct Row {
        std::string name, kind;
        size_t offset, size;
        int version;
    };
    std::vector<Row> rows;
    for (const VMStateField *f = vmstate_timers.fields; f->name; f++) {
        rows.push_back({f->name, f->info->name, f->offset, f->size, f->version_id});
    }
    std::vector<Row> expected = {
        {"cpu_ticks_offset", "int64", offsetof(TimersState, cpu_ticks_offset), 8, 0},
        {"unused", "unused_buffer", 0, 8, 0},
        {"cpu_clock_offset", "int64", offsetof(TimersState, cpu_clock_offset), 8, 2},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].kind, expected[i].kind);
        EXPECT_EQ(rows[i].offset, expected[i].offset) << rows[i].name;
        EXPECT_EQ(rows[i].size, expected[i].size) << rows[i].name;
        EXPECT_EQ(rows[i].version, expected[i].version) << rows[i].name;
    }
    const VMStateDescription *icount = vmstate_timers.subsections[0];
    ASSERT_NE(icount, nullptr);
    EXPECT_EQ(vmstate_timers.subsections[1], nullptr);
    EXPECT_STREQ(icount->name, "timer/icount");
    std::vector<std::string> subs;
    for (const VMStateDescription *const *s = icount->subsections; *s; s++) {
        subs.push_back((*s)->name);
    }
    EXPECT_EQ(subs, (std::vector<std::string>{"timer/icount/warp_timer", "timer/icount/timers",
                                              "timer/icount/shift"}));
    EXPECT_EQ(icount->subsections[2]->minimum_version_id, 2);

    // Present only when their state exists.
    TimersState ts;
    EXPECT_FALSE(icount->needed(&ts)) << "instruction counting is off";
    EXPECT_FALSE(icount->subsections[0]->needed(&ts));
    ts.icount_warp_timer = reinterpret_cast<ZUVOTimer *>(&ts);
    EXPECT_TRUE(icount->subsections[0]->needed(&ts));
    EXPECT_FALSE(icount->subsections[1]->needed(&ts));
    EXPECT_FALSE(icount->subsections[2]->needed(&ts));
}

} // namespace
