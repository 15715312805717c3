// The 8254 through its ports at 0x40, on a virtual clock driven by a fake
// host clock: counts and outputs at every tick against the counting rules
// worked out here, latches, gates, the interrupt line of channel 0 and its
// control input, and the checks on a loaded state.
#include "util/osdep.h"
#include "hw/timer/i8254.h"
#include "hw/core/gpio.h"
#include "migration/vmstate.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "hw/timer/pit-fixture.h"

#include <vector>

namespace
{
std::vector<int> line_levels;

void record_line(void *, int, int level)
{
    if (line_levels.empty() || line_levels.back() != level) {
        line_levels.push_back(level);
    }
}

// The counting rules, worked out from the elapsed ticks d of a count n.
int want_count(int mode, int64_t n, int64_t d)
{
    switch (mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        return (int)(((n - d) % 65536 + 65536) % 65536);
    case 3:
        return (int)(n - (2 * d) % n);
    default:
        return (int)(n - d % n);
    }
}

int want_out(int mode, int64_t n, int64_t d)
{
    switch (mode) {
    case 2:
        return d != 0 && d % n == 0;
    case 3:
        return d % n < (n + 1) / 2;
    case 4:
    case 5:
        return d == n;
    default:
        return d >= n;
    }
}
} // namespace

class PitTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static PITCommonState *made;
        if (!made) {
            ISADevice *dev = test_pit::pit_at_0x40();
            zdev_connect_gpio_out(DEVICE(dev), 0, zuvo_allocate_irq(record_line, nullptr, 0));
            made = PIT_COMMON(dev);
            // The control input before any reset finds a usable count.
            zuvo_set_irq(zdev_get_gpio_in(DEVICE(dev), 0), 1);
        }
        pit = made;
        device_cold_reset(DEVICE(pit));
        zuvo_set_irq(zdev_get_gpio_in(DEVICE(pit), 0), 1);
        line_levels.clear();
    }

    static int64_t now() { return test_pit::now(); }
    static void set_time(int64_t vt) { test_pit::set_time(vt); }
    static int64_t tick_time(int64_t load, int64_t ticks)
    {
        return test_pit::tick_time(load, ticks);
    }
    // Programs CH in MODE with a word count; returns the load time.
    static int64_t start(int ch, int mode, uint32_t count)
    {
        cpu_outb(0x43, ch << 6 | 0x30 | mode << 1);
        cpu_outb(0x40 + ch, count & 0xff);
        cpu_outb(0x40 + ch, (count >> 8) & 0xff);
        return now();
    }
    static int latched_count(int ch)
    {
        cpu_outb(0x43, ch << 6);
        int lo = cpu_inb(0x40 + ch);
        return lo | cpu_inb(0x40 + ch) << 8;
    }
    static uint8_t status(int ch)
    {
        cpu_outb(0x43, 0xe0 | 2 << ch);
        return cpu_inb(0x40 + ch);
    }

    PITCommonState *pit = nullptr;
};

TEST_F(PitTest, CountAndOutputAtEveryTick)
{
    for (int mode = 0; mode < 8; mode++) {
        for (uint32_t n : {1u, 2u, 3u, 0x10000u}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " count " << n);
            int64_t load = start(2, mode, n & 0xffff);
            ASSERT_EQ(pit->channels[2].count, (int)n);
            int bad = 0;
            for (int64_t d = 0; d <= 2 * (int64_t)n + 2 && bad < 5; d++) {
                set_time(tick_time(load, d));
                int count = latched_count(2);
                int out = status(2) >> 7;
                if (count != (want_count(mode, n, d) & 0xffff) || out != want_out(mode, n, d)) {
                    ADD_FAILURE() << "tick " << d << ": count " << count << " out " << out;
                    bad++;
                }
            }
        }
    }
}

TEST_F(PitTest, CountingShapes)
{
    // Mode 3 counts down by two a tick, mode 2 from the count down to 1.
    int64_t load = start(2, 3, 10);
    std::vector<int> seen;
    for (int d = 0; d < 6; d++) {
        set_time(tick_time(load, d));
        seen.push_back(latched_count(2));
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 8, 6, 4, 2, 10}));
    load = start(2, 2, 4);
    seen.clear();
    for (int d = 0; d < 6; d++) {
        set_time(tick_time(load, d));
        seen.push_back(latched_count(2));
    }
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1, 4, 3}));
    // Modes 0 and 1 stay high once the count has run out; 4 and 5 pulse once.
    for (int mode : {0, 1, 4, 5}) {
        load = start(2, mode, 5);
        std::vector<int> outs;
        for (int d = 3; d < 9; d++) {
            set_time(tick_time(load, d));
            outs.push_back(status(2) >> 7);
        }
        std::vector<int> want =
            mode < 2 ? std::vector<int>{0, 0, 1, 1, 1, 1} : std::vector<int>{0, 0, 1, 0, 0, 0};
        EXPECT_EQ(outs, want) << "mode " << mode;
    }
}

TEST_F(PitTest, ByteAccessModesAndZeroCount)
{
    cpu_outb(0x43, 0x90); // channel 2, low byte only, mode 0
    cpu_outb(0x42, 0x34);
    EXPECT_EQ(pit->channels[2].count, 0x34);
    cpu_outb(0x42, 0x00);
    EXPECT_EQ(pit->channels[2].count, 0x10000);
    cpu_outb(0x43, 0xa0); // high byte only
    cpu_outb(0x42, 0x12);
    EXPECT_EQ(pit->channels[2].count, 0x1200);
    EXPECT_EQ(cpu_inb(0x42), 0x12);
    EXPECT_EQ(cpu_inb(0x43), 0);
}

TEST_F(PitTest, AControlWordLeavesTheCountRunning)
{
    int64_t load = start(2, 0, 1000);
    set_time(tick_time(load, 10));
    cpu_outb(0x43, 0xb4); // mode 2, no new count
    EXPECT_EQ(pit->channels[2].count_load_time, load);
    EXPECT_EQ(latched_count(2), 990);
    set_time(tick_time(load, 1000));
    EXPECT_EQ(status(2) >> 7, 1); // mode 2 at a multiple of the count
}

TEST_F(PitTest, LatchPrecedence)
{
    int64_t load = start(2, 0, 500);
    set_time(tick_time(load, 7));
    cpu_outb(0x43, 0x80);
    set_time(tick_time(load, 20));
    cpu_outb(0x43, 0x80); // the unread first latch wins
    EXPECT_EQ(cpu_inb(0x42) | cpu_inb(0x42) << 8, 493);
    // Status and count latched together: the status is read first.
    cpu_outb(0x43, 0xc8);
    EXPECT_EQ(cpu_inb(0x42), 0x30); // out 0, word access, mode 0, binary
    EXPECT_EQ(cpu_inb(0x42) | cpu_inb(0x42) << 8, 480);
    // An unread status is not replaced by a later read-back.
    set_time(tick_time(load, 600));
    cpu_outb(0x43, 0xe8);
    cpu_outb(0x43, 0xe8);
    EXPECT_EQ(cpu_inb(0x42), 0xb0);
    // Without latches the word is read low, then high, live.
    int lo = cpu_inb(0x42);
    EXPECT_EQ(lo | cpu_inb(0x42) << 8, want_count(0, 500, 600));
}

TEST_F(PitTest, GateRestartsOnlyTheRestartingModes)
{
    for (int mode = 0; mode < 6; mode++) {
        SCOPED_TRACE(mode);
        pit_set_gate(ISA_DEVICE(pit), 2, 0);
        int64_t load = start(2, mode, 300);
        set_time(tick_time(load, 50));
        pit_set_gate(ISA_DEVICE(pit), 2, 1);
        bool restarts = mode == 1 || mode == 2 || mode == 3 || mode == 5;
        EXPECT_EQ(pit->channels[2].gate, 1);
        EXPECT_EQ(pit->channels[2].count_load_time, restarts ? now() : load);
        EXPECT_EQ(latched_count(2), restarts ? 300 : want_count(mode, 300, 50));
        // A gate that stays high restarts nothing.
        set_time(now() + 1000);
        int64_t before = pit->channels[2].count_load_time;
        pit_set_gate(ISA_DEVICE(pit), 2, 1);
        EXPECT_EQ(pit->channels[2].count_load_time, before);
    }
    PITChannelInfo info;
    pit_get_channel_info(ISA_DEVICE(pit), 2, &info);
    EXPECT_EQ(info.gate, 1);
    EXPECT_EQ(info.mode, 5);
    EXPECT_EQ(info.initial_count, 300);
}

TEST_F(PitTest, ChannelZeroLineFollowsEachTransition)
{
    int64_t load = start(0, 2, 100);
    EXPECT_EQ(line_levels, (std::vector<int>{0}));
    // Each firing drives the line to the level of its own transition; one
    // rising edge a period reaches the interrupt controller.
    for (int64_t tick : {99, 150, 250, 1050}) {
        set_time(tick_time(load, tick));
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
        int rises = 0;
        for (size_t i = 1; i < line_levels.size(); i++) {
            rises += line_levels[i] == 1;
        }
        EXPECT_EQ(rises, tick / 100) << "tick " << tick;
        EXPECT_GT(pit->channels[0].next_transition_time, now());
        EXPECT_EQ(timer_expire_time_ns(pit->channels[0].irq_timer),
                  pit->channels[0].next_transition_time);
    }
    // In mode 0 the line rises once, and nothing more is armed.
    line_levels.clear();
    load = start(0, 0, 50);
    set_time(tick_time(load, 500));
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(line_levels, (std::vector<int>{0, 1}));
    EXPECT_EQ(pit->channels[0].next_transition_time, -1);
    EXPECT_EQ(timer_expire_time_ns(pit->channels[0].irq_timer), -1);
}

TEST_F(PitTest, ControlInputSwitchesInterruptsOffAndOn)
{
    int64_t load = start(0, 0, 100);
    EXPECT_EQ(line_levels, (std::vector<int>{0}));
    zuvo_irq control = zdev_get_gpio_in(DEVICE(pit), 0);
    zuvo_set_irq(control, 0);
    set_time(tick_time(load, 150));
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(line_levels, (std::vector<int>{0}));
    EXPECT_EQ(latched_count(0), want_count(0, 100, 150));
    zuvo_set_irq(control, 1);
    EXPECT_EQ(line_levels, (std::vector<int>{0, 1}));
}

TEST_F(PitTest, LoadedStateIsChecked)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(pit)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "i8254");
    EXPECT_EQ(vmsd->version_id, 3);
    PITCommonState saved = *pit;
    struct Case {
        int ch, count, mode;
        bool ok;
    } cases[] = {
        {0, 1, 0, true},        {1, 0x10000, 7, true}, {2, 0, 3, false},
        {0, 0x10001, 3, false}, {1, -5, 2, false},     {2, 100, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ch << " " << c.count << " " << c.mode);
        for (int i = 0; i < 3; i++) {
            pit->channels[i].count = 0x10000;
            pit->channels[i].mode = 3;
        }
        pit->channels[c.ch].count = c.count;
        pit->channels[c.ch].mode = c.mode;
        EXPECT_EQ(vmsd->post_load(pit, 3) == 0, c.ok);
    }
    // A good state re-arms channel 0's timer at its next transition.
    for (int i = 0; i < 3; i++) {
        pit->channels[i] = saved.channels[i];
    }
    pit->channels[0].next_transition_time = now() + 12345;
    EXPECT_EQ(vmsd->post_load(pit, 3), 0);
    EXPECT_EQ(timer_expire_time_ns(pit->channels[0].irq_timer), now() + 12345);
    pit->channels[0].next_transition_time = -1;
    EXPECT_EQ(vmsd->post_load(pit, 3), 0);
    EXPECT_EQ(timer_expire_time_ns(pit->channels[0].irq_timer), -1);
}

TEST_F(PitTest, RealizeRejectsAPortOutsideTheSpace)
{
    for (uint32_t base : {0xffffffffu, 0xfffdu}) {
        ISADevice *dev = isa_new(TYPE_I8254);
        object_property_set_uint(OBJECT(dev), "iobase", base, &error_abort);
        Error *err = nullptr;
        EXPECT_FALSE(isa_realize(dev, isabus, &err));
        ASSERT_NE(err, nullptr);
        g_autofree char *want =
            g_strdup_printf("i8254 iobase 0x%x is not a block of four ports", base);
        EXPECT_STREQ(error_get_pretty(err), want);
        error_free(err);
        object_unref(OBJECT(dev));
    }
}

TEST_F(PitTest, StateDescriptionLayout)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(pit)->vmsd;
    EXPECT_EQ(vmsd->minimum_version_id, 2);
    const VMStateField *f = vmsd->fields;
    EXPECT_EQ(f[0].offset, offsetof(PITCommonState, channels[0].irq_disabled));
    EXPECT_EQ(f[0].version_id, 3);
    EXPECT_EQ(f[1].num, 3);
    EXPECT_EQ(f[1].size, sizeof(PITChannelState));
    EXPECT_EQ(f[2].offset, offsetof(PITCommonState, channels[0].next_transition_time));
    EXPECT_EQ(f[3].name, nullptr);
    const VMStateDescription *ch = f[1].vmsd;
    EXPECT_STREQ(ch->name, "pit channel");
    std::string names;
    for (const VMStateField *c = ch->fields; c->name; c++) {
        names += std::string(c->name) + " ";
    }
    EXPECT_EQ(names, "count latched_count count_latched status_latched status read_state "
                     "write_state write_latch rw_mode mode bcd gate count_load_time "
                     "next_transition_time ");
}
