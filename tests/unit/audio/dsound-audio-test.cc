// The DirectSound driver: the wave-format conversions both ways with their
// refusals, the result texts, and its cursor handling against the looping
// sound buffers of the platform layer (SDL's "disk" device underneath).
#include "audio-fixture.h"
#include "audio/dsoundaudio.h"

#include <chrono>
#include <thread>
#include "test-util.h"

namespace
{

using testing::HasSubstr;

// Points SDL at its disk device before a test creates a back end, then lets tests call the
// driver's class methods directly. A test that assigns be hands its reference to TearDown, which
// releases it. Voices from voice() are not covered by that and need drop() while be is still
// alive.
class DsoundTest : public AudioTest
{
  protected:
    AudioBackend *be = nullptr;
    // The variables must be in place before backend_from runs. The overwrite flag of 1 matters
    // because ResultTexts changes the driver name and unsets the capture file, and those changes
    // would otherwise leak into later tests in the same process.
    void SetUp() override
    {
        AudioTest::SetUp();
        std::string disk = zuvo_test_tmpdir() + "/dsound-disk.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
        setenv("SDL_DISKAUDIOFILEIN", "/dev/zero", 1);
        // A device buffer every 200 ms: the play cursor moves seldom.
        setenv("SDL_DISKAUDIODELAY", "200", 1);
    }
    void TearDown() override
    {
        // be stays null in tests that create no back end or only refused ones.
        if (be) {
            object_unref(OBJECT(be));
        }
        AudioTest::TearDown();
    }
    // Needs a live be, since the class is looked up from the object. Calls made through it reach
    // the driver without a card or the virtual clock.
    AudioMixengBackendClass *klass()
    {
        return AUDIO_MIXENG_BACKEND_CLASS(object_get_class(OBJECT(be)));
    }
    // A host voice of the back end opened for 44100 Hz stereo S16.
    DSoundVoiceOut *voice()
    {
        // The record starts zeroed and gets its back end before init_out sees it. Nothing here
        // links it to a card, so the caller alone owns it.
        DSoundVoiceOut *v = static_cast<DSoundVoiceOut *>(g_malloc0(sizeof(DSoundVoiceOut)));
        v->hw.s = AUDIO_MIXENG_BACKEND(be);
        audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
        EXPECT_EQ(klass()->init_out(&v->hw, &as), 0);
        return v;
    }
    // fini_out works on the record, so it has to run before the memory is freed.
    void drop(DSoundVoiceOut *v)
    {
        klass()->fini_out(&v->hw);
        g_free(v);
    }
    static DWORD play_cursor(DSoundVoiceOut *v)
    {
        // The cursor is a byte offset from the start of the looping buffer. The null argument
        // skips the write cursor.
        DWORD play = 0;
        v->dsound_buffer->lpVtbl->GetCurrentPosition(v->dsound_buffer, &play, nullptr);
        return play;
    }
};

// Google Test allows one stderr capture at a time, so calls must not be nested. An ASSERT inside f
// would leave only f, not the test.
std::string stderr_of(const std::function<void()> &f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST_F(DsoundTest, WaveFormatBothWays)
{
    // A wave format does not record signedness: 8-bit PCM reads back as unsigned and 16- or 32-bit
    // PCM as signed, so S8 returns as U8 and U16 as S16. The alignment is channels * bits / 8, for
    // example 2 * 32 / 8 = 8 for stereo F32.
    struct {
        AudioFormat fmt;
        int channels;
        WORD tag, bits, align;
        AudioFormat back;
    } rows[] = {
        {AUDIO_FORMAT_U8, 1, 1, 8, 1, AUDIO_FORMAT_U8},
        {AUDIO_FORMAT_S8, 2, 1, 8, 2, AUDIO_FORMAT_U8},
        {AUDIO_FORMAT_U16, 2, 1, 16, 4, AUDIO_FORMAT_S16},
        {AUDIO_FORMAT_S16, 2, 1, 16, 4, AUDIO_FORMAT_S16},
        {AUDIO_FORMAT_U32, 1, 1, 32, 4, AUDIO_FORMAT_S32},
        {AUDIO_FORMAT_S32, 2, 1, 32, 8, AUDIO_FORMAT_S32},
        {AUDIO_FORMAT_F32, 2, 3, 32, 8, AUDIO_FORMAT_F32},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(int(r.fmt));
        audsettings as = {.freq = 22050, .nchannels = r.channels, .fmt = r.fmt};
        WAVEFORMATEX w;
        // The pattern exposes a field the conversion forgets to set: an untouched cbSize would
        // read 0xAAAA instead of 0.
        memset(&w, 0xAA, sizeof(w));
        ASSERT_EQ(waveformat_from_audio_settings(&w, &as), 0);
        EXPECT_EQ(w.wFormatTag, r.tag);
        EXPECT_EQ(w.nChannels, r.channels);
        EXPECT_EQ(w.nSamplesPerSec, 22050u);
        EXPECT_EQ(w.wBitsPerSample, r.bits);
        EXPECT_EQ(w.nBlockAlign, r.align);
        EXPECT_EQ(w.nAvgBytesPerSec, 22050u * r.align);
        EXPECT_EQ(w.cbSize, 0);
        audsettings back = {};
        ASSERT_EQ(waveformat_to_audio_settings(&w, &back), 0);
        EXPECT_EQ(back.fmt, r.back);
        EXPECT_EQ(back.freq, 22050);
        EXPECT_EQ(back.nchannels, r.channels);
    }
    audsettings bad = {.freq = 8000, .nchannels = 1, .fmt = AUDIO_FORMAT__MAX};
    WAVEFORMATEX w;
    EXPECT_THAT(stderr_of([&] { EXPECT_EQ(waveformat_from_audio_settings(&w, &bad), -1); }),
                HasSubstr("dsound: Internal logic error: Bad audio format 7"));

    // Each refused row has a single bad value among these four fields, so the expected message
    // does not depend on the order of the driver's checks. The remaining fields stay zero.
    auto wf = [](DWORD rate, WORD ch, WORD tag, WORD bits) {
        WAVEFORMATEX f = {};
        f.nSamplesPerSec = rate;
        f.nChannels = ch;
        f.wFormatTag = tag;
        f.wBitsPerSample = bits;
        return f;
    };
    struct {
        WAVEFORMATEX f;
        const char *msg;
    } refused[] = {
        {wf(0, 2, 1, 16), "dsound: Invalid wave format, frequency is zero"},
        {wf(8000, 3, 1, 16),
         "dsound: Invalid wave format, number of channels is not 1 or 2, but 3"},
        {wf(8000, 2, 1, 24),
         "dsound: Invalid PCM wave format, bits per sample is not 8, 16 or 32, but 24"},
        {wf(8000, 2, 3, 64),
         "dsound: Invalid IEEE_FLOAT wave format, bits per sample is not 32, but 64"},
        {wf(8000, 2, 2, 16),
         "dsound: Invalid wave format, tag is not PCM and not IEEE_FLOAT, but 2"},
    };
    for (auto &r : refused) {
        audsettings as = {};
        EXPECT_THAT(stderr_of([&] { EXPECT_EQ(waveformat_to_audio_settings(&r.f, &as), -1); }),
                    HasSubstr(r.msg));
    }
}

TEST_F(DsoundTest, ResultTexts)
{
    const HRESULT known[] = {
        DSERR_NODRIVER,        DSERR_SENDLOOP,           DSERR_UNINITIALIZED,  DSERR_BUFFERLOST,
        DSERR_OTHERAPPHASPRIO, DSERR_ALREADYINITIALIZED, DSERR_BUFFERTOOSMALL, DSERR_DS8_REQUIRED,
        DSERR_OBJECTNOTFOUND,  DSERR_BADSENDBUFFERGUID,  DSERR_FXUNAVAILABLE,  DS_NO_VIRTUALIZATION,
        DS_INCOMPLETE,         DSERR_INVALIDPARAM,       DSERR_INVALIDCALL,    DSERR_ALLOCATED,
        DSERR_CONTROLUNAVAIL,  DSERR_PRIOLEVELNEEDED,    DSERR_BADFORMAT,      DSERR_NOAGGREGATION,
        DSERR_ACCESSDENIED,    DSERR_OUTOFMEMORY,        DSERR_NOINTERFACE,    DSERR_GENERIC,
        DSERR_UNSUPPORTED};
    std::set<std::string> texts;
    for (HRESULT hr : known) {
        // This must be an ASSERT, because building a std::string from a null text on the next line
        // is undefined.
        ASSERT_NE(dserror(hr), nullptr) << std::hex << hr;
        texts.insert(dserror(hr));
    }
    // The list holds 25 codes, so a set of 25 proves that no two share a text. A duplicated text
    // would make the set smaller.
    EXPECT_EQ(texts.size(), 25u);
    EXPECT_STREQ(dserror(DSERR_BUFFERLOST), "The buffer memory has been lost and must be restored");
    // E_NOTIMPL has the same value as DSERR_UNSUPPORTED. Success and unlisted codes give null, so
    // a caller has to cope with having no text.
    EXPECT_STREQ(dserror(E_NOTIMPL), "The function called is not supported at this time");
    EXPECT_EQ(dserror(S_OK), nullptr);
    EXPECT_EQ(dserror(HRESULT(0x88780001)), nullptr);

    // A host without sound: the back end is refused with the driver's text.
    setenv("SDL_AUDIODRIVER", "nonexistent", 1);
    Error *err = nullptr;
    EXPECT_EQ(backend_from("dsound,id=d", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Could not initialize DirectSound: No sound driver is available for use, or the "
                 "given GUID is not a valid DirectSound device ID");
    error_free(err);
    // Playback but no capture device also refuses the whole back end.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    unsetenv("SDL_DISKAUDIOFILEIN");
    // The freed error must not be passed in again, so the pointer is cleared before the next
    // attempt.
    err = nullptr;
    EXPECT_EQ(backend_from("dsound,id=d", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), HasSubstr("Could not initialize DirectSoundCapture: "));
    error_free(err);
}

// One voice is carried through the whole test, and each step relies on the position and play state
// left by the one before.
TEST_F(DsoundTest, CursorsAgainstTheLoopingBuffer)
{
    be = backend_from("dsound,id=d");
    ASSERT_NE(be, nullptr);
    // "latency" is only defaulted.
    EXPECT_TRUE(AUDIO_MIXENG_BACKEND(be)->dev->u.dsound.has_latency);
    EXPECT_EQ(AUDIO_MIXENG_BACKEND(be)->dev->u.dsound.latency, 10000u);
    DSoundVoiceOut *v = voice();
    HWVoiceOut *hw = &v->hw;
    // 92880 us * 44100 / 1000000 is 4096 frames after rounding, and 4 bytes per frame make 16384
    // bytes.
    EXPECT_EQ(hw->size_emul, 16384u); // 92880 us at 44100 Hz
    EXPECT_EQ(hw->samples, 4096u);
    EXPECT_TRUE(v->first_time);

    // The first query starts at the write cursor; cursor equal to the
    // position: no space.
    hw->pos_emul = 1234;
    // The stale 1234 has to be replaced by the cursor of the stopped buffer, which is 0. Equal
    // offsets could mean empty or full; the driver takes them as full and reports 0, not 16384.
    EXPECT_EQ(klass()->buffer_get_free(hw), 0u);
    EXPECT_FALSE(v->first_time);
    EXPECT_EQ(hw->pos_emul, 0u);

    // Disabling a voice that is not playing only warns.
    EXPECT_THAT(stderr_of([&] { klass()->enable_out(hw, false); }),
                HasSubstr("dsound: Voice is not playing"));
    // Enabling clears and plays: the device takes one buffer of its own.
    klass()->enable_out(hw, true);
    // The device runs on real time, not the virtual clock, so the test polls. The deadline turns a
    // stuck device into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (play_cursor(v) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(play_cursor(v), 0u);
    // The space up to the play cursor (read again if the device moved it).
    for (;;) {
        // With the position still at 0, the free space equals the play cursor. The comparison only
        // counts if the cursor reads the same before and after the query.
        DWORD before = play_cursor(v);
        size_t free_bytes = klass()->buffer_get_free(hw);
        if (play_cursor(v) == before) {
            EXPECT_EQ(free_bytes, size_t(before));
            break;
        }
    }
    EXPECT_THAT(stderr_of([&] { klass()->enable_out(hw, true); }),
                HasSubstr("dsound: Voice is already playing"));

    // Spans never wrap: one at the end is cut there, the next starts at 0.
    hw->pos_emul = hw->size_emul - 8;
    size_t size = 64;
    // The position is 16376, so only 16384 - 16376 = 8 of the 64 bytes are granted, and size is
    // written back. The pointer and the reduced size go to put_buffer_out, which advances the
    // position to 16384 and wraps it to 0.
    void *p = klass()->get_buffer_out(hw, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(klass()->put_buffer_out(hw, p, size), 8u);
    EXPECT_EQ(hw->pos_emul, 0u);
    size = 64;
    p = klass()->get_buffer_out(hw, &size);
    EXPECT_EQ(size, 64u);
    klass()->put_buffer_out(hw, p, size);
    EXPECT_EQ(hw->pos_emul, 64u);

    // A buffer lost while playing: enable restores it and it stays stopped.
    klass()->enable_out(hw, false);
    compat_sound_buffer_lose(v->dsound_buffer);
    size = 16;
    // A null span with size 0 means nothing can be written this time. The failed call has already
    // restored the buffer, which is why it is lost again below.
    EXPECT_EQ(klass()->get_buffer_out(hw, &size), nullptr); // the lock restores
    EXPECT_EQ(size, 0u);
    compat_sound_buffer_lose(v->dsound_buffer);
    klass()->enable_out(hw, true);
    DWORD status = 0;
    v->dsound_buffer->lpVtbl->GetStatus(v->dsound_buffer, &status);
    // Zero means neither playing nor lost: the first enable only restored the buffer, and a second
    // one is needed to start it.
    EXPECT_EQ(status, 0u);
    klass()->enable_out(hw, true);
    v->dsound_buffer->lpVtbl->GetStatus(v->dsound_buffer, &status);
    EXPECT_EQ(status & DSBSTATUS_PLAYING, DSBSTATUS_PLAYING);
    drop(v);
}

namespace
{

// A buffer whose caps report a size that is not whole frames.
struct OddBuffer {
    IDirectSoundBuffer iface;
    static const IDirectSoundBuffer::Vtbl vtbl;
};
// The null slots are methods that init_out and fini_out do not call on this buffer; a driver
// change that uses one there would crash until it is filled in. Release frees nothing because the
// buffer is static.
const IDirectSoundBuffer::Vtbl OddBuffer::vtbl = {
    .Release = [](IDirectSoundBuffer *) -> ULONG { return 0; },
    .GetCaps = [](IDirectSoundBuffer *, DSBCAPS *caps) -> HRESULT {
        // 16386 is 4096 frames of 4 bytes plus 2 stray bytes.
        caps->dwBufferBytes = 16386;
        return DS_OK;
    },
    .GetCurrentPosition = nullptr,
    .GetFormat = [](IDirectSoundBuffer *, LPWAVEFORMATEX f, DWORD, LPDWORD) -> HRESULT {
        // The format matches what the test requests, leaving the size as the only oddity.
        audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
        waveformat_from_audio_settings(f, &as);
        return DS_OK;
    },
    .GetStatus = nullptr,
    .Lock = nullptr,
    .Play = nullptr,
    .Stop = [](IDirectSoundBuffer *) -> HRESULT { return DS_OK; },
    .Unlock = nullptr,
    .Restore = nullptr,
};
OddBuffer odd_buffer = {{&OddBuffer::vtbl}};

// CreateSoundBuffer ignores the description and hands out the same static buffer every time.
IDirectSound::Vtbl odd_sound_vtbl = {
    .Release = nullptr,
    .Initialize = nullptr,
    .SetCooperativeLevel = nullptr,
    .CreateSoundBuffer = [](IDirectSound *, const DSBUFFERDESC *, LPDIRECTSOUNDBUFFER *out,
                            LPUNKNOWN) -> HRESULT {
        *out = &odd_buffer.iface;
        return DS_OK;
    },
};
IDirectSound odd_sound = {&odd_sound_vtbl};

} // namespace

TEST_F(DsoundTest, MisalignedCapsAreKeptWithAWarning)
{
    be = backend_from("dsound,id=d");
    ASSERT_NE(be, nullptr);
    AudioDsound *s = reinterpret_cast<AudioDsound *>(be);
    // The real interface is put back before the test ends, because odd_sound has no Release and
    // must not be what TearDown finds in the back end.
    LPDIRECTSOUND real = s->dsound;
    s->dsound = &odd_sound;
    DSoundVoiceOut *v = static_cast<DSoundVoiceOut *>(g_malloc0(sizeof(DSoundVoiceOut)));
    v->hw.s = AUDIO_MIXENG_BACKEND(be);
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    std::string err = stderr_of([&] { EXPECT_EQ(klass()->init_out(&v->hw, &as), 0); });
    EXPECT_THAT(err,
                HasSubstr("dsound: GetCaps returned misaligned buffer size 16386, alignment 4"));
    // The odd size is kept as reported, while the frame count rounds down: 16386 / 4 gives 4096.
    // Here size_emul is therefore not samples times the frame size.
    EXPECT_EQ(v->hw.size_emul, 16386u);
    EXPECT_EQ(v->hw.samples, 4096u);
    klass()->fini_out(&v->hw);
    g_free(v);
    s->dsound = real;
}
