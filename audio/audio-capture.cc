// Captures of a back end's mixed playback.  Each distinct capture format has
// a host voice of its own that no driver sees; every host playback voice
// gets one tap per capture, which resamples what the host voice played
// into the capture's ring.  After every run the ring is drained as far as
// every live tap has mixed, clipped to the capture's format and handed to
// the consumers.
#include "util/osdep.h"
#include "audio/audio_int.h"
#include "trace/trace-audio.h"
#include "util/error-report.h"

// Keeps a set of taps between host playback voices and captures. A tap sits in two lists at once,
// its host voice's and its capture's, so either side can reach it and drop it. During a run the
// mixing engine passes the frames a host voice has just played to audio_capture_mix, and calls
// audio_run_capture once the host voices are done. audio_capture_follow copies a host voice's
// enabled state to its taps, and from these follows whether a capture is enabled. A capture is
// created for its first consumer and freed with its last.
static bool mixeng_out_on(AudioMixengBackend *s)
{
    return audio_get_pdo_out(s->dev)->mixing_engine;
}

void audio_notify_capture(CaptureVoiceOut *cap, audcnotification_e cmd)
{
    trace_audio_notify_capture(cmd);
    capture_callback *cb;
    ZLIST_FOREACH(cb, &cap->cb_head, entries)
    {
        // The notify operation is optional, as are capture and destroy further down.
        if (cb->ops.notify) {
            cb->ops.notify(cb->opaque, cmd);
        }
    }
}

// Enabled while some tap is active; consumers hear of changes only.
static void audio_recalc_and_notify_capture(CaptureVoiceOut *cap)
{
    bool enabled = false;
    SWVoiceOut *sw;
    ZLIST_FOREACH(sw, &cap->hw.sw_head, entries)
    {
        // One active tap is enough to keep the capture enabled, whatever the others do.
        if (sw->active) {
            enabled = true;
            break;
        }
    }
    if (enabled != cap->hw.enabled) {
        cap->hw.enabled = enabled;
        audio_notify_capture(cap, enabled ? AUD_CNOTIFY_ENABLE : AUD_CNOTIFY_DISABLE);
    }
}

static void audio_capture_maybe_enable(CaptureVoiceOut *cap)
{
    // For callers that know a tap is active: no walk over the taps is needed to decide.
    if (!cap->hw.enabled) {
        cap->hw.enabled = true;
        audio_notify_capture(cap, AUD_CNOTIFY_ENABLE);
    }
}

static void audio_free_tap(SWVoiceCap *sc)
{
    // The resample buffer is not freed, because a tap only borrows a piece of the host voice's
    // ring while it mixes. The capture's enabled state is not updated either; that is left to the
    // caller.
    SWVoiceOut *sw = &sc->sw;
    trace_audio_capture_free_sw(sw->name ? sw->name : "unknown");
    if (sw->rate) {
        st_rate_stop(sw->rate);
    }
    g_free(sw->name);
    ZLIST_REMOVE(sw, entries);
    ZLIST_REMOVE(sc, entries);
    g_free(sc);
}

static void audio_attach_tap(HWVoiceOut *hw, CaptureVoiceOut *cap)
{
    SWVoiceCap *sc = g_new0(SWVoiceCap, 1);
    SWVoiceOut *sw = &sc->sw;
    sc->cap = cap;
    sw->s = hw->s;
    // The tap's target is the capture's own voice, not the voice it listens to, so audio_tap_mix
    // writes into the capture's ring. The tapped voice supplies the format and the source rate.
    sw->hw = &cap->hw;
    sw->info = hw->info;
    sw->empty = true;
    sw->active = hw->enabled;
    sw->vol = audio_nominal_volume;
    sw->rate = st_rate_start(hw->info.freq, cap->hw.info.freq);
    sw->name = g_strdup_printf("for %p %d,%s,%d", static_cast<void *>(hw), hw->info.freq,
                               audio_format_name(hw->info.af), hw->info.nchannels);
    ZLIST_INSERT_HEAD(&cap->hw.sw_head, sw, entries);
    ZLIST_INSERT_HEAD(&hw->cap_head, sc, entries);
    trace_audio_capture_attach(sw->name, sw->active);
    // A new tap can switch a capture on but not off, so an inactive one needs no action.
    if (sw->active) {
        audio_capture_maybe_enable(cap);
    }
}

void audio_detach_capture(HWVoiceOut *hw)
{
    SWVoiceCap *sc;
    // Freeing a tap takes it off this list, so the loop reads the head again until nothing is
    // left. The capture and the active flag are read first, as the tap is gone afterwards.
    while ((sc = ZLIST_FIRST(&hw->cap_head))) {
        CaptureVoiceOut *cap = sc->cap;
        bool was_active = sc->sw.active;
        audio_free_tap(sc);
        if (was_active) {
            audio_recalc_and_notify_capture(cap);
        }
    }
}

void audio_attach_capture(HWVoiceOut *hw)
{
    // Old taps go first, so that a voice does not end up with two taps on one capture and its
    // sound counted twice.
    audio_detach_capture(hw);
    CaptureVoiceOut *cap;
    ZLIST_FOREACH(cap, &hw->s->cap_head, entries)
    {
        audio_attach_tap(hw, cap);
    }
}

void audio_capture_follow(HWVoiceOut *hw)
{
    SWVoiceCap *sc;
    ZLIST_FOREACH(sc, &hw->cap_head, entries)
    {
        sc->sw.active = hw->enabled;
        if (hw->enabled) {
            audio_capture_maybe_enable(sc->cap);
        } else {
            // Other voices may still feed the capture, so it is switched off only if the walk over
            // its taps finds none active.
            audio_recalc_and_notify_capture(sc->cap);
        }
    }
}

// Resamples FRAMES frames at SRC into the capture's ring after the tap's
// live frames; the frames consumed.
static size_t audio_tap_mix(SWVoiceOut *sw, st_sample *src, size_t frames)
{
    HWVoiceOut *cap_hw = sw->hw;
    size_t size = cap_hw->mix_buf.size;
    // The frames this tap has mixed that the capture has not drained yet. They start at the ring's
    // position, so a tap that has filled the ring must wait for a drain.
    size_t live = sw->total_hw_samples_mixed;
    if (live >= size) {
        return 0;
    }
    size_t out_max = size - live;
    size_t wpos = (cap_hw->mix_buf.pos + live) % size;
    size_t total_in = 0, total_out = 0;
    // Two passes cover the wrap. In a ring of 100 with position 70 and 20 live frames, writing
    // starts at 90: the first pass has room for 10 frames, the second for 70 from index 0.
    for (int pass = 0; pass < 2 && total_in < frames && total_out < out_max; pass++) {
        size_t in = frames - total_in;
        size_t out = MIN(out_max - total_out, size - wpos);
        st_rate_flow_mix(sw->rate, src + total_in, cap_hw->mix_buf.buffer + wpos, &in, &out);
        total_in += in;
        total_out += out;
        wpos = (wpos + out) % size;
    }
    sw->total_hw_samples_mixed += total_out;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return total_in;
}

// PREV is the host ring's position before the voice played, PLAYED the frames that left it. With a
// ring of 1000, 900 and 300 give 100 frames from index 900 and then 200 from index 0. It has to
// run before those frames are cleared.
void audio_capture_mix(HWVoiceOut *hw, size_t prev, size_t played)
{
    SWVoiceCap *sc;
    ZLIST_FOREACH(sc, &hw->cap_head, entries)
    {
        SWVoiceOut *sw = &sc->sw;
        size_t n = played, rpos = prev;
        while (n > 0) {
            size_t to_read = MIN(n, hw->mix_buf.size - rpos);
            sw->resample_buf.buffer = hw->mix_buf.buffer + rpos;
            sw->resample_buf.size = to_read;
            sw->resample_buf.pos = 0;
            size_t mixed = audio_tap_mix(sw, sw->resample_buf.buffer, to_read);
            // The tap's ring is full or the resampler stopped early; the rest of this run's frames
            // is dropped for this tap.
            if (mixed < to_read) {
                error_report("%s: Could not mix %zu frames into a capture buffer, mixed %zu",
                             "audio_capture_mix_and_clear", to_read, mixed);
                break;
            }
            n -= to_read;
            rpos = (rpos + to_read) % hw->mix_buf.size;
        }
        // The ring belongs to the host voice: nothing of it stays with the tap.
        sw->resample_buf = {};
    }
}

void audio_run_capture(AudioMixengBackend *s)
{
    CaptureVoiceOut *cap;
    ZLIST_FOREACH(cap, &s->cap_head, entries)
    {
        HWVoiceOut *hw = &cap->hw;
        // SIZE_MAX marks that no live tap was found. Otherwise the smallest count wins, because
        // frames beyond it still lack the sound of a slower tap: with counts of 300 and 200, 200
        // frames are drained.
        size_t captured = SIZE_MAX;
        SWVoiceOut *sw;
        ZLIST_FOREACH(sw, &hw->sw_head, entries)
        {
            if (sw->active || !sw->empty) {
                captured = MIN(captured, sw->total_hw_samples_mixed);
            }
        }
        if (captured == SIZE_MAX) {
            captured = 0;
        }
        captured = MIN(captured, hw->mix_buf.size);

        size_t bpf = hw->info.bytes_per_frame;
        size_t rpos = hw->mix_buf.pos;
        // The drained stretch is cut at the ring's end, so a run can hand the consumers two
        // blocks, each clipped to the start of the same buffer.
        for (size_t live = captured; live > 0;) {
            size_t piece = MIN(live, hw->mix_buf.size - rpos);
            audio_pcm_clip(&hw->info, hw->clip, cap->buf, hw->mix_buf.buffer + rpos, piece);
            // Taps add to what is in the ring, so drained frames must return to silence before the
            // next lap.
            mixeng_clear(hw->mix_buf.buffer + rpos, static_cast<int>(piece));
            capture_callback *cb;
            ZLIST_FOREACH(cb, &cap->cb_head, entries)
            {
                if (cb->ops.capture) {
                    cb->ops.capture(cb->opaque, cap->buf, static_cast<int>(piece * bpf));
                }
            }
            rpos = (rpos + piece) % hw->mix_buf.size;
            live -= piece;
        }
        hw->mix_buf.pos = rpos;

        ZLIST_FOREACH(sw, &hw->sw_head, entries)
        {
            if (!sw->active && sw->empty) {
                continue;
            }
            if (captured > sw->total_hw_samples_mixed) {
                error_report("%s: captured=%zu sw->total_hw_samples_mixed=%zu", "audio_run_capture",
                             captured, sw->total_hw_samples_mixed);
                captured = sw->total_hw_samples_mixed;
                sw->total_hw_samples_mixed = 0;
                sw->empty = true;
            } else {
                // Frames a faster tap has mixed beyond the drained ones stay counted and now start
                // at the new position.
                sw->total_hw_samples_mixed -= captured;
                sw->empty = sw->total_hw_samples_mixed == 0;
            }
        }
    }
}

static void audio_free_capture(CaptureVoiceOut *cap)
{
    SWVoiceOut *sw;
    while ((sw = ZLIST_FIRST(&cap->hw.sw_head))) {
        // The list links the voice inside the tap; the cast back to the tap relies on that voice
        // being its first member, which the assertion below enforces.
        audio_free_tap(reinterpret_cast<SWVoiceCap *>(sw));
    }
    ZLIST_REMOVE(cap, entries);
    g_free(cap->hw.mix_buf.buffer);
    g_free(cap->buf);
    g_free(cap);
}

static_assert(std::is_standard_layout_v<SWVoiceCap> && offsetof(SWVoiceCap, sw) == 0);

CaptureVoiceOut *audio_mixeng_backend_add_capture(AudioBackend *be, const audsettings *as,
                                                  const struct audio_capture_ops *ops,
                                                  void *cb_opaque)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    // Without the mixing engine host voices have no mix ring, so there is nothing to tap.
    if (!mixeng_out_on(s)) {
        error_report("audio: Can't capture with mixeng disabled");
        return nullptr;
    }
    if (!audio_validate_settings(as, " when trying to add capture")) {
        return nullptr;
    }
    capture_callback *cb = g_new0(capture_callback, 1);
    cb->ops = *ops;
    cb->opaque = cb_opaque;

    CaptureVoiceOut *cap;
    ZLIST_FOREACH(cap, &s->cap_head, entries)
    {
        // Consumers asking for the same format share one capture and get the same pointer, told
        // apart by their opaque value.
        if (audio_info_matches(&cap->hw.info, as)) {
            ZLIST_INSERT_HEAD(&cap->cb_head, cb, entries);
            return cap;
        }
    }

    cap = g_new0(CaptureVoiceOut, 1);
    HWVoiceOut *hw = &cap->hw;
    hw->s = s;
    ZLIST_INIT(&hw->sw_head);
    ZLIST_INIT(&hw->cap_head);
    ZLIST_INIT(&cap->cb_head);
    audio_pcm_init_info(&hw->info, as);
    hw->clip = audio_clip_for(&hw->info);
    // The ring's length also limits playback: audio_run_out_one stops its extra rounds before a
    // tick could play more than this.
    hw->samples = AUDIO_CAPTURE_RING_FRAMES;
    hw->mix_buf.buffer = g_new0(st_sample, hw->samples);
    hw->mix_buf.size = hw->samples;
    hw->mix_buf.pos = 0;
    cap->buf = g_malloc0(hw->mix_buf.size * hw->info.bytes_per_frame);
    ZLIST_INSERT_HEAD(&s->cap_head, cap, entries);
    // The consumer is listed before the taps are attached, because a tap on an enabled voice sends
    // the enable notice at once.
    ZLIST_INSERT_HEAD(&cap->cb_head, cb, entries);

    // Only the new capture's taps are added: the taps of the others keep
    // what they have mixed.
    HWVoiceOut *hwo;
    ZLIST_FOREACH(hwo, &s->hw_head_out, entries)
    {
        audio_attach_tap(hwo, cap);
    }
    return cap;
}

void audio_mixeng_backend_del_capture(AudioBackend *be, CaptureVoiceOut *cap, void *cb_opaque)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    CaptureVoiceOut *c;
    // The pointer is compared with the known captures before it is used, so a capture that is
    // already gone is ignored.
    ZLIST_FOREACH(c, &s->cap_head, entries)
    {
        if (c == cap) {
            break;
        }
    }
    if (!c) {
        return;
    }
    capture_callback *cb;
    ZLIST_FOREACH(cb, &cap->cb_head, entries)
    {
        // The first consumer with this opaque value is removed, one per call.
        if (cb->opaque == cb_opaque) {
            break;
        }
    }
    if (!cb) {
        return;
    }
    if (cb->ops.destroy) {
        cb->ops.destroy(cb->opaque);
    }
    ZLIST_REMOVE(cb, entries);
    g_free(cb);
    if (!ZLIST_FIRST(&cap->cb_head)) {
        audio_free_capture(cap);
    }
}

void audio_capture_finalize(AudioMixengBackend *s)
{
    CaptureVoiceOut *cap;
    // Drops the consumers still registered, telling each that has a destroy operation, and then
    // their captures. The mixing engine calls this before it tears down the host voices, whose
    // lists the taps are on.
    while ((cap = ZLIST_FIRST(&s->cap_head))) {
        capture_callback *cb;
        while ((cb = ZLIST_FIRST(&cap->cb_head))) {
            ZLIST_REMOVE(cb, entries);
            if (cb->ops.destroy) {
                cb->ops.destroy(cb->opaque);
            }
            g_free(cb);
        }
        audio_free_capture(cap);
    }
}
