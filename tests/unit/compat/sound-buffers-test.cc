// The sound objects over SDL's "disk" device: creation and initialisation
// rules, buffer checks, locks in one and two parts, the looping replay the
// device plays, the cursor frozen while a span is locked, capture at the
// capture cursor, lost buffers and references.
#include "compat/win32/sound-buffers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SDL.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "test-util.h"

namespace
{

// A file that cannot be read counts as 0 bytes, the same as an empty one, so a caller polling for
// output needs no separate check for existence.
size_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// Takes a snapshot of the raw bytes, and a missing file gives an empty vector. The playback test
// calls it while the device may still be appending, so two calls can return different lengths.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// SetUp must put the SDL variables in place before a test calls Initialize, because that call
// looks for the driver. The helpers hand out objects with a reference the test has to release:
// playback() returns one that is not yet initialised, and buffer() needs one that is.
class SoundBuffersTest : public testing::Test
{
  protected:
    std::string out, in;
    void SetUp() override
    {
        // The test's name goes into the path, so tests of this fixture never read each other's
        // output or remove each other's input.
        std::string base = zuvo_test_tmpdir() + "/snd-" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
        out = base + ".out";
        in = base + ".in";
        std::ofstream f(in, std::ios::binary);
        // A known pattern for the capture test to recognise: byte 0 is 3, byte 1 is 10, byte 36 is
        // 255 and byte 37 wraps to 6. The file is as long as that test's capture buffer.
        for (int i = 0; i < 65536; i++) {
            f.put(char(i * 7 + 3));
        }
        // The environment outlives a test, and some tests change the driver, the delay or the
        // capture file. Overwriting (the last argument) on every SetUp undoes that for the next
        // one.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
        // A device buffer every 2 ms: quick, yet the output file stays small.
        setenv("SDL_DISKAUDIODELAY", "2", 1);
    }
    void TearDown() override
    {
        // The result is ignored, since a test that never plays may leave no output file.
        unlink(out.c_str());
        unlink(in.c_str());
    }

    static WAVEFORMATEX s16(int channels = 2, DWORD rate = 44100)
    {
        WAVEFORMATEX f = {};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = WORD(channels);
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = 16;
        // A frame holds one 2-byte sample per channel: the defaults give 4 bytes per frame and
        // 176400 bytes per second.
        f.nBlockAlign = WORD(2 * channels);
        f.nAvgBytesPerSec = rate * f.nBlockAlign;
        return f;
    }
    static IDirectSound *playback()
    {
        IDirectSound *ds = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // only compile in void functions.
        EXPECT_EQ(CoCreateInstance(CLSID_DirectSound, nullptr, CLSCTX_ALL, IID_IDirectSound,
                                   reinterpret_cast<void **>(&ds)),
                  S_OK);
        return ds;
    }
    static IDirectSoundBuffer *buffer(IDirectSound *ds, DWORD bytes, WAVEFORMATEX fmt)
    {
        DSBUFFERDESC d = {};
        d.dwSize = sizeof(d);
        d.dwBufferBytes = bytes;
        // Points at the by-value parameter, which lives only until this function returns.
        d.lpwfxFormat = &fmt;
        IDirectSoundBuffer *b = nullptr;
        EXPECT_EQ(ds->lpVtbl->CreateSoundBuffer(ds, &d, &b, nullptr), DS_OK);
        return b;
    }
    template <typename F> static bool eventually(F f)
    {
        // Gives up after 2000 tries with a 1 ms sleep each, so at least 2 seconds; the time F
        // itself takes comes on top.
        for (int i = 0; i < 2000; i++) {
            if (f()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

} // namespace

TEST_F(SoundBuffersTest, ComCreationAndInitialisation)
{
    // COM initialisation counts per thread, so a fresh thread makes the first call S_OK whatever
    // the test thread has done before.
    std::thread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    }).join();
    // Starts out non-null, so the null check below shows that the failed call cleared it.
    void *p = &p;
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IDirectSound, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    // The class exists but does not offer the capture interface, which is a different error from
    // an unknown class.
    EXPECT_EQ(CoCreateInstance(CLSID_DirectSound, nullptr, CLSCTX_ALL, IID_IDirectSoundCapture, &p),
              E_NOINTERFACE);
    EXPECT_NE(GetDesktopWindow(), nullptr);
    EXPECT_EQ(GetDesktopWindow(), GetDesktopWindow());

    IDirectSound *ds = playback();
    WAVEFORMATEX f = s16();
    DSBUFFERDESC d = {};
    d.dwSize = 40;
    d.dwBufferBytes = 4096;
    d.lpwfxFormat = &f;
    IDirectSoundBuffer *b = nullptr;
    // The descriptor is valid, so only the missing Initialize can be the reason for the refusal.
    EXPECT_EQ(ds->lpVtbl->CreateSoundBuffer(ds, &d, &b, nullptr), DSERR_UNINITIALIZED);
    EXPECT_EQ(ds->lpVtbl->SetCooperativeLevel(ds, GetDesktopWindow(), DSSCL_PRIORITY),
              DSERR_UNINITIALIZED);
    EXPECT_EQ(ds->lpVtbl->Initialize(ds, nullptr), DS_OK);
    EXPECT_EQ(ds->lpVtbl->Initialize(ds, nullptr), DSERR_ALREADYINITIALIZED);
    EXPECT_EQ(ds->lpVtbl->SetCooperativeLevel(ds, GetDesktopWindow(), DSSCL_PRIORITY), DS_OK);
    // A count of 0 also shows that the refused calls above left no reference behind.
    EXPECT_EQ(ds->lpVtbl->Release(ds), 0u);

    // No SDL driver: no sound driver.
    setenv("SDL_AUDIODRIVER", "nonexistent", 1);
    ds = playback();
    // Creating the object succeeds even without a driver; the failure only shows here.
    EXPECT_EQ(ds->lpVtbl->Initialize(ds, nullptr), DSERR_NODRIVER);
    ds->lpVtbl->Release(ds);
    // The disk driver without a capture file has no capture device.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    unsetenv("SDL_DISKAUDIOFILEIN");
    IDirectSoundCapture *dsc = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_DirectSoundCapture, nullptr, CLSCTX_ALL,
                               IID_IDirectSoundCapture, reinterpret_cast<void **>(&dsc)),
              S_OK);
    EXPECT_EQ(dsc->lpVtbl->Initialize(dsc, nullptr), DSERR_NODRIVER);
    dsc->lpVtbl->Release(dsc);
}

TEST_F(SoundBuffersTest, BufferChecks)
{
    IDirectSound *ds = playback();
    ASSERT_EQ(ds->lpVtbl->Initialize(ds, nullptr), DS_OK);
    // ALIGN_DELTA spoils the block size alone: fmt(1, 2, 16, 2) gives 6 instead of 4, and the byte
    // rate follows the wrong value.
    auto fmt = [](WORD tag, WORD ch, WORD bits, WORD align_delta = 0) {
        WAVEFORMATEX f = {};
        f.wFormatTag = tag;
        f.nChannels = ch;
        f.nSamplesPerSec = 22050;
        f.wBitsPerSample = bits;
        f.nBlockAlign = WORD(ch * bits / 8 + align_delta);
        f.nAvgBytesPerSec = 22050 * f.nBlockAlign;
        return f;
    };
    // The rows for 24 bits and 3 channels use sizes that are whole 6-byte frames (4098 = 683 * 6,
    // 4092 = 682 * 6), so only the format can be refused. In "align wrong" 4096 is no multiple of
    // 6 either, yet the bad format is what must be reported. Five bytes are fine for 8-bit mono,
    // whose frame is one byte.
    struct {
        const char *what;
        DWORD size, bytes;
        WAVEFORMATEX f;
        HRESULT want;
    } rows[] = {
        {"ok s16", 40, 4096, fmt(1, 2, 16), DS_OK},
        {"ok u8 mono", 40, 5, fmt(1, 1, 8), DS_OK},
        {"ok s32", 40, 4096, fmt(1, 2, 32), DS_OK},
        {"ok float", 40, 4096, fmt(3, 1, 32), DS_OK},
        {"desc size", 36, 4096, fmt(1, 2, 16), DSERR_INVALIDPARAM},
        {"too small", 40, 2, fmt(1, 1, 16), DSERR_INVALIDPARAM},
        {"too big", 40, 0x10000000, fmt(1, 2, 16), DSERR_INVALIDPARAM},
        {"not whole frames", 40, 4098, fmt(1, 2, 16), DSERR_INVALIDPARAM},
        {"24 bits", 40, 4098, fmt(1, 2, 24), DSERR_BADFORMAT},
        {"float 16", 40, 4096, fmt(3, 2, 16), DSERR_BADFORMAT},
        {"other tag", 40, 4096, fmt(2, 2, 16), DSERR_BADFORMAT},
        {"3 channels", 40, 4092, fmt(1, 3, 16), DSERR_BADFORMAT},
        {"align wrong", 40, 4096, fmt(1, 2, 16, 2), DSERR_BADFORMAT},
    };
    for (auto &r : rows) {
        DSBUFFERDESC d = {};
        d.dwSize = r.size;
        d.dwBufferBytes = r.bytes;
        d.lpwfxFormat = &r.f;
        IDirectSoundBuffer *b = nullptr;
        EXPECT_EQ(ds->lpVtbl->CreateSoundBuffer(ds, &d, &b, nullptr), r.want) << r.what;
        if (b) {
            EXPECT_EQ(b->lpVtbl->Release(b), 0u);
        }
    }
    WAVEFORMATEX f = s16();
    DSBUFFERDESC d = {};
    d.dwSize = 40;
    d.dwBufferBytes = 4096;
    d.lpwfxFormat = &f;
    IDirectSoundBuffer *b = nullptr;
    // Never read: any non-null outer pointer is a request for aggregation.
    int outer;
    EXPECT_EQ(ds->lpVtbl->CreateSoundBuffer(ds, &d, &b, &outer), CLASS_E_NOAGGREGATION);
    ds->lpVtbl->Release(ds);
}

TEST_F(SoundBuffersTest, LocksFormatCapsAndStatus)
{
    IDirectSound *ds = playback();
    ASSERT_EQ(ds->lpVtbl->Initialize(ds, nullptr), DS_OK);
    IDirectSoundBuffer *b = buffer(ds, 4096, s16());
    ASSERT_NE(b, nullptr);
    LPVOID p1 = nullptr, p2 = nullptr;
    DWORD b1 = 0, b2 = 0;
    // A span across the end comes in two parts.
    ASSERT_EQ(b->lpVtbl->Lock(b, 4000, 200, &p1, &b1, &p2, &b2, 0), DS_OK);
    // From 4000 to the end at 4096 there are 96 bytes; the other 104 of the 200 come from the
    // start.
    EXPECT_EQ(b1, 96u);
    EXPECT_EQ(b2, 104u);
    // The first part lies at offset 4000 and the second at 0 of the same memory, so their distance
    // is exactly 4000.
    EXPECT_EQ(static_cast<uint8_t *>(p1) - static_cast<uint8_t *>(p2), 4000);
    // Only one lock at a time, even for a span that could be had by itself.
    EXPECT_EQ(b->lpVtbl->Lock(b, 0, 4, &p1, &b1, nullptr, nullptr, 0), DSERR_INVALIDCALL);
    EXPECT_EQ(b->lpVtbl->Unlock(b, p1, b1, p2, b2), DS_OK);
    EXPECT_EQ(b->lpVtbl->Unlock(b, p1, b1, p2, b2), DSERR_INVALIDCALL);
    // The whole buffer from 0, whatever is asked.
    ASSERT_EQ(b->lpVtbl->Lock(b, 100, 8, &p1, &b1, &p2, &b2, DSBLOCK_ENTIREBUFFER), DS_OK);
    EXPECT_EQ(b1 + b2, 4096u);
    b->lpVtbl->Unlock(b, p1, b1, p2, b2);
    // Bad spans.
    for (auto [off, len] : {std::pair<DWORD, DWORD>{4096, 4}, {0, 0}, {0, 4097}}) {
        // An offset must lie below 4096, and a length must be from 1 to 4096.
        EXPECT_EQ(b->lpVtbl->Lock(b, off, len, &p1, &b1, &p2, &b2, 0), DSERR_INVALIDPARAM)
            << off << " " << len;
    }
    // The same span was granted above; without somewhere to return the second part it has to be
    // refused.
    EXPECT_EQ(b->lpVtbl->Lock(b, 4000, 200, &p1, &b1, nullptr, nullptr, 0), DSERR_INVALIDPARAM);

    WAVEFORMATEX got = {};
    DWORD written = 0;
    EXPECT_EQ(b->lpVtbl->GetFormat(b, &got, sizeof(got), &written), DS_OK);
    EXPECT_EQ(written, 18u);
    WAVEFORMATEX want = s16();
    // Comparing bytes works because both structures start zeroed and the 18 bytes have no padding.
    EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);
    // 16 bytes would leave out the last field, the 2-byte cbSize.
    EXPECT_EQ(b->lpVtbl->GetFormat(b, &got, 16, nullptr), DSERR_INVALIDPARAM);
    DSBCAPS caps = {};
    // The caller has to fill in dwSize first; here it is still 0.
    EXPECT_EQ(b->lpVtbl->GetCaps(b, &caps), DSERR_INVALIDPARAM);
    caps.dwSize = sizeof(caps);
    EXPECT_EQ(b->lpVtbl->GetCaps(b, &caps), DS_OK);
    EXPECT_EQ(caps.dwBufferBytes, 4096u);

    DWORD status = 0;
    b->lpVtbl->GetStatus(b, &status);
    EXPECT_EQ(status, 0u);
    // Forces the lost state, in which Lock and Play are refused until Restore.
    compat_sound_buffer_lose(b);
    b->lpVtbl->GetStatus(b, &status);
    EXPECT_EQ(status, DSBSTATUS_BUFFERLOST);
    EXPECT_EQ(b->lpVtbl->Lock(b, 0, 4, &p1, &b1, nullptr, nullptr, 0), DSERR_BUFFERLOST);
    EXPECT_EQ(b->lpVtbl->Play(b, 0, 0, DSBPLAY_LOOPING), DSERR_BUFFERLOST);
    EXPECT_EQ(b->lpVtbl->Restore(b), DS_OK);
    EXPECT_EQ(b->lpVtbl->Play(b, 0, 0, DSBPLAY_LOOPING), DS_OK);
    b->lpVtbl->GetStatus(b, &status);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
    // Released while still playing: no Stop is needed first.
    EXPECT_EQ(b->lpVtbl->Release(b), 0u);
    ds->lpVtbl->Release(ds);
}

TEST_F(SoundBuffersTest, PlaysInALoopAndHoldsTheCursorWhileLocked)
{
    IDirectSound *ds = playback();
    ASSERT_EQ(ds->lpVtbl->Initialize(ds, nullptr), DS_OK);
    IDirectSoundBuffer *b = buffer(ds, 4096, s16());
    LPVOID p1, p2;
    DWORD b1, b2;
    ASSERT_EQ(b->lpVtbl->Lock(b, 0, 4096, &p1, &b1, &p2, &b2, 0), DS_OK);
    // The span starts at 0 and does not cross the end, so the first part is all of it.
    for (DWORD i = 0; i < b1; i++) {
        static_cast<uint8_t *>(p1)[i] = uint8_t(i * 13 + 1);
    }
    b->lpVtbl->Unlock(b, p1, b1, p2, b2);
    ASSERT_EQ(b->lpVtbl->Play(b, 0, 0, DSBPLAY_LOOPING), DS_OK);
    // Until Play the paused device writes silence (zero samples); what the
    // buffer played starts at the first non-zero byte (its first byte is 1).
    auto start_of = [](const std::vector<uint8_t> &v) {
        size_t i = 0;
        // Skips only the leading zeros. The pattern has zeros of its own (byte 59 is 59 * 13 + 1 =
        // 768, which is 0 in a byte). For all-silent output the result is the size, so the
        // subtraction below gives 0.
        while (i < v.size() && v[i] == 0) {
            i++;
        }
        return i;
    };
    ASSERT_TRUE(eventually([&] {
        std::vector<uint8_t> v = read_file(out);
        return v.size() - start_of(v) >= 5 * 4096;
    }));

    // The cursor does not move while a span is locked.
    ASSERT_EQ(b->lpVtbl->Lock(b, 0, 4, &p1, &b1, nullptr, nullptr, 0), DS_OK);
    // The device may still be writing what it took before the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t before = file_size(out);
    // With a 2 ms delay a running device would write several buffers in this time. Even silence
    // would make the file grow, so nothing at all may be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(file_size(out), before);
    b->lpVtbl->Unlock(b, p1, b1, nullptr, 0);
    b->lpVtbl->Stop(b);
    // Different start values, so the comparison cannot pass unless the call fills them in.
    DWORD play = 1, write = 2;
    b->lpVtbl->GetCurrentPosition(b, &play, &write);
    EXPECT_EQ(play, write);
    EXPECT_LT(play, 4096u);
    EXPECT_EQ(b->lpVtbl->Release(b), 0u);
    ds->lpVtbl->Release(ds);

    // What the device played: the buffer, over and over, from offset 0.
    std::vector<uint8_t> played = read_file(out);
    size_t start = start_of(played);
    ASSERT_GE(played.size() - start, 5u * 4096);
    for (size_t i = 0; i < 5 * 4096; i++) {
        // Byte 4096 must be 1 again, like byte 0; five passes cover four wraps.
        ASSERT_EQ(played[start + i], uint8_t((i % 4096) * 13 + 1)) << i;
    }
}

TEST_F(SoundBuffersTest, CapturesAtTheCaptureCursor)
{
    // At its real pace the device fills the 64 KiB buffer in 370 ms: well
    // after the first 8 KiB and before it wraps onto them.
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    IDirectSoundCapture *dsc = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_DirectSoundCapture, nullptr, CLSCTX_ALL,
                               IID_IDirectSoundCapture, reinterpret_cast<void **>(&dsc)),
              S_OK);
    WAVEFORMATEX f = s16();
    DSCBUFFERDESC d = {};
    d.dwSize = 40;
    d.dwBufferBytes = 65536;
    d.lpwfxFormat = &f;
    IDirectSoundCaptureBuffer *b = nullptr;
    // As for playback, a valid descriptor is refused before Initialize.
    EXPECT_EQ(dsc->lpVtbl->CreateCaptureBuffer(dsc, &d, &b, nullptr), DSERR_UNINITIALIZED);
    ASSERT_EQ(dsc->lpVtbl->Initialize(dsc, nullptr), DS_OK);
    ASSERT_EQ(dsc->lpVtbl->CreateCaptureBuffer(dsc, &d, &b, nullptr), DS_OK);
    ASSERT_EQ(b->lpVtbl->Start(b, DSCBSTART_LOOPING), DS_OK);
    DWORD status = 0;
    b->lpVtbl->GetStatus(b, &status);
    EXPECT_EQ(status, DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING);
    DWORD cap = 0, rd = 0;
    ASSERT_TRUE(eventually([&] {
        b->lpVtbl->GetCurrentPosition(b, &cap, &rd);
        // 8192 bytes take about 46 ms at 176400 bytes per second, so polling every millisecond
        // stops the capture long before it wraps.
        return cap >= 8192;
    }));
    b->lpVtbl->Stop(b);
    b->lpVtbl->GetCurrentPosition(b, &cap, &rd);
    EXPECT_EQ(cap, rd);
    LPVOID p1;
    DWORD b1;
    // Whether or not it looped already, the first 8192 bytes are the file's.
    ASSERT_EQ(b->lpVtbl->Lock(b, 0, 8192, &p1, &b1, nullptr, nullptr, 0), DS_OK);
    for (int i = 0; i < 8192; i++) {
        ASSERT_EQ(static_cast<uint8_t *>(p1)[i], uint8_t(i * 7 + 3)) << i;
    }
    b->lpVtbl->Unlock(b, p1, b1, nullptr, 0);
    b->lpVtbl->GetStatus(b, &status);
    // Stop clears the looping flag along with the capturing one.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(b->lpVtbl->Release(b), 0u);
    EXPECT_EQ(dsc->lpVtbl->Release(dsc), 0u);
}
