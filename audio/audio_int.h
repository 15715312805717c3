// The mixing engine's records: host voices, card voices, the back end and the
// driver operation table every audio driver fills, and the services that the
// engine offers its drivers.
#pragma once

#include "util/osdep.h"
#include "audio/audio.h"
#include "audio/mixeng.h"
#include "util/queue.h"
#include "util/timer.h"

typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct _GTimer GTimer;

#define TYPE_AUDIO_MIXENG_BACKEND "audio-mixeng-backend"

struct audio_pcm_info {
    AudioFormat af = AUDIO_FORMAT_U8;
    int freq = 0;
    int nchannels = 0;
    int bytes_per_frame = 0;
    int bytes_per_second = 0;
    int swap_endianness = 0;
};

typedef struct STSampleBuffer {
    size_t pos = 0;
    size_t size = 0;
    st_sample *buffer = nullptr;
} STSampleBuffer;

struct audio_callback {
    void *opaque = nullptr;
    audio_callback_fn fn = nullptr;
};

typedef struct AudioMixengBackend AudioMixengBackend;
typedef struct AudioMixengBackendClass AudioMixengBackendClass;
typedef struct HWVoiceOut HWVoiceOut;
typedef struct HWVoiceIn HWVoiceIn;
typedef struct SWVoiceCap SWVoiceCap;

struct HWVoiceOut {
    AudioMixengBackend *s = nullptr;
    bool enabled = false;
    int poll_mode = 0;
    bool pending_disable = false;
    struct audio_pcm_info info = {};
    f_sample *clip = nullptr;
    STSampleBuffer mix_buf = {};
    void *buf_emul = nullptr;
    size_t pos_emul = 0, pending_emul = 0, size_emul = 0;
    size_t samples = 0;
    ZLIST_HEAD(sw_listhead, SWVoiceOut) sw_head = {};
    ZLIST_HEAD(sw_cap_listhead, SWVoiceCap) cap_head = {};
    ZLIST_ENTRY(HWVoiceOut) entries = {};
};

struct HWVoiceIn {
    AudioMixengBackend *s = nullptr;
    bool enabled = false;
    int poll_mode = 0;
    struct audio_pcm_info info = {};
    t_sample *conv = nullptr;
    size_t total_samples_captured = 0;
    STSampleBuffer conv_buf = {};
    void *buf_emul = nullptr;
    size_t pos_emul = 0, pending_emul = 0, size_emul = 0;
    size_t samples = 0;
    ZLIST_HEAD(sw_in_listhead, SWVoiceIn) sw_head = {};
    ZLIST_ENTRY(HWVoiceIn) entries = {};
};

struct SWVoiceOut {
    AudioMixengBackend *s = nullptr;
    struct audio_pcm_info info = {};
    t_sample *conv = nullptr;
    STSampleBuffer resample_buf = {};
    void *rate = nullptr;
    size_t total_hw_samples_mixed = 0;
    bool active = false;
    bool empty = false;
    HWVoiceOut *hw = nullptr;
    char *name = nullptr;
    struct mixeng_volume vol = {};
    struct audio_callback callback = {};
    ZLIST_ENTRY(SWVoiceOut) entries = {};
};

struct SWVoiceIn {
    AudioMixengBackend *s = nullptr;
    bool active = false;
    struct audio_pcm_info info = {};
    void *rate = nullptr;
    size_t total_hw_samples_acquired = 0;
    STSampleBuffer resample_buf = {};
    f_sample *clip = nullptr;
    HWVoiceIn *hw = nullptr;
    char *name = nullptr;
    struct mixeng_volume vol = {};
    struct audio_callback callback = {};
    ZLIST_ENTRY(SWVoiceIn) entries = {};
};

// A consumer of a capture: a copy of its operations and its opaque.
struct capture_callback {
    struct audio_capture_ops ops = {};
    void *opaque = nullptr;
    ZLIST_ENTRY(capture_callback) entries = {};
};

// A tap of a back end's mixed playback in one format: its own host voice,
// which no driver sees, holds a ring the taps mix into; the drained frames
// are clipped into BUF and handed to every consumer.
struct CaptureVoiceOut {
    HWVoiceOut hw = {};
    void *buf = nullptr;
    ZLIST_HEAD(cb_listhead, capture_callback) cb_head = {};
    ZLIST_ENTRY(CaptureVoiceOut) entries = {};
};

// One tap per pair of host playback voice and capture: a card-like voice on
// the capture's host voice that resamples the host voice's mix ring.
struct SWVoiceCap {
    SWVoiceOut sw = {};
    CaptureVoiceOut *cap = nullptr;
    ZLIST_ENTRY(SWVoiceCap) entries = {};
};

#define AUDIO_CAPTURE_RING_FRAMES 16384

struct AudioMixengBackend {
    AudioBackend parent_obj;
    Audiodev *dev = nullptr;
    ZUVOTimer *ts = nullptr;
    GTimer *run_timer = nullptr;
    ZLIST_HEAD(hw_in_listhead, HWVoiceIn) hw_head_in = {};
    ZLIST_HEAD(hw_out_listhead, HWVoiceOut) hw_head_out = {};
    ZLIST_HEAD(cap_listhead, CaptureVoiceOut) cap_head = {};
    int nb_hw_voices_out = 0;
    int nb_hw_voices_in = 0;
    int64_t period_ticks = 0;
    bool timer_running = false;
    uint64_t timer_last = 0;
    // Virtual time from the tick before to this one, which a late tick's
    // run catches up on.
    uint64_t timer_elapsed = 0;
    VMChangeStateEntry *vmse = nullptr;
    // Voice names already reported as having no host driver on this back
    // end: a guest reopening a voice is reported once, then only traced.
    GHashTable *no_driver_reported = nullptr;
};

struct AudioMixengBackendClass {
    AudioBackendClass parent_class;
    int max_voices_out;
    int max_voices_in;
    size_t voice_size_out;
    size_t voice_size_in;
    int (*init_out)(HWVoiceOut *hw, audsettings *as);
    void (*fini_out)(HWVoiceOut *hw);
    size_t (*write)(HWVoiceOut *hw, void *buf, size_t size);
    void (*run_buffer_out)(HWVoiceOut *hw);
    size_t (*buffer_get_free)(HWVoiceOut *hw);
    void *(*get_buffer_out)(HWVoiceOut *hw, size_t *size);
    size_t (*put_buffer_out)(HWVoiceOut *hw, void *buf, size_t size);
    void (*enable_out)(HWVoiceOut *hw, bool enable);
    void (*volume_out)(HWVoiceOut *hw, Volume *vol);
    int (*init_in)(HWVoiceIn *hw, audsettings *as);
    void (*fini_in)(HWVoiceIn *hw);
    size_t (*read)(HWVoiceIn *hw, void *buf, size_t size);
    void (*run_buffer_in)(HWVoiceIn *hw);
    void *(*get_buffer_in)(HWVoiceIn *hw, size_t *size);
    void (*put_buffer_in)(HWVoiceIn *hw, void *buf, size_t size);
    void (*enable_in)(HWVoiceIn *hw, bool enable);
    void (*volume_in)(HWVoiceIn *hw, Volume *vol);
};

DECLARE_OBJ_CHECKERS(AudioMixengBackend, AudioMixengBackendClass, AUDIO_MIXENG_BACKEND,
                     TYPE_AUDIO_MIXENG_BACKEND)

// Pacing on the virtual clock for drivers without a device clock.
typedef struct RateCtl {
    int64_t start_ticks = 0;
    int64_t bytes_sent = 0;
    int64_t peeked_frames = 0;
} RateCtl;

void audio_pcm_init_info(struct audio_pcm_info *info, const audsettings *as);
void audio_pcm_info_clear_buf(struct audio_pcm_info *info, void *buf, int len);

void audio_generic_initialize_buffer_out(HWVoiceOut *hw);
void *audio_generic_get_buffer_out(HWVoiceOut *hw, size_t *size);
size_t audio_generic_put_buffer_out(HWVoiceOut *hw, void *buf, size_t size);
size_t audio_generic_buffer_get_free(HWVoiceOut *hw);
void audio_generic_run_buffer_out(HWVoiceOut *hw);
size_t audio_generic_write(HWVoiceOut *hw, void *buf, size_t size);

void audio_generic_initialize_buffer_in(HWVoiceIn *hw);
void audio_generic_run_buffer_in(HWVoiceIn *hw);
void *audio_generic_get_buffer_in(HWVoiceIn *hw, size_t *size);
void audio_generic_put_buffer_in(HWVoiceIn *hw, void *buf, size_t size);
size_t audio_generic_read(HWVoiceIn *hw, void *buf, size_t size);

void audio_rate_start(RateCtl *rate);
size_t audio_rate_peek_bytes(RateCtl *rate, struct audio_pcm_info *info);
void audio_rate_add_bytes(RateCtl *rate, size_t bytes_used);
size_t audio_rate_get_bytes(RateCtl *rate, struct audio_pcm_info *info, size_t bytes_avail);

// What the mixing engine shares with its capture taps.
extern const struct mixeng_volume audio_nominal_volume;
f_sample *audio_clip_for(const struct audio_pcm_info *info);
void audio_pcm_clip(const struct audio_pcm_info *info, f_sample *clip, void *dst,
                    const st_sample *src, size_t frames);
const char *audio_format_name(AudioFormat fmt);
bool audio_info_matches(const struct audio_pcm_info *info, const audsettings *as);
// Reports "audio: Invalid audio settings<CONTEXT>: ..." and returns false for
// settings out of range.
bool audio_validate_settings(const audsettings *as, const char *context);

// Capture taps, driven by the engine: attached to a new host voice, removed
// with it, following its activity, mixed after it played and drained at the
// end of every run; the back end's captures end with it.
void audio_attach_capture(HWVoiceOut *hw);
void audio_detach_capture(HWVoiceOut *hw);
void audio_capture_follow(HWVoiceOut *hw);
void audio_capture_mix(HWVoiceOut *hw, size_t prev, size_t played);
void audio_run_capture(AudioMixengBackend *s);
void audio_capture_finalize(AudioMixengBackend *s);
void audio_notify_capture(CaptureVoiceOut *cap, audcnotification_e cmd);
CaptureVoiceOut *audio_mixeng_backend_add_capture(AudioBackend *be, const audsettings *as,
                                                  const struct audio_capture_ops *ops,
                                                  void *cb_opaque);
void audio_mixeng_backend_del_capture(AudioBackend *be, CaptureVoiceOut *cap, void *cb_opaque);

// A monitor's record of a running capture ("info capture", "stopcapture").
struct capture_ops {
    void (*info)(void *opaque) = nullptr;
    void (*destroy)(void *opaque) = nullptr;
};
typedef struct CaptureState {
    void *opaque = nullptr;
    struct capture_ops ops = {};
    ZLIST_ENTRY(CaptureState) entries = {};
} CaptureState;

// Starts recording BE's mixed playback into a WAV file at PATH; 0, or -1
// with the reason reported.
int wav_start_capture(AudioBackend *be, CaptureState *s, const char *path, int freq, int bits,
                      int nchannels);

// One engine run: what the timer does each period.
void audio_run(AudioMixengBackend *s, const char *msg);

// The WAV file header shared by the WAV driver and WAV captures: 44 bytes,
// lengths 0 until completed; lengths saturate at 0xFFFFFFFF.
void wav_build_header(uint8_t hdr[44], int freq, int nchannels, int bits);
void wav_header_lengths(uint64_t frames, int bytes_per_frame, uint32_t *rlen, uint32_t *dlen);
// Writes the current lengths into every WAV file still open, leaving each
// ready for more data: the process may end while a card's voice is open.
void audio_wav_complete_open_files(void);
