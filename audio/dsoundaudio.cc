// "audio-dsound": the mixed playback straight into a looping sound buffer,
// and capture straight out of one.  The host voice's ring is the buffer
// itself: the engine locks a span at the driver's position, fills or
// drains it in place and unlocks it; the driver follows the play or
// capture cursor.
#include "util/osdep.h"
#include "audio/dsoundaudio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "trace/trace-audio.h"

// Registers a mixing-engine backend whose voices use DirectSound ring buffers as their own
// storage. Realize creates the playback and capture interfaces, and the init hooks then create one
// buffer per voice and adopt whatever format and size the driver reports. While a voice runs, the
// get hooks lock a span starting at pos_emul, and the put hooks unlock it and move pos_emul on,
// modulo size_emul. The first_time flag ties pos_emul to the driver's cursor once, on the first
// position query after init. Failures inside voice hooks are logged, while those in realize travel
// back through errp.
#define TYPE_AUDIO_DSOUND "audio-dsound"

namespace
{

// Passed to audio_buffer_bytes for both directions as the default length. At 44100 Hz, 92880
// microseconds come to about 4096 frames.
constexpr int kDefaultBufferUsecs = 92880;

// Saved by class init, so that realize can run the parent's realize first.
AudioBackendClass *parent_class;

// Bytes from FROM forward to TO in a ring of SIZE; 0 when they coincide.
size_t ring_dist(size_t to, size_t from, size_t size)
{
    // The wrapped case adds SIZE before subtracting, so the unsigned result cannot go below zero:
    // to 1000, from 15000, size 16384 gives 2384. Both positions must be below SIZE.
    return to >= from ? to - from : to + size - from;
}

AudioDsound *dsound_of(AudioMixengBackend *s)
{
    // Valid only while parent_obj stays the first member of AudioDsound; the type's instance_size
    // provides room for the rest.
    return reinterpret_cast<AudioDsound *>(s);
}

DSoundVoiceOut *out_of(HWVoiceOut *hw)
{
    // Relies on hw being the first member of DSoundVoiceOut and on class init giving the engine
    // the full struct size as voice_size_out.
    return reinterpret_cast<DSoundVoiceOut *>(hw);
}

DSoundVoiceIn *in_of(HWVoiceIn *hw)
{
    // The same layout rule holds for DSoundVoiceIn and voice_size_in.
    return reinterpret_cast<DSoundVoiceIn *>(hw);
}

// DS_NO_VIRTUALIZATION and DS_INCOMPLETE are success codes, so paths guarded by FAILED() do not
// look them up.
const struct {
    HRESULT hr;
    const char *text;
} dserrors[] = {
    {DSERR_NODRIVER, "No sound driver is available for use, or the given GUID is not a valid "
                     "DirectSound device ID"},
    {DSERR_SENDLOOP, "A circular loop of send effects was detected"},
    {DSERR_UNINITIALIZED, "The Initialize method has not been called or has not been called "
                          "successfully before other methods were called"},
    {DSERR_BUFFERLOST, "The buffer memory has been lost and must be restored"},
    {DSERR_OTHERAPPHASPRIO, "Another application has a higher priority level, preventing this "
                            "call from succeeding"},
    {DSERR_ALREADYINITIALIZED, "The object is already initialized"},
    {DSERR_BUFFERTOOSMALL, "The buffer size is not great enough to enable effects processing"},
    {DSERR_DS8_REQUIRED, "A DirectSound object of class CLSID_DirectSound8 or later is required "
                         "for the requested functionality. For more information, see "
                         "IDirectSound8 Interface"},
    {DSERR_OBJECTNOTFOUND, "The requested object was not found"},
    {DSERR_BADSENDBUFFERGUID, "The GUID specified in an audiopath file does not match a valid "
                              "mix-in buffer"},
    {DSERR_FXUNAVAILABLE, "The effects requested could not be found on the system, or they are "
                          "in the wrong order or in the wrong location; for example, an effect "
                          "expected in hardware was found in software"},
    {DS_NO_VIRTUALIZATION, "The buffer was created, but another 3D algorithm was substituted"},
    {DS_INCOMPLETE, "The method succeeded, but not all the optional effects were obtained"},
    {DSERR_INVALIDPARAM, "An invalid parameter was passed to the returning function"},
    {DSERR_INVALIDCALL, "This function is not valid for the current state of this object"},
    {DSERR_ALLOCATED, "The request failed because resources, such as a priority level, were "
                      "already in use by another caller"},
    {DSERR_CONTROLUNAVAIL, "The buffer control (volume, pan, and so on) requested by the caller "
                           "is not available. Controls must be specified when the buffer is "
                           "created, using the dwFlags member of DSBUFFERDESC"},
    {DSERR_PRIOLEVELNEEDED, "A cooperative level of DSSCL_PRIORITY or higher is required"},
    {DSERR_BADFORMAT, "The specified wave format is not supported"},
    {DSERR_NOAGGREGATION, "The object does not support aggregation"},
    {DSERR_ACCESSDENIED, "The request failed because access was denied"},
    {DSERR_OUTOFMEMORY, "The DirectSound subsystem could not allocate sufficient memory to "
                        "complete the caller's request"},
    {DSERR_NOINTERFACE, "The requested COM interface is not available"},
    {DSERR_GENERIC, "An undetermined error occurred inside the DirectSound subsystem"},
    {DSERR_UNSUPPORTED, "The function called is not supported at this time"},
};

} // namespace

// Searches the table from the front. A code that is not listed yields null, and callers then print
// the number instead.
const char *dserror(HRESULT hr)
{
    for (const auto &e : dserrors) {
        if (e.hr == hr) {
            return e.text;
        }
    }
    return nullptr;
}

namespace
{

void print_reason(HRESULT hr)
{
    if (const char *text = dserror(hr)) {
        error_printf(" Reason: %s\n", text);
    } else {
        // The cast through uint32_t keeps a negative HRESULT at eight hex digits where long is
        // wider than 32 bits.
        error_printf(" Reason: Unknown (HRESULT: 0x%lx)\n", (unsigned long)(uint32_t)hr);
    }
}

// Messages passed here end in a newline, so that the reason appended by print_reason starts on its
// own line. The attribute lets the compiler check the arguments against the format.
G_GNUC_PRINTF(2, 3) void dsound_logerr(HRESULT hr, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_printf("dsound: ");
    error_vprintf(fmt, ap);
    va_end(ap);
    print_reason(hr);
}

// Used while a voice is being set up; KIND is "DAC" for playback and "ADC" for capture.
G_GNUC_PRINTF(3, 4) void dsound_logerr2(HRESULT hr, const char *kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_printf("dsound: Could not initialize %s: ", kind);
    error_vprintf(fmt, ap);
    va_end(ap);
    print_reason(hr);
}

// Puts message and reason into one Error without a newline, for realize, whose caller decides how
// to report it.
void dserror_set(Error **errp, HRESULT hr, const char *msg)
{
    if (const char *text = dserror(hr)) {
        error_setg(errp, "%s: %s", msg, text);
    } else {
        error_setg(errp, "%s: Unknown (HRESULT: 0x%lx)", msg, (unsigned long)(uint32_t)hr);
    }
}

} // namespace

// Fills a plain wave header from engine settings and returns -1 for a format it has no mapping
// for. PCM headers carry no sign: 8-bit samples are unsigned and wider ones signed. A request for
// S8 therefore reads back as U8 in waveformat_to_audio_settings, and the voice must run with the
// format read back, not the one requested.
int waveformat_from_audio_settings(WAVEFORMATEX *wfx, audsettings *as)
{
    // Clearing first also leaves cbSize at zero, meaning that no extra format data follows the
    // structure.
    memset(wfx, 0, sizeof(*wfx));
    wfx->nChannels = WORD(as->nchannels);
    wfx->nSamplesPerSec = DWORD(as->freq);
    int bytes;
    switch (as->fmt) {
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U8:
        bytes = 1;
        wfx->wFormatTag = WAVE_FORMAT_PCM;
        break;
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U16:
        bytes = 2;
        wfx->wFormatTag = WAVE_FORMAT_PCM;
        break;
    case AUDIO_FORMAT_S32:
    case AUDIO_FORMAT_U32:
        bytes = 4;
        wfx->wFormatTag = WAVE_FORMAT_PCM;
        break;
    case AUDIO_FORMAT_F32:
        bytes = 4;
        wfx->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        break;
    default:
        error_report("dsound: Internal logic error: Bad audio format %d", int(as->fmt));
        return -1;
    }
    int mul = as->nchannels == 2 ? 2 : 1;
    wfx->wBitsPerSample = WORD(bytes * 8);
    // One block is one frame: stereo S16 gives 2 * 2 = 4 bytes, and at 44100 Hz the byte rate
    // below becomes 176400.
    wfx->nBlockAlign = WORD(bytes * mul);
    wfx->nAvgBytesPerSec = DWORD(as->freq) * DWORD(bytes * mul);
    return 0;
}

// The reverse mapping, applied to what the driver reports. Frequency and channel count are stored
// before the sample format is checked, so the settings may be partly written when -1 is returned.
// Byte order is left to the caller.
int waveformat_to_audio_settings(WAVEFORMATEX *wfx, audsettings *as)
{
    if (!wfx->nSamplesPerSec) {
        error_report("dsound: Invalid wave format, frequency is zero");
        return -1;
    }
    as->freq = int(wfx->nSamplesPerSec);
    if (wfx->nChannels != 1 && wfx->nChannels != 2) {
        error_report("dsound: Invalid wave format, number of channels is not 1 or 2, but %d",
                     wfx->nChannels);
        return -1;
    }
    as->nchannels = wfx->nChannels;
    switch (wfx->wFormatTag) {
    case WAVE_FORMAT_PCM:
        switch (wfx->wBitsPerSample) {
        case 8:
            // Bit depth alone decides the signedness here, following the PCM convention: unsigned
            // at 8 bits, signed at 16 and 32.
            as->fmt = AUDIO_FORMAT_U8;
            return 0;
        case 16:
            as->fmt = AUDIO_FORMAT_S16;
            return 0;
        case 32:
            as->fmt = AUDIO_FORMAT_S32;
            return 0;
        default:
            error_report("dsound: Invalid PCM wave format, bits per sample is not 8, 16 or 32, "
                         "but %d",
                         wfx->wBitsPerSample);
            return -1;
        }
    case WAVE_FORMAT_IEEE_FLOAT:
        if (wfx->wBitsPerSample != 32) {
            error_report("dsound: Invalid IEEE_FLOAT wave format, bits per sample is not 32, "
                         "but %d",
                         wfx->wBitsPerSample);
            return -1;
        }
        as->fmt = AUDIO_FORMAT_F32;
        return 0;
    default:
        error_report("dsound: Invalid wave format, tag is not PCM and not IEEE_FLOAT, but %d",
                     wfx->wFormatTag);
        return -1;
    }
}

namespace
{

// Serves both as the engine's hook and as the cleanup for a failed dsound_init_out. A voice
// without a buffer is left alone, so calling it twice does no harm.
void dsound_fini_out(HWVoiceOut *hw)
{
    DSoundVoiceOut *ds = out_of(hw);
    if (!ds->dsound_buffer) {
        return;
    }
    HRESULT hr = ds->dsound_buffer->lpVtbl->Stop(ds->dsound_buffer);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not stop playback buffer\n");
    }
    // The reference is dropped even when Stop failed, and the pointer is cleared so that a later
    // call cannot release it again.
    ds->dsound_buffer->lpVtbl->Release(ds->dsound_buffer);
    ds->dsound_buffer = nullptr;
}

// The capture counterpart, with the same tolerance for a missing buffer and for a failed Stop.
void dsound_fini_in(HWVoiceIn *hw)
{
    DSoundVoiceIn *ds = in_of(hw);
    if (!ds->dsound_capture_buffer) {
        return;
    }
    HRESULT hr = ds->dsound_capture_buffer->lpVtbl->Stop(ds->dsound_capture_buffer);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not stop capture buffer\n");
    }
    ds->dsound_capture_buffer->lpVtbl->Release(ds->dsound_capture_buffer);
    ds->dsound_capture_buffer = nullptr;
}

// What playback and capture share once the buffer exists: its format and
// size into the voice.
template <typename HW>
int take_buffer(HW *hw, WAVEFORMATEX &wfx, DWORD caps_bytes, DWORD desc_bytes)
{
    // On failure the buffer still belongs to the voice; the calling init function releases it.
    trace_dsound_wave_format(wfx.wFormatTag, wfx.nChannels, wfx.nSamplesPerSec, wfx.nAvgBytesPerSec,
                             wfx.nBlockAlign, wfx.wBitsPerSample, wfx.cbSize);
    audsettings obt_as = {};
    if (waveformat_to_audio_settings(&wfx, &obt_as)) {
        return -1;
    }
    // Wave data is little-endian, whatever byte order was asked for.
    obt_as.big_endian = false;
    // Must come before the size arithmetic below, which uses the frame size of the obtained format
    // rather than the requested one.
    audio_pcm_init_info(&hw->info, &obt_as);
    // The driver's own size counts, not the size requested, because all later ring arithmetic
    // wraps at size_emul.
    hw->size_emul = caps_bytes;
    if (hw->size_emul % hw->info.bytes_per_frame) {
        warn_report("dsound: GetCaps returned misaligned buffer size %ld, alignment %d",
                    long(hw->size_emul), hw->info.bytes_per_frame);
    }
    // A trailing partial frame is dropped from the count: 16386 bytes at 4 bytes per frame give
    // 4096 samples, after the warning above.
    hw->samples = hw->size_emul / hw->info.bytes_per_frame;
    trace_dsound_buffer_bytes(caps_bytes, desc_bytes);
    return 0;
}

// Creates the playback buffer, then asks it for its real format and size. Once the buffer exists,
// each error path goes through dsound_fini_out, so a failed init leaves dsound_buffer null.
int dsound_init_out(HWVoiceOut *hw, audsettings *as)
{
    DSoundVoiceOut *ds = out_of(hw);
    AudioDsound *s = dsound_of(hw->s);
    if (!s->dsound) {
        error_report("dsound: Attempt to initialize voice without DirectSound object");
        return -1;
    }
    WAVEFORMATEX wfx;
    if (waveformat_from_audio_settings(&wfx, as)) {
        return -1;
    }
    DSBUFFERDESC bd = {};
    bd.dwSize = sizeof(bd);
    bd.lpwfxFormat = &wfx;
    // Global focus keeps the sound audible when another window is in front. The second flag asks
    // for the more accurate play cursor, on which dsound_buffer_get_free depends.
    bd.dwFlags = DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    bd.dwBufferBytes = audio_buffer_bytes(audio_get_pdo_out(hw->s->dev), as, kDefaultBufferUsecs);
    HRESULT hr = s->dsound->lpVtbl->CreateSoundBuffer(s->dsound, &bd, &ds->dsound_buffer, nullptr);
    if (FAILED(hr)) {
        dsound_logerr2(hr, "DAC", "Could not create playback buffer\n");
        return -1;
    }
    // Overwrites the requested format in wfx with the one the buffer really has; take_buffer then
    // reads it from there.
    hr = ds->dsound_buffer->lpVtbl->GetFormat(ds->dsound_buffer, &wfx, sizeof(wfx), nullptr);
    if (FAILED(hr)) {
        dsound_logerr2(hr, "DAC", "Could not get playback buffer format\n");
        dsound_fini_out(hw);
        return -1;
    }
    DSBCAPS caps = {};
    caps.dwSize = sizeof(caps);
    hr = ds->dsound_buffer->lpVtbl->GetCaps(ds->dsound_buffer, &caps);
    if (FAILED(hr)) {
        dsound_logerr2(hr, "DAC", "Could not get playback buffer caps\n");
        dsound_fini_out(hw);
        return -1;
    }
    // Makes the next free-space query place pos_emul at the driver's write cursor.
    ds->first_time = true;
    if (take_buffer(hw, wfx, caps.dwBufferBytes, bd.dwBufferBytes)) {
        dsound_fini_out(hw);
        return -1;
    }
    return 0;
}

// Follows the same steps as dsound_init_out on the capture interface, with dsound_fini_in cleaning
// up once the buffer exists.
int dsound_init_in(HWVoiceIn *hw, audsettings *as)
{
    DSoundVoiceIn *ds = in_of(hw);
    AudioDsound *s = dsound_of(hw->s);
    if (!s->dsound_capture) {
        error_report("dsound: Attempt to initialize voice without DirectSoundCapture object");
        return -1;
    }
    WAVEFORMATEX wfx;
    if (waveformat_from_audio_settings(&wfx, as)) {
        return -1;
    }
    DSCBUFFERDESC bd = {};
    bd.dwSize = sizeof(bd);
    bd.lpwfxFormat = &wfx;
    bd.dwFlags = 0;
    bd.dwBufferBytes = audio_buffer_bytes(audio_get_pdo_in(hw->s->dev), as, kDefaultBufferUsecs);
    HRESULT hr = s->dsound_capture->lpVtbl->CreateCaptureBuffer(
        s->dsound_capture, &bd, &ds->dsound_capture_buffer, nullptr);
    if (FAILED(hr)) {
        dsound_logerr2(hr, "ADC", "Could not create capture buffer\n");
        return -1;
    }
    hr = ds->dsound_capture_buffer->lpVtbl->GetFormat(ds->dsound_capture_buffer, &wfx, sizeof(wfx),
                                                      nullptr);
    if (FAILED(hr)) {
        dsound_logerr2(hr, "ADC", "Could not get capture buffer format\n");
        dsound_fini_in(hw);
        return -1;
    }
    DSCBCAPS caps = {};
    caps.dwSize = sizeof(caps);
    hr = ds->dsound_capture_buffer->lpVtbl->GetCaps(ds->dsound_capture_buffer, &caps);
    if (FAILED(hr)) {
        dsound_logerr2(hr, "ADC", "Could not get capture buffer caps\n");
        dsound_fini_in(hw);
        return -1;
    }
    // The first dsound_get_buffer_in call will only take up the read cursor and deliver no data.
    ds->first_time = true;
    if (take_buffer(hw, wfx, caps.dwBufferBytes, bd.dwBufferBytes)) {
        dsound_fini_in(hw);
        return -1;
    }
    return 0;
}

// Locks a span of a playback buffer; the outputs are all ones on failure.
int dsound_lock_out(LPDIRECTSOUNDBUFFER dsb, struct audio_pcm_info *info, DWORD pos, DWORD len,
                    LPVOID *p1p, LPVOID *p2p, DWORD *blen1p, DWORD *blen2p, int entire)
{
    // P2P and BLEN2P must be both given or both null. Without them the caller accepts a single
    // span, so POS + LEN must not run past the end of the buffer.
    LPVOID p1 = nullptr, p2 = nullptr;
    DWORD blen1 = 0, blen2 = 0;
    // With the entire-buffer flag DirectSound ignores the length argument.
    DWORD flag = entire ? DSBLOCK_ENTIREBUFFER : 0;
    HRESULT hr = dsb->lpVtbl->Lock(dsb, pos, len, &p1, &blen1, p2p ? &p2 : nullptr,
                                   blen2p ? &blen2 : nullptr, flag);
    // Each failure path ends here, so callers must check the return value before using the
    // outputs.
    auto fail = [&]() {
        *p1p = reinterpret_cast<LPVOID>(~uintptr_t(0));
        *blen1p = 0xFFFFFFFFu;
        if (p2p) {
            *p2p = reinterpret_cast<LPVOID>(~uintptr_t(0));
            *blen2p = 0xFFFFFFFFu;
        }
        return -1;
    };
    if (FAILED(hr)) {
        // Restoring brings back the memory but not its contents, and the lock is not retried: this
        // call still fails and a later one can succeed. The lost state is logged here only when
        // Restore fails too.
        if (hr == DSERR_BUFFERLOST) {
            HRESULT hr2 = dsb->lpVtbl->Restore(dsb);
            if (FAILED(hr2)) {
                dsound_logerr(hr2, "Could not restore playback buffer\n");
                dsound_logerr(hr, "Could not lock playback buffer\n");
            }
        } else {
            dsound_logerr(hr, "Could not lock playback buffer\n");
        }
        return fail();
    }
    int align = info->bytes_per_frame;
    // Spans must hold whole frames, since callers count in frames. With 4-byte frames a span of
    // 4094 bytes leaves 2 over and is refused, after unlocking it so that the buffer does not stay
    // locked.
    if ((p1 && (blen1 % align)) || (p2 && (blen2 % align))) {
        error_report("dsound: returned misaligned buffer %ld %ld", long(blen1),
                     long(p2p ? blen2 : 0));
        hr = dsb->lpVtbl->Unlock(dsb, p1, blen1, p2, blen2);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not unlock playback buffer\n");
        }
        return fail();
    }
    // A length without a pointer is cut to zero, so that callers do not write through null; the
    // call still succeeds.
    if (!p1 && blen1) {
        warn_report("dsound: !p1 && blen1=%ld", long(blen1));
        blen1 = 0;
    }
    *p1p = p1;
    *blen1p = blen1;
    if (p2p) {
        if (!p2 && blen2) {
            warn_report("dsound: !p2 && blen2=%ld", long(blen2));
            blen2 = 0;
        }
        *p2p = p2;
        *blen2p = blen2;
    }
    return 0;
}

// Returns the bytes from pos_emul forward to the play cursor, which have been played and can be
// refilled. With size 16384, pos_emul 15000 and the play cursor at 1000, that is 2384. When the
// two coincide the result is 0, so the ring counts as full. A failed query also gives 0, and
// nothing is written.
size_t dsound_buffer_get_free(HWVoiceOut *hw)
{
    DSoundVoiceOut *ds = out_of(hw);
    LPDIRECTSOUNDBUFFER dsb = ds->dsound_buffer;
    DWORD ppos = 0, wpos = 0;
    HRESULT hr = dsb->lpVtbl->GetCurrentPosition(dsb, &ppos, ds->first_time ? &wpos : nullptr);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not get playback buffer position\n");
        return 0;
    }
    // Data must start at the write cursor, as DirectSound may already be fetching what lies
    // between the play and write cursors. With the play cursor at 0 and the write cursor at 1600
    // in a ring of 16384, the first answer is 14784.
    if (ds->first_time) {
        hw->pos_emul = wpos;
        ds->first_time = false;
    }
    return ring_dist(ppos, hw->pos_emul, hw->size_emul);
}

void *dsound_get_buffer_out(HWVoiceOut *hw, size_t *size)
{
    DSoundVoiceOut *ds = out_of(hw);
    // Stops at the end of the ring, so one pointer is enough. With pos_emul at 15000 of 16384, a
    // request for 2384 bytes gets 1384; the other 1000 are served from offset 0 once the put hook
    // has wrapped the position.
    size_t req_size = MIN(*size, hw->size_emul - hw->pos_emul);
    // The caller must not ask for zero bytes. The other operand stays above zero because pos_emul
    // is reduced modulo size_emul.
    assert(req_size > 0 && "req_size > 0");
    LPVOID ret = nullptr;
    DWORD act_size = 0;
    // On failure act_size holds all ones, so the caller is given size 0 and null instead. On
    // success the buffer stays locked until dsound_put_buffer_out.
    if (dsound_lock_out(ds->dsound_buffer, &hw->info, DWORD(hw->pos_emul), DWORD(req_size), &ret,
                        nullptr, &act_size, nullptr, 0)) {
        error_report("dsound: Failed to lock buffer");
        *size = 0;
        return nullptr;
    }
    *size = act_size;
    return ret;
}

// Ends the lock taken by dsound_get_buffer_out; BUF must be the pointer that call returned, and
// LEN the bytes written.
size_t dsound_put_buffer_out(HWVoiceOut *hw, void *buf, size_t len)
{
    DSoundVoiceOut *ds = out_of(hw);
    HRESULT hr = ds->dsound_buffer->lpVtbl->Unlock(ds->dsound_buffer, buf, DWORD(len), nullptr, 0);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not unlock playback buffer\n");
        error_report("dsound: Failed to unlock buffer");
        return 0;
    }
    // Moved only after a successful unlock, so a failed span is offered again. From 15000, a
    // length of 1384 in a ring of 16384 wraps to 0.
    hw->pos_emul = (hw->pos_emul + len) % hw->size_emul;
    return len;
}

// Fills the whole ring with silence before playback starts. If the lock fails the ring keeps its
// old contents and the caller carries on.
void dsound_clear_sample(HWVoiceOut *hw, LPDIRECTSOUNDBUFFER dsb)
{
    LPVOID p1, p2;
    DWORD blen1, blen2;
    if (dsound_lock_out(dsb, &hw->info, 0, DWORD(hw->size_emul), &p1, &p2, &blen1, &blen2, 1)) {
        return;
    }
    int bpf = hw->info.bytes_per_frame;
    // The clear helper counts in frames, not bytes. It also needs the voice's format, because
    // silence is not always zero bytes: in unsigned 8-bit it is 128.
    int len1 = int(blen1) / bpf, len2 = int(blen2) / bpf;
    trace_dsound_clear_sample(p1, blen1, len1, p2, blen2, len2);
    if (p1 && len1) {
        audio_pcm_info_clear_buf(&hw->info, p1, len1);
    }
    if (p2 && len2) {
        audio_pcm_info_clear_buf(&hw->info, p2, len2);
    }
    // Takes the byte lengths exactly as the lock returned them, not the frame counts.
    HRESULT hr = dsb->lpVtbl->Unlock(dsb, p1, blen1, p2, blen2);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not unlock playback buffer\n");
    }
}

// Starts or stops the looping buffer according to the driver's own status, so no separate running
// flag is kept. Stopping leaves the buffer, pos_emul and first_time untouched.
void dsound_enable_out(HWVoiceOut *hw, bool enable)
{
    LPDIRECTSOUNDBUFFER dsb = out_of(hw)->dsound_buffer;
    if (!dsb) {
        error_report("dsound: Attempt to control voice without a buffer");
        return;
    }
    DWORD status = 0;
    HRESULT hr = dsb->lpVtbl->GetStatus(dsb, &status);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not get playback buffer status\n");
        return;
    }
    if (status & DSBSTATUS_BUFFERLOST) {
        hr = dsb->lpVtbl->Restore(dsb);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not restore playback buffer\n");
        }
        return;
    }
    if (enable) {
        if (status & DSBSTATUS_PLAYING) {
            warn_report("dsound: Voice is already playing");
            return;
        }
        // Has to precede Play, otherwise the loop would sound whatever the ring held until the
        // engine has overwritten it.
        dsound_clear_sample(hw, dsb);
        // Looping lets the play cursor wrap by itself, which the modulo arithmetic on pos_emul
        // expects.
        hr = dsb->lpVtbl->Play(dsb, 0, 0, DSBPLAY_LOOPING);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not start playing buffer\n");
        }
    } else if (status & DSBSTATUS_PLAYING) {
        hr = dsb->lpVtbl->Stop(dsb);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not stop playing buffer\n");
        }
    } else {
        warn_report("dsound: Voice is not playing");
    }
}

// Hands out captured but unread bytes as one locked span, or null with size 0 when there are none
// or a step fails. A span that was returned has to go back through dsound_put_buffer_in.
void *dsound_get_buffer_in(HWVoiceIn *hw, size_t *size)
{
    DSoundVoiceIn *ds = in_of(hw);
    LPDIRECTSOUNDCAPTUREBUFFER dscb = ds->dsound_capture_buffer;
    DWORD rpos = 0;
    // Only the read cursor is requested: data up to it is complete, while bytes beyond it may
    // still be being written.
    HRESULT hr = dscb->lpVtbl->GetCurrentPosition(dscb, nullptr, &rpos);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not get capture buffer position\n");
        *size = 0;
        return nullptr;
    }
    // Reading begins at the present, so whatever the ring held before this call is not delivered
    // as sound.
    if (ds->first_time) {
        hw->pos_emul = rpos;
        ds->first_time = false;
        *size = 0;
        return nullptr;
    }
    size_t req_size = ring_dist(rpos, hw->pos_emul, hw->size_emul);
    // Limited by what is captured, what the caller wants and the end of the ring. With size 16384,
    // pos_emul 16000 and the cursor at 800, 1184 bytes are waiting but only 384 are returned; the
    // next call gets the 800 at the start.
    req_size = MIN(req_size, MIN(*size, hw->size_emul - hw->pos_emul));
    // Covers a cursor that has not moved since the last read, where there is nothing to lock.
    if (!req_size) {
        *size = 0;
        return nullptr;
    }
    LPVOID p1 = nullptr;
    DWORD blen1 = 0;
    hr = dscb->lpVtbl->Lock(dscb, DWORD(hw->pos_emul), DWORD(req_size), &p1, &blen1, nullptr,
                            nullptr, 0);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not lock capture buffer\n");
        error_report("dsound: Failed to lock buffer");
        *size = 0;
        return nullptr;
    }
    // A span with a partial frame is unlocked and withheld, leaving pos_emul where it was.
    if (blen1 % hw->info.bytes_per_frame) {
        error_report("dsound: returned misaligned buffer %ld %ld", long(blen1), 0L);
        hr = dscb->lpVtbl->Unlock(dscb, p1, blen1, nullptr, 0);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not unlock capture buffer\n");
        }
        *size = 0;
        return nullptr;
    }
    if (!p1 && blen1) {
        warn_report("dsound: !p1 && blen1=%ld", long(blen1));
        *size = 0;
        return nullptr;
    }
    *size = blen1;
    return p1;
}

void dsound_put_buffer_in(HWVoiceIn *hw, void *buf, size_t len)
{
    DSoundVoiceIn *ds = in_of(hw);
    HRESULT hr = ds->dsound_capture_buffer->lpVtbl->Unlock(ds->dsound_capture_buffer, buf,
                                                           DWORD(len), nullptr, 0);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not unlock capture buffer\n");
        error_report("dsound: Failed to unlock buffer");
        return;
    }
    // Marks LEN bytes as consumed. After a failed unlock this is not reached, so the same bytes
    // are offered again.
    hw->pos_emul = (hw->pos_emul + len) % hw->size_emul;
}

// Works like dsound_enable_out, with the driver's status deciding whether there is anything to do.
void dsound_enable_in(HWVoiceIn *hw, bool enable)
{
    LPDIRECTSOUNDCAPTUREBUFFER dscb = in_of(hw)->dsound_capture_buffer;
    if (!dscb) {
        error_report("dsound: Attempt to control capture voice without a buffer");
        return;
    }
    DWORD status = 0;
    HRESULT hr = dscb->lpVtbl->GetStatus(dscb, &status);
    if (FAILED(hr)) {
        dsound_logerr(hr, "Could not get capture buffer status\n");
        return;
    }
    if (enable) {
        if (status & DSCBSTATUS_CAPTURING) {
            warn_report("dsound: Voice is already capturing");
            return;
        }
        // Looping capture keeps overwriting the ring, so it must be drained within one ring
        // length: ring_dist cannot tell a full lap from no movement.
        hr = dscb->lpVtbl->Start(dscb, DSCBSTART_LOOPING);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not start capturing\n");
        }
    } else if (status & DSCBSTATUS_CAPTURING) {
        hr = dscb->lpVtbl->Stop(dscb);
        if (FAILED(hr)) {
            dsound_logerr(hr, "Could not stop capturing\n");
        }
    } else {
        warn_report("dsound: Voice is not capturing");
    }
}

// Sets up COM and both interfaces, in an order the calls depend on. Interfaces created before a
// later step fails remain in the object, where audio_dsound_finalize releases them.
bool audio_dsound_realize(AudioBackend *be, Audiodev *dev, Error **errp)
{
    if (!parent_class->realize(be, dev, errp)) {
        return false;
    }
    AudioDsound *s = reinterpret_cast<AudioDsound *>(be);
    AudiodevDsoundOptions *dso = &dev->u.dsound;
    // An explicit setting is kept. The flag is raised along with the default, so that the option
    // reads as present from here on.
    if (!dso->has_latency) {
        dso->has_latency = true;
        dso->latency = 10000;
    }
    // COM has to be initialized on this thread before CoCreateInstance can work.
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        dserror_set(errp, hr, "Could not initialize COM");
        return false;
    }
    hr = CoCreateInstance(CLSID_DirectSound, nullptr, CLSCTX_ALL, IID_IDirectSound,
                          reinterpret_cast<void **>(&s->dsound));
    if (FAILED(hr)) {
        dserror_set(errp, hr, "Could not create DirectSound instance");
        return false;
    }
    // An object made with CoCreateInstance must be initialized before its other methods are used;
    // the null GUID selects the default device.
    hr = s->dsound->lpVtbl->Initialize(s->dsound, nullptr);
    if (FAILED(hr)) {
        dserror_set(errp, hr, "Could not initialize DirectSound");
        return false;
    }
    hr = CoCreateInstance(CLSID_DirectSoundCapture, nullptr, CLSCTX_ALL, IID_IDirectSoundCapture,
                          reinterpret_cast<void **>(&s->dsound_capture));
    if (FAILED(hr)) {
        dserror_set(errp, hr, "Could not create DirectSoundCapture instance");
        return false;
    }
    hr = s->dsound_capture->lpVtbl->Initialize(s->dsound_capture, nullptr);
    if (FAILED(hr)) {
        dserror_set(errp, hr, "Could not initialize DirectSoundCapture");
        return false;
    }
    // DirectSound requires a cooperative level before buffers can play, and a window to attach it
    // to; the desktop window fills that role here.
    hr = s->dsound->lpVtbl->SetCooperativeLevel(s->dsound, GetDesktopWindow(), DSSCL_PRIORITY);
    if (FAILED(hr)) {
        dserror_set(errp, hr, "Could not set cooperative level");
        return false;
    }
    return true;
}

// The null checks cover an object whose realize stopped before one or both interfaces were
// created.
void audio_dsound_finalize(Object *obj)
{
    AudioDsound *s = reinterpret_cast<AudioDsound *>(obj);
    if (s->dsound) {
        s->dsound->lpVtbl->Release(s->dsound);
        s->dsound = nullptr;
    }
    if (s->dsound_capture) {
        s->dsound_capture->lpVtbl->Release(s->dsound_capture);
        s->dsound_capture = nullptr;
    }
}

// Connects the driver to the engine by filling its hook table.
void audio_dsound_class_init(ObjectClass *oc, const void *)
{
    AudioBackendClass *b = OBJECT_CLASS_CHECK(AudioBackendClass, oc, TYPE_AUDIO_BACKEND);
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    parent_class =
        OBJECT_CLASS_CHECK(AudioBackendClass, object_class_get_parent(oc), TYPE_AUDIO_BACKEND);
    b->realize = audio_dsound_realize;
    k->max_voices_out = INT_MAX;
    k->max_voices_in = 1;
    // These must be the sizes of the whole driver structs, because out_of and in_of cast the
    // engine's voice pointers to them.
    k->voice_size_out = sizeof(DSoundVoiceOut);
    k->voice_size_in = sizeof(DSoundVoiceIn);
    k->init_out = dsound_init_out;
    k->fini_out = dsound_fini_out;
    // Writing and reading use the engine's generic helpers; the driver supplies only the buffer
    // hooks.
    k->write = audio_generic_write;
    k->buffer_get_free = dsound_buffer_get_free;
    k->get_buffer_out = dsound_get_buffer_out;
    k->put_buffer_out = dsound_put_buffer_out;
    k->enable_out = dsound_enable_out;
    k->init_in = dsound_init_in;
    k->fini_in = dsound_fini_in;
    k->read = audio_generic_read;
    k->get_buffer_in = dsound_get_buffer_in;
    k->put_buffer_in = dsound_put_buffer_in;
    k->enable_in = dsound_enable_in;
}

void audio_dsound_register_types(void)
{
    // Static, so the description outlives the registration call.
    static const TypeInfo info = {
        .name = TYPE_AUDIO_DSOUND,
        .parent = TYPE_AUDIO_MIXENG_BACKEND,
        .instance_size = sizeof(AudioDsound),
        .instance_finalize = audio_dsound_finalize,
        .class_init = audio_dsound_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(audio_dsound_register_types)
