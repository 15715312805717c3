// The Sound Blaster 16 at 0x220 (interrupt 5, DMA 1 and 5) over the real
// DMA controller pair, playing into the null driver on the fake-clock
// virtual clock: the reset port, the DSP's command table and its byte
// stacks, rates seen through the silence timer, the mixer, the interrupt
// acknowledges, DMA blocks of both widths, and the state codec.
#include "util/osdep.h"
#include "isa-sound-fixture.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "util/log.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace
{

constexpr uint16_t kBase = 0x220;
constexpr int kIrq = 5;

using Bytes = std::vector<uint8_t>;

class Sb16Test : public IsaSoundTest
{
  protected:
    void SetUp() override
    {
        IsaSoundTest::SetUp();
        static ISADevice *made;
        if (!made) {
            made = isa_new("sb16");
            ASSERT_TRUE(object_property_set_str(OBJECT(made), "audiodev", kAudiodev, &error_abort));
            ASSERT_TRUE(isa_realize(made, isabus, &error_abort));
            object_unref(OBJECT(made));
        }
        sb = made;
        for (int ch = 0; ch < 8; ch++) {
            IsaDma *d = isa_bus_get_dma(isabus, ch);
            device_cold_reset(DEVICE(d));
        }
        cpu_outb(kBase + 6, 1);
        cpu_outb(kBase + 6, 0);
        replies();
        cpu_inb(kBase + 0xF); // a 16-bit acknowledge left from an earlier test
        isa_lines.changes.clear();
    }
    void TearDown() override
    {
        zuvo_set_log(0, &error_abort);
        IsaSoundTest::TearDown();
    }
    static void dsp(const Bytes &bytes)
    {
        for (uint8_t b : bytes) {
            cpu_outb(kBase + 0xC, b);
        }
    }
    // Every reply byte held, in the order the guest reads them.
    static Bytes replies()
    {
        Bytes r;
        while (cpu_inb(kBase + 0xE) & 0x80) {
            r.push_back(uint8_t(cpu_inb(kBase + 0xA)));
        }
        return r;
    }
    static uint8_t mixer(uint8_t reg)
    {
        cpu_outb(kBase + 4, reg);
        return uint8_t(cpu_inb(kBase + 5));
    }
    static void mixer_w(uint8_t reg, uint8_t v)
    {
        cpu_outb(kBase + 4, reg);
        cpu_outb(kBase + 5, v);
    }
    static int line() { return isa_lines.level[kIrq]; }
    static int rises()
    {
        int n = 0;
        for (auto [l, level] : isa_lines.changes) {
            n += l == kIrq && level;
        }
        return n;
    }
    // Programs an 8-bit (channel 1) or 16-bit (channel 5) channel for a
    // buffer of LEN bytes at RAM, auto-initialising, unmasked.
    static void program_dma(int chan, uint32_t len)
    {
        bool wide = chan >= 4;
        uint16_t addr = wide ? 0xC4 : 0x02, count = wide ? 0xC6 : 0x03;
        uint16_t mode = wide ? 0xD6 : 0x0B, mask = wide ? 0xD4 : 0x0A, ff = wide ? 0xD8 : 0x0C;
        uint32_t units = (len >> wide) - 1;
        cpu_outb(ff, 0);
        cpu_outb(addr, 0);
        cpu_outb(addr, 0);
        cpu_outb(count, units & 0xFF);
        cpu_outb(count, units >> 8);
        cpu_outb(wide ? 0x8B : 0x83, kRam >> 16);
        cpu_outb(mode, 0x58 | (chan & 3)); // single, auto-initialise, read
        cpu_outb(mask, chan & 3);
    }
    // Bytes the channel has moved within its buffer.
    static uint32_t dma_pos(int chan, uint32_t len)
    {
        bool wide = chan >= 4;
        cpu_outb(wide ? 0xD8 : 0x0C, 0);
        uint16_t port = wide ? 0xC6 : 0x03;
        uint32_t left = cpu_inb(port);
        left |= cpu_inb(port) << 8;
        return ((len >> wide) - 1 - left) << wide;
    }

    ISADevice *sb = nullptr;
};

TEST_F(Sb16Test, ResetPortProtocol)
{
    struct Row {
        Bytes writes;
        bool resets;
    } rows[] = {
        {{0x01, 0x00}, true},
        {{0x03, 0x00}, true},
        {{0x00}, false},
        {{0x01, 0x05, 0x00}, false},
        {{0x01, 0xC6, 0x00}, false},
        {{0xB8}, true},
        {{0x39}, true},
        {{0x01, 0x01, 0x00}, true},
    };
    for (const Row &r : rows) {
        dsp({0xE4, 0x42}); // the test register survives a reset
        dsp({0x09});       // a reply a reset would drop
        for (uint8_t b : r.writes) {
            cpu_outb(kBase + 6, b);
        }
        Bytes want = r.resets ? Bytes{0xAA} : Bytes{0xF8};
        EXPECT_EQ(replies(), want) << int(r.writes[0]) << " " << r.writes.size();
        // With nothing held the data port repeats the last byte read.
        EXPECT_EQ(cpu_inb(kBase + 0xA), want.back());
    }
    EXPECT_EQ(cpu_inb(kBase + 6), 0xFFu);
    EXPECT_EQ(cpu_inb(kBase + 0xC), 0x00u) << "ready for a command";
    EXPECT_EQ(cpu_inb(kBase + 0xD), 0x00u);
}

TEST_F(Sb16Test, CommandTable)
{
    Bytes e3(std::begin("ZUVO EMULATED SOUND BLASTER SIXTEEN DSP CHIP"),
             std::end("ZUVO EMULATED SOUND BLASTER SIXTEEN DSP CHIP"));
    struct Row {
        Bytes in;
        Bytes out;
    } rows[] = {
        {{0xE1}, {0x04, 0x05}},
        {{0x03, 0xE0, 0x5A}, {0xA5}}, // the other reply is dropped
        {{0xE4, 0x77, 0xE8}, {0x77}},
        {{0x03}, {0x10}},
        {{0x09}, {0xF8}},
        {{0x20}, {0xFF}},
        {{0x45}, {0xAA}},
        {{0xFA, 0xFC}, {0x00, 0x00}},
        {{0xF9, 0x0E, 0xF9, 0x0F, 0xF9, 0x37, 0xF9, 0x01}, {0x00, 0x38, 0x07, 0xFF}},
        {{0xE3}, e3},
        // CSP registers: 0x83 through its four slots, others by index.
        {{0x04, 0x00, 0x0E, 0x83, 0x11, 0x0E, 0x83, 0x22, 0x0F, 0x83, 0x0F, 0x83}, {0x22, 0x11}},
        {{0x0E, 0x10, 0x99, 0x0F, 0x10, 0x0F, 0x05}, {0x01, 0x99}},
        {{0x0F, 0x09}, {0xF8}},
        // Commands whose bytes are ignored leave none behind.
        {{0x74, 0x01, 0x02, 0xE4, 0x33, 0xE8}, {0x33}},
        {{0x77, 0x01, 0x02, 0xE2, 0x55, 0xE4, 0x34, 0xE8}, {0x34}},
        {{0x10, 0x80, 0x05, 0x01, 0x02, 0xE4, 0x35, 0xE8}, {0x35}},
        {{0xC8, 0x00, 0x01, 0x02, 0xE4, 0x36, 0xE8}, {0x36}}, // recording: ignored
        {{0x47, 0x08, 0xD1, 0xD3, 0x35, 0x7D, 0x7F, 0xE7, 0x01, 0xE8}, {0x36}},
    };
    testing::internal::CaptureStderr();
    for (const Row &r : rows) {
        dsp(r.in);
        EXPECT_EQ(replies(), r.out) << std::hex << int(r.in[0]);
    }
    testing::internal::GetCapturedStderr();
    // Fifty reply bytes at most: the 0xE3 text twice overflows.
    dsp({0xE3, 0xE3});
    Bytes got = replies();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), Bytes({'C', 'H', 'I', 'P', 0}));
    EXPECT_EQ(Bytes(got.begin() + 5, got.end()), Bytes(e3.begin(), e3.end()));
}

// The counters of CSP register 0x83 keep counting past the int range and
// still pick the slot of their low two bits.
TEST_F(Sb16Test, CspCountersWrap)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(sb)->vmsd;
    dsp({0x04, 0x00});
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(vmstate_save_state(f, vmsd, sb, nullptr, &error_abort), 0); });
    const size_t reg83r = 357;
    for (int i = 0; i < 8; i++) {
        saved[reg83r + i] = i % 4 ? 0xFF : 0x7F; // both 0x7FFFFFFF
    }
    ZUVOFile *f = zuvo_test_input(saved);
    ASSERT_EQ(vmstate_load_state(f, vmsd, sb, 1, &error_abort), 0);
    zuvo_fclose(f);
    dsp({0x0E, 0x83, 0xAB, 0x0E, 0x83, 0xCD, 0x0E, 0x83, 0xEF});
    dsp({0x0F, 0x83, 0x0F, 0x83, 0x0F, 0x83});
    EXPECT_EQ(replies(), Bytes({0xEF, 0xCD, 0xAB})) << "slots 3, 0, 1 read back";
}

TEST_F(Sb16Test, RatesThroughTheSilenceTimer)
{
    ASSERT_TRUE(zuvo_set_log(LOG_GUEST_ERROR, &error_abort));
    struct Row {
        Bytes setup;
        int rate;
        const char *log;
    } rows[] = {
        {{0x41, 0xAC, 0x44}, 44100, nullptr},
        {{0x41, 0x00, 0x10}, 5000, "sampling range too low: 16, increasing to 5000"},
        {{0x42, 0xFF, 0xFF}, 45000, "sampling range too high: 65535, decreasing to 45000"},
        // A time constant counts from the next DMA start.
        {{0x40, 0xD3, 0x14, 0x00, 0x00, 0xD0}, 22222, nullptr},
        {{0x40, 0x00, 0x14, 0x00, 0x00, 0xD0}, 5000, "sampling range too low: 3906"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.rate);
        testing::internal::CaptureStderr();
        dsp(r.setup);
        std::string log = testing::internal::GetCapturedStderr();
        if (r.log) {
            EXPECT_THAT(log, testing::HasSubstr(r.log));
        } else {
            EXPECT_EQ(log, "");
        }
        // 0x80 of RATE samples lasts exactly one second.
        int n = r.rate - 1;
        isa_lines.changes.clear();
        dsp({0x80, uint8_t(n), uint8_t(n >> 8)});
        advance(NANOSECONDS_PER_SECOND - 1);
        EXPECT_EQ(rises(), 0);
        advance(1);
        EXPECT_EQ(rises(), 1);
        zuvo_irq_lower(isa_get_irq(nullptr, kIrq));
    }
    // After a reset: 11025 Hz 8-bit mono.  One sample lasts 90702 ns, below
    // the timer's grain: the interrupt comes at once.  Twelve last 1088435.
    cpu_outb(kBase + 6, 1);
    cpu_outb(kBase + 6, 0);
    replies();
    isa_lines.changes.clear();
    dsp({0x80, 0x00, 0x00});
    EXPECT_EQ(rises(), 1);
    zuvo_irq_lower(isa_get_irq(nullptr, kIrq));
    isa_lines.changes.clear();
    dsp({0x80, 11, 0x00});
    EXPECT_EQ(rises(), 0);
    advance(1088434);
    EXPECT_EQ(rises(), 0);
    advance(1);
    EXPECT_EQ(rises(), 1);
    zuvo_irq_lower(isa_get_irq(nullptr, kIrq));
}

TEST_F(Sb16Test, MixerAndInterruptAcknowledges)
{
    struct Reg {
        uint8_t reg, value;
    } resets[] = {{0x00, 0xFF}, {0x02, 0x04}, {0x04, 0x88}, {0x06, 0x04}, {0x08, 0x00},
                  {0x0A, 0x00}, {0x0C, 0x00}, {0x0E, 0x00}, {0x22, 0x88}, {0x26, 0x88},
                  {0x30, 0x20}, {0x47, 0x20}, {0x48, 0xFF}, {0x80, 0x02}, {0x81, 0x22},
                  {0x82, 0x00}, {0x83, 0xFF}, {0xFF, 0xFF}};
    mixer_w(0x30, 0x55);
    mixer_w(0x00, 0x12); // mixer reset, then the value
    for (const Reg &r : resets) {
        EXPECT_EQ(mixer(r.reg), r.reg == 0 ? 0x12 : r.value) << std::hex << int(r.reg);
    }
    ASSERT_TRUE(zuvo_set_log(LOG_GUEST_ERROR, &error_abort));
    testing::internal::CaptureStderr();
    mixer_w(0x82, 0xFF);
    mixer_w(0x80, 0x03);
    mixer_w(0x81, 0x41);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mixer(0x82), 0x00) << "read-only";
    EXPECT_EQ(mixer(0x80), 0x03) << "stored, the line stays";
    EXPECT_EQ(mixer(0x81), 0x41);
    EXPECT_THAT(log, testing::HasSubstr("attempt to write into IRQ status register (val=0xff)"));
    EXPECT_THAT(log, testing::HasSubstr("bad irq magic 3"));
    EXPECT_THAT(log, testing::HasSubstr("attempt to change DMA 8bit 0(1), 16bit 6(5) (val=0x41)"));
    mixer_w(0x80, 0x02);
    mixer_w(0x81, 0x22);

    // 0xF2 raises the 8-bit interrupt, 0xF3 the 16-bit one; each
    // status port acknowledges only its own.
    dsp({0xF2});
    EXPECT_EQ(mixer(0x82), 0x01);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(cpu_inb(kBase + 0xF), 0xFFu);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(cpu_inb(kBase + 0xE), 0x80u) << "the 0xAA reply is held";
    EXPECT_EQ(line(), 0);
    EXPECT_EQ(mixer(0x82), 0x00);
    EXPECT_EQ(replies(), Bytes({0xAA}));
    dsp({0xF3});
    EXPECT_EQ(mixer(0x82), 0x02);
    EXPECT_EQ(cpu_inb(kBase + 0xE), 0x80u);
    EXPECT_EQ(line(), 1);
    cpu_inb(kBase + 0xF);
    EXPECT_EQ(line(), 0);
    EXPECT_EQ(mixer(0x82), 0x00);
    replies();
}

// One 8-bit single-cycle block: exactly its bytes move, one interrupt on
// the 8-bit bit, then the request is dropped.
TEST_F(Sb16Test, EightBitSingleCycleBlock)
{
    program_dma(1, 0x4000);
    dsp({0x41, 0x56, 0x22}); // 22050 Hz
    dsp({0x14, 0xFF, 0x07}); // 2048 bytes
    EXPECT_EQ(cpu_inb(0x08) & 0x20, 0x20) << "request held";
    play(500 * SCALE_MS);
    EXPECT_EQ(dma_pos(1, 0x4000), 2048u);
    EXPECT_EQ(rises(), 1);
    EXPECT_EQ(mixer(0x82), 0x01);
    EXPECT_EQ(cpu_inb(0x08) & 0x20, 0) << "request dropped";
    play(100 * SCALE_MS);
    EXPECT_EQ(dma_pos(1, 0x4000), 2048u);
    cpu_inb(kBase + 0xE);
    EXPECT_EQ(line(), 0);
}

// 16-bit stereo: a length of 0x00FF is a 1024-byte block in single-cycle
// mode and a 512-byte one in auto-initialise mode, which runs block after
// block through a buffer it wraps around.
TEST_F(Sb16Test, SixteenBitBlocks)
{
    program_dma(5, 0x10000);
    dsp({0x41, 0x1F, 0x40}); // 8000 Hz: 320 bytes a period
    dsp({0xB0, 0x30, 0xFF, 0x00});
    play(500 * SCALE_MS);
    EXPECT_EQ(dma_pos(5, 0x10000), 1024u);
    EXPECT_EQ(rises(), 1);
    EXPECT_EQ(mixer(0x82), 0x02);
    cpu_inb(kBase + 0xF);

    // Auto-initialise on a 1536-byte buffer: three blocks a lap.
    program_dma(5, 1536);
    isa_lines.changes.clear();
    dsp({0xB4, 0x30, 0xFF, 0x00});
    uint32_t moved = 0, last = 0;
    int irqs = 0;
    for (int i = 0; i < 60; i++) {
        play(10 * SCALE_MS);
        uint32_t pos = dma_pos(5, 1536);
        uint32_t before = moved;
        moved += (pos + 1536 - last) % 1536;
        last = pos;
        // A period that crossed a block end interrupted, no other did.
        bool crossed = moved / 512 != before / 512;
        ASSERT_EQ(bool(mixer(0x82) & 2), crossed) << i << " " << moved;
        irqs += crossed;
        cpu_inb(kBase + 0xF);
        EXPECT_EQ(line(), 0);
    }
    EXPECT_EQ(rises(), irqs);
    EXPECT_GE(irqs, 9);
    EXPECT_GE(moved, 3 * 1536u) << "wrapped around the buffer";
    // Leaving auto-initialise mode stops at the next block end.
    dsp({0xD9});
    play(100 * SCALE_MS);
    uint32_t stop = dma_pos(5, 1536);
    EXPECT_EQ(stop % 512, 0u);
    play(100 * SCALE_MS);
    EXPECT_EQ(dma_pos(5, 1536), stop);
    cpu_inb(kBase + 0xF);
}

TEST_F(Sb16Test, StateCodecAndCraftedLoads)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(sb)->vmsd;
    ASSERT_TRUE(vmsd);
    EXPECT_STREQ(vmsd->name, "sb16");
    EXPECT_EQ(vmsd->version_id, 1);
    dsp({0xE4, 0x5C, 0x09, 0x03});
    mixer_w(0x30, 0x99);
    cpu_outb(kBase + 4, 0x30);
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(vmstate_save_state(f, vmsd, sb, nullptr, &error_abort), 0); });
    ASSERT_EQ(saved.size(), 707u);
    dsp({0xE4, 0x00});
    replies();
    mixer_w(0x30, 0x20);
    ZUVOFile *f = zuvo_test_input(saved);
    ASSERT_EQ(vmstate_load_state(f, vmsd, sb, 1, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(cpu_inb(kBase + 5), 0x99u) << "the selected mixer register";
    EXPECT_EQ(replies(), Bytes({0x10, 0xF8}));
    dsp({0xE8});
    EXPECT_EQ(replies(), Bytes({0x5C}));

    auto put = [](std::vector<uint8_t> &b, size_t at, int32_t v) {
        for (int i = 0; i < 4; i++) {
            b[at + i] = uint8_t(uint32_t(v) >> (24 - 8 * i));
        }
    };
    struct Crafted {
        size_t at;
        int32_t value;
        bool ok;
    } rows[] = {
        {20, 10, true},   {20, 11, false},   {20, -1, false},  // in_index
        {24, 50, true},   {24, 51, false},                     // out_data_len
        {447, 255, true}, {447, 256, false}, {447, -1, false}, // mixer_nreg
        {357, -1, false}, {361, -5, false},                    // csp_reg83r, csp_reg83w
        {60, 255, true},  {60, 256, false},  {60, -2, false},  // time_const
        {28, 2, false},   {40, 99, false},                     // fmt_stereo, fmt
    };
    for (const Crafted &r : rows) {
        std::vector<uint8_t> bytes = saved;
        put(bytes, r.at, r.value);
        f = zuvo_test_input(bytes);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, vmsd, sb, 1, &err);
        zuvo_fclose(f);
        EXPECT_EQ(ret == 0, r.ok) << r.at << " " << r.value;
        error_free(err);
    }
    f = zuvo_test_input(saved);
    ASSERT_EQ(vmstate_load_state(f, vmsd, sb, 1, &error_abort), 0);
    zuvo_fclose(f);
}

// A second card at the first one's base is refused, naming the port; at
// another base (and its own DMA channels) it is realized and answers there.
TEST_F(Sb16Test, SecondCardNeedsItsOwnPorts)
{
    struct Row {
        uint32_t base;
        const char *error;
    } rows[] = {
        {kBase, "I/O port 0x224 is already in use by sb16"},
        {kBase + 8, "I/O port 0x22c is already in use by sb16"}, // 0x22a is its 0x232
        {kBase + 6, "I/O port 0x22a is already in use by sb16"},
        {kBase - 8, "I/O port 0x224 is already in use by sb16"},
        {kBase - 12, nullptr}, // 0x218-0x223: below the first card's ports
        {0x260, nullptr},
    };
    for (const Row &r : rows) {
        ISADevice *dev = isa_new("sb16");
        ASSERT_TRUE(object_property_set_str(OBJECT(dev), "audiodev", kAudiodev, &error_abort));
        ASSERT_TRUE(object_property_set_uint(OBJECT(dev), "iobase", r.base, &error_abort));
        ASSERT_TRUE(object_property_set_uint(OBJECT(dev), "dma", 3, &error_abort));
        ASSERT_TRUE(object_property_set_uint(OBJECT(dev), "dma16", 7, &error_abort));
        if (r.error) {
            expect_realize_error(dev, r.error);
            continue;
        }
        ASSERT_TRUE(isa_realize(dev, isabus, &error_abort));
        object_unref(OBJECT(dev));
        // Both cards answer the DSP reset on their own ports.
        for (uint16_t base : {uint16_t(kBase), uint16_t(r.base)}) {
            cpu_outb(base + 6, 1);
            cpu_outb(base + 6, 0);
            ASSERT_TRUE(cpu_inb(base + 0xE) & 0x80) << std::hex << base;
            EXPECT_EQ(cpu_inb(base + 0xA), 0xAAu) << std::hex << base;
        }
    }
}

TEST_F(Sb16Test, RealizeNeedsDmaControllers)
{
    ISADevice *dev = isa_new("sb16");
    ASSERT_TRUE(object_property_set_str(OBJECT(dev), "audiodev", kAudiodev, &error_abort));
    ASSERT_TRUE(object_property_set_uint(OBJECT(dev), "iobase", 0x240, &error_abort));
    ASSERT_TRUE(object_property_set_uint(OBJECT(dev), "dma16", 9, &error_abort));
    expect_realize_error(dev, "ISA controller does not support DMA");
}

} // namespace
