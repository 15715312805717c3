// The null and WAV drivers on the virtual clock; sox reads what WAV wrote.
#include "audio-fixture.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace
{

using testing::HasSubstr;

class DriverTest : public AudioTest
{
  protected:
    AudioBackend *be = nullptr;
    AudioMixengBackend *s() { return AUDIO_MIXENG_BACKEND(be); }
    void TearDown() override
    {
        if (be) {
            object_unref(OBJECT(be));
        }
        AudioTest::TearDown();
    }
    TestCard card(int freq, int nch = 2)
    {
        TestCard c;
        c.be = be;
        c.as = {.freq = freq, .nchannels = nch, .fmt = AUDIO_FORMAT_S16};
        c.gen = [](uint64_t) { return int16_t(0); };
        return c;
    }
};

// The bytes the null driver consumed so far: its pacing state follows the
// host voice in the driver's record.
int64_t null_consumed(HWVoiceOut *hw)
{
    return reinterpret_cast<RateCtl *>(hw + 1)->bytes_sent;
}

TEST_F(DriverTest, NullConsumesAtTheNominalRate)
{
    be = backend_from("none,id=n");
    TestCard c = card(44100);
    c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
    audio_be_set_active_out(be, c.out, true);
    HWVoiceOut *hw = ZLIST_FIRST(&s()->hw_head_out);
    for (int i = 0; i < 100; i++) {
        step(10 * SCALE_MS);
    }
    EXPECT_NEAR(double(null_consumed(hw)) / 4, 44100, 1);

    // A stall of two seconds: the pacing restarts instead of consuming the
    // 88200 frames due at once.
    int64_t before = null_consumed(hw);
    step(2 * NANOSECONDS_PER_SECOND);
    EXPECT_LE(null_consumed(hw), 1024 * 4);
    EXPECT_LT(null_consumed(hw), before + 1024 * 4);
    // And it keeps its pace afterwards.
    uint64_t produced = c.produced;
    for (int i = 0; i < 100; i++) {
        step(10 * SCALE_MS);
    }
    EXPECT_NEAR(double(c.produced - produced) / 2, 44100, 1100);
    audio_be_close_out(be, c.out);
}

TEST_F(DriverTest, NullCaptureIsSilence)
{
    be = backend_from("none,id=n,in.mixing-engine=off");
    for (AudioFormat fmt : {AUDIO_FORMAT_U8, AUDIO_FORMAT_S16}) {
        TestCard c = card(44100, 1);
        c.as.fmt = fmt;
        c.in = audio_be_open_in(be, nullptr, "mic", &c, TestCard::in_cb, &c.as);
        ASSERT_TRUE(c.in);
        audio_be_set_active_in(be, c.in, true);
        step(10 * SCALE_MS);
        step(10 * SCALE_MS);
        ASSERT_GE(c.captured.size(), 441u) << fmt;
        char want = fmt == AUDIO_FORMAT_U8 ? char(0x80) : 0;
        EXPECT_EQ(c.captured, std::string(c.captured.size(), want)) << fmt;
        audio_be_set_active_in(be, c.in, false);
        audio_be_close_in(be, c.in);
    }
    // Silence of the unsigned formats is one below the midpoint.
    struct audio_pcm_info info = {};
    audsettings as = {.freq = 8000, .nchannels = 2, .fmt = AUDIO_FORMAT_U16};
    audio_pcm_init_info(&info, &as);
    uint8_t buf[8];
    audio_pcm_info_clear_buf(&info, buf, 2);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0x7F);
    as.fmt = AUDIO_FORMAT_U32;
    as.big_endian = true;
    audio_pcm_init_info(&info, &as);
    audio_pcm_info_clear_buf(&info, buf, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), std::string("\x7F\xFF\xFF\xFF", 4));
}

// Through the capture mixing engine: the host voice's silence is converted,
// resampled to the card's rate and clipped to its format.
TEST_F(DriverTest, NullCaptureThroughTheEngine)
{
    be = backend_from("none,id=n");
    for (AudioFormat fmt : {AUDIO_FORMAT_U8, AUDIO_FORMAT_S16, AUDIO_FORMAT_U16}) {
        TestCard c = card(8000, 1);
        c.as.fmt = fmt;
        c.in = audio_be_open_in(be, nullptr, "mic", &c, TestCard::in_cb, &c.as);
        ASSERT_TRUE(c.in);
        audio_be_set_active_in(be, c.in, true);
        EXPECT_TRUE(audio_be_is_active_in(be, c.in));
        for (int i = 0; i < 100; i++) {
            step(10 * SCALE_MS);
        }
        int bps = fmt == AUDIO_FORMAT_U8 ? 1 : 2;
        // One second at 8000 Hz, give or take a period.
        EXPECT_NEAR(double(c.captured.size()) / bps, 8000, 100) << fmt;
        std::string want;
        for (size_t i = 0; i < c.captured.size() / bps; i++) {
            if (fmt == AUDIO_FORMAT_U8) {
                want += char(0x80);
            } else if (fmt == AUDIO_FORMAT_S16) {
                want += std::string(2, '\0');
            } else {
                want += std::string("\0\x80", 2);
            }
        }
        EXPECT_TRUE(c.captured == want) << fmt;
        audio_be_set_active_in(be, c.in, false);
        EXPECT_FALSE(ZLIST_FIRST(&s()->hw_head_in)->enabled);
        audio_be_close_in(be, c.in);
        EXPECT_EQ(ZLIST_FIRST(&s()->hw_head_in), nullptr);
    }
}

TEST_F(DriverTest, BufferSizesRoundToTheNearestFrame)
{
    AudiodevPerDirectionOptions pdo = {};
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    EXPECT_EQ(audio_buffer_frames(&pdo, &as, 10000), 441u);
    pdo.has_buffer_length = true;
    pdo.buffer_length = 11; // 0.4851 frames rounds to 0, 12 us to 1
    EXPECT_EQ(audio_buffer_frames(&pdo, &as, 10000), 0u);
    pdo.buffer_length = 12;
    EXPECT_EQ(audio_buffer_frames(&pdo, &as, 10000), 1u);
    pdo.buffer_length = 46440;
    EXPECT_EQ(audio_buffer_frames(&pdo, &as, 10000), 2048u);
    EXPECT_EQ(audio_buffer_samples(&pdo, &as, 0), 4096u);
    EXPECT_EQ(audio_buffer_bytes(&pdo, &as, 0), 8192u);
}

std::string read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string &s, size_t off)
{
    return uint8_t(s[off]) | uint8_t(s[off + 1]) << 8 | uint8_t(s[off + 2]) << 16 |
           uint32_t(uint8_t(s[off + 3])) << 24;
}

// A card plays one second of 1000 Hz at 48000 Hz into the WAV driver's
// default 44100 Hz stereo s16 file.
TEST_F(DriverTest, WavRecordsATone)
{
    be = backend_from("wav,id=w,path=tone.wav");
    TestCard c = card(48000);
    c.gen = [](uint64_t i) {
        return int16_t(lround(16384 * sin(2 * M_PI * 1000 * double(i) / 48000)));
    };
    c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
    ASSERT_TRUE(c.out);
    audio_be_set_active_out(be, c.out, true);
    // One second of virtual time; closing the voice completes the file.
    for (int i = 0; i < 100; i++) {
        step(10 * SCALE_MS);
    }
    audio_be_close_out(be, c.out);

    std::string wav = read_file("tone.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 24), 44100u);
    EXPECT_EQ(le32(wav, 28), 176400u);
    EXPECT_EQ(le32(wav, 32) & 0xFFFF, 4u);
    EXPECT_EQ(le32(wav, 32) >> 16, 16u);
    uint32_t dlen = le32(wav, 40);
    EXPECT_EQ(dlen, wav.size() - 44);
    EXPECT_EQ(le32(wav, 4), dlen + 36);
    // One second at the file's pace.
    EXPECT_NEAR(double(dlen), 176400, 8);

    std::string info = audio_test_run("soxi tone.wav 2>&1");
    EXPECT_THAT(info, HasSubstr("Sample Rate    : 44100"));
    EXPECT_THAT(info, HasSubstr("Channels       : 2"));
    EXPECT_THAT(info, HasSubstr("16-bit"));
    std::string stat = audio_test_run("sox tone.wav -n remix 1 stat 2>&1");
    auto at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    double freq = atof(stat.c_str() + at + strlen("Rough   frequency:"));
    EXPECT_NEAR(freq, 1000, 10) << stat;
}

// Cleanup at exit completes a file whose voice a card still holds; more
// data after that still lands at the end, and closing completes it again.
TEST_F(DriverTest, WavFileCompletedAtCleanupWithTheVoiceOpen)
{
    be = backend_from("wav,id=w,path=open.wav");
    TestCard c = card(44100);
    c.gen = [](uint64_t i) { return int16_t(i); };
    c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
    audio_be_set_active_out(be, c.out, true);
    for (int i = 0; i < 50; i++) {
        step(10 * SCALE_MS);
    }
    audio_wav_complete_open_files();
    std::string wav = read_file("open.wav");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    EXPECT_NEAR(double(wav.size() - 44), 88200, 8);
    for (int i = 0; i < 50; i++) {
        step(10 * SCALE_MS);
    }
    audio_be_close_out(be, c.out);
    wav = read_file("open.wav");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    EXPECT_NEAR(double(wav.size() - 44), 176400, 8);
    // The samples run on without a gap across the completion.
    for (size_t i = 0; i + 4 <= wav.size() - 44; i += 4 * 997) {
        int16_t v;
        memcpy(&v, wav.data() + 44 + i, 2);
        ASSERT_EQ(v, int16_t(i / 4)) << i;
    }
}

TEST_F(DriverTest, WavRefusals)
{
    struct Row {
        const char *opts;
        const char *message;
    } rows[] = {
        {"wav,id=w,out.format=f32", "wav: WAVE files cannot handle float formats"},
        {"wav,id=w,out.format=s32", "wav: WAVE files cannot handle 32-bit formats"},
        {"wav,id=w,out.format=u32", "wav: WAVE files cannot handle 32-bit formats"},
        {"wav,id=w,path=no-such-dir/x.wav",
         "wav: failed to open wave file 'no-such-dir/x.wav': No such file or directory"},
    };
    for (const Row &r : rows) {
        be = backend_from(r.opts);
        TestCard c = card(44100);
        testing::internal::CaptureStderr();
        c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.out, nullptr) << r.opts;
        EXPECT_THAT(err, HasSubstr(r.message)) << r.opts;
        EXPECT_THAT(err, HasSubstr("audio: Could not create a backend for voice 'card'"));
        object_unref(OBJECT(be));
        be = nullptr;
    }
    testing::internal::CaptureStderr();
    be = backend_from("wav,id=w,out.voices=2");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: 'audio-wav' backend does not support 2 playback voices, max 1"));
    EXPECT_EQ(s()->nb_hw_voices_in, 0);
}

// The file is completed at finalize too, and lengths beyond 32 bits
// saturate in the header instead of wrapping.
TEST_F(DriverTest, WavLengths)
{
    be = backend_from("wav,id=w,path=short.wav,out.channels=1,out.format=u8,out.frequency=8000");
    TestCard c = card(8000, 1);
    c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
    audio_be_set_active_out(be, c.out, true);
    for (int i = 0; i < 10; i++) {
        step(10 * SCALE_MS);
    }
    object_unref(OBJECT(be)); // the card's voice still holds it
    audio_be_close_out(be, c.out);
    be = nullptr;
    std::string wav = read_file("short.wav");
    EXPECT_EQ(le32(wav, 28), 8000u);
    EXPECT_EQ(le32(wav, 32) & 0xFFFF, 1u);
    EXPECT_EQ(le32(wav, 32) >> 16, 8u);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    EXPECT_NEAR(double(wav.size() - 44), 800, 2);

    uint32_t rlen, dlen;
    wav_header_lengths(1000, 4, &rlen, &dlen);
    EXPECT_EQ(dlen, 4000u);
    EXPECT_EQ(rlen, 4036u);
    wav_header_lengths((uint64_t{1} << 32) + 5, 4, &rlen, &dlen);
    EXPECT_EQ(dlen, 0xFFFFFFFFu);
    EXPECT_EQ(rlen, 0xFFFFFFFFu);
    wav_header_lengths(0xFFFFFFFFu / 4, 4, &rlen, &dlen);
    EXPECT_EQ(dlen, 0xFFFFFFFCu);
    EXPECT_EQ(rlen, 0xFFFFFFFFu);

    // Six channels: alignment 12, byte rate 12 per frame.
    uint8_t hdr[44];
    wav_build_header(hdr, 48000, 6, 16);
    std::string h(reinterpret_cast<char *>(hdr), 44);
    EXPECT_EQ(le32(h, 20) >> 16, 6u);
    EXPECT_EQ(le32(h, 28), 48000u * 12);
    EXPECT_EQ(le32(h, 32) & 0xFFFF, 12u);
}

} // namespace
