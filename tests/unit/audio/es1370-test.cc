// The ES1370 on the test PCI host with guest RAM, played into the recording
// test driver on the test accelerator's virtual clock: registers and their
// widths, the rate table, sample-count interrupts, the longword remainder,
// and the state codec with crafted loads.
#include <gmock/gmock.h>

#include "pci-fixture.h"
#include "stream-util.h"
#include "audio-fixture.h"
#include "migration/vmstate.h"
#include "trace-capture.h"

#include "hw/core/zdev-properties.h"
#include "util/module.h"

#include <string>
#include <vector>

namespace
{

constexpr int kDevfn = PCI_DEVFN(6, 0);
constexpr uint16_t kIo = 0xd000;
constexpr hwaddr kRam = 0x300000, kRamSize = 1 << 20;
constexpr hwaddr kBuf = kRam + 0x1000;

enum : uint16_t {
    CTL = 0x00,
    STATUS = 0x04,
    MEMPAGE = 0x0C,
    SCTL = 0x20,
    DAC1_SCOUNT = 0x24,
    DAC2_SCOUNT = 0x28,
    ADC_SCOUNT = 0x2C,
};

// Layout mirror of the card's instance, for reading its voices.
struct Es1370Mirror {
    PCIDevice dev;
    AudioBackend *audio_be;
    MemoryRegion io;
    uint32_t chan[3][5];
    SWVoiceOut *dac[2];
    SWVoiceIn *adc;
};

class Es1370Test : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        static bool once;
        if (!once) {
            once = true;
            add_ram(kRam, kRamSize, "es1370-ram");
            ObjectClass *oc = object_class_by_name("ztest-accel-ops");
            cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
            runstate_init();
            runstate_set(RUN_STATE_RUNNING);
            zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        }
        ztest_clock_counter = 1000000000;
        test_driver = {};
        make_backend();
        DeviceState *ds = zdev_new("ES1370");
        zdev_prop_set_string(ds, "audiodev", "es");
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
        ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        dev = PCI_DEVICE(ds);
        cfg_write(kDevfn, 0x10, kIo | 1, 4);
        cfg_write(kDevfn, 0x04, 0x5, 2);
        device_cold_reset(DEVICE(dev));
    }
    // The host voice takes the card's own format, so that what is played
    // is the guest's bytes.
    virtual void make_backend()
    {
        be = test_backend("id=es,out.fixed-settings=off");
        ASSERT_TRUE(object_property_try_add_child(object_get_container("audiodevs"), "es",
                                                  OBJECT(be), &error_abort));
        object_unref(OBJECT(be));
    }
    void TearDown() override
    {
        remove(dev);
        object_unparent(OBJECT(be));
        PciTest::TearDown();
    }
    void step(int64_t ns)
    {
        ztest_clock_counter += ns;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    void periods(int n)
    {
        for (int i = 0; i < n; i++) {
            step(10 * SCALE_MS);
        }
    }
    uint32_t rd(uint16_t reg, unsigned len = 4) { return in(kIo + reg, len); }
    void wr(uint16_t reg, uint32_t v, unsigned len = 4) { out(kIo + reg, v, len); }
    bool intx() { return cfg_read(kDevfn, 0x06, 2) & 0x08; }
    Es1370Mirror *m() { return reinterpret_cast<Es1370Mirror *>(dev); }
    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) {
            s[i] = char((i * 7 + 3) & 0xFF);
        }
        return s;
    }
    // DAC2 on a circular buffer of SIZE bytes holding the pattern.
    void program_dac2(uint32_t size, uint32_t samples, uint32_t fmt, uint32_t pclkdiv)
    {
        std::string buf = pattern(size);
        physical_memory_write(kBuf, buf.data(), buf.size());
        wr(MEMPAGE, 0xC);
        wr(0x38, uint32_t(kBuf));
        wr(0x3C, size / 4 - 1);
        wr(DAC2_SCOUNT, samples);
        wr(CTL, pclkdiv << 16 | 1);
        wr(SCTL, fmt << 2 | 0x0200); // DAC2 format, interrupt enable
        wr(CTL, pclkdiv << 16 | 0x20);
    }

    PCIDevice *dev = nullptr;
    AudioBackend *be = nullptr;
};

TEST_F(Es1370Test, ConfigurationAndRegisters)
{
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x50001274u);
    EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x04010000u);
    EXPECT_EQ(cfg_read(kDevfn, 0x2C, 4), 0x4C4C4942u);
    EXPECT_EQ(cfg_read(kDevfn, 0x07, 1) & 0x06, 0x04u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3D, 1), 0x01u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3E, 1), 0x0Cu);
    EXPECT_EQ(cfg_read(kDevfn, 0x3F, 1), 0x80u);

    struct Row {
        uint16_t reg;
        unsigned len;
        uint32_t want;
    } resets[] = {
        {CTL, 4, 1},           {STATUS, 4, 0x60},     {MEMPAGE, 4, 0},       {0x10, 4, 0},
        {SCTL, 4, 0},          {0x08, 4, 0xFFFFFFFF}, {0x14, 4, 0xFFFFFFFF}, {0x40, 4, 0xFFFFFFFF},
        {0x30, 4, 0xFFFFFFFF}, {0xFC, 4, 0xFFFFFFFF}, {STATUS, 1, 0x60},     {STATUS + 1, 1, 0xFF},
        {CTL + 2, 2, 0xFFFF},
    };
    for (const Row &r : resets) {
        EXPECT_EQ(rd(r.reg, r.len), r.want) << std::hex << r.reg << " " << r.len;
    }

    // Narrower writes store the value zero-extended at the same offset.
    wr(CTL, 0x12345601);
    wr(CTL, 0xAB, 1);
    EXPECT_EQ(rd(CTL), 0xABu);
    wr(CTL, 0xCDEF, 2);
    EXPECT_EQ(rd(CTL), 0xCDEFu);
    wr(CTL + 1, 0x77, 1); // not a register offset: ignored
    EXPECT_EQ(rd(CTL), 0xCDEFu);
    wr(STATUS, 0xFFFFFFFF);
    EXPECT_EQ(rd(STATUS), 0x60u);

    // The sample counts take the low half into both halves.
    wr(DAC1_SCOUNT, 0xABCD1234);
    EXPECT_EQ(rd(DAC1_SCOUNT), 0x12341234u);
    wr(ADC_SCOUNT, 0x5, 1);
    EXPECT_EQ(rd(ADC_SCOUNT), 0x00050005u);

    // The memory page keeps 4 bits and selects the frame registers.
    wr(MEMPAGE, 0xFC);
    EXPECT_EQ(rd(MEMPAGE), 0xCu);
    wr(0x30, 0x11111111);
    wr(0x34, 0x22222222);
    wr(0x38, 0x33333333);
    wr(0x3C, 0x44444444);
    wr(MEMPAGE, 0xD);
    wr(0x30, 0x55555555);
    wr(0x34, 0x66666666);
    wr(0x38, 0x77777777); // no register on this page
    struct Page {
        uint32_t page;
        uint16_t reg;
        uint32_t want;
    } pages[] = {
        {0xC, 0x30, 0x11111111}, {0xC, 0x34, 0x22222222}, {0xC, 0x38, 0x33333333},
        {0xC, 0x3C, 0x44444444}, {0xD, 0x30, 0x55555555}, {0xD, 0x34, 0x66666666},
        {0xD, 0x38, 0xFFFFFFFF}, {0xD, 0x3C, 0xFFFFFFFF}, {0xE, 0x30, 0xFFFFFFFF},
        {0x0, 0x30, 0xFFFFFFFF}, {0xB, 0x34, 0xFFFFFFFF},
    };
    for (const Page &p : pages) {
        wr(MEMPAGE, p.page);
        EXPECT_EQ(rd(p.reg), p.want) << std::hex << p.page << " " << p.reg;
    }

    // Reset keeps the frame registers and clears the counts.
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(rd(DAC1_SCOUNT), 0u);
    EXPECT_EQ(rd(ADC_SCOUNT), 0u);
    wr(MEMPAGE, 0xC);
    EXPECT_EQ(rd(0x30), 0x11111111u);
    EXPECT_EQ(rd(0x3C), 0x44444444u);
}

TEST_F(Es1370Test, RatesAndFormats)
{
    // After reset DAC1 runs at the zero-CTL rate and format: no voice.
    EXPECT_EQ(m()->dac[0], nullptr);
    wr(SCTL, 0x3); // DAC1 16-bit stereo
    ASSERT_NE(m()->dac[0], nullptr);
    EXPECT_EQ(m()->dac[0]->info.freq, 5512);
    EXPECT_EQ(m()->dac[0]->info.nchannels, 2);
    EXPECT_EQ(m()->dac[0]->info.af, AUDIO_FORMAT_S16);
    struct Dac1 {
        uint32_t sel;
        int freq;
    } dac1[] = {{1, 11025}, {2, 22050}, {3, 44100}, {0, 5512}};
    for (const Dac1 &r : dac1) {
        wr(CTL, r.sel << 12 | 1);
        EXPECT_EQ(m()->dac[0]->info.freq, r.freq) << r.sel;
    }
    // DAC2 and the ADC share the divider: 1411200 / (div + 2).
    struct Div {
        uint32_t div;
        int freq;
    } divs[] = {{0x1FFF, 172}, {30, 44100}, {62, 22050}, {0x0FFF, 344}};
    wr(SCTL, 0x8 | 0x10); // DAC2 16-bit mono, ADC stereo 8-bit
    for (const Div &r : divs) {
        wr(CTL, r.div << 16 | 1);
        ASSERT_NE(m()->dac[1], nullptr) << r.div;
        EXPECT_EQ(m()->dac[1]->info.freq, r.freq) << r.div;
        EXPECT_EQ(m()->dac[1]->info.nchannels, 1);
        EXPECT_EQ(m()->dac[1]->info.af, AUDIO_FORMAT_S16);
    }
    // A divider of 0 asks for 705600 Hz, beyond what a voice may run at.
    testing::internal::CaptureStderr();
    wr(CTL, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("frequency=705600"));
    EXPECT_EQ(m()->dac[1], nullptr);

    // The enable and pause bits set a voice active.
    wr(CTL, 30 << 16 | 0x20 | 1);
    ASSERT_NE(m()->dac[1], nullptr);
    EXPECT_TRUE(audio_be_is_active_out(be, m()->dac[1]));
    wr(SCTL, 0x8 | 0x10 | 0x1000);
    EXPECT_FALSE(audio_be_is_active_out(be, m()->dac[1]));
    wr(SCTL, 0x8 | 0x10);
    EXPECT_TRUE(audio_be_is_active_out(be, m()->dac[1]));
}

// A sample count of N interrupts after N + 1 frames; a second expiry while
// the first is pending keeps one interrupt; clearing the enable lowers it.
TEST_F(Es1370Test, SampleCountInterrupts)
{
    program_dac2(4096, 99, 3, 30); // 16-bit stereo: 4 bytes a frame
    EXPECT_FALSE(intx());
    periods(1);
    EXPECT_EQ(rd(STATUS), 0x80000062u);
    EXPECT_TRUE(intx());
    EXPECT_EQ(rd(DAC2_SCOUNT), 0x00630063u) << "reloaded";
    wr(MEMPAGE, 0xC);
    EXPECT_EQ(rd(0x3C), 100u << 16 | 1023) << "100 longwords moved";
    g_autofree char *dir = g_dir_make_tmp("es1370-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    g_autofree char *log = g_build_filename(dir, "trace.log", nullptr);
    {
        TraceCapture trace("es1370_lost_interrupt", log);
        periods(1); // expires again while pending
        EXPECT_THAT(trace.text(), testing::HasSubstr("ch=1 lost interrupt"));
    }
    unlink(log);
    rmdir(dir);
    EXPECT_EQ(rd(STATUS), 0x80000062u);
    EXPECT_EQ(rd(0x3C), 200u << 16 | 1023);
    // Clearing DAC1's enable (never set) changes nothing; DAC2's lowers.
    wr(SCTL, 0xC | 0x0200);
    EXPECT_TRUE(intx());
    wr(SCTL, 0xC);
    EXPECT_EQ(rd(STATUS), 0x60u);
    EXPECT_FALSE(intx());
    periods(1); // runs on without setting the bit
    EXPECT_EQ(rd(STATUS), 0x60u);
    EXPECT_EQ(rd(0x3C), 300u << 16 | 1023);
    periods(20);
    // 100 longwords a period; at index 1000 only 24 are left, the
    // transfer stops at the end and the next one ends the count (76), and
    // likewise at 976 (48, then 52).
    EXPECT_EQ(rd(0x3C), 52u << 16 | 1023);
    std::string want;
    std::string buf = pattern(4096);
    while (want.size() < test_driver.played.size()) {
        want += buf;
    }
    ASSERT_GE(test_driver.played.size(), 4096u);
    EXPECT_TRUE(test_driver.played == want.substr(0, test_driver.played.size()));
}

// Odd byte counts leave a remainder beyond the last whole longword; a
// frame-size write drops it, so the next transfer starts on a longword.
TEST_F(Es1370Test, LeftoverAndFrameSizeWrite)
{
    std::string buf = pattern(64);
    physical_memory_write(kBuf, buf.data(), buf.size());
    wr(MEMPAGE, 0xC);
    wr(0x30, uint32_t(kBuf));
    wr(0x34, 15);
    wr(DAC1_SCOUNT, 2); // 3 frames of 8-bit mono a period
    wr(CTL, 0x40 | 3 << 12);
    wr(SCTL, 0); // format unchanged: open the voice through a rate change
    ASSERT_NE(m()->dac[0], nullptr);
    periods(1);
    EXPECT_EQ(rd(0x34), 15u) << "index 0, 3 bytes over";
    periods(1);
    EXPECT_EQ(rd(0x34), 1u << 16 | 15) << "6 bytes: one longword and 2";
    wr(0x34, 15); // drops the remainder
    periods(2);
    // From a longword boundary 6 bytes reach index 1; the remainder of 2
    // kept would have carried it to 2.
    EXPECT_EQ(rd(0x34), 1u << 16 | 15);
    // Non-looping mode leaves the count alone and only warns.
    testing::internal::CaptureStderr();
    uint32_t before = rd(0x34);
    wr(SCTL, 0x2000);
    periods(1);
    EXPECT_EQ(rd(0x34), before);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("es1370: non looping mode"));
}

// The ADC on the null driver, whose input is silence: the channel writes
// it into guest memory through its buffer and counts its samples.
class Es1370CaptureTest : public Es1370Test
{
  protected:
    void make_backend() override
    {
        be = backend_from("none,id=es");
        ASSERT_TRUE(object_property_try_add_child(object_get_container("audiodevs"), "es",
                                                  OBJECT(be), &error_abort));
        object_unref(OBJECT(be));
    }
};

TEST_F(Es1370CaptureTest, AdcFillsTheBuffer)
{
    std::string junk(4096, char(0x5A));
    physical_memory_write(kBuf, junk.data(), junk.size());
    wr(MEMPAGE, 0xD);
    wr(0x30, uint32_t(kBuf));
    wr(0x34, 1023);
    wr(ADC_SCOUNT, 99);
    wr(CTL, 30 << 16 | 1);
    wr(SCTL, 0x30 | 0x0400); // 16-bit stereo, interrupt enable
    ASSERT_NE(m()->adc, nullptr);
    wr(CTL, 30 << 16 | 0x10 | 1);
    EXPECT_TRUE(audio_be_is_active_in(be, m()->adc));
    periods(3);
    EXPECT_EQ(rd(STATUS), 0x80000061u);
    EXPECT_TRUE(intx());
    uint32_t cnt = rd(0x34);
    EXPECT_EQ(cnt & 0xFFFF, 1023u);
    uint32_t index = cnt >> 16;
    ASSERT_GE(index, 100u);
    EXPECT_EQ(index % 100, 0u) << "whole sample counts";
    std::string got(4096, '\0');
    physical_memory_read(kBuf, got.data(), got.size());
    EXPECT_TRUE(got.substr(0, index * 4) == std::string(index * 4, '\0'));
    EXPECT_TRUE(got.substr(index * 4) == junk.substr(index * 4)) << "nothing past the index";
}

TEST_F(Es1370Test, StateCodecAndCraftedLoads)
{
    program_dac2(1024, 9, 3, 30);
    periods(1);
    wr(MEMPAGE, 0xC);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_TRUE(vmsd);
    EXPECT_STREQ(vmsd->name, "es1370");
    EXPECT_EQ(vmsd->version_id, 2);
    EXPECT_EQ(vmsd->minimum_version_id, 2);
    std::vector<uint8_t> saved = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, vmsd, dev, nullptr, &error_abort), 0);
    });
    uint32_t cnt = rd(0x3C), ctl = rd(CTL), sctl = rd(SCTL);
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(m()->dac[1], nullptr);
    ZUVOFile *f = zuvo_test_input(saved);
    ASSERT_EQ(vmstate_load_state(f, vmsd, dev, 2, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(rd(CTL), ctl);
    EXPECT_EQ(rd(SCTL), sctl);
    EXPECT_EQ(rd(0x3C), cnt);
    EXPECT_EQ(rd(STATUS), 0x80000062u);
    // The voice is back, active, at the loaded rate and format.
    ASSERT_NE(m()->dac[1], nullptr);
    EXPECT_EQ(m()->dac[1]->info.freq, 44100);
    EXPECT_EQ(m()->dac[1]->info.nchannels, 2);
    EXPECT_TRUE(audio_be_is_active_out(be, m()->dac[1]));

    // The channels' fields sit before the five registers at the end, 20
    // bytes per channel: shift, leftover, scount, frame_addr, frame_cnt.
    size_t chan0 = saved.size() - 20 - 60;
    struct Crafted {
        size_t at;
        uint32_t value;
        bool ok;
    } rows[] = {
        {chan0 + 0, 2, true}, {chan0 + 0, 3, false},  {chan0 + 20, 0xFFFFFFFF, false},
        {chan0 + 4, 3, true}, {chan0 + 44, 4, false}, {chan0 + 24, 0x80000000, false},
    };
    for (const Crafted &r : rows) {
        std::vector<uint8_t> bytes = saved;
        for (int i = 0; i < 4; i++) {
            bytes[r.at + i] = uint8_t(r.value >> (24 - 8 * i));
        }
        f = zuvo_test_input(bytes);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, vmsd, dev, 2, &err);
        zuvo_fclose(f);
        EXPECT_EQ(ret == 0, r.ok) << r.at << " " << r.value;
        error_free(err);
    }
}

} // namespace
