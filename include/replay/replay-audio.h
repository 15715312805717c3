// Record/replay of sound: the played frame counts and the captured samples.
// While the mode is off the hooks leave every value as it is.
#pragma once

#include "util/osdep.h"

void replay_audio_out(size_t *played);
void replay_audio_in_start(size_t *nsamples);
void replay_audio_in_sample_lr(uint64_t *left, uint64_t *right);
void replay_audio_in_finish(void);
