// The PC speaker's voice: a second speaker at 0x62 on the timer at 0x40,
// played into the null driver on the fake-clock virtual clock.  The
// waveform table for channel 2's reload value, its restart and the voice's
// activity by the control register, the speaker without a back end, and
// the state codec.
#include "util/osdep.h"
#include "hw/audio/pcspk.h"
#include "audio/audio_int.h"
#include "isa-sound-fixture.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "hw/timer/pit-fixture.h"

#include <gmock/gmock.h>

#include <cmath>
#include <string>

namespace
{

constexpr uint16_t kPort = 0x62;

// Layout mirror of the speaker's instance.
struct PcspkMirror {
    ISADevice parent_obj;
    MemoryRegion ioport;
    uint32_t iobase;
    uint8_t sample_buf[1792];
    AudioBackend *audio_be;
    SWVoiceOut *voice;
    PITCommonState *pit;
    unsigned pit_count, samples, play_pos;
    uint8_t data_on, dummy_refresh_clock;
};

ISADevice *speaker_at(uint16_t port, const char *audiodev)
{
    ISADevice *spk = isa_new(TYPE_PC_SPEAKER);
    object_property_set_link(OBJECT(spk), "pit", OBJECT(test_pit::pit_at_0x40()), &error_abort);
    EXPECT_TRUE(object_property_set_uint(OBJECT(spk), "iobase", port, &error_abort));
    if (audiodev) {
        EXPECT_TRUE(object_property_set_str(OBJECT(spk), "audiodev", audiodev, &error_abort));
    }
    EXPECT_TRUE(isa_realize(spk, isabus, &error_abort));
    object_unref(OBJECT(spk));
    return spk;
}

class PcspkSoundTest : public IsaSoundTest
{
  protected:
    void SetUp() override
    {
        IsaSoundTest::SetUp();
        static ISADevice *made;
        if (!made) {
            made = speaker_at(kPort, kAudiodev);
        }
        spk = reinterpret_cast<PcspkMirror *>(made);
        dev = made;
        cpu_outb(kPort, 0);
    }
    static void channel2(int mode, uint32_t count)
    {
        cpu_outb(0x43, 0xB0 | mode << 1);
        cpu_outb(0x42, count & 0xFF);
        cpu_outb(0x42, (count >> 8) & 0xFF);
    }
    // Whole square-wave periods in the table: its runs of 224.
    int periods() const
    {
        int n = 0;
        for (unsigned i = 0; i < spk->samples; i++) {
            n += spk->sample_buf[i] == 224 && (i == 0 || spk->sample_buf[i - 1] == 32);
        }
        return n;
    }

    PcspkMirror *spk = nullptr;
    ISADevice *dev = nullptr;
};

TEST_F(PcspkSoundTest, TableForTheReloadValue)
{
    ASSERT_NE(spk->voice, nullptr);
    EXPECT_EQ(spk->voice->info.freq, 32000);
    EXPECT_EQ(spk->voice->info.nchannels, 1);
    EXPECT_EQ(spk->voice->info.af, AUDIO_FORMAT_U8);
    struct Row {
        uint32_t count;
        unsigned samples;
        bool tone;
    } rows[] = {
        {2712, 1746, true}, // 440 Hz
        {1193, 1792, true}, // 1000 Hz: 32 bytes a period
        {75, 1790, true},   // 15909 Hz, the highest tone
        {74, 1792, false},  {1, 1792, false},    {40, 1792, false},
        {76, 1792, true},   {65535, 1758, true}, // 18 Hz: one period
        {0, 1758, true},                         // the timer counts a reload of 0 as 65536
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.count);
        channel2(3, r.count);
        cpu_outb(kPort, 3);
        play(20 * SCALE_MS);
        EXPECT_EQ(spk->samples, r.samples);
        if (!r.tone) {
            EXPECT_EQ(spk->pit_count, 0u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(spk->sample_buf), r.samples),
                      std::string(r.samples, char(128)));
            continue;
        }
        uint32_t n = r.count ? r.count : 65536;
        EXPECT_EQ(spk->pit_count, n);
        EXPECT_EQ(spk->sample_buf[0], 224);
        for (unsigned i = 0; i < r.samples; i++) {
            ASSERT_TRUE(spk->sample_buf[i] == 32 || spk->sample_buf[i] == 224) << i;
        }
        // A whole number of periods of the tone: the table loops cleanly.
        double tone_periods = 1193182.0 / n * r.samples / 32000;
        EXPECT_EQ(periods(), std::lround(tone_periods));
        EXPECT_LT(spk->play_pos, r.samples);
    }
}

TEST_F(PcspkSoundTest, ControlRegisterDrivesTheVoice)
{
    channel2(3, 1193);
    struct Row {
        uint8_t write;
        bool active;
    } rows[] = {{0x00, false}, {0x01, false}, {0x02, false}, {0x03, true},
                {0x01, false}, {0xFF, true},  {0xFC, false}};
    for (const Row &r : rows) {
        cpu_outb(kPort, r.write);
        EXPECT_EQ(audio_be_is_active_out(spk->audio_be, spk->voice), r.active) << int(r.write);
    }
    // A write with the gate set restarts the table.
    cpu_outb(kPort, 3);
    play(15 * SCALE_MS);
    ASSERT_NE(spk->play_pos, 0u);
    cpu_outb(kPort, 3);
    EXPECT_EQ(spk->play_pos, 0u);
    play(15 * SCALE_MS);
    unsigned pos = spk->play_pos;
    cpu_outb(kPort, 2); // gate low: the position stays
    EXPECT_EQ(spk->play_pos, pos);
    // Outside mode 3 the table is not rebuilt.
    cpu_outb(kPort, 3);
    channel2(2, 2712);
    play(20 * SCALE_MS);
    EXPECT_EQ(spk->pit_count, 1193u);
}

TEST_F(PcspkSoundTest, WithoutBackEndOrVoice)
{
    ISADevice *quiet = speaker_at(0x63, nullptr);
    auto *m = reinterpret_cast<PcspkMirror *>(quiet);
    EXPECT_EQ(m->voice, nullptr);
    cpu_outb(0x63, 3);
    EXPECT_EQ(cpu_inb(0x63) & 0x03, 0x03);
    cpu_outb(0x63, 0);
    EXPECT_EQ(cpu_inb(0x63) & 0x03, 0x00);
}

TEST_F(PcspkSoundTest, StateCodec)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_TRUE(vmsd);
    EXPECT_STREQ(vmsd->name, "pcspk");
    cpu_outb(kPort, 2);
    cpu_inb(kPort);
    uint8_t refresh = spk->dummy_refresh_clock;
    std::vector<uint8_t> saved = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, vmsd, dev, nullptr, &error_abort), 0);
    });
    EXPECT_EQ(saved, (std::vector<uint8_t>{1, refresh}));
    cpu_outb(kPort, 0);
    ZUVOFile *f = zuvo_test_input(saved);
    ASSERT_EQ(vmstate_load_state(f, vmsd, dev, 1, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(cpu_inb(kPort) & 0x12, (refresh ^ 0x10) | 0x02);
    f = zuvo_test_input({1});
    Error *err = nullptr;
    EXPECT_NE(vmstate_load_state(f, vmsd, dev, 1, &err), 0) << "a short stream";
    zuvo_fclose(f);
    error_free(err);
}

} // namespace
