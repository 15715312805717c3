// The mixing engine on the virtual clock with a recording test driver.
#include "audio-fixture.h"

namespace
{

using testing::HasSubstr;

class EngineTest : public AudioTest
{
  protected:
    AudioBackend *be = nullptr;
    AudioMixengBackend *s() { return AUDIO_MIXENG_BACKEND(be); }
    HWVoiceOut *hw() { return ZLIST_FIRST(&s()->hw_head_out); }

    void open(TestCard &c, int freq, int nch = 2, const char *name = "card")
    {
        c.be = be;
        c.as = {.freq = freq, .nchannels = nch, .fmt = AUDIO_FORMAT_S16, .big_endian = false};
        if (!c.gen) {
            c.gen = [](uint64_t i) { return int16_t(i * 37); };
        }
        c.out = audio_be_open_out(be, nullptr, name, &c, TestCard::out_cb, &c.as);
    }
    void TearDown() override
    {
        if (be) {
            object_unref(OBJECT(be));
        }
        AudioTest::TearDown();
    }
};

// A voice that writes nothing holds back every voice on its host voice:
// what is played is the smallest live count.
TEST_F(EngineTest, SmallestLiveCountRules)
{
    be = test_backend("id=t");
    ASSERT_TRUE(be);
    TestCard a, b;
    open(a, 44100, 2, "a");
    open(b, 44100, 2, "b");
    ASSERT_TRUE(a.out && b.out);
    ASSERT_EQ(a.out->hw, b.out->hw); // one host voice (voices=1)
    b.write_on_callback = false;
    audio_be_set_active_out(be, a.out, true);
    audio_be_set_active_out(be, b.out, true);
    step(10 * SCALE_MS);
    step(10 * SCALE_MS);
    EXPECT_GT(a.produced, 0u);
    EXPECT_EQ(test_driver.played.size(), 0u);
    // B writes 100 frames: 100 frames are played, A keeps the rest.
    b.play(100 * 4);
    step(10 * SCALE_MS);
    EXPECT_EQ(test_driver.played.size(), 400u);
    EXPECT_EQ(b.out->total_hw_samples_mixed, 0u);
    EXPECT_TRUE(b.out->empty);
    audio_be_close_out(be, a.out);
    audio_be_close_out(be, b.out);
    EXPECT_EQ(test_driver.finis, 1);
}

// Stopping a voice plays out what it mixed, then disables the host voice
// and pauses the driver; the timer stops with it.
TEST_F(EngineTest, StopPlaysOutThenDisables)
{
    be = test_backend("id=t");
    TestCard a;
    open(a, 44100);
    a.write_on_callback = false;
    audio_be_set_active_out(be, a.out, true);
    EXPECT_EQ(test_driver.enables, std::vector<bool>{true});
    EXPECT_TRUE(s()->timer_running);
    EXPECT_EQ(a.play(1000 * 4), 1000u * 4);
    audio_be_set_active_out(be, a.out, false);
    EXPECT_FALSE(audio_be_is_active_out(be, a.out));
    EXPECT_TRUE(hw()->pending_disable);
    // The stopped voice's frames are still played.
    step(10 * SCALE_MS);
    EXPECT_TRUE(hw()->enabled);
    EXPECT_EQ(test_driver.enables, std::vector<bool>{true});
    ASSERT_EQ(test_driver.played.size(), 4000u);
    int16_t first[2];
    memcpy(first, test_driver.played.data() + 4 * 999, 4);
    EXPECT_EQ(first[0], int16_t(999 * 37));
    step(10 * SCALE_MS);
    EXPECT_FALSE(hw()->enabled);
    EXPECT_EQ(test_driver.enables, (std::vector<bool>{true, false}));
    EXPECT_FALSE(s()->timer_running);
    // A write to the disabled voice is refused with a warning.
    testing::internal::CaptureStderr();
    EXPECT_EQ(a.play(400), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: Writing to disabled voice card"));
    audio_be_close_out(be, a.out);
}

// A write that finds the mix ring full returns 0; the driver's free space
// limits each write so live frames never exceed what it can take.
TEST_F(EngineTest, FullRingAndDriverFreeSpace)
{
    be = test_backend("id=t");
    TestCard a;
    open(a, 44100);
    a.write_on_callback = false;
    audio_be_set_active_out(be, a.out, true);
    EXPECT_EQ(a.play(4 * 2000), 4u * 1024); // the ring holds 1024 frames
    EXPECT_EQ(a.out->total_hw_samples_mixed, hw()->mix_buf.size);
    EXPECT_EQ(a.play(4 * 10), 0u);

    // The driver takes 100 frames: the generic ring keeps 924 pending, so
    // it has room for only 100 more and the card may add no more than that.
    test_driver.budget = 400;
    step(10 * SCALE_MS);
    EXPECT_EQ(test_driver.played.size(), 400u);
    EXPECT_EQ(audio_generic_buffer_get_free(hw()), 400u);
    EXPECT_EQ(a.out->total_hw_samples_mixed, 0u);
    EXPECT_EQ(a.play(4 * 1000), 400u);
    EXPECT_EQ(a.play(4 * 1000), 0u);
    audio_be_close_out(be, a.out);
}

TEST_F(EngineTest, ResampleBufferAndMinimumRate)
{
    be = test_backend("id=t");
    TestCard low, slow, ok;
    open(low, 8000, 1);
    ASSERT_TRUE(low.out);
    EXPECT_EQ(low.out->resample_buf.size, 186u);
    EXPECT_EQ(audio_be_get_buffer_size_out(be, low.out), 186 * 2);

    ASSERT_TRUE(zuvo_set_log_filename_flags("unimp.log", LOG_UNIMP, &error_abort));
    open(slow, 1, 1, "slow");
    zuvo_set_log_filename_flags(nullptr, 0, &error_abort);
    drain_call_rcu();
    EXPECT_EQ(slow.out, nullptr);
    std::string err = audio_test_file("unimp.log");
    EXPECT_THAT(err, HasSubstr("audio: The guest selected a playback sample rate of 1 Hz for "
                               "slow. Only sample rates >= 44 Hz are supported."));

    // Bad settings close the voice handed in.
    testing::internal::CaptureStderr();
    audsettings bad = {.freq = 384001, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    EXPECT_EQ(audio_be_open_out(be, low.out, "low", &low, TestCard::out_cb, &bad), nullptr);
    bad = {.freq = 8000, .nchannels = 17, .fmt = AUDIO_FORMAT_U8, .big_endian = true};
    EXPECT_EQ(audio_be_open_out(be, nullptr, "x", &low, TestCard::out_cb, &bad), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("audio: Invalid audio settings: frequency=384001 nchannels=2 "
                               "fmt=s16 endian=little"));
    EXPECT_THAT(err, HasSubstr("frequency=8000 nchannels=17 fmt=u8 endian=big"));
    EXPECT_EQ(test_driver.finis, 1); // low's host voice went with it

    open(ok, 48000);
    ASSERT_TRUE(ok.out);
    audio_be_close_out(be, ok.out);
}

// Reopening with the same settings keeps the voice and its volume; other
// settings reconfigure it in place (fixed settings) at full volume.
TEST_F(EngineTest, ReopenKeepsOrResetsTheVoice)
{
    be = test_backend("id=t");
    TestCard a;
    open(a, 44100);
    Volume vol = {.mute = false, .channels = 2, .vol = {255, 51}};
    audio_be_set_volume_out(be, a.out, &vol);
    EXPECT_EQ(a.out->vol.l, int64_t{1} << 32);
    EXPECT_EQ(a.out->vol.r, (int64_t{51} << 32) / 255);
    vol = {.mute = true, .channels = 1, .vol = {128, 0}};
    audio_be_set_volume_out(be, a.out, &vol);
    EXPECT_EQ(a.out->vol.r, a.out->vol.l);
    SWVoiceOut *same = audio_be_open_out(be, a.out, "card", &a, TestCard::out_cb, &a.as);
    EXPECT_EQ(same, a.out);
    EXPECT_EQ(same->vol.mute, 1);
    audsettings other = a.as;
    other.freq = 22050;
    SWVoiceOut *re = audio_be_open_out(be, a.out, "card", &a, TestCard::out_cb, &other);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->vol.mute, 0);
    EXPECT_EQ(re->vol.l, int64_t{1} << 32);
    EXPECT_EQ(re->info.freq, 22050);
    audio_be_close_out(be, re);
}

TEST_F(EngineTest, VoiceCounts)
{
    testing::internal::CaptureStderr();
    be = test_backend("id=t,out.voices=0");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("audio: Bogus number of playback voices 0, setting to 1"));
    EXPECT_EQ(s()->nb_hw_voices_out, 1);
    object_unref(OBJECT(be));

    testing::internal::CaptureStderr();
    be = test_backend("id=t,out.voices=9");
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("audio: 'audio-test' backend does not support 9 playback voices, "
                               "max 4"));
    EXPECT_EQ(s()->nb_hw_voices_out, 4);
    object_unref(OBJECT(be));

    // No capture voices: a capture voice cannot open.
    be = backend_from("none,id=n,in.voices=0");
    EXPECT_EQ(s()->nb_hw_voices_in, 0);
    TestCard c;
    c.be = be;
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_be_open_in(be, nullptr, "mic", &c, TestCard::in_cb, &as), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: Could not create a backend for voice 'mic'"));
    // timer-period 0 is one nanosecond.
    object_unref(OBJECT(be));
    be = backend_from("none,id=n,timer-period=0");
    EXPECT_EQ(s()->period_ticks, 1);
}

// While the machine is stopped the driver is paused, nothing runs; resuming
// restarts both.
TEST_F(EngineTest, StoppedMachinePausesTheTimer)
{
    be = test_backend("id=t");
    TestCard a;
    open(a, 44100);
    audio_be_set_active_out(be, a.out, true);
    step(10 * SCALE_MS);
    size_t offers = a.offers.size();
    EXPECT_GT(offers, 0u);
    set_running(false);
    EXPECT_EQ(test_driver.enables, (std::vector<bool>{true, false}));
    step(50 * SCALE_MS);
    EXPECT_EQ(a.offers.size(), offers);
    EXPECT_TRUE(hw()->enabled); // still enabled in the engine
    set_running(true);
    EXPECT_EQ(test_driver.enables, (std::vector<bool>{true, false, true}));
    step(10 * SCALE_MS);
    EXPECT_GT(a.offers.size(), offers);
    audio_be_close_out(be, a.out);
}

// Without the playback mixing engine the card's bytes go to the driver as
// they are and the offer is the driver's free space.
TEST_F(EngineTest, MixingEngineOffPassesBytesThrough)
{
    be = test_backend("id=t,out.mixing-engine=off");
    TestCard a;
    a.gen = [](uint64_t i) { return int16_t(i); };
    open(a, 22050, 1);
    ASSERT_TRUE(a.out);
    EXPECT_EQ(hw()->info.freq, 22050); // the card's own settings
    EXPECT_EQ(hw()->mix_buf.buffer, nullptr);
    EXPECT_EQ(audio_be_get_buffer_size_out(be, a.out), 1024 * 2);
    audio_be_set_active_out(be, a.out, true);
    step(10 * SCALE_MS);
    ASSERT_EQ(a.offers.size(), 1u);
    EXPECT_EQ(a.offers[0], 1024 * 2);
    ASSERT_EQ(test_driver.played.size(), 2048u);
    int16_t v;
    memcpy(&v, test_driver.played.data() + 2 * 77, 2);
    EXPECT_EQ(v, 77);
    audio_be_close_out(be, a.out);
}

// More than two channels: the pair is mixed, the other channels come out
// silent (the clip of zero) and are ignored on input.
TEST_F(EngineTest, MoreThanTwoChannelsCarryThePair)
{
    be = test_backend("id=t,out.channels=4");
    TestCard a;
    a.gen = [](uint64_t) { return int16_t(1000); };
    open(a, 44100, 6);
    a.write_on_callback = false;
    audio_be_set_active_out(be, a.out, true);
    EXPECT_EQ(a.play(12 * 10), 120u);
    step(10 * SCALE_MS);
    ASSERT_EQ(test_driver.played.size(), 8u * 10);
    int16_t frame[4];
    memcpy(frame, test_driver.played.data(), 8);
    EXPECT_EQ(frame[0], 1000);
    EXPECT_EQ(frame[1], 1000);
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(frame[3], 0);
    audio_be_close_out(be, a.out);
}

} // namespace
