// Record/replay hooks of the mixing engine.  Recording and replaying are not
// part of this build (the mode stays off), so a count or sample passes
// through unchanged; the remembered sample count still guards the protocol.
#include "util/osdep.h"
#include "replay/replay-audio.h"

static size_t audio_in_samples_left;

void replay_audio_out(size_t *played)
{
    assert(played);
}

void replay_audio_in_start(size_t *nsamples)
{
    assert(nsamples);
    audio_in_samples_left = *nsamples;
}

void replay_audio_in_sample_lr(uint64_t *left, uint64_t *right)
{
    assert(left && right);
    assert(audio_in_samples_left > 0);
    audio_in_samples_left--;
}

void replay_audio_in_finish(void)
{
    assert(audio_in_samples_left == 0);
}
