// Looping sound buffers in the shape of the Windows sound interfaces
// (a playback object with secondary buffers, a capture object with capture
// buffers), over SDL2 audio devices.  Each buffer is a byte array that an
// SDL device of its format plays or records in a loop; the play or capture
// cursor is where SDL's callback is, and moves modulo the size.  A Lock
// holds the device's lock until its Unlock, so the callback never reads or
// writes a span being filled.
#pragma once

#include "compat/win32/com.h"

// Declares a C-shaped slice of the Windows sound API: descriptors, result codes and four
// interfaces, each a struct holding only a pointer to a const table of functions. Callers go
// through the table and pass the object again, as in p->lpVtbl->Stop(p). The playback and capture
// interfaces, chosen by class and interface id, create the two kinds of buffer. The tables have no
// entry to add a reference, so an object has one owner, whose Release ends it.
typedef int32_t LONG;
typedef uint16_t WORD;
typedef void *LPVOID;
typedef DWORD *LPDWORD;

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3

#pragma pack(push, 1)
// Packed because the fields add up to 18 bytes, which default alignment would round up to 20.
typedef struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "the packed 18-byte record");
typedef WAVEFORMATEX *LPWAVEFORMATEX;

// dwSize must hold 40, the size with 8-byte pointers: 16 bytes of DWORDs, 8 of pointer and 16 of
// GUID. The format behind lpwfxFormat is only read during creation, as the buffer keeps its own
// copy.
typedef struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    GUID guid3DAlgorithm;
} DSBUFFERDESC;
static_assert(sizeof(DSBUFFERDESC) == 40);

// Also 40 bytes, by another route: 16 of DWORDs, 8 of pointer, 4 of dwFXCount, 4 of padding and 8
// of pointer. Buffer creation tests both descriptors against this one number.
typedef struct DSCBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    DWORD dwFXCount;
    void *lpDSCFXDesc;
} DSCBUFFERDESC;
static_assert(sizeof(DSCBUFFERDESC) == 40);

// The caller sets dwSize to 20 before GetCaps, which fills in the rest.
typedef struct DSBCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwUnlockTransferRate;
    DWORD dwPlayCpuOverhead;
} DSBCAPS;
static_assert(sizeof(DSBCAPS) == 20);

// As with DSBCAPS, dwSize (here 16) is an input and the other fields are results.
typedef struct DSCBCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
} DSCBCAPS;
static_assert(sizeof(DSCBCAPS) == 16);

#define DS_OK S_OK
#define DSERR_ALLOCATED ((HRESULT)0x8878000A)
#define DSERR_CONTROLUNAVAIL ((HRESULT)0x8878001E)
// Some of these codes are other names for general COM ones, so a switch cannot list both names:
// the case values would clash.
#define DSERR_INVALIDPARAM E_INVALIDARG
#define DSERR_INVALIDCALL ((HRESULT)0x88780032)
#define DSERR_GENERIC E_FAIL
#define DSERR_PRIOLEVELNEEDED ((HRESULT)0x88780046)
#define DSERR_OUTOFMEMORY E_OUTOFMEMORY
#define DSERR_BADFORMAT ((HRESULT)0x88780064)
#define DSERR_UNSUPPORTED E_NOTIMPL
#define DSERR_NODRIVER ((HRESULT)0x88780078)
#define DSERR_ALREADYINITIALIZED ((HRESULT)0x88780082)
#define DSERR_NOAGGREGATION CLASS_E_NOAGGREGATION
#define DSERR_BUFFERLOST ((HRESULT)0x88780096)
#define DSERR_OTHERAPPHASPRIO ((HRESULT)0x887800A0)
#define DSERR_UNINITIALIZED ((HRESULT)0x887800AA)
#define DSERR_NOINTERFACE E_NOINTERFACE
#define DSERR_ACCESSDENIED E_ACCESSDENIED
#define DSERR_BUFFERTOOSMALL ((HRESULT)0x887800B4)
#define DSERR_DS8_REQUIRED ((HRESULT)0x887800BE)
#define DSERR_SENDLOOP ((HRESULT)0x887800C8)
#define DSERR_BADSENDBUFFERGUID ((HRESULT)0x887800D2)
#define DSERR_OBJECTNOTFOUND ((HRESULT)0x88781161)
#define DSERR_FXUNAVAILABLE ((HRESULT)0x887800DC)
// Unlike the errors, these two have the top bit clear, so SUCCEEDED counts them as success.
#define DS_NO_VIRTUALIZATION ((HRESULT)0x0878000A)
#define DS_INCOMPLETE ((HRESULT)0x08780014)

#define DSSCL_NORMAL 1
#define DSSCL_PRIORITY 2
#define DSBCAPS_GETCURRENTPOSITION2 0x00010000u
#define DSBCAPS_GLOBALFOCUS 0x00008000u
#define DSBLOCK_ENTIREBUFFER 0x00000002u
#define DSBPLAY_LOOPING 0x00000001u
#define DSBSTATUS_PLAYING 0x00000001u
#define DSBSTATUS_BUFFERLOST 0x00000002u
// Looping is 4 here but 2 for capture, and 2 on a playback buffer means lost, so a status must be
// read with its own set of names.
#define DSBSTATUS_LOOPING 0x00000004u
#define DSCBSTART_LOOPING 0x00000001u
#define DSCBSTATUS_CAPTURING 0x00000001u
#define DSCBSTATUS_LOOPING 0x00000002u

// Limits in bytes, both inclusive. Whole frames are needed as well: with 8-byte frames (stereo, 32
// bits) the smallest buffer is 8, not 4.
#define DSBSIZE_MIN 4
#define DSBSIZE_MAX 0x0FFFFFFF

extern const CLSID CLSID_DirectSound;
extern const CLSID CLSID_DirectSoundCapture;
extern const IID IID_IDirectSound;
extern const IID IID_IDirectSoundCapture;

// Declared ahead because the creating interfaces below name buffer pointers before the buffer
// structs are defined.
typedef struct IDirectSoundBuffer IDirectSoundBuffer;
typedef struct IDirectSoundCaptureBuffer IDirectSoundCaptureBuffer;
typedef IDirectSoundBuffer *LPDIRECTSOUNDBUFFER;
typedef IDirectSoundCaptureBuffer *LPDIRECTSOUNDCAPTUREBUFFER;

typedef struct IDirectSound {
    struct Vtbl {
        ULONG (*Release)(IDirectSound *self);
        // Must succeed before a buffer is created; a further call after that gets
        // DSERR_ALREADYINITIALIZED.
        HRESULT (*Initialize)(IDirectSound *self, LPCGUID device);
        HRESULT (*SetCooperativeLevel)(IDirectSound *self, HWND window, DWORD level);
        HRESULT (*CreateSoundBuffer)
        (IDirectSound *self, const DSBUFFERDESC *desc, LPDIRECTSOUNDBUFFER *buffer,
         LPUNKNOWN outer);
    };
    const Vtbl *lpVtbl;
} IDirectSound;
typedef IDirectSound *LPDIRECTSOUND;

typedef struct IDirectSoundCapture {
    struct Vtbl {
        ULONG (*Release)(IDirectSoundCapture *self);
        HRESULT (*Initialize)(IDirectSoundCapture *self, LPCGUID device);
        HRESULT (*CreateCaptureBuffer)
        (IDirectSoundCapture *self, const DSCBUFFERDESC *desc, LPDIRECTSOUNDCAPTUREBUFFER *buffer,
         LPUNKNOWN outer);
    };
    const Vtbl *lpVtbl;
} IDirectSoundCapture;
typedef IDirectSoundCapture *LPDIRECTSOUNDCAPTURE;

struct IDirectSoundBuffer {
    struct Vtbl {
        ULONG (*Release)(IDirectSoundBuffer *self);
        HRESULT (*GetCaps)(IDirectSoundBuffer *self, DSBCAPS *caps);
        HRESULT (*GetCurrentPosition)(IDirectSoundBuffer *self, LPDWORD play, LPDWORD write);
        HRESULT (*GetFormat)
        (IDirectSoundBuffer *self, LPWAVEFORMATEX fmt, DWORD size, LPDWORD written);
        HRESULT (*GetStatus)(IDirectSoundBuffer *self, LPDWORD status);
        // P2 and B2 may be null unless the span runs past the end of the buffer. A success needs
        // an Unlock from the same thread before the next Lock, and soon, since SDL's callback
        // waits meanwhile.
        HRESULT (*Lock)
        (IDirectSoundBuffer *self, DWORD offset, DWORD bytes, LPVOID *p1, LPDWORD b1, LPVOID *p2,
         LPDWORD b2, DWORD flags);
        HRESULT (*Play)(IDirectSoundBuffer *self, DWORD reserved, DWORD priority, DWORD flags);
        HRESULT (*Stop)(IDirectSoundBuffer *self);
        HRESULT (*Unlock)(IDirectSoundBuffer *self, LPVOID p1, DWORD b1, LPVOID p2, DWORD b2);
        HRESULT (*Restore)(IDirectSoundBuffer *self);
    };
    const Vtbl *lpVtbl;
};

struct IDirectSoundCaptureBuffer {
    struct Vtbl {
        ULONG (*Release)(IDirectSoundCaptureBuffer *self);
        HRESULT (*GetCaps)(IDirectSoundCaptureBuffer *self, DSCBCAPS *caps);
        HRESULT (*GetCurrentPosition)
        (IDirectSoundCaptureBuffer *self, LPDWORD capture, LPDWORD read);
        HRESULT (*GetFormat)
        (IDirectSoundCaptureBuffer *self, LPWAVEFORMATEX fmt, DWORD size, LPDWORD written);
        HRESULT (*GetStatus)(IDirectSoundCaptureBuffer *self, LPDWORD status);
        HRESULT (*Lock)
        (IDirectSoundCaptureBuffer *self, DWORD offset, DWORD bytes, LPVOID *p1, LPDWORD b1,
         LPVOID *p2, LPDWORD b2, DWORD flags);
        HRESULT (*Start)(IDirectSoundCaptureBuffer *self, DWORD flags);
        HRESULT (*Stop)(IDirectSoundCaptureBuffer *self);
        HRESULT (*Unlock)
        (IDirectSoundCaptureBuffer *self, LPVOID p1, DWORD b1, LPVOID p2, DWORD b2);
    };
    const Vtbl *lpVtbl;
};

// Tests only: marks a playback buffer lost (its Lock then fails with
// DSERR_BUFFERLOST and its status says so until Restore).
void compat_sound_buffer_lose(IDirectSoundBuffer *buffer);
