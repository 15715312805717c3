// The AC97 function on the test PCI host with guest RAM, played into the
// WAV driver on the test accelerator's virtual clock.
#include <gmock/gmock.h>

#include "pci-fixture.h"
#include "stream-util.h"
#include "migration/vmstate.h"

#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "hw/core/zdev-properties.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <fstream>
#include <string>
#include <vector>

namespace
{

constexpr int kDevfn = PCI_DEVFN(5, 0);
constexpr uint16_t kNam = 0xc000, kNabm = 0xc400;
constexpr hwaddr kRam = 0x100000, kRamSize = 1 << 20;
constexpr hwaddr kBdl = kRam, kBuffers = kRam + 0x1000;

class Ac97Test : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        static bool once;
        if (!once) {
            once = true;
            add_ram(kRam, kRamSize, "ram");
            ObjectClass *oc = object_class_by_name("ztest-accel-ops");
            cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
            runstate_init();
            runstate_set(RUN_STATE_RUNNING);
            zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        }
        ztest_clock_counter = 1000000000;
    }
    void TearDown() override
    {
        if (dev) {
            remove(dev);
            dev = nullptr;
        }
        if (be) {
            object_unparent(OBJECT(be));
        }
        PciTest::TearDown();
    }
    void make(const char *audiodev = "wav,id=snd0,path=out.wav")
    {
        Visitor *v = zobject_input_visitor_new_str(audiodev, "driver", &error_abort);
        Audiodev *d = nullptr;
        visit_type_Audiodev(v, nullptr, &d, &error_abort);
        visit_free(v);
        ASSERT_TRUE(audio_validate_opts(d, &error_abort));
        be = audio_init(d, &error_abort);
        DeviceState *ds = zdev_new("AC97");
        zdev_prop_set_string(ds, "audiodev", audio_be_get_id(be));
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
        ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        dev = PCI_DEVICE(ds);
        cfg_write(kDevfn, 0x10, kNam | 1, 4);
        cfg_write(kDevfn, 0x14, kNabm | 1, 4);
        cfg_write(kDevfn, 0x04, 0x5, 2); // I/O and bus master
        // The machine's reset, which finds the voices open.
        device_cold_reset(DEVICE(dev));
    }
    void step(int64_t ns)
    {
        ztest_clock_counter += ns;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    static void mem_write(hwaddr a, const void *buf, size_t len)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, buf, len),
                  MEMTX_OK);
    }
    static void put_bd(int i, uint32_t addr, uint32_t ctl)
    {
        uint32_t bd[2] = {addr, ctl};
        mem_write(kBdl + 8 * i, bd, 8);
    }
    // A 32-entry list of 1000-frame stereo buffers, the last one ending
    // the list; byte J of buffer I is (I * MUL_I + J * MUL_J) & 0xFF. The
    // bytes the list holds, in order.
    static std::string fill_list(int mul_i, int mul_j)
    {
        std::string bytes;
        for (int i = 0; i < 32; i++) {
            std::string buf(1000 * 4, '\0');
            for (size_t j = 0; j < buf.size(); j++) {
                buf[j] = char((i * mul_i + j * mul_j) & 0xFF);
            }
            mem_write(kBuffers + i * 4096, buf.data(), buf.size());
            put_bd(i, uint32_t(kBuffers + i * 4096), 2000 | (i == 31 ? 0x80000000u : 0));
            bytes += buf;
        }
        return bytes;
    }
    uint32_t nam(uint16_t reg, unsigned len = 2) { return in(kNam + reg, len); }
    void nam_w(uint16_t reg, uint32_t v, unsigned len = 2) { out(kNam + reg, v, len); }
    uint32_t nabm(uint16_t reg, unsigned len) { return in(kNabm + reg, len); }
    void nabm_w(uint16_t reg, uint32_t v, unsigned len) { out(kNabm + reg, v, len); }
    SWVoiceOut *po()
    {
        // The voices follow the mixer registers and the bus-master state.
        return voice_out_of(dev);
    }
    static SWVoiceOut *voice_out_of(PCIDevice *d);

    PCIDevice *dev = nullptr;
    AudioBackend *be = nullptr;
};

// Layout mirror of the card's instance, for reading its voices in tests.
struct Ac97Mirror {
    PCIDevice dev;
    AudioBackend *audio_be;
    uint32_t glob_cnt, glob_sta, cas, last_samp;
    struct {
        uint32_t bdbar;
        uint8_t civ, lvi;
        uint16_t sr, picb;
        uint8_t piv, cr;
        uint32_t bd_valid, addr, ctl_len;
    } bm[3];
    uint8_t mixer[256];
    SWVoiceIn *pi;
    SWVoiceOut *po;
    SWVoiceIn *mc;
};

SWVoiceOut *Ac97Test::voice_out_of(PCIDevice *d)
{
    return reinterpret_cast<Ac97Mirror *>(d)->po;
}

TEST_F(Ac97Test, ConfigurationAndRegisterWidths)
{
    make();
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x24158086u);
    EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x04010001u);
    EXPECT_EQ(cfg_read(kDevfn, 0x06, 2) & 0x02FF, 0x0280u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3D, 1), 1u);

    struct Row {
        uint16_t reg;
        unsigned len;
        uint32_t want;
    } reads[] = {
        {0x00, 4, 0},          {0x00, 2, 0xFFFF}, {0x04, 1, 0},          {0x04, 2, 0xFFFF},
        {0x04, 4, 0x00010000}, {0x06, 1, 1},      {0x06, 2, 1},          {0x08, 2, 0},
        {0x08, 1, 0xFF},       {0x08, 4, 0},      {0x0A, 1, 0},          {0x0B, 1, 0},
        {0x0A, 2, 0xFFFF},     {0x2C, 2, 0xFFFF}, {0x2C, 4, 0},          {0x30, 4, 0x100},
        {0x30, 2, 0xFFFF},     {0x34, 2, 0xFFFF}, {0x38, 4, 0xFFFFFFFF},
    };
    for (const Row &r : reads) {
        EXPECT_EQ(nabm(r.reg, r.len), r.want) << std::hex << r.reg << " " << r.len;
    }
    // BDBAR takes 32-bit writes only, LVI and CR 8-bit writes only.
    nabm_w(0x10, 0x12345677, 4);
    EXPECT_EQ(nabm(0x10, 4), 0x12345674u);
    nabm_w(0x10, 0xFFFF, 2);
    EXPECT_EQ(nabm(0x10, 4), 0x12345674u);
    nabm_w(0x14, 0x0505, 2);
    EXPECT_EQ(nabm(0x15, 1), 0u);
    nabm_w(0x18, 0x1234, 2); // PICB is read-only
    EXPECT_EQ(nabm(0x18, 2), 0u);
    nabm_w(0x15, 0x25, 1);
    EXPECT_EQ(nabm(0x15, 1), 0x05u);
    nabm_w(0x14, 0xFFFFFFFF, 4);
    EXPECT_EQ(nabm(0x14, 4), 0x00010500u);

    // GLOB_STA: bit 8 always, bits 16-17 sticky across reset and writes.
    nabm_w(0x30, 0x30000, 4);
    nabm_w(0x30, 0, 4);
    EXPECT_EQ(nabm(0x30, 4), 0x30100u);
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(nabm(0x30, 4), 0x30100u);
    // GLOB_CNT ignores writes asking for a reset.
    nabm_w(0x2C, 0xF9, 4);
    EXPECT_EQ(nabm(0x2C, 4), 0x39u);
    nabm_w(0x2C, 0x02, 4); // cold reset: ignored entirely
    nabm_w(0x2C, 0x04, 4); // warm reset: likewise
    EXPECT_EQ(nabm(0x2C, 4), 0x39u);
    nabm_w(0x2C, 0x39, 2);
    EXPECT_EQ(nabm(0x2C, 4), 0x39u);

    // CAS: 0 then 1; any mixer access (of any width) clears it.
    EXPECT_EQ(nabm(0x34, 1), 0u);
    EXPECT_EQ(nabm(0x34, 1), 1u);
    EXPECT_EQ(nam(0x7C, 1), 0xFFu);
    EXPECT_EQ(nabm(0x34, 1), 0u);
    EXPECT_EQ(nabm(0x34, 1), 1u);
    nam_w(0x02, 0, 4);
    EXPECT_EQ(nabm(0x34, 1), 0u);
}

TEST_F(Ac97Test, MixerRegisters)
{
    make();
    struct Row {
        uint16_t reg;
        uint16_t reset;
    } resets[] = {{0x02, 0x8000}, {0x18, 0x8808}, {0x1C, 0x8808}, {0x26, 0x000F},
                  {0x28, 0x0809}, {0x2A, 0x0009}, {0x2C, 48000},  {0x32, 48000},
                  {0x34, 48000},  {0x7C, 0x8384}, {0x7E, 0x7600}, {0x04, 0}};
    for (const Row &r : resets) {
        EXPECT_EQ(nam(r.reg), r.reset) << std::hex << r.reg;
    }
    struct W {
        uint16_t reg, val, want;
    } writes[] = {
        {0x02, 0xFFFF, 0xBF3F}, {0x18, 0xFFFF, 0x9F1F}, {0x1C, 0xFFFF, 0x8F0F},
        {0x1A, 0xFFFF, 0x0707}, {0x26, 0x8000, 0x000F}, {0x26, 0x7FF0, 0x7FFF},
        {0x04, 0x1234, 0},      {0x7C, 0, 0x8384},      {0x28, 0, 0x0809},
        {0x40, 0xBEEF, 0xBEEF}, {0x6C, 1, 0},
    };
    for (const W &w : writes) {
        nam_w(w.reg, w.val);
        EXPECT_EQ(nam(w.reg), w.want) << std::hex << w.reg;
    }
    EXPECT_EQ(nam(0x100), 0xFFFFu);
    EXPECT_EQ(nam(0x04, 4), 0xFFFFFFFFu);
    nam_w(0x00, 0, 4); // a 32-bit write to Reset is ignored
    EXPECT_EQ(nam(0x02), 0xBF3Fu);
    nam_w(0x02, 0, 1);
    EXPECT_EQ(nam(0x02), 0xBF3Fu);
    nam_w(0x00, 0);
    EXPECT_EQ(nam(0x02), 0x8000u);

    // VRA: with it set the rate is taken; 0 closes the voice.
    nam_w(0x2C, 44100);
    EXPECT_EQ(nam(0x2C), 44100u); // VRA is set after reset (0x0009): taken
    EXPECT_EQ(po()->info.freq, 44100);
    nam_w(0x32, 22050);
    nam_w(0x34, 11025);
    EXPECT_EQ(nam(0x32), 22050u);
    EXPECT_EQ(nam(0x34), 11025u);
    nam_w(0x2A, 0x0008); // VRA clear: front and ADC rates back to 48000
    EXPECT_EQ(nam(0x2C), 48000u);
    EXPECT_EQ(nam(0x32), 48000u);
    EXPECT_EQ(nam(0x34), 11025u); // VRM still set
    EXPECT_EQ(po()->info.freq, 48000);
    EXPECT_EQ(nam(0x2A), 0x0008u);
    nam_w(0x34, 8000);
    EXPECT_EQ(nam(0x34), 8000u);
    nam_w(0x2A, 0); // VRM clear too
    EXPECT_EQ(nam(0x34), 48000u);
    nam_w(0x34, 8000);
    EXPECT_EQ(nam(0x34), 48000u);
    nam_w(0x2C, 22050);
    EXPECT_EQ(nam(0x2C), 48000u);
    nam_w(0x2A, 0x0009);
    nam_w(0x2C, 0);
    EXPECT_EQ(po(), nullptr);
    nam_w(0x2C, 44100);
    ASSERT_NE(po(), nullptr);
    EXPECT_EQ(po()->info.freq, 44100);
}

TEST_F(Ac97Test, OutputVolume)
{
    make();
    ASSERT_NE(po(), nullptr);
    EXPECT_TRUE(po()->vol.mute);
    EXPECT_EQ(po()->vol.l, (int64_t{190} << 32) / 255);
    for (int m = 0; m < 64; m += 7) {
        for (int p = 0; p < 32; p += 5) {
            nam_w(0x02, uint16_t(m << 8 | m));
            nam_w(0x18, uint16_t(p << 8 | p));
            int level = ((255 - m * 255 / 63) * (255 - p * 255 / 31)) / 255;
            EXPECT_EQ(po()->vol.l, (int64_t(level) << 32) / 255) << m << " " << p;
            EXPECT_EQ(po()->vol.mute, 0);
        }
    }
    nam_w(0x18, 0x8000);
    EXPECT_EQ(po()->vol.mute, 1);
}

std::string read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A 32-entry list at 44100 Hz with unity gain is copied into the WAV file
// byte for byte; the last buffer halts the channel and raises the line.
TEST_F(Ac97Test, PlaysAListIntoTheWavFile)
{
    make();
    nam_w(0x2C, 44100);
    nam_w(0x02, 0);
    nam_w(0x18, 0);
    std::string expect = fill_list(31, 7);
    nabm_w(0x10, uint32_t(kBdl), 4);
    nabm_w(0x15, 31, 1);
    nabm_w(0x1B, 0x01 | 0x04 | 0x10, 1);
    for (int i = 0; i < 120 && !(nabm(0x16, 2) & 1); i++) {
        step(10 * SCALE_MS);
    }
    EXPECT_EQ(nabm(0x16, 2), 0x0F); // DCH, CELV, LVBCI, BCIS
    EXPECT_EQ(nabm(0x30, 4) & 0x40, 0x40u);
    for (int i = 0; i < 20; i++) {
        step(10 * SCALE_MS);
    }
    remove(dev);
    dev = nullptr;
    std::string wav = read_file("out.wav");
    ASSERT_GE(wav.size(), 44u + expect.size());
    EXPECT_TRUE(wav.substr(44, expect.size()) == expect);
    // After the list: the silence pattern (zeros without BUP).
    EXPECT_EQ(wav.substr(44 + expect.size()), std::string(wav.size() - 44 - expect.size(), '\0'));
}

// A loaded host runs the audio timer late: at ticks 45 ms apart the card
// plays 1984 frames a tick on the virtual clock, more than the WAV voice's
// ring of 1024. The voice catches up at each tick, so the card's FIFO
// never overflows and the file holds every sample of the list in order.
TEST_F(Ac97Test, LateTicksLoseNoSample)
{
    make();
    nam_w(0x2C, 44100);
    nam_w(0x02, 0);
    nam_w(0x18, 0);
    std::string expect = fill_list(29, 5);
    nabm_w(0x10, uint32_t(kBdl), 4);
    nabm_w(0x15, 31, 1);
    nabm_w(0x1B, 0x01 | 0x04 | 0x10, 1);
    for (int i = 0; i < 40 && !(nabm(0x16, 2) & 1); i++) {
        step(45 * SCALE_MS);
    }
    EXPECT_EQ(nabm(0x16, 2), 0x0F); // DCH, CELV, LVBCI, BCIS
    for (int i = 0; i < 10; i++) {
        step(45 * SCALE_MS);
    }
    remove(dev);
    dev = nullptr;
    std::string wav = read_file("out.wav");
    ASSERT_GE(wav.size(), 44u + expect.size());
    size_t bad = 0;
    while (bad < expect.size() && wav[44 + bad] == expect[bad]) {
        bad++;
    }
    EXPECT_EQ(bad, expect.size()) << "the file differs from the list at byte " << bad;
}

// Descriptor-list behaviour: empty buffers, interrupts by the enables,
// BUP, and status writes.
class Ac97ListTest : public Ac97Test
{
  protected:
    void SetUp() override
    {
        Ac97Test::SetUp();
        make();
        nam_w(0x2C, 44100);
        nam_w(0x02, 0);
        nam_w(0x18, 0);
    }
    bool intx() { return cfg_read(kDevfn, 0x06, 2) & 0x08; }
    void fill(int i, int frames, uint8_t seed, uint32_t flags)
    {
        std::string buf(frames * 4, '\0');
        for (size_t j = 0; j < buf.size(); j++) {
            buf[j] = char(seed + j);
        }
        mem_write(kBuffers + i * 4096, buf.data(), buf.size());
        put_bd(i, uint32_t(kBuffers + i * 4096), uint32_t(frames * 2) | flags);
        played += buf;
    }
    void run_po(int lvi, uint8_t cr)
    {
        nabm_w(0x10, uint32_t(kBdl), 4);
        nabm_w(0x15, lvi, 1);
        nabm_w(0x1B, cr, 1);
    }
    void play(int ticks)
    {
        for (int i = 0; i < ticks; i++) {
            step(10 * SCALE_MS);
        }
    }
    std::string wav_data()
    {
        remove(dev);
        dev = nullptr;
        return read_file("out.wav").substr(44);
    }
    std::string played;
};

// A buffer completes when its last sample has played on the virtual clock,
// not when the host takes a tick; a completion that interrupted holds the
// next one until the guest acknowledges it (20 ms at most).
TEST_F(Ac97ListTest, BuffersCompleteAtTheirPlayTime)
{
    for (int i = 0; i < 4; i++) {
        fill(i, 441, uint8_t(10 * i), 0x80000000u); // 10 ms each, IOC
    }
    run_po(3, 0x01 | 0x10);
    step(5 * SCALE_MS);
    EXPECT_EQ(nabm(0x14, 1), 0u);
    EXPECT_EQ(nabm(0x16, 2), 0u);
    EXPECT_FALSE(intx());
    step(5 * SCALE_MS + 100000);
    EXPECT_EQ(nabm(0x14, 1), 1u);
    EXPECT_EQ(nabm(0x16, 2), 0x08); // BCIS
    EXPECT_TRUE(intx());
    // Buffer 1 is due at 20 ms, but the guest has not acknowledged.
    step(15 * SCALE_MS);
    EXPECT_EQ(nabm(0x14, 1), 1u);
    nabm_w(0x16, 0x08, 1);
    EXPECT_FALSE(intx());
    step(1);
    EXPECT_EQ(nabm(0x14, 1), 2u);
    EXPECT_TRUE(intx());
    // Unacknowledged for longer than the wait: the card goes on alone.
    step(25 * SCALE_MS);
    EXPECT_EQ(nabm(0x14, 1), 3u);
    nabm_w(0x16, 0x08, 1);
    step(20 * SCALE_MS);
    EXPECT_EQ(nabm(0x16, 2), 0x0F); // the last: DCH, CELV, LVBCI, BCIS
    play(5);
    std::string data = wav_data();
    EXPECT_TRUE(data.find(played) != std::string::npos) << data.size();
}

TEST_F(Ac97ListTest, EmptyMiddleBufferIsSkippedWithoutInterrupt)
{
    fill(0, 100, 1, 0);
    put_bd(1, uint32_t(kBuffers + 0x8000), 0x80000000u); // empty, IOC
    fill(2, 100, 50, 0);
    run_po(2, 0x01 | 0x10); // IOCE
    play(3);
    EXPECT_EQ(nabm(0x16, 2), 0x07); // DCH, CELV, LVBCI: no BCIS
    EXPECT_FALSE(intx());
    EXPECT_EQ(nabm(0x14, 1), 2u); // CIV
    std::string data = wav_data();
    EXPECT_TRUE(data.substr(0, played.size()) == played);
}

TEST_F(Ac97ListTest, EmptyLastBufferHaltsWithoutLvbci)
{
    fill(0, 100, 1, 0);
    put_bd(1, uint32_t(kBuffers + 0x8000), 0);
    run_po(1, 0x01 | 0x04);
    play(3);
    EXPECT_EQ(nabm(0x16, 2) & 0x05, 0x01); // DCH, no LVBCI
    EXPECT_FALSE(intx());
}

TEST_F(Ac97ListTest, LastBufferInterruptsOnlyWhenEnabled)
{
    struct Row {
        uint8_t cr;
        uint32_t ioc;
        uint16_t sr;
        bool line;
    } rows[] = {
        {0x01, 0x80000000u, 0x0F, false},
        {0x01 | 0x04, 0, 0x07, true},
        {0x01 | 0x10, 0x80000000u, 0x0F, true},
        {0x01 | 0x10, 0, 0x07, false},
    };
    for (const Row &r : rows) {
        nabm_w(0x1B, 0x02, 1); // RR
        fill(0, 50, 3, r.ioc);
        run_po(0, r.cr);
        play(2);
        EXPECT_EQ(nabm(0x16, 2), r.sr) << int(r.cr);
        EXPECT_EQ(intx(), r.line) << int(r.cr);
        EXPECT_EQ(bool(nabm(0x30, 4) & 0x40), r.line) << int(r.cr);
    }
    // RR resets the channel and leaves RPBM clear whatever was written.
    nabm_w(0x1B, 0x03, 1);
    EXPECT_EQ(nabm(0x1B, 1) & 1, 0u);
    EXPECT_EQ(nabm(0x16, 2), 1u);
    EXPECT_FALSE(intx());
}

TEST_F(Ac97ListTest, BupRepeatsTheLastSample)
{
    for (uint32_t bup : {0x40000000u, 0u}) {
        played.clear();
        if (dev) {
            remove(dev);
            dev = nullptr;
        }
        object_unparent(OBJECT(be));
        be = nullptr;
        make();
        nam_w(0x2C, 44100);
        nam_w(0x02, 0);
        nam_w(0x18, 0);
        fill(0, 300, 9, bup);
        run_po(0, 0x01);
        play(5);
        std::string data = wav_data();
        ASSERT_GT(data.size(), played.size() + 16);
        EXPECT_TRUE(data.substr(0, played.size()) == played);
        std::string last = played.substr(played.size() - 4);
        for (size_t i = played.size(); i + 4 <= data.size(); i += 4) {
            ASSERT_EQ(data.substr(i, 4), bup ? last : std::string(4, '\0')) << i;
        }
    }
}

// Clearing a channel's status lowers the shared line even while another
// channel still has its status pending.
TEST_F(Ac97Test, StatusWriteLowersTheLineWhateverOthersHold)
{
    make("none,id=snd0");
    auto intx = [&] { return bool(cfg_read(kDevfn, 0x06, 2) & 0x08); };
    // PO: one buffer with IOC; PI: the same, both with IOCE.
    put_bd(0, uint32_t(kBuffers), 0x80000000u | 200);
    uint32_t pi_bdl = uint32_t(kBdl + 0x400);
    uint32_t bd[2] = {uint32_t(kBuffers + 0x10000), 0x80000000u | 200};
    mem_write(pi_bdl, bd, 8);
    nabm_w(0x10, uint32_t(kBdl), 4);
    nabm_w(0x00, pi_bdl, 4);
    nabm_w(0x15, 0, 1);
    nabm_w(0x05, 0, 1);
    nabm_w(0x1B, 0x01 | 0x10, 1);
    nabm_w(0x0B, 0x01 | 0x10, 1);
    for (int i = 0; i < 10; i++) {
        step(10 * SCALE_MS);
    }
    ASSERT_EQ(nabm(0x16, 2) & 0x08, 0x08u);
    ASSERT_EQ(nabm(0x06, 2) & 0x08, 0x08u);
    EXPECT_EQ(nabm(0x30, 4) & 0x60, 0x60u);
    ASSERT_TRUE(intx());
    nabm_w(0x16, 0x0C, 1); // PO: clear BCIS and LVBCI
    EXPECT_EQ(nabm(0x16, 2), 0x03);
    EXPECT_FALSE(intx());
    EXPECT_EQ(nabm(0x30, 4) & 0x60, 0x20u); // PI's bit stays
    // Read-only DCH and CELV ignore the write.
    nabm_w(0x16, 0x03, 2);
    EXPECT_EQ(nabm(0x16, 2), 0x03);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// The WAV back end has no capture voices: a guest that reopens its capture
// voice again and again gets one report per voice name and back end, not
// one per reopen.
TEST_F(Ac97Test, CaptureReopenWithoutDriverIsReportedOnce)
{
    const std::string pi = "Can not open `ac97.pi' (no host audio driver)";
    const std::string mc = "Can not open `ac97.mc' (no host audio driver)";
    for (int round = 0; round < 2; round++) {
        testing::internal::CaptureStderr();
        make();
        nam_w(0x2A, 0x9); // variable rates for PCM and mic
        for (int i = 0; i < 100; i++) {
            nam_w(0x2A, i % 2 ? 0x9 : 0); // variable, or back to the fixed 48000
            nam_w(0x32, i % 4 == 3 ? 44100 : 22050);
            nam_w(0x34, i % 4 == 3 ? 8000 : 16000);
        }
        std::string log = testing::internal::GetCapturedStderr();
        // A new back end reports again.
        EXPECT_EQ(count_of(log, pi), 1u) << "round " << round << "\n" << log;
        EXPECT_EQ(count_of(log, mc), 1u) << "round " << round << "\n" << log;
        EXPECT_EQ(nam(0x32), 44100u);
        remove(dev);
        dev = nullptr;
        object_unparent(OBJECT(be));
        be = nullptr;
    }
}

TEST_F(Ac97Test, StateRoundTripAndOlderStreams)
{
    make();
    nam_w(0x02, 0x0102);
    nam_w(0x40, 0x1234);
    nabm_w(0x10, 0x4000, 4);
    nabm_w(0x15, 7, 1);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_TRUE(vmsd);
    EXPECT_STREQ(vmsd->name, "ac97");
    EXPECT_EQ(vmsd->version_id, 3);
    EXPECT_EQ(vmsd->minimum_version_id, 2);
    std::vector<uint8_t> v3 = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, vmsd, dev, nullptr, &error_abort), 0);
    });

    // A version-2 stream has three bytes after the mixer registers; the
    // mixer registers end the v3 stream.
    std::vector<uint8_t> v2 = v3;
    v2.insert(v2.end(), {0xAA, 0xBB, 0xCC});
    // Masked on load: Master Volume with 0xBF3F, Record Select to 3 bits.
    size_t mixer = v3.size() - 256;
    v2[mixer + 0x02] = 0xFF;
    v2[mixer + 0x03] = 0xFF;
    v2[mixer + 0x1A] = 0xFF;
    v2[mixer + 0x1B] = 0xFF;

    nam_w(0x40, 0);
    nabm_w(0x15, 1, 1);
    ZUVOFile *f = zuvo_test_input(v3);
    ASSERT_EQ(vmstate_load_state(f, vmsd, dev, 3, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(nam(0x40), 0x1234u);
    EXPECT_EQ(nam(0x02), 0x0102u);
    EXPECT_EQ(nabm(0x15, 1), 7u);
    EXPECT_EQ(nabm(0x10, 4), 0x4000u);

    f = zuvo_test_input(v2);
    ASSERT_EQ(vmstate_load_state(f, vmsd, dev, 2, &error_abort), 0);
    EXPECT_EQ(zuvo_get_byte(f), 0); // all three extra bytes were consumed
    zuvo_fclose(f);
    EXPECT_EQ(nam(0x02), 0xBF3Fu);
    EXPECT_EQ(nam(0x1A), 0x0707u);
}

} // namespace
