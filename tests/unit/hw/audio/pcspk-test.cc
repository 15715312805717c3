// The PC speaker's control register at 0x61 over a real 8254 at 0x40, on a
// virtual clock driven by a fake host clock: the register bits, channel 2's
// output as firmware and kernels poll it to time a count-down, and the gate
// that restarts the one-shot modes.
#include "util/osdep.h"
#include "hw/audio/pcspk.h"
#include "system/access-fixture.h"
#include "util/error.h"
#include "hw/timer/pit-fixture.h"

#include <string>
#include <vector>

namespace
{
using test_pit::now;
using test_pit::set_time;
using test_pit::tick_time;

class PcspkTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static ISADevice *pit_made;
        if (!pit_made) {
            pit_made = test_pit::pit_at_0x40();
            ISADevice *spk = isa_new(TYPE_PC_SPEAKER);
            object_property_set_link(OBJECT(spk), "pit", OBJECT(pit_made), &error_abort);
            EXPECT_TRUE(isa_realize(spk, isabus, &error_abort));
        }
        pit = pit_made;
        device_cold_reset(DEVICE(pit));
        cpu_outb(0x61, 0);
        // Line the refresh bit up: the next read shows it set.
        if (cpu_inb(0x61) & 0x10) {
            cpu_inb(0x61);
        }
    }

    // Channel 2 in MODE with a word count, as the calibration loops do.
    static int64_t start_channel2(int mode, uint32_t count)
    {
        cpu_outb(0x43, 0xb0 | mode << 1);
        cpu_outb(0x42, count & 0xff);
        cpu_outb(0x42, (count >> 8) & 0xff);
        return now();
    }
    static int out2() { return cpu_inb(0x61) >> 5 & 1; }

    ISADevice *pit = nullptr;
};
} // namespace

TEST_F(PcspkTest, RegisterBits)
{
    // Gate and data enable read back as written; the refresh bit flips on
    // every read whatever was written; the other bits stay 0.
    struct Row {
        uint8_t write;
        uint8_t gate_and_data;
    } rows[] = {{0x00, 0x00}, {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x03}, {0xfc, 0x00}, {0xff, 0x03}};
    uint8_t refresh = 0x10;
    for (const Row &r : rows) {
        SCOPED_TRACE((int)r.write);
        cpu_outb(0x61, r.write);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(cpu_inb(0x61) & ~0x20, r.gate_and_data | refresh);
            refresh ^= 0x10;
        }
        PITChannelInfo ch;
        pit_get_channel_info(pit, 2, &ch);
        EXPECT_EQ(ch.gate, r.write & 1);
    }
}

TEST_F(PcspkTest, OutputOfAChannel2CountDown)
{
    // A kernel's or BIOS's calibration: gate high, speaker off, mode 0 with a
    // count; it spins until bit 5 rises.  The bit must stay low for exactly
    // the count's ticks and then stay high.
    for (uint32_t n : {1u, 2u, 35795u, 0xffffu}) {
        SCOPED_TRACE(n);
        cpu_outb(0x61, (cpu_inb(0x61) & ~0x02) | 0x01);
        int64_t load = start_channel2(0, n);
        EXPECT_EQ(out2(), 0);
        set_time(tick_time(load, n - 1));
        EXPECT_EQ(out2(), 0);
        set_time(tick_time(load, n));
        EXPECT_EQ(out2(), 1);
        set_time(tick_time(load, n + 70000));
        EXPECT_EQ(out2(), 1);
    }
    // A square wave shows on bit 5 as it runs: high for the first half.
    int64_t load = start_channel2(3, 100);
    std::vector<int> levels;
    for (int64_t d : {0, 49, 50, 99, 100, 149, 150}) {
        set_time(tick_time(load, d));
        levels.push_back(out2());
    }
    EXPECT_EQ(levels, (std::vector<int>{1, 1, 0, 0, 1, 1, 0}));
}

TEST_F(PcspkTest, RisingGateRestartsTheOneShot)
{
    // Mode 1 counts from a rising gate: lowering and raising bit 0 starts
    // the count again, a write that keeps the gate high does not.
    cpu_outb(0x61, 0);
    int64_t load = start_channel2(1, 1000);
    set_time(tick_time(load, 1000));
    EXPECT_EQ(out2(), 1);
    cpu_outb(0x61, 1);
    int64_t restart = now();
    EXPECT_EQ(out2(), 0);
    set_time(tick_time(restart, 600));
    cpu_outb(0x61, 3);
    set_time(tick_time(restart, 999));
    EXPECT_EQ(out2(), 0);
    set_time(tick_time(restart, 1000));
    EXPECT_EQ(out2(), 1);
    // In mode 0 the gate is only recorded: the count runs on.
    cpu_outb(0x61, 0);
    load = start_channel2(0, 500);
    set_time(tick_time(load, 300));
    cpu_outb(0x61, 1);
    set_time(tick_time(load, 500));
    EXPECT_EQ(out2(), 1);
}

TEST_F(PcspkTest, RealizeNeedsATimerAndAKnownBackEnd)
{
    ISADevice *spk = isa_new(TYPE_PC_SPEAKER);
    Error *err = nullptr;
    EXPECT_FALSE(isa_realize(spk, isabus, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(error_get_pretty(err)), "pcspk: No \"pit\" set or available");
    error_free(err);
    err = nullptr;
    // No audio back end exists to name: the property refuses, the speaker
    // stays silent rather than pretending to play.
    EXPECT_FALSE(object_property_set_str(OBJECT(spk), "audiodev", "audio0", &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(error_get_pretty(err)), "audiodev 'audio0' not found");
    error_free(err);
    object_unref(OBJECT(spk));
}
