// The sound objects over SDL2 audio, and the least of COM that creates
// them.  A playback buffer is a looping byte array whose SDL device plays
// from the play cursor; a capture buffer's SDL device records at the
// capture cursor.  The write (read) cursor is the play (capture) cursor:
// SDL gives no finer position.  An underrun replays stale bytes, as a
// looping buffer does.
#include "compat/win32/sound-buffers.h"

#include <SDL.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

// Plays and records byte rings through SDL2 devices behind COM-style objects. CoCreateInstance
// makes a playback or capture object, whose Initialize must succeed before it creates buffers;
// each buffer then owns one SDL device, paused until Play or Start. The interface methods recover
// the whole object from the interface pointer and leave most of the work to a shared LoopBuffer or
// SoundObject. SDL's callback thread and the callers share a buffer's bytes and cursor, and the
// device lock, held from Lock to Unlock, keeps them apart.
const CLSID CLSID_DirectSound = {
    0x47d4d946, 0x62e8, 0x11cf, {0x93, 0xbc, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const CLSID CLSID_DirectSoundCapture = {
    0xb0210780, 0x89cd, 0x11d0, {0xaf, 0x08, 0x00, 0xa0, 0xc9, 0x25, 0xcd, 0x16}};
const IID IID_IDirectSound = {
    0x279afa83, 0x4981, 0x11ce, {0xa5, 0x21, 0x00, 0x20, 0xaf, 0x0b, 0xe5, 0x60}};
const IID IID_IDirectSoundCapture = {
    0xb0210781, 0x89cd, 0x11d0, {0xaf, 0x08, 0x00, 0xa0, 0xc9, 0x25, 0xcd, 0x16}};

bool IsEqualGUID(const GUID &a, const GUID &b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

HRESULT CoInitialize(void *)
{
    // The flag is per thread: the first call on a thread gets S_OK and later ones S_FALSE, which
    // still counts as success.
    static thread_local bool initialized;
    if (initialized) {
        return S_FALSE;
    }
    initialized = true;
    return S_OK;
}

HWND GetDesktopWindow(void)
{
    // Only the address matters: a constant non-null handle, enough to pass SetCooperativeLevel's
    // window test.
    static int desktop;
    return &desktop;
}

namespace
{

// Frames per SDL callback, and so the step in which a cursor moves: at 44100 Hz about 23 ms, or
// 4096 bytes with 4-byte frames.
constexpr uint16_t kDeviceFrames = 1024;

// The SDL format of a checked wave format.
SDL_AudioFormat sdl_format(const WAVEFORMATEX &f)
{
    if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        return AUDIO_F32LSB;
    }
    switch (f.wBitsPerSample) {
    case 8:
        return AUDIO_U8;
    case 16:
        return AUDIO_S16LSB;
    // check_format lets only 8, 16 and 32 bits through, so this is 32-bit PCM.
    default:
        return AUDIO_S32LSB;
    }
}

// Accepts mono or stereo, as PCM of 8, 16 or 32 bits or 32-bit float, and only if the derived
// fields agree: 2 channels of 16 bits at 44100 Hz need nBlockAlign 2 * 16 / 8 = 4 and
// nAvgBytesPerSec 44100 * 4 = 176400.
HRESULT check_format(const WAVEFORMATEX *f)
{
    if (!f) {
        return DSERR_INVALIDPARAM;
    }
    bool pcm = f->wFormatTag == WAVE_FORMAT_PCM &&
               (f->wBitsPerSample == 8 || f->wBitsPerSample == 16 || f->wBitsPerSample == 32);
    bool flt = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
    if ((!pcm && !flt) || f->nChannels < 1 || f->nChannels > 2 || f->nSamplesPerSec == 0 ||
        f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 ||
        f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) {
        return DSERR_BADFORMAT;
    }
    return DS_OK;
}

// Call only after check_format, which guarantees a non-zero nBlockAlign for the remainder. With
// 4-byte frames 4096 bytes pass and 4098 do not, so the ring never splits a frame at its end.
HRESULT check_size(DWORD bytes, const WAVEFORMATEX *f)
{
    if (bytes < DSBSIZE_MIN || bytes > DSBSIZE_MAX || bytes % f->nBlockAlign) {
        return DSERR_INVALIDPARAM;
    }
    return DS_OK;
}

// What playback and capture buffers share: the bytes, the cursor the SDL
// callback moves, the device and the lock a Lock holds.
struct LoopBuffer {
    ULONG refs = 1;
    // Sized once in create and never resized, because the callback and the pointers handed out by
    // lock reach straight into it.
    std::vector<uint8_t> bytes;
    WAVEFORMATEX fmt = {};
    SDL_AudioDeviceID dev = 0;
    DWORD cursor = 0; // changed only by the callback, under SDL's lock
    // What run last asked for; it starts false because SDL opens devices paused.
    bool running = false;
    // True from a successful lock to its unlock, which tells close whether the device lock is
    // still held.
    bool locked = false;

    // OPAQUE must be the PlayBuffer or CaptureBuffer holding this object, since the callback casts
    // it back to that type.
    bool open(bool capture, SDL_AudioCallback cb, void *opaque)
    {
        SDL_AudioSpec want = {};
        want.freq = int(fmt.nSamplesPerSec);
        want.format = sdl_format(fmt);
        want.channels = uint8_t(fmt.nChannels);
        want.samples = kDeviceFrames;
        want.callback = cb;
        want.userdata = opaque;
        SDL_AudioSpec got = {};
        // With 0 allowed changes SDL converts to the hardware's format itself, so the callback
        // works in exactly the wanted format and got needs no look. The null name picks the
        // default device.
        dev = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &got, 0);
        return dev != 0;
    }
    void close()
    {
        // A lock still held would keep the callback waiting while SDL_CloseAudioDevice waits for
        // the callback's thread, so it is released first.
        if (locked) {
            SDL_UnlockAudioDevice(dev);
            locked = false;
        }
        if (dev) {
            SDL_CloseAudioDevice(dev);
            dev = 0;
        }
    }
    DWORD position()
    {
        // SDL's device lock is recursive, so a thread that holds a Lock can still ask for the
        // position.
        SDL_LockAudioDevice(dev);
        DWORD pos = cursor;
        SDL_UnlockAudioDevice(dev);
        return pos;
    }
    // Hands out one or two spans pointing into bytes and, on success, returns with the device lock
    // held. In a 1000-byte buffer, offset 900 and length 300 give 100 bytes at 900 and 200 at the
    // start; offset 900 and length 100 end exactly at the edge and give one span. A failure leaves
    // the outputs and the lock untouched.
    HRESULT lock(DWORD offset, DWORD len, LPVOID *p1, LPDWORD b1, LPVOID *p2, LPDWORD b2,
                 DWORD flags)
    {
        DWORD size = DWORD(bytes.size());
        // The flag replaces the length only; the offset still holds, so a non-zero one makes the
        // span wrap.
        if (flags & DSBLOCK_ENTIREBUFFER) {
            len = size;
        }
        if (!p1 || !b1 || offset >= size || len == 0 || len > size) {
            return DSERR_INVALIDPARAM;
        }
        bool wraps = offset + uint64_t(len) > size;
        if (wraps && (!p2 || !b2)) {
            return DSERR_INVALIDPARAM;
        }
        // SDL would let the same thread lock again, so this flag is what refuses a second Lock
        // before the Unlock.
        if (locked) {
            return DSERR_INVALIDCALL;
        }
        SDL_LockAudioDevice(dev);
        locked = true;
        *p1 = bytes.data() + offset;
        *b1 = wraps ? size - offset : len;
        if (p2) {
            *p2 = wraps ? bytes.data() : nullptr;
        }
        if (b2) {
            *b2 = wraps ? len - (size - offset) : 0;
        }
        return DS_OK;
    }
    // Must run on the thread that called lock, as SDL's device lock belongs to a thread.
    HRESULT unlock()
    {
        if (!locked) {
            return DSERR_INVALIDCALL;
        }
        locked = false;
        SDL_UnlockAudioDevice(dev);
        return DS_OK;
    }
    HRESULT format(LPWAVEFORMATEX out, DWORD size, LPDWORD written)
    {
        // A null OUT only asks for the size, 18 bytes, and then needs WRITTEN.
        if (!out) {
            if (!written) {
                return DSERR_INVALIDPARAM;
            }
            *written = sizeof(WAVEFORMATEX);
            return DS_OK;
        }
        if (size < sizeof(WAVEFORMATEX)) {
            return DSERR_INVALIDPARAM;
        }
        memcpy(out, &fmt, sizeof(WAVEFORMATEX));
        if (written) {
            *written = sizeof(WAVEFORMATEX);
        }
        return DS_OK;
    }
    void run(bool on)
    {
        // SDL's argument is the reverse of ON: 0 resumes and 1 pauses. The cursor is not reset, so
        // a stopped buffer goes on from where it was.
        SDL_PauseAudioDevice(dev, on ? 0 : 1);
        running = on;
    }
};

struct PlayBuffer {
    IDirectSoundBuffer iface;
    LoopBuffer b;
    // Set only by compat_sound_buffer_lose and cleared by Restore; it makes Lock and Play fail but
    // does not stop the device.
    bool lost = false;
};
static_assert(offsetof(PlayBuffer, iface) == 0);

struct CaptureBuffer {
    IDirectSoundCaptureBuffer iface;
    LoopBuffer b;
};
static_assert(offsetof(CaptureBuffer, iface) == 0);

// Valid only for an interface pointer that lies inside a PlayBuffer: the cast leans on iface being
// at offset 0, as asserted above.
PlayBuffer *play_of(IDirectSoundBuffer *i)
{
    return reinterpret_cast<PlayBuffer *>(i);
}

CaptureBuffer *capture_of(IDirectSoundCaptureBuffer *i)
{
    return reinterpret_cast<CaptureBuffer *>(i);
}

// SDL's thread: the bytes from the play cursor, looping.
void play_callback(void *opaque, Uint8 *out, int len)
{
    LoopBuffer *b = &static_cast<PlayBuffer *>(opaque)->b;
    DWORD size = DWORD(b->bytes.size());
    // One request can pass the end, even several times for a small buffer. With size 1000, cursor
    // 900 and 300 bytes wanted, the first pass copies 100 and sets the cursor to 0, and the second
    // copies 200 and leaves it at 200.
    while (len > 0) {
        DWORD n = std::min(DWORD(len), size - b->cursor);
        memcpy(out, b->bytes.data() + b->cursor, n);
        b->cursor = (b->cursor + n) % size;
        out += n;
        len -= int(n);
    }
}

// SDL's thread: the recorded bytes at the capture cursor, looping.
void capture_callback(void *opaque, Uint8 *in, int len)
{
    LoopBuffer *b = &static_cast<CaptureBuffer *>(opaque)->b;
    DWORD size = DWORD(b->bytes.size());
    while (len > 0) {
        // The cursor stays below size, which is at least DSBSIZE_MIN, so each pass takes at least
        // one byte and the loop ends.
        DWORD n = std::min(DWORD(len), size - b->cursor);
        memcpy(b->bytes.data() + b->cursor, in, n);
        b->cursor = (b->cursor + n) % size;
        in += n;
        len -= int(n);
    }
}

const IDirectSoundBuffer::Vtbl play_vtbl = {
    .Release = [](IDirectSoundBuffer *self) -> ULONG {
        PlayBuffer *p = play_of(self);
        ULONG left = --p->b.refs;
        if (!left) {
            // The device goes first: once close returns the callback no longer runs, so the bytes
            // it uses can be freed.
            p->b.close();
            delete p;
        }
        return left;
    },
    .GetCaps = [](IDirectSoundBuffer *self, DSBCAPS *caps) -> HRESULT {
        // The caller fills in dwSize before the call; any size but this structure's is refused.
        if (!caps || caps->dwSize != sizeof(DSBCAPS)) {
            return DSERR_INVALIDPARAM;
        }
        caps->dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;
        caps->dwBufferBytes = DWORD(play_of(self)->b.bytes.size());
        caps->dwUnlockTransferRate = 0;
        caps->dwPlayCpuOverhead = 0;
        return DS_OK;
    },
    .GetCurrentPosition = [](IDirectSoundBuffer *self, LPDWORD play, LPDWORD write) -> HRESULT {
        // One reading serves both outputs, and either may be null.
        DWORD pos = play_of(self)->b.position();
        if (play) {
            *play = pos;
        }
        if (write) {
            *write = pos;
        }
        return DS_OK;
    },
    .GetFormat = [](IDirectSoundBuffer *self, LPWAVEFORMATEX fmt, DWORD size, LPDWORD written)
        -> HRESULT { return play_of(self)->b.format(fmt, size, written); },
    .GetStatus = [](IDirectSoundBuffer *self, LPDWORD status) -> HRESULT {
        if (!status) {
            return DSERR_INVALIDPARAM;
        }
        // The bits combine: a playing buffer gives 1 | 4 = 5, and one marked lost while playing
        // gives 7.
        PlayBuffer *p = play_of(self);
        *status = (p->b.running ? DSBSTATUS_PLAYING | DSBSTATUS_LOOPING : 0) |
                  (p->lost ? DSBSTATUS_BUFFERLOST : 0);
        return DS_OK;
    },
    .Lock = [](IDirectSoundBuffer *self, DWORD offset, DWORD bytes, LPVOID *p1, LPDWORD b1,
               LPVOID *p2, LPDWORD b2, DWORD flags) -> HRESULT {
        PlayBuffer *p = play_of(self);
        if (p->lost) {
            return DSERR_BUFFERLOST;
        }
        return p->b.lock(offset, bytes, p1, b1, p2, b2, flags);
    },
    .Play = [](IDirectSoundBuffer *self, DWORD, DWORD, DWORD) -> HRESULT {
        PlayBuffer *p = play_of(self);
        if (p->lost) {
            return DSERR_BUFFERLOST;
        }
        p->b.run(true);
        return DS_OK;
    },
    .Stop = [](IDirectSoundBuffer *self) -> HRESULT {
        play_of(self)->b.run(false);
        return DS_OK;
    },
    .Unlock = [](IDirectSoundBuffer *self, LPVOID, DWORD, LPVOID, DWORD) -> HRESULT {
        // The spans are ignored: Lock gave pointers into the buffer itself, so nothing has to be
        // copied back.
        return play_of(self)->b.unlock();
    },
    .Restore = [](IDirectSoundBuffer *self) -> HRESULT {
        // Only the mark goes; the bytes, the cursor and the running state stay as they were.
        play_of(self)->lost = false;
        return DS_OK;
    },
};

const IDirectSoundCaptureBuffer::Vtbl capture_vtbl = {
    .Release = [](IDirectSoundCaptureBuffer *self) -> ULONG {
        CaptureBuffer *c = capture_of(self);
        ULONG left = --c->b.refs;
        if (!left) {
            c->b.close();
            delete c;
        }
        return left;
    },
    .GetCaps = [](IDirectSoundCaptureBuffer *self, DSCBCAPS *caps) -> HRESULT {
        if (!caps || caps->dwSize != sizeof(DSCBCAPS)) {
            return DSERR_INVALIDPARAM;
        }
        caps->dwFlags = 0;
        caps->dwBufferBytes = DWORD(capture_of(self)->b.bytes.size());
        caps->dwReserved = 0;
        return DS_OK;
    },
    .GetCurrentPosition = [](IDirectSoundCaptureBuffer *self, LPDWORD capture,
                             LPDWORD read) -> HRESULT {
        DWORD pos = capture_of(self)->b.position();
        if (capture) {
            *capture = pos;
        }
        if (read) {
            *read = pos;
        }
        return DS_OK;
    },
    .GetFormat = [](IDirectSoundCaptureBuffer *self, LPWAVEFORMATEX fmt, DWORD size,
                    LPDWORD written) -> HRESULT {
        return capture_of(self)->b.format(fmt, size, written);
    },
    .GetStatus = [](IDirectSoundCaptureBuffer *self, LPDWORD status) -> HRESULT {
        if (!status) {
            return DSERR_INVALIDPARAM;
        }
        *status = capture_of(self)->b.running ? DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING : 0;
        return DS_OK;
    },
    .Lock = [](IDirectSoundCaptureBuffer *self, DWORD offset, DWORD bytes, LPVOID *p1, LPDWORD b1,
               LPVOID *p2, LPDWORD b2, DWORD flags) -> HRESULT {
        return capture_of(self)->b.lock(offset, bytes, p1, b1, p2, b2, flags);
    },
    .Start = [](IDirectSoundCaptureBuffer *self, DWORD) -> HRESULT {
        // The start flags are not looked at, as recording loops in any case.
        capture_of(self)->b.run(true);
        return DS_OK;
    },
    .Stop = [](IDirectSoundCaptureBuffer *self) -> HRESULT {
        capture_of(self)->b.run(false);
        return DS_OK;
    },
    .Unlock = [](IDirectSoundCaptureBuffer *self, LPVOID, DWORD, LPVOID, DWORD) -> HRESULT {
        return capture_of(self)->b.unlock();
    },
};

// The playback and capture objects: initialised once against SDL's audio
// subsystem with a default device of their direction that opens.
struct SoundObject {
    ULONG refs = 1;
    // Also means that one SDL_QuitSubSystem is owed at the last release.
    bool initialized = false;
    // Direction of the devices that initialize and create open; CoCreateInstance sets it before
    // handing the object out.
    bool capture = false;

    HRESULT initialize()
    {
        if (initialized) {
            return DSERR_ALREADYINITIALIZED;
        }
        // SDL counts these calls, so a success is matched by one SDL_QuitSubSystem, either on the
        // failure path below or in release.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO)) {
            return DSERR_NODRIVER;
        }
        SDL_AudioSpec want = {};
        want.freq = 44100;
        want.format = AUDIO_S16LSB;
        want.channels = 2;
        want.samples = kDeviceFrames;
        SDL_AudioSpec got = {};
        // A trial open with a common format, closed at once: it only proves that a default device
        // of this direction can be opened.
        SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &got, 0);
        if (!dev) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return DSERR_NODRIVER;
        }
        SDL_CloseAudioDevice(dev);
        initialized = true;
        return DS_OK;
    }
    // Returns the references left; on 0 the caller must delete the object that holds this one.
    ULONG release()
    {
        ULONG left = --refs;
        if (!left && initialized) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
        return left;
    }
    // A new buffer of DESC's format and size, or the error.
    template <typename Buffer, typename Vtbl>
    HRESULT create(DWORD desc_size, DWORD bytes, const WAVEFORMATEX *fmt, LPUNKNOWN outer,
                   Buffer **out, const Vtbl *vtbl, SDL_AudioCallback cb)
    {
        if (!initialized) {
            return DSERR_UNINITIALIZED;
        }
        if (outer) {
            return DSERR_NOAGGREGATION;
        }
        // Both descriptor types are 40 bytes, so one test serves playback and capture.
        if (!out || desc_size != 40) {
            return DSERR_INVALIDPARAM;
        }
        HRESULT hr = check_format(fmt);
        if (FAILED(hr)) {
            return hr;
        }
        hr = check_size(bytes, fmt);
        if (FAILED(hr)) {
            return hr;
        }
        Buffer *b = new (std::nothrow) Buffer();
        if (!b) {
            return DSERR_OUTOFMEMORY;
        }
        b->iface.lpVtbl = vtbl;
        b->b.fmt = *fmt;
        // Only the fixed 18-byte record is kept, so it must not announce extra bytes after it.
        b->b.fmt.cbSize = 0;
        // Silence is the middle value 0x80 for unsigned 8-bit samples and zero for the other
        // formats.
        b->b.bytes.assign(bytes, fmt->wBitsPerSample == 8 ? 0x80 : 0);
        // Opened last, when the bytes and format the callback depends on are ready. On failure no
        // device is open, so a plain delete is enough.
        if (!b->b.open(capture, cb, b)) {
            delete b;
            return DSERR_ALLOCATED;
        }
        *out = b;
        return DS_OK;
    }
};

// The iface member stays first because ds_of casts its address back to the whole object.
struct DirectSound {
    IDirectSound iface;
    SoundObject obj;
};
struct DirectSoundCapture {
    IDirectSoundCapture iface;
    SoundObject obj;
};

DirectSound *ds_of(IDirectSound *i)
{
    return reinterpret_cast<DirectSound *>(i);
}
DirectSoundCapture *dsc_of(IDirectSoundCapture *i)
{
    return reinterpret_cast<DirectSoundCapture *>(i);
}

const IDirectSound::Vtbl ds_vtbl = {
    .Release = [](IDirectSound *self) -> ULONG {
        DirectSound *d = ds_of(self);
        ULONG left = d->obj.release();
        if (!left) {
            delete d;
        }
        return left;
    },
    .Initialize = [](IDirectSound *self, LPCGUID) -> HRESULT {
        return ds_of(self)->obj.initialize();
    },
    .SetCooperativeLevel = [](IDirectSound *self, HWND window, DWORD level) -> HRESULT {
        if (!ds_of(self)->obj.initialized) {
            return DSERR_UNINITIALIZED;
        }
        // The window is only tested for null and the level for 1 to 3; neither is stored.
        if (!window || level < DSSCL_NORMAL || level > 3) {
            return DSERR_INVALIDPARAM;
        }
        return DS_OK;
    },
    .CreateSoundBuffer = [](IDirectSound *self, const DSBUFFERDESC *desc,
                            LPDIRECTSOUNDBUFFER *buffer, LPUNKNOWN outer) -> HRESULT {
        if (!desc) {
            return DSERR_INVALIDPARAM;
        }
        PlayBuffer *b = nullptr;
        HRESULT hr = ds_of(self)->obj.create(desc->dwSize, desc->dwBufferBytes, desc->lpwfxFormat,
                                             outer, &b, &play_vtbl, play_callback);
        if (SUCCEEDED(hr)) {
            *buffer = &b->iface;
        }
        return hr;
    },
};

const IDirectSoundCapture::Vtbl dsc_vtbl = {
    .Release = [](IDirectSoundCapture *self) -> ULONG {
        DirectSoundCapture *d = dsc_of(self);
        ULONG left = d->obj.release();
        if (!left) {
            delete d;
        }
        return left;
    },
    .Initialize = [](IDirectSoundCapture *self, LPCGUID) -> HRESULT {
        return dsc_of(self)->obj.initialize();
    },
    .CreateCaptureBuffer = [](IDirectSoundCapture *self, const DSCBUFFERDESC *desc,
                              LPDIRECTSOUNDCAPTUREBUFFER *buffer, LPUNKNOWN outer) -> HRESULT {
        if (!desc) {
            return DSERR_INVALIDPARAM;
        }
        CaptureBuffer *b = nullptr;
        // Only the descriptor's size, length and format reach create; its flags and effect fields
        // are not looked at.
        HRESULT hr = dsc_of(self)->obj.create(desc->dwSize, desc->dwBufferBytes, desc->lpwfxFormat,
                                              outer, &b, &capture_vtbl, capture_callback);
        if (SUCCEEDED(hr)) {
            *buffer = &b->iface;
        }
        return hr;
    },
};

} // namespace

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID iid, void **ppv)
{
    if (!ppv) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    bool playback = IsEqualGUID(clsid, CLSID_DirectSound);
    bool capture = IsEqualGUID(clsid, CLSID_DirectSoundCapture);
    if (!playback && !capture) {
        return REGDB_E_CLASSNOTREG;
    }
    // An unknown class is reported before aggregation, and both before a wrong interface id.
    if (outer) {
        return CLASS_E_NOAGGREGATION;
    }
    if (playback) {
        if (!IsEqualGUID(iid, IID_IDirectSound)) {
            return E_NOINTERFACE;
        }
        // Starts with one reference, the caller's, and still needs Initialize before it can create
        // buffers.
        DirectSound *d = new DirectSound();
        d->iface.lpVtbl = &ds_vtbl;
        *ppv = &d->iface;
    } else {
        if (!IsEqualGUID(iid, IID_IDirectSoundCapture)) {
            return E_NOINTERFACE;
        }
        DirectSoundCapture *d = new DirectSoundCapture();
        d->iface.lpVtbl = &dsc_vtbl;
        d->obj.capture = true;
        *ppv = &d->iface;
    }
    return S_OK;
}

// Takes no lock and leaves the device running; only the flag read by Lock, Play and GetStatus
// changes.
void compat_sound_buffer_lose(IDirectSoundBuffer *buffer)
{
    play_of(buffer)->lost = true;
}
