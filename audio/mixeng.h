// Sample and rate conversion of the mixing engine: PCM bytes to internal
// frames and back with saturation, linear-interpolation resampling, volume.
#pragma once

#include "util/osdep.h"

// One internal frame; full scale is the signed 32-bit range, so sums of many
// voices stay exact until they are clipped.
struct st_sample {
    int64_t l = 0;
    int64_t r = 0;
};
typedef struct st_sample st_sample;

struct mixeng_volume {
    int mute = 0;
    int64_t r = 0;
    int64_t l = 0;
};

typedef void(t_sample)(st_sample *dst, const void *src, int samples);
typedef void(f_sample)(void *dst, const st_sample *src, int samples);

// [stereo][signed][byte-swapped][size: 8, 16, 32 bits]
extern t_sample *mixeng_conv[2][2][2][3];
extern f_sample *mixeng_clip[2][2][2][3];
// [stereo][byte-swapped]
extern t_sample *mixeng_conv_float[2][2];
extern f_sample *mixeng_clip_float[2][2];

void *st_rate_start(int inrate, int outrate);
void st_rate_flow(void *opaque, st_sample *ibuf, st_sample *obuf, size_t *isamp, size_t *osamp);
void st_rate_flow_mix(void *opaque, st_sample *ibuf, st_sample *obuf, size_t *isamp, size_t *osamp);
void st_rate_stop(void *opaque);
uint32_t st_rate_frames_out(void *opaque, uint32_t frames_in);
uint32_t st_rate_frames_in(void *opaque, uint32_t frames_out);

void mixeng_clear(st_sample *buf, int len);
void mixeng_volume(st_sample *buf, int len, struct mixeng_volume *vol);

void audio_sample_to_uint64(const void *samples, int pos, uint64_t *left, uint64_t *right);
void audio_sample_from_uint64(void *samples, int pos, uint64_t left, uint64_t right);

// The converter's state, for tests that check it stays untouched.
struct rate {
    uint64_t opos = 0;
    uint64_t opos_inc = 0;
    uint32_t ipos = 0;
    st_sample ilast = {};
};
