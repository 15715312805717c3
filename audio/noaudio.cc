// "audio-none": playback is consumed and capture is silence, both at the
// stream's nominal rate on the virtual clock, so a guest's card drains its
// buffers in real (virtual) time and its sound goes nowhere.
#include "util/osdep.h"
#include "audio/audio_int.h"
#include "util/module.h"

// Registers a mixing-engine back end whose voices hold no device, only a rate control next to the
// engine's own voice struct. Init sets the format, a 1024-frame buffer and the rate control; after
// that the write and read hooks ask the rate control how many bytes are due and report that count
// to the engine. Buffer handling is left to the generic helpers.
#define TYPE_AUDIO_NONE "audio-none"

typedef struct NoVoiceOut {
    HWVoiceOut hw;
    RateCtl rate;
} NoVoiceOut;

typedef struct NoVoiceIn {
    HWVoiceIn hw;
    RateCtl rate;
} NoVoiceIn;

// The hooks receive a pointer to hw and cast it to the enclosing voice, which is valid only while
// hw is the first member.
static_assert(std::is_standard_layout_v<NoVoiceOut> && offsetof(NoVoiceOut, hw) == 0);
static_assert(std::is_standard_layout_v<NoVoiceIn> && offsetof(NoVoiceIn, hw) == 0);

static int no_init_out(HWVoiceOut *hw, audsettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    audio_rate_start(&reinterpret_cast<NoVoiceOut *>(hw)->rate);
    return 0;
}

static void no_fini_out(HWVoiceOut *) {}

static size_t no_write(HWVoiceOut *hw, void *, size_t len)
{
    // The samples are never looked at; the count returned is what the engine takes as played.
    return audio_rate_get_bytes(&reinterpret_cast<NoVoiceOut *>(hw)->rate, &hw->info, len);
}

static void no_enable_out(HWVoiceOut *hw, bool enable)
{
    if (enable) {
        audio_rate_start(&reinterpret_cast<NoVoiceOut *>(hw)->rate);
    }
}

static int no_init_in(HWVoiceIn *hw, audsettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    audio_rate_start(&reinterpret_cast<NoVoiceIn *>(hw)->rate);
    return 0;
}

static void no_fini_in(HWVoiceIn *) {}

static size_t no_read(HWVoiceIn *hw, void *buf, size_t size)
{
    size_t bytes = audio_rate_get_bytes(&reinterpret_cast<NoVoiceIn *>(hw)->rate, &hw->info, size);
    // The clear takes frames, not bytes: 400 bytes of 4-byte frames clear 100 frames.
    audio_pcm_info_clear_buf(&hw->info, buf, static_cast<int>(bytes / hw->info.bytes_per_frame));
    return bytes;
}

static void no_enable_in(HWVoiceIn *hw, bool enable)
{
    if (enable) {
        audio_rate_start(&reinterpret_cast<NoVoiceIn *>(hw)->rate);
    }
}

static void audio_none_class_init(ObjectClass *oc, const void *)
{
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    k->max_voices_out = INT_MAX;
    k->max_voices_in = INT_MAX;
    // The size must cover the whole wrapper, because init writes the rate field that lies behind
    // hw.
    k->voice_size_out = sizeof(NoVoiceOut);
    k->voice_size_in = sizeof(NoVoiceIn);
    k->init_out = no_init_out;
    k->fini_out = no_fini_out;
    k->write = no_write;
    k->run_buffer_out = audio_generic_run_buffer_out;
    k->buffer_get_free = audio_generic_buffer_get_free;
    k->enable_out = no_enable_out;
    k->init_in = no_init_in;
    k->fini_in = no_fini_in;
    k->read = no_read;
    k->run_buffer_in = audio_generic_run_buffer_in;
    k->enable_in = no_enable_in;
}

static void audio_none_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_AUDIO_NONE,
        .parent = TYPE_AUDIO_MIXENG_BACKEND,
        .class_init = audio_none_class_init,
    };
    type_register_static(&info);
}
type_init(audio_none_register_types)
