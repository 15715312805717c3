// The SDL driver: its format tables, the buffer size with SDL's 16-bit
// limit, the two callbacks on rings the test builds, and whole voices on
// SDL's "disk" device, whose output file shows what the callback played.
#include "audio-fixture.h"
#include "audio/sdlaudio.h"

#include <cstdlib>
#include <fstream>
#include "test-util.h"

namespace
{

using testing::ElementsAre;
using testing::ElementsAreArray;

class SdlAudioTest : public AudioTest
{
  protected:
    // A test stores the backend it opened here. TearDown drops the reference when the pointer is
    // not null, so a test that releases the backend itself must also clear this, or the reference
    // is dropped twice.
    AudioBackend *be = nullptr;
    std::string disk;

    void SetUp() override
    {
        AudioTest::SetUp();
        // The running test's name is part of the path, so two tests of this fixture do not write
        // to the same file.
        disk = zuvo_test_tmpdir() + "/sdl-disk-" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".raw";
        // SDL reads these variables from the environment, so they are set here, before a test
        // opens a backend. The last argument makes each one replace a value inherited from the
        // shell.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
        // A device buffer every 2 ms keeps the output file small.
        setenv("SDL_DISKAUDIODELAY", "2", 1);
    }
    void TearDown() override
    {
        // Still set when a failed ASSERT left the test early. The backend goes before its output
        // file is unlinked and before the base fixture is torn down.
        if (be) {
            object_unref(OBJECT(be));
        }
        // The tests that call the callbacks directly open no device and leave no file; the failing
        // unlink is ignored.
        unlink(disk.c_str());
        AudioTest::TearDown();
    }
    // The head of the backend's list of playback hardware voices. The tests using it open one
    // voice, so the head is that voice.
    HWVoiceOut *first_out() { return ZLIST_FIRST(&AUDIO_MIXENG_BACKEND(be)->hw_head_out); }
};

// A playback voice record with a ring of SIZE bytes in format FMT, stereo.
struct FakeOut {
    // Zeroed, so a new record has nothing pending, its position at 0 and its exit flag clear.
    SDLVoiceOut v = {};
    std::vector<uint8_t> ring;
    // The voice keeps a bare pointer into the ring vector, so the ring must not be resized, and a
    // copied FakeOut would still point at the first one's ring.
    FakeOut(AudioFormat fmt, size_t size) : ring(size)
    {
        audsettings as = {.freq = 44100, .nchannels = 2, .fmt = fmt, .big_endian = false};
        audio_pcm_init_info(&v.hw.info, &as);
        v.hw.buf_emul = ring.data();
        v.hw.size_emul = size;
    }
    std::vector<uint8_t> pull(int len)
    {
        // The 0xAA filler is neither a silence byte of the formats used here nor a ring value the
        // tests store, so a byte the callback failed to write shows up in the comparison.
        std::vector<uint8_t> out(size_t(len), 0xAA);
        sdl_callback_out(&v, out.data(), len);
        return out;
    }
};

} // namespace

TEST_F(SdlAudioTest, FormatTables)
{
    // In SDL's codes the low byte is the sample width in bits, 0x8000 marks signed and 0x0100
    // float: 0x8120 is 32-bit float. The last two rows have no SDL counterpart and fall back to
    // unsigned 8-bit.
    struct {
        AudioFormat fmt;
        SDL_AudioFormat want;
    } requested[] = {{AUDIO_FORMAT_U8, 0x0008},  {AUDIO_FORMAT_S8, 0x8008},
                     {AUDIO_FORMAT_U16, 0x0010}, {AUDIO_FORMAT_S16, 0x8010},
                     {AUDIO_FORMAT_S32, 0x8020}, {AUDIO_FORMAT_F32, 0x8120},
                     {AUDIO_FORMAT_U32, 0x0008}, {AUDIO_FORMAT__MAX, 0x0008}};
    for (auto &r : requested) {
        EXPECT_EQ(sdl_requested_format(r.fmt), r.want) << int(r.fmt);
    }
    struct {
        SDL_AudioFormat sdl;
        AudioFormat fmt;
        int big;
    } obtained[] = {{0x0008, AUDIO_FORMAT_U8, 0},  {0x8008, AUDIO_FORMAT_S8, 0},
                    {0x0010, AUDIO_FORMAT_U16, 0}, {0x1010, AUDIO_FORMAT_U16, 1},
                    {0x8010, AUDIO_FORMAT_S16, 0}, {0x9010, AUDIO_FORMAT_S16, 1},
                    {0x8020, AUDIO_FORMAT_S32, 0}, {0x9020, AUDIO_FORMAT_S32, 1},
                    {0x8120, AUDIO_FORMAT_F32, 0}, {0x9120, AUDIO_FORMAT_F32, 1}};
    for (auto &o : obtained) {
        AudioFormat fmt = AUDIO_FORMAT_U8;
        // Neither 0 nor 1, so a conversion that reports success without writing the byte order
        // fails the check below.
        int big = -1;
        EXPECT_TRUE(sdl_obtained_format(o.sdl, &fmt, &big)) << o.sdl;
        EXPECT_EQ(fmt, o.fmt) << o.sdl;
        EXPECT_EQ(big, o.big) << o.sdl;
    }
    // Near misses of valid codes: unsigned 32-bit, big-endian 8-bit, signed 24-bit and float
    // without the sign bit. The outputs are not looked at after a refusal.
    for (SDL_AudioFormat unknown : {0x0020, 0x1008, 0x8018, 0x0120}) {
        AudioFormat fmt;
        int big;
        EXPECT_FALSE(sdl_obtained_format(unknown, &fmt, &big)) << unknown;
    }
}

TEST_F(SdlAudioTest, BufferFramesRoundAndClampToSixteenBits)
{
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    AudiodevPerDirectionOptions pdo = {};
    // With has_buffer_length clear the default length applies: 44100 * 11610 / 1000000 = 512.001
    // frames, so 512.
    EXPECT_EQ(sdl_buffer_frames(&pdo, &as), 512); // 11610 us
    pdo.has_buffer_length = true;
    pdo.buffer_length = 1000;
    EXPECT_EQ(sdl_buffer_frames(&pdo, &as), 44); // 44.1 rounds down
    pdo.buffer_length = 1500000;                 // 66150 frames: more than SDL takes
    EXPECT_EQ(sdl_buffer_frames(&pdo, &as), 65535);
    pdo.buffer_length = 1486077; // 65535.99: rounds to 65536
    EXPECT_EQ(sdl_buffer_frames(&pdo, &as), 65535);
    pdo.buffer_length = 1486054; // 65534.98
    // Reached by rounding to nearest, not by the clamp; cutting off the fraction would give 65534.
    EXPECT_EQ(sdl_buffer_frames(&pdo, &as), 65535);
}

TEST_F(SdlAudioTest, PlaybackCallbackCopiesPendingThenSilence)
{
    // Empty rings: the whole buffer is the format's silence.
    struct {
        AudioFormat fmt;
        std::vector<uint8_t> frame;
    } silence[] = {{AUDIO_FORMAT_U8, {0x80, 0x80}},
                   {AUDIO_FORMAT_S16, {0, 0, 0, 0}},
                   {AUDIO_FORMAT_U16, {0xFF, 0x7F, 0xFF, 0x7F}}};
    for (auto &s : silence) {
        // The ring itself holds zeros, which is not silence for U8 or U16, so copying from it by
        // mistake would show in those rows.
        FakeOut f(s.fmt, 16);
        std::vector<uint8_t> got = f.pull(int(s.frame.size()) * 3);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i], s.frame[i % s.frame.size()]) << int(s.fmt) << " byte " << i;
        }
    }

    // Four pending bytes ending at pos 8: those, then silence.
    FakeOut f(AUDIO_FORMAT_S16, 16);
    // Each byte encodes its own index, so an output of 0x14 was read from ring position 4.
    for (size_t i = 0; i < 16; i++) {
        f.ring[i] = uint8_t(0x10 + i);
    }
    f.v.hw.pos_emul = 8;
    f.v.hw.pending_emul = 4;
    // pos_emul is where the producer writes next, so reading starts at pos - pending = 8 - 4 = 4
    // and covers 4..7. The other four bytes asked for are S16 silence.
    EXPECT_THAT(f.pull(8), ElementsAre(0x14, 0x15, 0x16, 0x17, 0, 0, 0, 0));
    EXPECT_EQ(f.v.hw.pending_emul, 0u);
    EXPECT_EQ(f.v.hw.pos_emul, 8u); // the producer's

    // Twelve pending bytes ending at pos 4 wrap: 8..15 then 0..3.
    f.v.hw.pos_emul = 4;
    // The start is 4 - 12 = -8, which wraps to 8 in the 16-byte ring, so the copy takes two
    // pieces.
    f.v.hw.pending_emul = 12;
    EXPECT_THAT(f.pull(12), ElementsAre(0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x10, 0x11,
                                        0x12, 0x13));
    // Asked for less than pending: the rest waits.
    f.v.hw.pos_emul = 12;
    // The start is 12 - 8 = 4. Taking four bytes leaves pending at 4, which moves the next start
    // to 8 without touching pos_emul.
    f.v.hw.pending_emul = 8;
    EXPECT_THAT(f.pull(4), ElementsAre(0x14, 0x15, 0x16, 0x17));
    EXPECT_EQ(f.v.hw.pending_emul, 4u);

    // Once shut down, silence only and nothing consumed.
    f.v.exit = 1;
    // Four bytes are still pending from the pull above, so ignoring the flag would return ring
    // data here.
    EXPECT_THAT(f.pull(4), ElementsAre(0, 0, 0, 0));
    EXPECT_EQ(f.v.hw.pending_emul, 4u);
}

TEST_F(SdlAudioTest, CaptureCallbackDropsWhatDoesNotFit)
{
    SDLVoiceIn v = {};
    std::vector<uint8_t> ring(8, 0);
    v.hw.buf_emul = ring.data();
    v.hw.size_emul = 8;
    // Two of the eight bytes, at 4 and 5, wait to be read, which leaves six free, starting at 6.
    v.hw.pos_emul = 6;
    v.hw.pending_emul = 2;
    uint8_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    sdl_callback_in(&v, in, 10);
    // Six bytes fit: two at the end, four after wrapping.
    EXPECT_THAT(ring, ElementsAre(3, 4, 5, 6, 0, 0, 1, 2));
    // Positions 4 and 5 kept their zeros above, so unread data was not overwritten. The ring is
    // now full and the write position is (6 + 6) % 8 = 4.
    EXPECT_EQ(v.hw.pending_emul, 8u);
    EXPECT_EQ(v.hw.pos_emul, 4u);
    sdl_callback_in(&v, in, 10); // full: all dropped
    EXPECT_THAT(ring, ElementsAre(3, 4, 5, 6, 0, 0, 1, 2));
    v.exit = 1;
    // With pending back at 0 there is room again, so the exit flag is what has to stop the bytes.
    v.hw.pending_emul = 0;
    sdl_callback_in(&v, in, 10);
    EXPECT_EQ(v.hw.pending_emul, 0u);
}

TEST_F(SdlAudioTest, RingSizeFollowsBufferCount)
{
    // The ring holds buffer count times frames per buffer: the default is 4 * 512 = 2048, one
    // buffer is 512, and three buffers of 1000 us are 3 * 44 = 132.
    struct {
        const char *opts;
        size_t frames;
    } rows[] = {{"sdl,id=s,in.voices=0", 2048},
                {"sdl,id=s,in.voices=0,out.buffer-count=1", 512},
                {"sdl,id=s,in.voices=0,out.buffer-count=3,out.buffer-length=1000", 132}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.opts);
        be = backend_from(r.opts);
        TestCard c;
        c.be = be;
        c.as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
        c.gen = [](uint64_t) { return int16_t(0); };
        c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
        ASSERT_NE(c.out, nullptr);
        EXPECT_EQ(first_out()->samples, r.frames);
        // No capture voice may be opened with in.voices=0.
        audsettings in_as = c.as;
        EXPECT_EQ(audio_be_open_in(be, nullptr, "mic", &c, TestCard::in_cb, &in_as), nullptr);
        audio_be_close_out(be, c.out);
        object_unref(OBJECT(be));
        // Cleared so that TearDown does not drop the reference again.
        be = nullptr;
    }
}

TEST_F(SdlAudioTest, PlaybackReachesTheDevice)
{
    be = backend_from("sdl,id=s,in.voices=0");
    TestCard c;
    c.be = be;
    c.as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    // A ramp the silence cannot look like.
    c.gen = [](uint64_t i) { return int16_t(1000 + (i % 500) * 7); };
    // The generator yields 1000 to 4493 in steps of 7 and never 0, so a zero sample in the file
    // means silence.
    c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
    ASSERT_NE(c.out, nullptr);
    audio_be_set_active_out(be, c.out, true);
    for (int i = 0; i < 20; i++) {
        step(10 * SCALE_MS);
        // SDL calls the playback callback from its own thread, which needs real time to empty the
        // ring between steps.
        g_usleep(2000);
    }
    // Voice and backend are closed before the file is read, so the device is no longer writing to
    // it.
    audio_be_set_active_out(be, c.out, false);
    audio_be_close_out(be, c.out);
    object_unref(OBJECT(be));
    be = nullptr;

    std::ifstream f(disk, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    // The ramp's samples come out in order once playing started.
    auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; });
    // Also fails for an empty file, where begin and end are the same.
    ASSERT_NE(first, samples.end()) << "the device played nothing but silence";
    size_t in_order = 0;
    // Follows one unbroken run and stops at the first zero, so silence after the ramp is not
    // compared with it.
    for (auto it = first; it + 1 < samples.end() && *(it + 1) != 0; ++it) {
        int16_t a = *it, b = *(it + 1);
        // Equal neighbours are accepted, as when both channels of a frame carry one value. The
        // last case is the ramp starting over, from 4493 to 1000.
        EXPECT_TRUE(b == a || b == a + 7 || (a == 1000 + 499 * 7 && b == 1000)) << a << " " << b;
        in_order++;
    }
    // Keeps the test from passing on a few lucky pairs.
    EXPECT_GT(in_order, 500u);
}
