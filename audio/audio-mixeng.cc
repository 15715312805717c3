// The mixing engine, the one implementation of the audio back-end class:
// host voices per driver stream, card voices converted, resampled and summed
// into each host voice's mix ring, and a virtual-clock timer that clips the
// mix into the driver and tells every card how much it may write or read.
// The consistency reports below print and recover; they never stop a run.
#include "util/osdep.h"
#include "audio/audio_int.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "replay/replay-audio.h"
#include "replay/replay.h"
#include "system/runstate.h"
#include "trace/trace-audio.h"
#include "util/error-report.h"
#include "util/host-utils.h"
#include "util/log.h"
#include "util/module.h"
#include "util/perf-stat.h"
#include "zapi/util.h"
#include "zapi/zapi-visit-audio.h"

// Moves sound between cards and host drivers on a timer. On a tick audio_run asks the active card
// voices for data through their callbacks; audio_write resamples and adds it to the host ring, and
// what every live voice has supplied goes to the driver. Recording runs the other way: the driver
// fills a conversion ring, and cards fetch from it with audio_read. Each card voice counts its
// frames relative to the host ring, so the slowest one sets the pace. With the mixing engine off,
// bytes pass straight between card and driver. Closing the last card voice frees its host voice.
const struct mixeng_volume audio_nominal_volume = {
    .mute = 0, .r = INT64_C(1) << 32, .l = INT64_C(1) << 32};

static const char *voice_name(const char *name)
{
    return name ? name : "unknown";
}

static AudioMixengBackendClass *mixeng_class(AudioMixengBackend *s)
{
    return AUDIO_MIXENG_BACKEND_GET_CLASS(s);
}

static bool mixeng_out_on(AudioMixengBackend *s)
{
    return audio_get_pdo_out(s->dev)->mixing_engine;
}

static bool mixeng_in_on(AudioMixengBackend *s)
{
    return audio_get_pdo_in(s->dev)->mixing_engine;
}

// ---- Driver services: PCM info, silence, rings, pacing ---------------------------

int audio_format_bits(AudioFormat fmt)
{
    switch (fmt) {
    case AUDIO_FORMAT_U8:
    case AUDIO_FORMAT_S8:
        return 8;
    case AUDIO_FORMAT_U16:
    case AUDIO_FORMAT_S16:
        return 16;
    case AUDIO_FORMAT_U32:
    case AUDIO_FORMAT_S32:
    case AUDIO_FORMAT_F32:
        return 32;
    default:
        // An unknown format aborts the program here, so card settings go through
        // audio_validate_settings before anything asks for their width.
        g_assert_not_reached();
    }
}

void audio_pcm_init_info(struct audio_pcm_info *info, const audsettings *as)
{
    info->af = as->fmt;
    info->freq = as->freq;
    info->nchannels = as->nchannels;
    // Two channels of 16 bits make 2 * 16 / 8 = 4 bytes a frame, which at 44100 Hz is 176400 bytes
    // a second. The rate control and the ring sizes are built on these two values.
    info->bytes_per_frame = as->nchannels * audio_format_bits(as->fmt) / 8;
    info->bytes_per_second = info->freq * info->bytes_per_frame;
    info->swap_endianness = as->big_endian;
}

void audio_pcm_info_clear_buf(struct audio_pcm_info *info, void *buf, int len)
{
    if (!len) {
        return;
    }
    // LEN counts frames, not bytes, so it is multiplied by the channels to get samples.
    size_t samples = static_cast<size_t>(len) * info->nchannels;
    switch (info->af) {
    case AUDIO_FORMAT_U8:
        memset(buf, 0x80, samples);
        break;
    case AUDIO_FORMAT_U16: {
        // Unsigned formats are silent at mid-scale, not at zero. The swapped constant holds the
        // same two bytes in the other order; memcpy stores them without asking for an aligned
        // buffer.
        uint16_t s = info->swap_endianness ? 0xFF7F : 0x7FFF;
        for (size_t i = 0; i < samples; i++) {
            memcpy(static_cast<uint8_t *>(buf) + 2 * i, &s, 2);
        }
        break;
    }
    case AUDIO_FORMAT_U32: {
        uint32_t s = info->swap_endianness ? 0xFFFFFF7F : 0x7FFFFFFF;
        for (size_t i = 0; i < samples; i++) {
            memcpy(static_cast<uint8_t *>(buf) + 4 * i, &s, 4);
        }
        break;
    }
    default:
        // For signed and float samples silence is all bits zero, so one memset does for the
        // remaining widths.
        memset(buf, 0, samples * audio_format_bits(info->af) / 8);
        break;
    }
}

audsettings audiodev_to_audsettings(AudiodevPerDirectionOptions *pdo)
{
    return audsettings{.freq = static_cast<int>(pdo->frequency),
                       .nchannels = static_cast<int>(pdo->channels),
                       .fmt = pdo->format,
                       .big_endian = false};
}

uint32_t audio_buffer_frames(AudiodevPerDirectionOptions *pdo, audsettings *as, int def_usecs)
{
    uint64_t us = pdo->has_buffer_length ? pdo->buffer_length : static_cast<uint64_t>(def_usecs);
    // Adding half a million rounds to the nearest frame: 10000 microseconds at 44100 Hz give 441
    // frames. The product is formed in 64 bits because it soon outgrows 32.
    return static_cast<uint32_t>((us * static_cast<uint64_t>(as->freq) + 500000) / 1000000);
}

uint32_t audio_buffer_samples(AudiodevPerDirectionOptions *pdo, audsettings *as, int def_usecs)
{
    // Samples count each channel separately: 441 stereo frames are 882 samples, and at 16 bits
    // audio_buffer_bytes makes 1764 bytes of them.
    return audio_buffer_frames(pdo, as, def_usecs) * as->nchannels;
}

uint32_t audio_buffer_bytes(AudiodevPerDirectionOptions *pdo, audsettings *as, int def_usecs)
{
    return audio_buffer_samples(pdo, as, def_usecs) * audio_format_bits(as->fmt) / 8;
}

void audio_generic_initialize_buffer_out(HWVoiceOut *hw)
{
    // Sets up the byte ring that stands between the mix and a driver without a buffer of its own.
    // Freeing the old ring first allows a repeated call, which drops what was pending. pos_emul is
    // where the next byte goes, pending_emul how many bytes the driver has yet to take.
    g_free(hw->buf_emul);
    hw->size_emul = hw->samples * hw->info.bytes_per_frame;
    hw->buf_emul = g_malloc(hw->size_emul);
    hw->pos_emul = hw->pending_emul = 0;
}

void *audio_generic_get_buffer_out(HWVoiceOut *hw, size_t *size)
{
    // The ring is made on first use, when the driver has already set the voice's samples and
    // format. The piece offered ends at the ring's end or where the free space ends: of 4096 bytes
    // with position 3000 and 500 pending, 1096 are offered.
    if (!hw->buf_emul) {
        audio_generic_initialize_buffer_out(hw);
    }
    *size = MIN(hw->size_emul - hw->pos_emul, hw->size_emul - hw->pending_emul);
    return static_cast<uint8_t *>(hw->buf_emul) + hw->pos_emul;
}

size_t audio_generic_put_buffer_out(HWVoiceOut *hw, void *buf, size_t size)
{
    // The caller must return the very pointer it got from the get call, with no more bytes than
    // are free, or the position would no longer match the data.
    assert(buf == static_cast<uint8_t *>(hw->buf_emul) + hw->pos_emul &&
           size + hw->pending_emul <= hw->size_emul);
    hw->pending_emul += size;
    hw->pos_emul = (hw->pos_emul + size) % hw->size_emul;
    return size;
}

size_t audio_generic_buffer_get_free(HWVoiceOut *hw)
{
    if (hw->buf_emul) {
        return hw->size_emul - hw->pending_emul;
    }
    // Before the ring exists its whole future size counts as free.
    return hw->samples * hw->info.bytes_per_frame;
}

void audio_generic_run_buffer_out(HWVoiceOut *hw)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    while (hw->pending_emul) {
        // The oldest pending byte lies pending_emul behind the write position; adding the size
        // first keeps the unsigned difference from wrapping. With size 1000, position 200 and 500
        // pending, it writes 300 bytes from 700 and then 200 from 0.
        size_t start = (hw->size_emul + hw->pos_emul - hw->pending_emul) % hw->size_emul;
        size_t len = MIN(hw->pending_emul, hw->size_emul - start);
        size_t n = k->write(hw, static_cast<uint8_t *>(hw->buf_emul) + start, len);
        hw->pending_emul -= n;
        // A short write means the driver is full for now. The rest stays pending and is tried
        // again on the next run.
        if (n < len) {
            break;
        }
    }
}

size_t audio_generic_write(HWVoiceOut *hw, void *buf, size_t size)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    // The free-space hook is optional; with it, the request is cut down before the loop starts.
    if (k->buffer_get_free) {
        size = MIN(size, k->buffer_get_free(hw));
    }
    size_t total = 0;
    while (total < size) {
        size_t dst_size = size - total;
        void *dst = k->get_buffer_out(hw, &dst_size);
        if (dst_size == 0) {
            break;
        }
        size_t n = MIN(dst_size, size - total);
        // A driver may hand out a size without memory. Nothing is copied then, but the put call
        // still runs and its count still advances the total.
        if (dst) {
            memcpy(dst, static_cast<uint8_t *>(buf) + total, n);
        }
        size_t taken = k->put_buffer_out(hw, dst, n);
        if (k->put_buffer_out == audio_generic_put_buffer_out) {
            taken = n;
        }
        total += taken;
        // A put that takes nothing or less than it was given ends the loop, so a stalled driver
        // cannot keep it spinning.
        if (taken == 0 || taken < n) {
            break;
        }
    }
    return total;
}

void audio_generic_initialize_buffer_in(HWVoiceIn *hw)
{
    g_free(hw->buf_emul);
    hw->size_emul = hw->samples * hw->info.bytes_per_frame;
    hw->buf_emul = g_malloc(hw->size_emul);
    hw->pos_emul = hw->pending_emul = 0;
}

void audio_generic_run_buffer_in(HWVoiceIn *hw)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    if (!hw->buf_emul) {
        audio_generic_initialize_buffer_in(hw);
    }
    // Reads from the driver until the ring is full or a read comes up short. Each read stops at
    // the ring's end, so a wrap takes a second turn of the loop.
    while (hw->pending_emul < hw->size_emul) {
        size_t len = MIN(hw->size_emul - hw->pending_emul, hw->size_emul - hw->pos_emul);
        size_t n = k->read(hw, static_cast<uint8_t *>(hw->buf_emul) + hw->pos_emul, len);
        hw->pending_emul += n;
        hw->pos_emul = (hw->pos_emul + n) % hw->size_emul;
        if (n < len) {
            break;
        }
    }
}

void *audio_generic_get_buffer_in(HWVoiceIn *hw, size_t *size)
{
    // Before the ring is made its size is 0; MAX keeps the modulo defined, and the size handed
    // back comes out as 0. Afterwards this is the oldest unread byte, and the piece ends at the
    // ring's end at the latest.
    size_t start = (hw->size_emul + hw->pos_emul - hw->pending_emul) % MAX(hw->size_emul, 1);
    assert(start < MAX(hw->size_emul, 1));
    *size = MIN(*size, hw->pending_emul);
    *size = MIN(*size, hw->size_emul - start);
    return static_cast<uint8_t *>(hw->buf_emul) + start;
}

void audio_generic_put_buffer_in(HWVoiceIn *hw, void *, size_t size)
{
    // Releasing bytes lowers the pending count alone. The read position is worked out from it, so
    // it moves forward by itself.
    assert(size <= hw->pending_emul);
    hw->pending_emul -= size;
}

size_t audio_generic_read(HWVoiceIn *hw, void *buf, size_t size)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    // The driver's data is pulled into the ring first, so this read can already return it.
    if (k->run_buffer_in) {
        k->run_buffer_in(hw);
    }
    size_t total = 0;
    while (total < size) {
        size_t src_size = size - total;
        void *src = k->get_buffer_in(hw, &src_size);
        if (src_size == 0) {
            break;
        }
        memcpy(static_cast<uint8_t *>(buf) + total, src, src_size);
        k->put_buffer_in(hw, src, src_size);
        total += src_size;
    }
    return total;
}

// Starts the count anew from the current virtual time, with the bytes sent and the peeked frames
// back at zero.
void audio_rate_start(RateCtl *rate)
{
    *rate = RateCtl{.start_ticks = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL)};
}

size_t audio_rate_peek_bytes(RateCtl *rate, struct audio_pcm_info *info)
{
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    // The product needs 128 bits: at 176400 bytes a second, nanoseconds times bytes would pass a
    // signed 64-bit value after about 14.5 hours.
    __int128 due = static_cast<__int128>(now - rate->start_ticks) * info->bytes_per_second /
                   NANOSECONDS_PER_SECOND;
    // Whole frames only: 10 ms at 176400 bytes a second make 1764 bytes due; with 1000 sent, 764
    // remain, or 191 frames of 4 bytes. The raw figure is kept for audio_rate_add_bytes, even when
    // it is negative because more was sent than is due.
    int64_t frames = static_cast<int64_t>((due - rate->bytes_sent) / info->bytes_per_frame);
    rate->peeked_frames = frames;
    return frames < 0 ? 0 : static_cast<size_t>(frames) * info->bytes_per_frame;
}

void audio_rate_add_bytes(RateCtl *rate, size_t bytes_used)
{
    // Relies on the peek that came before. If the stream ran ahead, or fell more than 65536 frames
    // behind (about 1.5 s at 44100 Hz), the clock starts again from now, so the gap is not made up
    // in one burst.
    if (rate->peeked_frames < 0 || rate->peeked_frames > 65536) {
        trace_audio_rate_reset(static_cast<long long>(rate->peeked_frames));
        audio_rate_start(rate);
    }
    rate->bytes_sent += bytes_used;
}

size_t audio_rate_get_bytes(RateCtl *rate, struct audio_pcm_info *info, size_t bytes_avail)
{
    // Peek and add belong together in this order; the count granted is booked as sent at once.
    size_t bytes = MIN(audio_rate_peek_bytes(rate, info), bytes_avail);
    audio_rate_add_bytes(rate, bytes);
    return bytes;
}

// ---- Conversion at the voice's channel count --------------------------------------
// The tables know mono and stereo.  Streams of more channels carry their pair
// in channels 0 and 1; the rest is ignored on input and silent on output.

static bool info_is_stereo(const struct audio_pcm_info *info)
{
    return info->nchannels >= 2;
}

static t_sample *conv_for(const struct audio_pcm_info *info)
{
    bool stereo = info_is_stereo(info);
    if (info->af == AUDIO_FORMAT_F32) {
        return mixeng_conv_float[stereo][info->swap_endianness];
    }
    bool sign =
        info->af == AUDIO_FORMAT_S8 || info->af == AUDIO_FORMAT_S16 || info->af == AUDIO_FORMAT_S32;
    // The table's last index comes from the width: 8 bits give 0, 16 give 1 and 32 give 2. Float
    // samples have tables of their own, without sign or width.
    int size = audio_format_bits(info->af) / 16;
    return mixeng_conv[stereo][sign][info->swap_endianness][size];
}

f_sample *audio_clip_for(const struct audio_pcm_info *info)
{
    bool stereo = info_is_stereo(info);
    if (info->af == AUDIO_FORMAT_F32) {
        return mixeng_clip_float[stereo][info->swap_endianness];
    }
    bool sign =
        info->af == AUDIO_FORMAT_S8 || info->af == AUDIO_FORMAT_S16 || info->af == AUDIO_FORMAT_S32;
    // Indexed just as in conv_for, so the tables for both directions must keep the same layout.
    int size = audio_format_bits(info->af) / 16;
    return mixeng_clip[stereo][sign][info->swap_endianness][size];
}

static void pcm_conv(const struct audio_pcm_info *info, t_sample *conv, st_sample *dst,
                     const void *src, size_t frames)
{
    // Mono and stereo frames lie exactly as the table function expects, so one call converts the
    // block. With more channels the source stride is wider than the pair: six 16-bit channels step
    // by 12 bytes and use the first 4.
    if (info->nchannels <= 2) {
        conv(dst, src, static_cast<int>(frames));
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < frames; i++) {
        conv(dst + i, p + i * info->bytes_per_frame, 1);
    }
}

void audio_pcm_clip(const struct audio_pcm_info *info, f_sample *clip, void *dst,
                    const st_sample *src, size_t frames)
{
    // The fast path mirrors pcm_conv; wider frames are written one by one, with the pair at the
    // start of each frame.
    if (info->nchannels <= 2) {
        clip(dst, src, static_cast<int>(frames));
        return;
    }
    uint8_t *p = static_cast<uint8_t *>(dst);
    int pair = 2 * audio_format_bits(info->af) / 8;
    struct audio_pcm_info rest = *info;
    rest.nchannels = info->nchannels - 2;
    for (size_t i = 0; i < frames; i++) {
        uint8_t *frame = p + i * info->bytes_per_frame;
        clip(frame, src + i, 1);
        static const st_sample silence = {};
        f_sample *zero = audio_clip_for(&rest);
        for (int ch = 2; ch < info->nchannels; ch++) {
            zero(frame + pair + (ch - 2) * pair / 2, &silence, 1);
        }
    }
}

// ---- Host voices ------------------------------------------------------------------

static void audio_pcm_hw_free_out(HWVoiceOut *hw)
{
    AudioMixengBackend *s = hw->s;
    // The taps are on a list inside this voice and must go while it still exists.
    audio_detach_capture(hw);
    ZLIST_REMOVE(hw, entries);
    mixeng_class(s)->fini_out(hw);
    // Gives the voice back to the quota that audio_pcm_hw_add_new_out draws from.
    s->nb_hw_voices_out++;
    g_free(hw->buf_emul);
    g_free(hw->mix_buf.buffer);
    // The voice's reference on the back end is dropped after the last use of it, as this may be
    // what finalizes the object.
    object_unref(OBJECT(s));
    g_free(hw);
}

static void audio_pcm_hw_free_in(HWVoiceIn *hw)
{
    AudioMixengBackend *s = hw->s;
    ZLIST_REMOVE(hw, entries);
    mixeng_class(s)->fini_in(hw);
    s->nb_hw_voices_in++;
    g_free(hw->buf_emul);
    g_free(hw->conv_buf.buffer);
    object_unref(OBJECT(s));
    g_free(hw);
}

static HWVoiceOut *audio_pcm_hw_add_new_out(AudioMixengBackend *s, audsettings *as)
{
    AudioMixengBackendClass *k = mixeng_class(s);
    // The counter holds the host voices that may still be made. At 0 the caller gets null and
    // audio_pcm_hw_choose falls back on sharing an existing one.
    if (!s->nb_hw_voices_out) {
        return nullptr;
    }
    if (!k->init_out) {
        error_report("%s: No host audio driver or missing init_%s", "audio_pcm_hw_add_new_out",
                     "playback");
        return nullptr;
    }
    // The driver's class gives the size, so the driver's own fields fit behind the common ones,
    // and they start out as zero.
    HWVoiceOut *hw = static_cast<HWVoiceOut *>(g_malloc0(k->voice_size_out));
    hw->s = s;
    object_ref(OBJECT(s));
    // A nonzero result is a failure. The driver is then not asked to clean up; only the reference
    // and the memory are undone.
    if (k->init_out(hw, as)) {
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    // The driver must set the number of samples, since the rings are sized by it and indexes are
    // taken modulo that size. Here init succeeded, so the driver's fini has to run as well.
    if (hw->samples == 0) {
        error_report("%s: hw->samples=%zd", "audio_pcm_hw_add_new_out", static_cast<ssize_t>(0));
        k->fini_out(hw);
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    // Chosen after init_out, because the driver may settle on another format than the one asked
    // for and the mix must be clipped to that.
    hw->clip = audio_clip_for(&hw->info);
    if (mixeng_out_on(s)) {
        hw->mix_buf.buffer = g_new0(st_sample, hw->samples);
        hw->mix_buf.size = hw->samples;
        hw->mix_buf.pos = 0;
    }
    ZLIST_INSERT_HEAD(&s->hw_head_out, hw, entries);
    s->nb_hw_voices_out--;
    // Captures are attached once the ring exists, because the taps read from it.
    if (mixeng_out_on(s)) {
        audio_attach_capture(hw);
    }
    return hw;
}

static HWVoiceIn *audio_pcm_hw_add_new_in(AudioMixengBackend *s, audsettings *as)
{
    AudioMixengBackendClass *k = mixeng_class(s);
    if (!s->nb_hw_voices_in) {
        return nullptr;
    }
    if (!k->init_in) {
        error_report("%s: No host audio driver or missing init_%s", "audio_pcm_hw_add_new_in",
                     "capture");
        return nullptr;
    }
    HWVoiceIn *hw = static_cast<HWVoiceIn *>(g_malloc0(k->voice_size_in));
    hw->s = s;
    object_ref(OBJECT(s));
    if (k->init_in(hw, as)) {
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    if (hw->samples == 0) {
        error_report("%s: hw->samples=%zd", "audio_pcm_hw_add_new_in", static_cast<ssize_t>(0));
        k->fini_in(hw);
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    // The recording side converts from the driver's format to the internal one, the reverse of the
    // clip used for playback.
    hw->conv = conv_for(&hw->info);
    if (mixeng_in_on(s)) {
        hw->conv_buf.buffer = g_new0(st_sample, hw->samples);
        hw->conv_buf.size = hw->samples;
        hw->conv_buf.pos = 0;
    }
    ZLIST_INSERT_HEAD(&s->hw_head_in, hw, entries);
    s->nb_hw_voices_in--;
    return hw;
}

bool audio_info_matches(const struct audio_pcm_info *info, const audsettings *as)
{
    return info->af == as->fmt && info->freq == as->freq && info->nchannels == as->nchannels &&
           info->swap_endianness == as->big_endian;
}

template <typename HW, typename Head, typename AddNew>
static HW *audio_pcm_hw_choose(AudioMixengBackend *s, Head *head, bool mixeng, bool fixed,
                               audsettings *as, AddNew add_new)
{
    // Without the mixing engine a host voice cannot be shared, so it is a new one or nothing. With
    // fixed settings a new one is tried first as well, but a refusal leads on to sharing.
    if (!mixeng || fixed) {
        HW *hw = add_new(s, as);
        if (hw || !mixeng) {
            return hw;
        }
    }
    HW *hw;
    // A host voice that runs in the wanted format is shared before another is made, which saves
    // quota and resampling.
    ZLIST_FOREACH(hw, head, entries)
    {
        if (audio_info_matches(&hw->info, as)) {
            return hw;
        }
    }
    hw = add_new(s, as);
    if (hw) {
        return hw;
    }
    // The last resort is whichever host voice comes first, in whatever format it has; the card
    // voice's resampler bridges the difference. With no host voice at all this is null.
    return ZLIST_FIRST(head);
}

// ---- Card voices --------------------------------------------------------------------

const char *audio_format_name(AudioFormat fmt)
{
    return fmt < AUDIO_FORMAT__MAX ? zapi_enum_lookup(&AudioFormat_lookup, fmt) : "invalid";
}

bool audio_validate_settings(const audsettings *as, const char *context)
{
    // These limits protect later arithmetic: a rate of at least 1 can be divided by, and at most
    // 16 channels keep frame sizes small.
    bool ok = as->fmt >= 0 && as->fmt < AUDIO_FORMAT__MAX && as->nchannels >= 1 &&
              as->nchannels <= 16 && as->freq >= 1 && as->freq <= 384000;
    if (!ok) {
        g_autofree char *text =
            g_strdup_printf("frequency=%d nchannels=%d fmt=%s endian=%s", as->freq, as->nchannels,
                            audio_format_name(as->fmt), as->big_endian ? "big" : "little");
        error_report("audio: Invalid audio settings%s: %s", context, text);
    }
    return ok;
}

static void audio_pcm_sw_fini_out(SWVoiceOut *sw)
{
    // Frees what audio_pcm_sw_init_out made but not the voice itself, and clears the pointers, so
    // the same voice can be initialised again in place or closed afterwards.
    g_free(sw->resample_buf.buffer);
    sw->resample_buf = {};
    if (sw->rate) {
        st_rate_stop(sw->rate);
        sw->rate = nullptr;
    }
    g_free(sw->name);
    sw->name = nullptr;
}

static void audio_pcm_sw_fini_in(SWVoiceIn *sw)
{
    g_free(sw->resample_buf.buffer);
    sw->resample_buf = {};
    if (sw->rate) {
        st_rate_stop(sw->rate);
        sw->rate = nullptr;
    }
    g_free(sw->name);
    sw->name = nullptr;
}

// Frames of the card's side for SIZE frames of the host's, plus one kept for
// the next write; 0 when the card's rate is too low for the ring.
static size_t resample_frames(size_t size, int card_rate, int host_rate)
{
    // A ring of 1024 frames at 48000 Hz holds 940 whole frames of a 44100 Hz card, which makes a
    // buffer of 941. Below one frame the result is 0 and opening fails.
    unsigned __int128 frames = static_cast<unsigned __int128>(size) * card_rate / host_rate;
    if (frames == 0) {
        return 0;
    }
    return static_cast<size_t>(frames) + 1;
}

static unsigned long long min_rate(size_t size, int host_rate)
{
    // Rounds up to the lowest rate that still gives one frame: 48000 Hz and 1024 frames give 47,
    // while 46 Hz would come out as 0 in resample_frames.
    return (static_cast<unsigned long long>(host_rate) + size - 1) / size;
}

static bool audio_pcm_sw_init_out(SWVoiceOut *sw, HWVoiceOut *hw, const char *name,
                                  const audsettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->total_hw_samples_mixed = 0;
    sw->active = false;
    sw->empty = true;
    sw->conv = conv_for(&sw->info);
    sw->name = g_strdup(name);
    // With the engine off bytes go to the driver as they are, so no buffer or resampler is made
    // and both pointers stay null.
    if (!mixeng_out_on(hw->s)) {
        return true;
    }
    size_t frames = resample_frames(hw->mix_buf.size, sw->info.freq, hw->info.freq);
    if (!frames) {
        zuvo_log_mask(LOG_UNIMP,
                      "audio: The guest selected a playback sample rate of %d Hz for %s. Only "
                      "sample rates >= %llu Hz are supported.\n",
                      sw->info.freq, voice_name(name), min_rate(hw->mix_buf.size, hw->info.freq));
        // The name is the one thing allocated so far; freeing it here lets the caller drop the
        // voice without calling fini.
        g_free(sw->name);
        sw->name = nullptr;
        return false;
    }
    sw->resample_buf.buffer = g_new0(st_sample, frames);
    sw->resample_buf.size = frames;
    sw->resample_buf.pos = 0;
    // Playback converts from the card's rate to the host's; audio_pcm_sw_init_in passes the two
    // rates the other way round.
    sw->rate = st_rate_start(sw->info.freq, hw->info.freq);
    return true;
}

static bool audio_pcm_sw_init_in(SWVoiceIn *sw, HWVoiceIn *hw, const char *name,
                                 const audsettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->total_hw_samples_acquired = 0;
    sw->active = false;
    sw->clip = audio_clip_for(&sw->info);
    sw->name = g_strdup(name);
    if (!mixeng_in_on(hw->s)) {
        return true;
    }
    size_t frames = resample_frames(hw->conv_buf.size, sw->info.freq, hw->info.freq);
    if (!frames) {
        zuvo_log_mask(LOG_UNIMP,
                      "audio: The guest selected a capture sample rate of %d Hz for %s. Only "
                      "sample rates >= %llu Hz are supported.\n",
                      sw->info.freq, voice_name(name), min_rate(hw->conv_buf.size, hw->info.freq));
        g_free(sw->name);
        sw->name = nullptr;
        return false;
    }
    sw->resample_buf.buffer = g_new0(st_sample, frames);
    sw->resample_buf.size = frames;
    sw->resample_buf.pos = 0;
    sw->rate = st_rate_start(hw->info.freq, sw->info.freq);
    return true;
}

static void audio_close_out(AudioBackend *be, SWVoiceOut *sw)
{
    (void)be;
    // audio_open_voice closes on its error paths without looking whether there was a voice, so
    // null must be accepted here.
    if (!sw) {
        return;
    }
    HWVoiceOut *hw = sw->hw;
    AudioMixengBackend *s = sw->s;
    audio_pcm_sw_fini_out(sw);
    if (hw) {
        ZLIST_REMOVE(sw, entries);
        // A host voice lives as long as some card voice is linked to it, and the last one to leave
        // frees it. Leaving the list has to come first, or the list would not be seen as empty.
        if (!ZLIST_FIRST(&hw->sw_head)) {
            audio_pcm_hw_free_out(hw);
        }
    }
    // The card voice's own reference goes last, after the host voice has used the back end for its
    // cleanup.
    object_unref(OBJECT(s));
    g_free(sw);
}

static void audio_close_in(AudioBackend *be, SWVoiceIn *sw)
{
    (void)be;
    if (!sw) {
        return;
    }
    HWVoiceIn *hw = sw->hw;
    AudioMixengBackend *s = sw->s;
    audio_pcm_sw_fini_in(sw);
    if (hw) {
        ZLIST_REMOVE(sw, entries);
        // As for playback, the last reader to leave takes the host voice with it and returns it to
        // the quota.
        if (!ZLIST_FIRST(&hw->sw_head)) {
            audio_pcm_hw_free_in(hw);
        }
    }
    object_unref(OBJECT(s));
    g_free(sw);
}

static void voice_pair_trace_out(SWVoiceOut *sw)
{
    trace_audio_voice_pair("out", voice_name(sw->name), audio_format_name(sw->hw->info.af),
                           sw->hw->info.freq, sw->hw->info.nchannels,
                           audio_format_name(sw->info.af), sw->info.freq, sw->info.nchannels);
}

static void voice_pair_trace_in(SWVoiceIn *sw)
{
    trace_audio_voice_pair("in", voice_name(sw->name), audio_format_name(sw->hw->info.af),
                           sw->hw->info.freq, sw->hw->info.nchannels,
                           audio_format_name(sw->info.af), sw->info.freq, sw->info.nchannels);
}

static audsettings host_settings(AudiodevPerDirectionOptions *pdo, const audsettings *as)
{
    // With fixed settings the host runs in the format from the options, whatever the card asks
    // for. Otherwise the card's own format is tried on the host, which spares a conversion if the
    // driver agrees.
    return pdo->fixed_settings ? audiodev_to_audsettings(pdo) : *as;
}

// What opening a voice does differently in each direction.
template <typename SW> struct VoiceDirection;
// The voice type selects one of these two specialisations at compile time, so audio_open_voice has
// one control flow for both directions. A function added to one must be added to the other too.
template <> struct VoiceDirection<SWVoiceOut> {
    using HW = HWVoiceOut;
    static constexpr const char *open_fn = "audio_mixeng_backend_open_out";
    static AudiodevPerDirectionOptions *pdo(AudioMixengBackend *s)
    {
        return audio_get_pdo_out(s->dev);
    }
    // A driver that leaves its init pointer null does not support this direction.
    static bool has_driver(AudioMixengBackendClass *k) { return k->init_out; }
    static auto *hw_head(AudioMixengBackend *s) { return &s->hw_head_out; }
    static constexpr auto add_new = audio_pcm_hw_add_new_out;
    static constexpr auto hw_free = audio_pcm_hw_free_out;
    static constexpr auto sw_init = audio_pcm_sw_init_out;
    static constexpr auto sw_fini = audio_pcm_sw_fini_out;
    static constexpr auto close = audio_close_out;
    static constexpr auto trace_pair = voice_pair_trace_out;
};
template <> struct VoiceDirection<SWVoiceIn> {
    using HW = HWVoiceIn;
    static constexpr const char *open_fn = "audio_mixeng_backend_open_in";
    static AudiodevPerDirectionOptions *pdo(AudioMixengBackend *s)
    {
        return audio_get_pdo_in(s->dev);
    }
    static bool has_driver(AudioMixengBackendClass *k) { return k->init_in; }
    static auto *hw_head(AudioMixengBackend *s) { return &s->hw_head_in; }
    static constexpr auto add_new = audio_pcm_hw_add_new_in;
    static constexpr auto hw_free = audio_pcm_hw_free_in;
    static constexpr auto sw_init = audio_pcm_sw_init_in;
    static constexpr auto sw_fini = audio_pcm_sw_fini_in;
    static constexpr auto close = audio_close_in;
    static constexpr auto trace_pair = voice_pair_trace_in;
};

// Opens SW (or a new voice when it is null) with AS: an unchanged voice is
// kept, a voice on fixed host settings is re-initialised in place, any other
// is closed and replaced.
template <typename SW>
static SW *audio_open_voice(AudioBackend *be, SW *sw, const char *name, void *callback_opaque,
                            audio_callback_fn callback_fn, const audsettings *as)
{
    using D = VoiceDirection<SW>;
    using HW = typename D::HW;
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    AudioMixengBackendClass *k = mixeng_class(s);
    AudiodevPerDirectionOptions *pdo = D::pdo(s);

    // This and the later failures close the voice passed in as well, so after a null result the
    // caller's old pointer is dead.
    if (!audio_validate_settings(as, "")) {
        D::close(be, sw);
        return nullptr;
    }
    if (!D::has_driver(k)) {
        // Adding a name reports whether it was new, so the error is printed once per name and
        // later attempts only reach the trace. The table owns the copied string.
        if (g_hash_table_add(s->no_driver_reported, g_strdup(name))) {
            error_report("audio: Can not open `%s' (no host audio driver)", name);
        } else {
            trace_audio_open_no_driver(name);
        }
        D::close(be, sw);
        return nullptr;
    }
    if (sw) {
        // The kept voice also keeps its callback, volume and active state; the arguments of this
        // call are not applied to it.
        if (audio_info_matches(&sw->info, as)) {
            return sw;
        }
        // The host's format does not depend on the card here, so the host voice stays and just the
        // card's side is rebuilt. fini must run before init, which overwrites the pointers without
        // freeing them. The voice comes out inactive and at nominal volume.
        if (pdo->fixed_settings) {
            HW *hw = sw->hw;
            if (!hw) {
                error_report("%s: Internal logic error: voice '%s' has no backend", D::open_fn,
                             voice_name(sw->name));
                D::close(be, sw);
                return nullptr;
            }
            D::sw_fini(sw);
            if (!D::sw_init(sw, hw, name, as)) {
                D::close(be, sw);
                return nullptr;
            }
            sw->callback = {.opaque = callback_opaque, .fn = callback_fn};
            sw->vol = audio_nominal_volume;
            D::trace_pair(sw);
            return sw;
        }
        // Closing first may free the host voice and return it to the quota, so that with a single
        // host voice allowed the reopened one can have it.
        D::close(be, sw);
    }

    audsettings hw_as = host_settings(pdo, as);
    sw = g_new0(SW, 1);
    sw->s = s;
    // Each card voice holds a reference, dropped when it closes, so the back end outlives the
    // voices opened on it.
    object_ref(OBJECT(s));
    HW *hw = audio_pcm_hw_choose<HW>(s, D::hw_head(s), pdo->mixing_engine, pdo->fixed_settings,
                                     &hw_as, D::add_new);
    if (!hw) {
        error_report("audio: Could not create a backend for voice '%s'", name);
        object_unref(OBJECT(s));
        g_free(sw);
        return nullptr;
    }
    ZLIST_INSERT_HEAD(&hw->sw_head, sw, entries);
    if (!D::sw_init(sw, hw, name, as)) {
        ZLIST_REMOVE(sw, entries);
        // If the host voice was made just for this card it has no other user and goes again; a
        // shared one stays.
        if (!ZLIST_FIRST(&hw->sw_head)) {
            D::hw_free(hw);
        }
        object_unref(OBJECT(s));
        g_free(sw);
        return nullptr;
    }
    sw->callback = {.opaque = callback_opaque, .fn = callback_fn};
    sw->vol = audio_nominal_volume;
    D::trace_pair(sw);
    return sw;
}

static SWVoiceOut *audio_open_out(AudioBackend *be, SWVoiceOut *sw, const char *name,
                                  void *callback_opaque, audio_callback_fn callback_fn,
                                  const audsettings *as)
{
    trace_audio_open_out(name, as->freq, as->nchannels, as->fmt);
    return audio_open_voice(be, sw, name, callback_opaque, callback_fn, as);
}

static SWVoiceIn *audio_open_in(AudioBackend *be, SWVoiceIn *sw, const char *name,
                                void *callback_opaque, audio_callback_fn callback_fn,
                                const audsettings *as)
{
    trace_audio_open_in(name, as->freq, as->nchannels, as->fmt);
    return audio_open_voice(be, sw, name, callback_opaque, callback_fn, as);
}

static bool audio_is_active_out(AudioBackend *, SWVoiceOut *sw)
{
    return sw->active;
}

static bool audio_is_active_in(AudioBackend *, SWVoiceIn *sw)
{
    return sw->active;
}

// ---- Timer ------------------------------------------------------------------------------

static void audio_reset_timer(AudioMixengBackend *s)
{
    bool needed = false;
    HWVoiceOut *hwo;
    ZLIST_FOREACH(hwo, &s->hw_head_out, entries)
    {
        // The timer is needed as soon as one enabled voice, in either direction, does not run in
        // poll mode.
        if (hwo->enabled && !hwo->poll_mode) {
            needed = true;
            break;
        }
    }
    HWVoiceIn *hwi;
    if (!needed) {
        ZLIST_FOREACH(hwi, &s->hw_head_in, entries)
        {
            if (hwi->enabled && !hwi->poll_mode) {
                needed = true;
                break;
            }
        }
    }
    if (needed) {
        int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
        timer_mod_anticipate_ns(s->ts, now + s->period_ticks);
        // On a fresh start the last tick is set to now, so the first tick does not count the time
        // the timer was stopped as elapsed.
        if (!s->timer_running) {
            s->timer_running = true;
            s->timer_last = now;
            trace_audio_timer_start(static_cast<int>(s->period_ticks / SCALE_MS));
        }
        return;
    }
    timer_del(s->ts);
    if (s->timer_running) {
        s->timer_running = false;
        trace_audio_timer_stop();
    }
}

static void audio_timer(void *opaque)
{
    AudioMixengBackend *s = static_cast<AudioMixengBackend *>(opaque);
    uint64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    uint64_t diff = now - s->timer_last;
    // A tick counts as delayed past one and a half periods: with 10 ms, from just over 15 ms on.
    // This only feeds the trace.
    if (diff > static_cast<uint64_t>(s->period_ticks) * 3 / 2) {
        trace_audio_timer_delayed(static_cast<int>(diff / SCALE_MS));
    }
    s->timer_last = now;
    // Must be set before the run, because audio_run_out_one works out from it how many frames are
    // due.
    s->timer_elapsed = diff;
    audio_run(s, "timer");
    // The timer is armed again after the run, when callbacks may have switched voices on or off,
    // so it stops by itself once nothing needs it.
    audio_reset_timer(s);
}

// ---- Activation and volume -------------------------------------------------------------

static void audio_set_active_out(AudioBackend *be, SWVoiceOut *sw, bool on)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    if (sw->active == on) {
        return;
    }
    HWVoiceOut *hw = sw->hw;
    AudioMixengBackendClass *k = mixeng_class(s);
    if (on) {
        // A voice that was waiting to be switched off carries on, without the driver noticing an
        // interruption.
        hw->pending_disable = false;
        if (!hw->enabled) {
            hw->enabled = true;
            // While the machine is stopped the voice is just marked as enabled;
            // audio_vm_change_state_handler starts the driver when the machine runs again.
            if (runstate_is_running()) {
                if (k->enable_out) {
                    k->enable_out(hw, true);
                }
                audio_reset_timer(s);
            }
        }
    } else if (hw->enabled) {
        int nb_active = 0;
        SWVoiceOut *temp;
        ZLIST_FOREACH(temp, &hw->sw_head, entries)
        {
            nb_active += temp->active != 0;
        }
        // The voice being stopped still counts as active here, so a count of 1 means it is the
        // last. The host voice is not switched off at once: what is left in the ring plays out
        // first, and audio_mix_out_round then disables it. Setting the flag before the count would
        // break this test.
        hw->pending_disable = nb_active == 1;
    }
    sw->active = on;
    audio_capture_follow(hw);
}

static void audio_set_active_in(AudioBackend *be, SWVoiceIn *sw, bool on)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    if (sw->active == on) {
        return;
    }
    HWVoiceIn *hw = sw->hw;
    AudioMixengBackendClass *k = mixeng_class(s);
    if (on) {
        if (!hw->enabled) {
            hw->enabled = true;
            if (runstate_is_running()) {
                if (k->enable_in) {
                    k->enable_in(hw, true);
                }
                audio_reset_timer(s);
            }
        }
        // The voice starts reading at the present end of the recording, so it does not get sound
        // captured before it was switched on.
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        SWVoiceIn *temp;
        ZLIST_FOREACH(temp, &hw->sw_head, entries)
        {
            nb_active += temp->active != 0;
        }
        // Recording has nothing left to play out, so with the last active reader the host voice is
        // switched off right away.
        if (nb_active == 1) {
            hw->enabled = false;
            if (k->enable_in) {
                k->enable_in(hw, false);
            }
        }
    }
    sw->active = on;
}

static void volume_factors(struct mixeng_volume *mv, const Volume *vol)
{
    mv->mute = vol->mute;
    // Volumes from 0 to 255 become fractions with 32 fractional bits: 255 gives 1 << 32, the
    // nominal factor, and 128 gives 2155905152, about 0.502. The shift is done in 64 bits. A
    // volume with a single channel applies to both sides.
    mv->l = (static_cast<int64_t>(vol->vol[0]) << 32) / 255;
    mv->r = (static_cast<int64_t>(vol->channels > 1 ? vol->vol[1] : vol->vol[0]) << 32) / 255;
}

static void audio_set_volume_out(AudioBackend *, SWVoiceOut *sw, Volume *vol)
{
    volume_factors(&sw->vol, vol);
    AudioMixengBackendClass *k = mixeng_class(sw->s);
    // If the driver can set the volume it gets the host voice, and audio_write then leaves the
    // samples unscaled, so the volume is not applied twice.
    if (k->volume_out) {
        k->volume_out(sw->hw, vol);
    }
}

static void audio_set_volume_in(AudioBackend *, SWVoiceIn *sw, Volume *vol)
{
    volume_factors(&sw->vol, vol);
    AudioMixengBackendClass *k = mixeng_class(sw->s);
    // The same division of work as for playback: audio_read scales samples only when the driver
    // has no volume hook.
    if (k->volume_in) {
        k->volume_in(sw->hw, vol);
    }
}

// ---- Write and read -----------------------------------------------------------------------

static size_t driver_free_frames(HWVoiceOut *hw)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    // A driver without the hook is treated as having room for INT_MAX bytes, so in practice the
    // mix ring sets the limit.
    size_t free_bytes = k->buffer_get_free ? k->buffer_get_free(hw) : INT_MAX;
    return free_bytes / hw->info.bytes_per_frame;
}

static size_t audio_write(AudioBackend *, SWVoiceOut *sw, void *buf, size_t size)
{
    HWVoiceOut *hw = sw->hw;
    AudioMixengBackendClass *k = mixeng_class(sw->s);
    if (!hw->enabled) {
        warn_report("audio: Writing to disabled voice %s", voice_name(sw->name));
        return 0;
    }
    // Without the engine the driver gets the card's bytes unchanged and its answer is returned as
    // it is.
    if (!mixeng_out_on(sw->s)) {
        return k->write(hw, buf, size);
    }

    // Host frames this voice has added to the ring that have not been played yet. The voice's next
    // frame goes that far behind the ring's position, so voices progress independently in the same
    // ring.
    size_t live = sw->total_hw_samples_mixed;
    size_t hwsamples = hw->mix_buf.size;
    if (live > hwsamples) {
        error_report("%s: live=%zu hw->mix_buf.size=%zu", "audio_pcm_sw_write", live, hwsamples);
        return 0;
    }
    if (live == hwsamples) {
        trace_audio_out_full(voice_name(sw->name), live);
        return 0;
    }
    size_t dev_free = driver_free_frames(hw);
    // The voice may fill the ring up to the smaller of driver room and ring size: with 600 frames
    // free in the driver, a ring of 1024 and 200 live, 400 more fit.
    size_t frames_out_max = dev_free > live ? MIN(dev_free, hwsamples) - live : 0;
    size_t frames_in_max = st_rate_frames_in(sw->rate, static_cast<uint32_t>(frames_out_max));
    frames_in_max = MIN(frames_in_max, sw->resample_buf.size);
    // The frame kept from the write before counts as input too. A partial frame at the end of the
    // card's data is left out by the division.
    frames_in_max = MIN(frames_in_max, sw->resample_buf.pos + size / sw->info.bytes_per_frame);
    if (!frames_in_max) {
        return 0;
    }
    size_t pos = sw->resample_buf.pos;
    // Frames before POS were converted and scaled in the earlier write, so just the new ones
    // behind them are processed; scaling them again would change their level.
    if (frames_in_max > pos) {
        pcm_conv(&sw->info, sw->conv, sw->resample_buf.buffer + pos, buf, frames_in_max - pos);
        if (!k->volume_out) {
            mixeng_volume(sw->resample_buf.buffer + pos, static_cast<int>(frames_in_max - pos),
                          &sw->vol);
        }
    }

    size_t wpos = (hw->mix_buf.pos + live) % hwsamples;
    size_t total_in = 0, total_out = 0;
    size_t in = frames_in_max;
    // The first pass stops at the ring's end. In a ring of 1000 with writing at 900 and 300 frames
    // allowed, it places 100.
    size_t out = MIN(frames_out_max, hwsamples - wpos);
    st_rate_flow_mix(sw->rate, sw->resample_buf.buffer, hw->mix_buf.buffer + wpos, &in, &out);
    total_in += in;
    total_out += out;
    // Goes on at the ring's start only if the first pass really reached the end; otherwise the
    // resampler stopped for another reason and the frames would land in the wrong place.
    if (total_in < frames_in_max && wpos + out == hwsamples) {
        in = frames_in_max - total_in;
        out = frames_out_max - total_out;
        st_rate_flow_mix(sw->rate, sw->resample_buf.buffer + total_in, hw->mix_buf.buffer, &in,
                         &out);
        total_in += in;
        total_out += out;
    }
    sw->total_hw_samples_mixed += total_out;
    sw->empty = sw->total_hw_samples_mixed == 0;

    size_t frames_taken;
    // A single unused frame is moved to the front and reported as taken, so the card does not send
    // it again. With nothing kept before, 941 frames in and 940 used, the result is 941 and the
    // next write starts at index 1.
    if (frames_in_max - total_in == 1) {
        sw->resample_buf.buffer[0] = sw->resample_buf.buffer[total_in];
        frames_taken = total_in + 1 - pos;
        sw->resample_buf.pos = 1;
    } else if (total_in >= pos) {
        // Frames kept from earlier were already reported, so they are subtracted: 500 used with 1
        // kept means 499 new ones. Two or more unused frames are not reported, and the card still
        // has them.
        frames_taken = total_in - pos;
        sw->resample_buf.pos = 0;
    } else {
        // Not even the kept frame was used. It stays where it is, and the card is told that
        // nothing was taken.
        frames_taken = total_in;
    }
    trace_audio_sw_write(voice_name(sw->name), size, frames_taken * sw->info.bytes_per_frame,
                         sw->total_hw_samples_mixed);
    return frames_taken * sw->info.bytes_per_frame;
}

static size_t audio_read(AudioBackend *, SWVoiceIn *sw, void *buf, size_t size)
{
    HWVoiceIn *hw = sw->hw;
    AudioMixengBackendClass *k = mixeng_class(sw->s);
    if (!hw->enabled) {
        warn_report("audio: Reading from disabled voice %s", voice_name(sw->name));
        return 0;
    }
    if (!mixeng_in_on(sw->s)) {
        return k->read(hw, buf, size);
    }
    // Host frames captured since this voice last read; other readers of the same ring have their
    // own counts.
    size_t live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (!live) {
        return 0;
    }
    if (live > hw->conv_buf.size) {
        error_report("%s: live=%zu hw->conv_buf.size=%zu", "audio_pcm_sw_read", live,
                     hw->conv_buf.size);
        return 0;
    }
    size_t frames_out_max = MIN(size / sw->info.bytes_per_frame, sw->resample_buf.size);
    // Reading starts LIVE frames behind the write position: with size 1000, position 100 and 300
    // live, that is index 800. The loop takes 200 frames from there and 100 from index 0.
    size_t start = (hw->conv_buf.size + hw->conv_buf.pos - live) % hw->conv_buf.size;
    size_t total_in = 0, total_out = 0;
    for (int pass = 0; pass < 2 && live > total_in && frames_out_max > total_out; pass++) {
        size_t first = (start + total_in) % hw->conv_buf.size;
        size_t in = MIN(live - total_in, hw->conv_buf.size - first);
        size_t out = frames_out_max - total_out;
        st_rate_flow(sw->rate, hw->conv_buf.buffer + first, sw->resample_buf.buffer + total_out,
                     &in, &out);
        total_in += in;
        total_out += out;
        // Stopping short of the ring's end means that either the output is full or the input is
        // used up, so a second pass would have nothing to do.
        if (first + in != hw->conv_buf.size) {
            break;
        }
    }
    if (!k->volume_in) {
        mixeng_volume(sw->resample_buf.buffer, static_cast<int>(total_out), &sw->vol);
    }
    audio_pcm_clip(&sw->info, sw->clip, buf, sw->resample_buf.buffer, total_out);
    // The count advances by host frames consumed, while the result is in bytes of the card's
    // format. At different rates the two are different numbers of frames.
    sw->total_hw_samples_acquired += total_in;
    return total_out * sw->info.bytes_per_frame;
}

static int audio_get_buffer_size_out(AudioBackend *, SWVoiceOut *sw)
{
    // With the engine the card writes into its own resample buffer, so that size counts, in the
    // card's format. Without it the card faces the host's buffer directly.
    if (mixeng_out_on(sw->s)) {
        return static_cast<int>(sw->resample_buf.size * sw->info.bytes_per_frame);
    }
    return static_cast<int>(sw->hw->samples * sw->hw->info.bytes_per_frame);
}

// ---- The run ----------------------------------------------------------------------------

static size_t audio_pcm_hw_get_live_out(HWVoiceOut *hw, int *nb_live)
{
    size_t live = SIZE_MAX;
    int n = 0;
    SWVoiceOut *sw;
    ZLIST_FOREACH(sw, &hw->sw_head, entries)
    {
        // A stopped voice still counts while it has frames in the ring, so its tail is played. The
        // smallest count is the answer, since beyond it the mix lacks the sound of some voice.
        if (sw->active || !sw->empty) {
            live = MIN(live, sw->total_hw_samples_mixed);
            n++;
        }
    }
    *nb_live = n;
    if (!n) {
        return 0;
    }
    if (live > hw->mix_buf.size) {
        error_report("%s: live=%zu hw->mix_buf.size=%zu", "audio_pcm_hw_get_live_out", live,
                     hw->mix_buf.size);
        return 0;
    }
    return live;
}

static void audio_offer_out(SWVoiceOut *sw, size_t hw_free)
{
    HWVoiceOut *hw = sw->hw;
    size_t live = sw->total_hw_samples_mixed;
    size_t dead = 0;
    if (live > hw->mix_buf.size) {
        error_report("%s: live=%zu sw->hw->mix_buf.size=%zu", "audio_get_free", live,
                     hw->mix_buf.size);
    } else {
        dead = hw->mix_buf.size - live;
    }
    trace_audio_get_free(voice_name(sw->name), live, dead,
                         st_rate_frames_in(sw->rate, static_cast<uint32_t>(dead)));
    // The voice has already supplied as much as the driver can take now, so its card is not asked
    // for more.
    if (live >= hw_free) {
        return;
    }
    // The offer is the lesser of ring room and driver room, turned into card frames. A kept frame
    // already fills part of the buffer: room for 500 with 1 kept asks for 499, or 1996 bytes in
    // 16-bit stereo.
    size_t free = st_rate_frames_in(sw->rate, static_cast<uint32_t>(MIN(dead, hw_free - live)));
    if (free > sw->resample_buf.pos) {
        size_t frames = MIN(free, sw->resample_buf.size) - sw->resample_buf.pos;
        sw->callback.fn(sw->callback.opaque, static_cast<int>(frames * sw->info.bytes_per_frame));
    }
}

static void audio_disable_out(HWVoiceOut *hw)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    // The flag is cleared before the taps are told, because audio_capture_follow copies it to
    // them.
    hw->enabled = false;
    hw->pending_disable = false;
    if (k->enable_out) {
        k->enable_out(hw, false);
    }
    audio_capture_follow(hw);
}

static size_t audio_play_out(HWVoiceOut *hw, size_t live)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    size_t bpf = hw->info.bytes_per_frame;
    size_t played = 0;
    while (live > 0) {
        // The size goes in as what the mix has ready and comes back as what the driver's buffer
        // can hold, possibly 0. The loop asks again until the live frames are used up or the
        // driver stops.
        size_t size = live * bpf;
        void *buf = k->get_buffer_out(hw, &size);
        if (size == 0) {
            break;
        }
        size_t decr = MIN(size / bpf, live);
        // Without memory from the driver nothing is clipped, but the frames still count as played,
        // which keeps the cards running at pace.
        if (buf) {
            // The part up to the ring's end and the part from its start are clipped back to back
            // into the driver's buffer; the second is empty when there is no wrap.
            size_t first = MIN(decr, hw->mix_buf.size - hw->mix_buf.pos);
            audio_pcm_clip(&hw->info, hw->clip, buf, hw->mix_buf.buffer + hw->mix_buf.pos, first);
            audio_pcm_clip(&hw->info, hw->clip, static_cast<uint8_t *>(buf) + first * bpf,
                           hw->mix_buf.buffer, decr - first);
        }
        size_t proc = k->put_buffer_out(hw, buf, decr * bpf) / bpf;
        played += proc;
        live -= MIN(proc, live);
        // The position moves by what the driver took, not by what was clipped. Frames it refused
        // stay in the ring and are clipped again next time.
        hw->mix_buf.pos = (hw->mix_buf.pos + proc) % hw->mix_buf.size;
        if (proc == 0 || proc < decr) {
            break;
        }
    }
    return played;
}

static void audio_clear_played(HWVoiceOut *hw, size_t prev, size_t played)
{
    // Card voices add to the ring, so played frames must be silenced before new sound lands there.
    // For 300 frames from 900 in a ring of 1000, 100 are cleared at the end and 200 at the start.
    size_t first = MIN(played, hw->mix_buf.size - prev);
    mixeng_clear(hw->mix_buf.buffer + prev, static_cast<int>(first));
    mixeng_clear(hw->mix_buf.buffer, static_cast<int>(played - first));
}

// One round of the mixing engine's playback: the cards fill the ring, the
// driver plays what it takes. Returns the frames played; the voice may have
// been disabled.
static size_t audio_mix_out_round(HWVoiceOut *hw)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    size_t hw_free = driver_free_frames(hw);
    SWVoiceOut *sw;
    ZLIST_FOREACH(sw, &hw->sw_head, entries)
    {
        if (sw->active) {
            audio_offer_out(sw, hw_free);
        }
    }

    int nb_live;
    size_t live = audio_pcm_hw_get_live_out(hw, &nb_live);
    // Nothing is left to play and the last card voice has stopped, so the switch-off that
    // audio_set_active_out put off happens now.
    if (!nb_live && hw->pending_disable) {
        trace_audio_out_disable();
        audio_disable_out(hw);
        return 0;
    }
    if (!live) {
        // The driver may still have bytes pending in its own ring, so it is run even when the mix
        // has nothing new.
        if (k->run_buffer_out) {
            k->run_buffer_out(hw);
        }
        return 0;
    }
    // Saved before playing moves the position: the taps and the clearing both need to know where
    // the played frames began.
    size_t prev = hw->mix_buf.pos;
    size_t played = audio_play_out(hw, live);
    if (k->run_buffer_out) {
        k->run_buffer_out(hw);
    }
    // The count is passed by address, so a replay can put the logged one in its place, and what
    // follows works with that.
    replay_audio_out(&played);
    if (played > live) {
        // Only a replay's log can claim more than the voice had to play.
        replay_log_does_not_fit("an audio frame count");
    }
    if (hw->mix_buf.pos >= hw->mix_buf.size) {
        error_report("%s: hw->mix_buf.pos=%zu hw->mix_buf.size=%zu played=%zu",
                     "audio_run_out_impl", hw->mix_buf.pos, hw->mix_buf.size, played);
        hw->mix_buf.pos = 0;
    }
    trace_audio_out_played(played);
    if (played) {
        if (hw->enabled) {
            // The taps must read the frames before the next step clears them.
            audio_capture_mix(hw, prev, MIN(played, hw->mix_buf.size));
        }
        audio_clear_played(hw, prev, MIN(played, hw->mix_buf.size));
    }
    ZLIST_FOREACH(sw, &hw->sw_head, entries)
    {
        if (!sw->active && sw->empty) {
            continue;
        }
        if (played > sw->total_hw_samples_mixed) {
            error_report("%s: played=%zu sw->total_hw_samples_mixed=%zu", "audio_run_out_impl",
                         played, sw->total_hw_samples_mixed);
            played = sw->total_hw_samples_mixed;
            sw->total_hw_samples_mixed = 0;
            sw->empty = true;
        } else {
            // The ring's position has moved on by the frames played, so each live voice's count
            // shrinks by as many and still ends at the same place. A stopped voice that reaches 0
            // becomes empty and no longer holds back the others.
            sw->total_hw_samples_mixed -= played;
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
    return played;
}

static size_t audio_frames_of(uint64_t ns, int freq)
{
    // Turns elapsed time into whole frames: 10 ms at 48000 Hz are 480.
    return static_cast<size_t>(muldiv64(ns, static_cast<uint32_t>(freq), NANOSECONDS_PER_SECOND));
}

static void audio_run_out_one(HWVoiceOut *hw)
{
    AudioMixengBackend *s = hw->s;
    AudioMixengBackendClass *k = mixeng_class(s);

    if (!mixeng_out_on(s)) {
        size_t hw_free = driver_free_frames(hw);
        // Without the engine a host voice is not shared, so the first card voice is its only one.
        SWVoiceOut *sw = ZLIST_FIRST(&hw->sw_head);
        if (hw->pending_disable) {
            audio_disable_out(hw);
        }
        if (sw && sw->active) {
            sw->callback.fn(sw->callback.opaque,
                            static_cast<int>(hw_free * sw->info.bytes_per_frame));
        }
        if (k->run_buffer_out) {
            k->run_buffer_out(hw);
        }
        return;
    }

    // A tick that comes late finds more due than one ring holds: rounds go
    // on while the driver takes the whole ring and the frames played stay
    // below the time since the tick before, so that what the cards played
    // meanwhile leaves now and not a ring a tick later. A driver that never
    // says no thus plays no more a tick than before, and no tick plays more
    // than a capture tap's ring holds (the taps drain once a tick).
    size_t due = audio_frames_of(s->timer_elapsed, hw->info.freq);
    // If a tick brings 30 ms at 48000 Hz, 1440 frames are due. With a ring of 1024 that the driver
    // takes whole, one round is not enough and a second brings the total to 2048, provided the
    // capture limit allows it.
    for (size_t total = 0;;) {
        size_t played = audio_mix_out_round(hw);
        total += played;
        // A round that played less than a full ring shows that the cards or the driver have no
        // more for now, so another would gain nothing.
        if (played < hw->mix_buf.size || total >= due ||
            total + hw->mix_buf.size > AUDIO_CAPTURE_RING_FRAMES || !hw->enabled) {
            break;
        }
    }
}

static size_t audio_pcm_hw_find_min_in(HWVoiceIn *hw)
{
    // Starting from the total means that without an active reader nothing counts as unread and the
    // whole ring is free for new sound.
    size_t m = hw->total_samples_captured;
    SWVoiceIn *sw;
    ZLIST_FOREACH(sw, &hw->sw_head, entries)
    {
        if (sw->active) {
            m = MIN(m, sw->total_hw_samples_acquired);
        }
    }
    return m;
}

static size_t audio_capture_room(HWVoiceIn *hw)
{
    // Frames the slowest active reader has not fetched yet must not be overwritten, so just the
    // rest of the ring may be filled.
    size_t live = hw->total_samples_captured - audio_pcm_hw_find_min_in(hw);
    if (live > hw->conv_buf.size) {
        error_report("%s: live=%zu hw->conv_buf.size=%zu", "audio_pcm_hw_get_live_in", live,
                     hw->conv_buf.size);
        return hw->conv_buf.size;
    }
    return hw->conv_buf.size - live;
}

static size_t audio_capture_fill(HWVoiceIn *hw)
{
    AudioMixengBackendClass *k = mixeng_class(hw->s);
    size_t captured = 0;
    size_t room = audio_capture_room(hw);
    if (k->run_buffer_in) {
        k->run_buffer_in(hw);
    }
    size_t bpf = hw->info.bytes_per_frame;
    while (room > 0) {
        size_t size = room * bpf;
        void *buf = k->get_buffer_in(hw, &size);
        // The driver must hand over whole frames, as a split one would shift the channels of
        // everything after it.
        assert(size % bpf == 0);
        if (size == 0) {
            break;
        }
        size_t frames = size / bpf;
        size_t done = 0;
        // The driver's block may run past the end of the conversion ring, so it is converted in
        // pieces; the block is given back to the driver once all of it is converted.
        while (done < frames) {
            size_t n = MIN(frames - done, hw->conv_buf.size - hw->conv_buf.pos);
            pcm_conv(&hw->info, hw->conv, hw->conv_buf.buffer + hw->conv_buf.pos,
                     static_cast<uint8_t *>(buf) + done * bpf, n);
            hw->conv_buf.pos = (hw->conv_buf.pos + n) % hw->conv_buf.size;
            done += n;
        }
        k->put_buffer_in(hw, buf, frames * bpf);
        captured += frames;
        room -= frames;
    }
    return captured;
}

static void audio_run_in_one(HWVoiceIn *hw)
{
    // In play the count comes from the log, which may claim at most the
    // conversion buffer.
    size_t captured = hw->conv_buf.size;
    // When a log is played the driver is not read at all; the frames come from the log further
    // down.
    if (replay_mode != REPLAY_MODE_PLAY) {
        captured = audio_capture_fill(hw);
    }
    replay_audio_in_start(&captured);
    assert(captured <= hw->conv_buf.size);
    // audio_capture_fill did not run in this mode, so the position is moved here to leave room for
    // the logged frames.
    if (replay_mode == REPLAY_MODE_PLAY) {
        hw->conv_buf.pos = (hw->conv_buf.pos + captured) % hw->conv_buf.size;
    }
    for (size_t i = 0; i < captured; i++) {
        // The position already lies behind the new frames, so they are found by counting back:
        // with size 1000, position 100 and 300 captured, the first is at 800. The loop passes them
        // through the log in the order they were recorded.
        size_t pos = (hw->conv_buf.size + hw->conv_buf.pos - captured + i) % hw->conv_buf.size;
        uint64_t left = 0, right = 0;
        if (replay_mode != REPLAY_MODE_NONE) {
            audio_sample_to_uint64(hw->conv_buf.buffer, static_cast<int>(pos), &left, &right);
        }
        replay_audio_in_sample_lr(&left, &right);
        // During play the logged sample is put into the ring, where the cards read it like a
        // recorded one.
        if (replay_mode == REPLAY_MODE_PLAY) {
            audio_sample_from_uint64(hw->conv_buf.buffer, static_cast<int>(pos), left, right);
        }
    }
    replay_audio_in_finish();

    size_t min = audio_pcm_hw_find_min_in(hw);
    SWVoiceIn *sw;
    if (!ZLIST_FIRST(&hw->sw_head)) {
        hw->total_samples_captured = captured;
    } else {
        // Rebases the counts so they do not grow without end. With a total of 500, readers at 400
        // and 450 and 100 new frames, the total becomes 200 and the readers stand at 0 and 50.
        // Inactive voices are shifted too, but audio_set_active_in gives them a new start anyway.
        hw->total_samples_captured += captured - min;
        ZLIST_FOREACH(sw, &hw->sw_head, entries)
        {
            sw->total_hw_samples_acquired -= min;
        }
    }

    ZLIST_FOREACH(sw, &hw->sw_head, entries)
    {
        if (!sw->active) {
            continue;
        }
        size_t avail = hw->total_samples_captured - sw->total_hw_samples_acquired;
        if (avail > hw->conv_buf.size) {
            error_report("%s: live=%zu sw->hw->conv_buf.size=%zu", "audio_get_avail", avail,
                         hw->conv_buf.size);
            avail = 0;
        }
        uint32_t frames = st_rate_frames_out(sw->rate, static_cast<uint32_t>(avail));
        trace_audio_get_avail(voice_name(sw->name), avail, frames);
        if (frames > 0) {
            // A read can return no more than the resample buffer holds, so the card is not
            // promised more than that. Frames beyond it wait for the next tick.
            size_t n = MIN(static_cast<size_t>(frames), sw->resample_buf.size);
            sw->callback.fn(sw->callback.opaque, static_cast<int>(n * sw->info.bytes_per_frame));
        }
    }
}

void audio_run(AudioMixengBackend *s, const char *msg)
{
    zuvo_perf_stats_mark(ZUVO_PERF_AUDIO_MIX_OUT_GAP);
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_AUDIO_MIX_OUT);
    HWVoiceOut *hwo, *next_out;
    ZLIST_FOREACH_SAFE(hwo, &s->hw_head_out, entries, next_out)
    {
        if (hwo->enabled) {
            audio_run_out_one(hwo);
        }
    }
    zuvo_perf_stats_end(ZUVO_PERF_AUDIO_MIX_OUT, start);

    HWVoiceIn *hwi;
    ZLIST_FOREACH(hwi, &s->hw_head_in, entries)
    {
        if (!hwi->enabled) {
            continue;
        }
        if (!mixeng_in_on(s)) {
            SWVoiceIn *sw = ZLIST_FIRST(&hwi->sw_head);
            if (sw && sw->active) {
                // Without the engine the amount recorded is not known here, so the card is offered
                // INT_MAX and learns the real amount from what its reads return.
                sw->callback.fn(sw->callback.opaque, INT_MAX);
            }
            continue;
        }
        audio_run_in_one(hwi);
    }
    // Runs after the playback loop, when the taps have mixed what this run played; draining
    // earlier would hold that sound back by a tick.
    audio_run_capture(s);

    if (trace_event_get_state_audio_run_poll()) {
        trace_audio_run_poll(
            msg, static_cast<long long>(g_timer_elapsed(s->run_timer, nullptr) * G_USEC_PER_SEC));
        // The timer is restarted only when the trace is on, so the value shown is the time since
        // the last traced run.
        g_timer_start(s->run_timer);
    }
}

// ---- The object -----------------------------------------------------------------------

static void audio_vm_change_state_handler(void *opaque, bool running, RunState)
{
    AudioMixengBackend *s = static_cast<AudioMixengBackend *>(opaque);
    AudioMixengBackendClass *k = mixeng_class(s);
    HWVoiceOut *hwo;
    ZLIST_FOREACH(hwo, &s->hw_head_out, entries)
    {
        // A machine that stops or starts switches the driver's side alone. The voice's enabled
        // flag is left as it is and tells on the next start which voices to bring back.
        if (hwo->enabled && k->enable_out) {
            k->enable_out(hwo, running);
        }
    }
    HWVoiceIn *hwi;
    ZLIST_FOREACH(hwi, &s->hw_head_in, entries)
    {
        if (hwi->enabled && k->enable_in) {
            k->enable_in(hwi, running);
        }
    }
    audio_reset_timer(s);
}

static bool vmstate_audio_needed(void *)
{
    // The section is registered but says it is not needed, so no audio state travels with a
    // migration.
    return false;
}

static const VMStateDescription vmstate_audio = {
    .name = "audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vmstate_audio_needed,
    .fields = (const VMStateField[]){VMSTATE_END_OF_LIST()},
};

static int init_nb_voices(const char *cls, int count, int max, size_t size, bool out)
{
    // Brings the wanted number within what the driver supports: 8 asked with at most 1 gives 1.
    // Playback is then raised to at least 1, while recording may stay at 0.
    if (count > max) {
        if (max == 0) {
            if (out) {
                warn_report("audio: '%s' backend does not support playback", cls);
            }
            count = 0;
        } else {
            warn_report("audio: '%s' backend does not support %d %s voices, max %d", cls, count,
                        out ? "playback" : "capture", max);
            count = max;
        }
    }
    if (out && count < 1) {
        warn_report("audio: Bogus number of playback voices %d, setting to %d", count, 1);
        count = 1;
    } else if (!out && count < 0) {
        warn_report("audio: Bogus number of capture voices %d, setting to %d", count, 0);
        count = 0;
    }
    const char *fn = out ? "audio_init_nb_voices_out" : "audio_init_nb_voices_in";
    // Voices are allocated at this size, so a driver that claims voices but gives no size gets
    // none.
    if (!size && max) {
        error_report("%s: backend=`%s' voice_size=0 max_voices=%d", fn, cls, max);
        count = 0;
    } else if (size && !max) {
        error_report("%s: backend=`%s' voice_size=%zu max_voices=0", fn, cls, size);
    }
    return count;
}

static bool audio_mixeng_backend_realize(AudioBackend *be, Audiodev *dev, Error **)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    AudioMixengBackendClass *k = mixeng_class(s);
    const char *cls = object_get_typename(OBJECT(be));
    // The back end owns the options from here on; audio_mixeng_backend_finalize frees them.
    s->dev = dev;
    // Only the get hook is tested, and both are filled in together, because the generic pair
    // shares one ring. A driver with its own get must bring its own put. This writes to the class,
    // so it holds for every back end of that type.
    if (!k->get_buffer_in) {
        k->get_buffer_in = audio_generic_get_buffer_in;
        k->put_buffer_in = audio_generic_put_buffer_in;
    }
    if (!k->get_buffer_out) {
        k->get_buffer_out = audio_generic_get_buffer_out;
        k->put_buffer_out = audio_generic_put_buffer_out;
    }
    // "voices" is unsigned in the options; counts above INT_MAX read as
    // negative, as a C int would take them.
    int out_voices = static_cast<int>(audio_get_pdo_out(dev)->voices);
    int in_voices = static_cast<int>(audio_get_pdo_in(dev)->voices);
    s->nb_hw_voices_out =
        init_nb_voices(cls, out_voices, k->max_voices_out, k->voice_size_out, true);
    s->nb_hw_voices_in = init_nb_voices(cls, in_voices, k->max_voices_in, k->voice_size_in, false);
    // The option is in microseconds and the timer runs in nanoseconds: 10000 becomes 10 ms. A
    // period of 0 turns into 1 ns, so the timer still moves forward.
    s->period_ticks = dev->timer_period ? static_cast<int64_t>(dev->timer_period) * 1000 : 1;
    return true;
}

static const char *audio_mixeng_backend_get_id(AudioBackend *be)
{
    // The options are set in realize, so the id can be asked for only after that.
    return AUDIO_MIXENG_BACKEND(be)->dev->id;
}

static void audio_mixeng_backend_init(Object *obj)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(obj);
    // This runs before realize, so the lists, timer and tables exist whatever realize does. The
    // timer is not armed until a voice needs it.
    ZLIST_INIT(&s->hw_head_out);
    ZLIST_INIT(&s->hw_head_in);
    ZLIST_INIT(&s->cap_head);
    s->ts = timer_new_ns(ZUVO_CLOCK_VIRTUAL, audio_timer, s);
    s->run_timer = g_timer_new();
    // The table frees its keys, which is why audio_open_voice hands it a copy of the name.
    s->no_driver_reported = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    s->vmse = zuvo_add_vm_change_state_handler(audio_vm_change_state_handler, s);
    assert(s->vmse);
    vmstate_register_with_alias_id(nullptr, VMSTATE_INSTANCE_ID_ANY, &vmstate_audio, s, -1, 0,
                                   nullptr);
}

static void audio_mixeng_backend_finalize(Object *obj)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(obj);
    AudioMixengBackendClass *k = mixeng_class(s);
    g_hash_table_destroy(s->no_driver_reported);
    s->no_driver_reported = nullptr;
    // Captures hold no reference on the back end, so some may still exist at this point. They go
    // before the host voices, since their taps are linked into those voices' lists.
    audio_capture_finalize(s);
    HWVoiceOut *hwo, *next_out;
    ZLIST_FOREACH_SAFE(hwo, &s->hw_head_out, entries, next_out)
    {
        if (hwo->enabled && k->enable_out) {
            k->enable_out(hwo, false);
        }
        k->fini_out(hwo);
        ZLIST_REMOVE(hwo, entries);
    }
    HWVoiceIn *hwi, *next_in;
    ZLIST_FOREACH_SAFE(hwi, &s->hw_head_in, entries, next_in)
    {
        if (hwi->enabled && k->enable_in) {
            k->enable_in(hwi, false);
        }
        k->fini_in(hwi);
        ZLIST_REMOVE(hwi, entries);
    }
    zapi_free_Audiodev(s->dev);
    s->dev = nullptr;
    // The timer and the machine-state handler both carry a pointer to this object, so they have to
    // be removed before its memory goes.
    timer_free(s->ts);
    s->ts = nullptr;
    g_timer_destroy(s->run_timer);
    s->run_timer = nullptr;
    zuvo_del_vm_change_state_handler(s->vmse);
    s->vmse = nullptr;
    vmstate_unregister(nullptr, &vmstate_audio, s);
}

static void audio_mixeng_backend_class_init(ObjectClass *klass, const void *)
{
    // Fills in the common back-end table once for the drivers built on the engine; a driver adds
    // its own hooks in the engine's class. The DBus operation is left unset here, so
    // audio_be_can_set_dbus_server says no unless a driver sets it.
    AudioBackendClass *be = OBJECT_CLASS_CHECK(AudioBackendClass, klass, TYPE_AUDIO_BACKEND);
    be->realize = audio_mixeng_backend_realize;
    be->get_id = audio_mixeng_backend_get_id;
    be->open_out = audio_open_out;
    be->open_in = audio_open_in;
    be->close_out = audio_close_out;
    be->close_in = audio_close_in;
    be->is_active_out = audio_is_active_out;
    be->is_active_in = audio_is_active_in;
    be->set_active_out = audio_set_active_out;
    be->set_active_in = audio_set_active_in;
    be->set_volume_out = audio_set_volume_out;
    be->set_volume_in = audio_set_volume_in;
    be->write = audio_write;
    be->read = audio_read;
    be->get_buffer_size_out = audio_get_buffer_size_out;
    be->add_capture = audio_mixeng_backend_add_capture;
    be->del_capture = audio_mixeng_backend_del_capture;
}

static void audio_mixeng_register_types(void)
{
    // The class size covers the driver hooks on top of the common operations, and the init and
    // finalize functions run for the types derived from this one as well.
    static const TypeInfo info = {
        .name = TYPE_AUDIO_MIXENG_BACKEND,
        .parent = TYPE_AUDIO_BACKEND,
        .instance_size = sizeof(AudioMixengBackend),
        .instance_init = audio_mixeng_backend_init,
        .instance_finalize = audio_mixeng_backend_finalize,
        .class_size = sizeof(AudioMixengBackendClass),
        .class_init = audio_mixeng_backend_class_init,
    };
    type_register_static(&info);
}
type_init(audio_mixeng_register_types)
