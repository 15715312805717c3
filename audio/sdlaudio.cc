// "audio-sdl": the mixed playback into an SDL2 audio device, and capture
// from one, through the mixing engine's byte rings.  SDL pulls playback
// bytes (and pushes captured ones) from its own audio thread; the device
// lock, which SDL never holds while the callback runs and which is
// recursive, guards the ring positions and the exit flag.  Sample bytes
// are copied outside it: the producer's free span and the consumer's
// pending span never overlap.
#include "util/osdep.h"
#include "audio/sdlaudio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/perf-stat.h"

#define TYPE_AUDIO_SDL "audio-sdl"

namespace
{

// SDL counts one buffer's frames in 16 bits.
constexpr uint32_t kMaxSdlFrames = 65535;
constexpr int kDefaultBufferUsecs = 11610;
constexpr uint32_t kDefaultBufferCount = 4;

static_assert(std::is_standard_layout_v<SDLVoiceOut> && offsetof(SDLVoiceOut, hw) == 0);
static_assert(std::is_standard_layout_v<SDLVoiceIn> && offsetof(SDLVoiceIn, hw) == 0);

AudioBackendClass *parent_class;

SDLVoiceOut *sdl_out(HWVoiceOut *hw)
{
    return reinterpret_cast<SDLVoiceOut *>(hw);
}

SDLVoiceIn *sdl_in(HWVoiceIn *hw)
{
    return reinterpret_cast<SDLVoiceIn *>(hw);
}

// Holds a device's lock for a scope.
struct DeviceLock {
    SDL_AudioDeviceID id;
    explicit DeviceLock(SDL_AudioDeviceID d) : id(d) { SDL_LockAudioDevice(id); }
    ~DeviceLock() { SDL_UnlockAudioDevice(id); }
};

} // namespace

// The SDL format requested for FMT.
SDL_AudioFormat sdl_requested_format(AudioFormat fmt)
{
    switch (fmt) {
    case AUDIO_FORMAT_S8:
        return AUDIO_S8;
    case AUDIO_FORMAT_U8:
        return AUDIO_U8;
    case AUDIO_FORMAT_S16:
        return AUDIO_S16LSB;
    case AUDIO_FORMAT_U16:
        return AUDIO_U16LSB;
    case AUDIO_FORMAT_S32:
        return AUDIO_S32LSB;
    case AUDIO_FORMAT_F32:
        return AUDIO_F32LSB;
    default:
        error_report("sdl: internal logic error: bad audio format %d", int(fmt));
        return AUDIO_U8;
    }
}

// The mixing engine's format and byte order for an obtained SDL format;
// false for one the engine has no format for.
bool sdl_obtained_format(SDL_AudioFormat sdlfmt, AudioFormat *fmt, int *endianness)
{
    *endianness = 0;
    switch (sdlfmt) {
    case AUDIO_S8:
        *fmt = AUDIO_FORMAT_S8;
        return true;
    case AUDIO_U8:
        *fmt = AUDIO_FORMAT_U8;
        return true;
    case AUDIO_S16MSB:
        *endianness = 1;
        [[fallthrough]];
    case AUDIO_S16LSB:
        *fmt = AUDIO_FORMAT_S16;
        return true;
    case AUDIO_U16MSB:
        *endianness = 1;
        [[fallthrough]];
    case AUDIO_U16LSB:
        *fmt = AUDIO_FORMAT_U16;
        return true;
    case AUDIO_S32MSB:
        *endianness = 1;
        [[fallthrough]];
    case AUDIO_S32LSB:
        *fmt = AUDIO_FORMAT_S32;
        return true;
    case AUDIO_F32MSB:
        *endianness = 1;
        [[fallthrough]];
    case AUDIO_F32LSB:
        *fmt = AUDIO_FORMAT_F32;
        return true;
    default:
        return false;
    }
}

// One SDL buffer's frames for the options and settings, at most what
// SDL's 16-bit field holds (said once).
uint16_t sdl_buffer_frames(AudiodevPerDirectionOptions *pdo, audsettings *as)
{
    static bool warned;
    uint32_t frames = audio_buffer_frames(pdo, as, kDefaultBufferUsecs);
    if (frames > kMaxSdlFrames) {
        if (!warned) {
            warned = true;
            warn_report("sdl: a buffer of %u frames is more than SDL takes; using %u", frames,
                        kMaxSdlFrames);
        }
        frames = kMaxSdlFrames;
    }
    return uint16_t(frames);
}

// The playback callback: the oldest pending bytes, then silence.
void sdl_callback_out(void *opaque, Uint8 *buf, int len)
{
    SDLVoiceOut *sdl = static_cast<SDLVoiceOut *>(opaque);
    HWVoiceOut *hw = &sdl->hw;
    zuvo_perf_stats_mark(ZUVO_PERF_AUDIO_SDL_CALLBACK_GAP);
    uint64_t start_ns = zuvo_perf_stats_begin(ZUVO_PERF_AUDIO_SDL_CALLBACK_OUT);

    if (!sdl->exit) {
        while (hw->pending_emul && len) {
            size_t start = hw->pos_emul >= hw->pending_emul
                               ? hw->pos_emul - hw->pending_emul
                               : hw->pos_emul + hw->size_emul - hw->pending_emul;
            assert(start < hw->size_emul && "start < hw->size_emul");
            size_t n = MIN(hw->pending_emul, size_t(len));
            n = MIN(n, hw->size_emul - start);
            memcpy(buf, static_cast<uint8_t *>(hw->buf_emul) + start, n);
            hw->pending_emul -= n;
            buf += n;
            len -= int(n);
        }
    }
    if (len) {
        audio_pcm_info_clear_buf(&hw->info, buf, len / hw->info.bytes_per_frame);
    }
    zuvo_perf_stats_end(ZUVO_PERF_AUDIO_SDL_CALLBACK_OUT, start_ns);
}

// The capture callback: what fits into the ring; the rest is dropped.
void sdl_callback_in(void *opaque, Uint8 *buf, int len)
{
    SDLVoiceIn *sdl = static_cast<SDLVoiceIn *>(opaque);
    HWVoiceIn *hw = &sdl->hw;
    if (sdl->exit) {
        return;
    }
    while (hw->pending_emul < hw->size_emul && len) {
        size_t n = MIN(size_t(len), hw->size_emul - hw->pos_emul);
        n = MIN(n, hw->size_emul - hw->pending_emul);
        memcpy(static_cast<uint8_t *>(hw->buf_emul) + hw->pos_emul, buf, n);
        hw->pending_emul += n;
        hw->pos_emul = (hw->pos_emul + n) % hw->size_emul;
        buf += n;
        len -= int(n);
    }
}

namespace
{

template <typename Voice> void sdl_stop_and_close(Voice *sdl)
{
    if (sdl->initialized) {
        {
            DeviceLock lock(sdl->devid);
            sdl->exit = 1;
        }
        SDL_PauseAudioDevice(sdl->devid, 1);
        sdl->initialized = 0;
    }
    if (sdl->devid) {
        SDL_CloseAudioDevice(sdl->devid);
        sdl->devid = 0;
    }
}

// Opens the SDL device of the voice's direction (capture when the voice
// is a capture voice) for AS and takes what SDL obtained into the voice's
// PCM information and frame count; reports and returns -1 when SDL cannot
// open it or obtains a format the engine does not have (device closed).
template <typename Voice, typename HW>
int sdl_init_voice(Voice *sdl, HW *hw, audsettings *as, AudiodevSdlPerDirectionOptions *spdo)
{
    constexpr bool capture = std::is_same_v<HW, HWVoiceIn>;
    sdl->dev = hw->s->dev;
    SDL_AudioSpec req = {};
    req.freq = as->freq;
    req.format = sdl_requested_format(as->fmt);
    req.channels = uint8_t(as->nchannels);
    req.samples = sdl_buffer_frames(reinterpret_cast<AudiodevPerDirectionOptions *>(spdo), as);
    req.callback = capture ? sdl_callback_in : sdl_callback_out;
    req.userdata = sdl;
    SDL_AudioSpec obt = {};
    sdl->devid = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &req, &obt, 0);
    if (!sdl->devid) {
        error_report("SDL_OpenAudioDevice for %s failed: %s", capture ? "recording" : "playback",
                     SDL_GetError());
        return -1;
    }
    AudioFormat fmt;
    int endianness;
    if (!sdl_obtained_format(obt.format, &fmt, &endianness)) {
        error_report("sdl: unrecognized audio format %d", int(obt.format));
        sdl_stop_and_close(sdl);
        return -1;
    }
    audsettings obt_as = {
        .freq = obt.freq, .nchannels = obt.channels, .fmt = fmt, .big_endian = endianness != 0};
    audio_pcm_init_info(&hw->info, &obt_as);
    uint32_t count = spdo->has_buffer_count ? spdo->buffer_count : kDefaultBufferCount;
    hw->samples = size_t(count) * obt.samples;
    if (capture) {
        // The playback ring is allocated by the engine's buffer operations
        // on first use; the capture ring is the callback's from the start.
        hw->size_emul = hw->samples * size_t(hw->info.bytes_per_frame);
        hw->buf_emul = g_malloc(hw->size_emul);
        hw->pos_emul = hw->pending_emul = 0;
    }
    sdl->exit = 0;
    sdl->initialized = 1;
    return 0;
}

int sdl_init_out(HWVoiceOut *hw, audsettings *as)
{
    return sdl_init_voice(sdl_out(hw), hw, as, hw->s->dev->u.sdl.out);
}

void sdl_fini_out(HWVoiceOut *hw)
{
    sdl_stop_and_close(sdl_out(hw));
}

void sdl_enable_out(HWVoiceOut *hw, bool enable)
{
    SDL_PauseAudioDevice(sdl_out(hw)->devid, enable ? 0 : 1);
}

size_t sdl_write(HWVoiceOut *hw, void *buf, size_t size)
{
    DeviceLock lock(sdl_out(hw)->devid);
    return audio_generic_write(hw, buf, size);
}

size_t sdl_buffer_get_free(HWVoiceOut *hw)
{
    DeviceLock lock(sdl_out(hw)->devid);
    return audio_generic_buffer_get_free(hw);
}

void *sdl_get_buffer_out(HWVoiceOut *hw, size_t *size)
{
    DeviceLock lock(sdl_out(hw)->devid);
    return audio_generic_get_buffer_out(hw, size);
}

size_t sdl_put_buffer_out(HWVoiceOut *hw, void *buf, size_t size)
{
    DeviceLock lock(sdl_out(hw)->devid);
    return audio_generic_put_buffer_out(hw, buf, size);
}

int sdl_init_in(HWVoiceIn *hw, audsettings *as)
{
    return sdl_init_voice(sdl_in(hw), hw, as, hw->s->dev->u.sdl.in);
}

void sdl_fini_in(HWVoiceIn *hw)
{
    sdl_stop_and_close(sdl_in(hw));
}

void sdl_enable_in(HWVoiceIn *hw, bool enable)
{
    SDL_PauseAudioDevice(sdl_in(hw)->devid, enable ? 0 : 1);
}

size_t sdl_read(HWVoiceIn *hw, void *buf, size_t size)
{
    DeviceLock lock(sdl_in(hw)->devid);
    return audio_generic_read(hw, buf, size);
}

void *sdl_get_buffer_in(HWVoiceIn *hw, size_t *size)
{
    DeviceLock lock(sdl_in(hw)->devid);
    return audio_generic_get_buffer_in(hw, size);
}

void sdl_put_buffer_in(HWVoiceIn *hw, void *buf, size_t size)
{
    DeviceLock lock(sdl_in(hw)->devid);
    audio_generic_put_buffer_in(hw, buf, size);
}

bool audio_sdl_realize(AudioBackend *be, Audiodev *dev, Error **errp)
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        error_setg(errp, "SDL failed to initialize audio subsystem");
        zapi_free_Audiodev(dev);
        return false;
    }
    return parent_class->realize(be, dev, errp);
}

void audio_sdl_finalize(Object *)
{
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void audio_sdl_class_init(ObjectClass *oc, const void *)
{
    AudioBackendClass *b = OBJECT_CLASS_CHECK(AudioBackendClass, oc, TYPE_AUDIO_BACKEND);
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    parent_class =
        OBJECT_CLASS_CHECK(AudioBackendClass, object_class_get_parent(oc), TYPE_AUDIO_BACKEND);
    b->realize = audio_sdl_realize;
    k->max_voices_out = INT_MAX;
    k->max_voices_in = INT_MAX;
    k->voice_size_out = sizeof(SDLVoiceOut);
    k->voice_size_in = sizeof(SDLVoiceIn);
    k->init_out = sdl_init_out;
    k->fini_out = sdl_fini_out;
    k->write = sdl_write;
    k->buffer_get_free = sdl_buffer_get_free;
    k->get_buffer_out = sdl_get_buffer_out;
    k->put_buffer_out = sdl_put_buffer_out;
    k->enable_out = sdl_enable_out;
    k->init_in = sdl_init_in;
    k->fini_in = sdl_fini_in;
    k->read = sdl_read;
    k->get_buffer_in = sdl_get_buffer_in;
    k->put_buffer_in = sdl_put_buffer_in;
    k->enable_in = sdl_enable_in;
}

void audio_sdl_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_AUDIO_SDL,
        .parent = TYPE_AUDIO_MIXENG_BACKEND,
        .instance_finalize = audio_sdl_finalize,
        .class_init = audio_sdl_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(audio_sdl_register_types)
