// Sound under record/replay: the number of frames a voice played and the
// samples it captured are logged, and a replay takes them from the log.
// A logged capture count is bounded by the room the engine offers.
#include "util/osdep.h"
#include "replay/replay-audio.h"
#include "replay/replay-internal.h"
#include "util/error-report.h"

void replay_audio_out(size_t *played)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_OUT);
        replay_put_qword(int64_t(*played));
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        replay_account_executed_instructions();
        if (!replay_next_event_is(EVENT_AUDIO_OUT)) {
            error_report("Missing audio out event in the replay log");
            abort();
        }
        // The engine bounds the count by what the voice had to play.
        *played = size_t(replay_get_qword());
        replay_finish_event();
    }
}

void replay_audio_in_start(size_t *nsamples)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_IN);
        replay_put_qword(int64_t(*nsamples));
        replay_state.n_audio_samples = *nsamples;
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        replay_account_executed_instructions();
        if (!replay_next_event_is(EVENT_AUDIO_IN)) {
            error_report("Missing audio in event in the replay log");
            abort();
        }
        uint64_t logged = uint64_t(replay_get_qword());
        if (logged > *nsamples) {
            replay_log_does_not_fit("an audio sample count");
        }
        *nsamples = size_t(logged);
        replay_state.n_audio_samples = *nsamples;
    }
}

void replay_audio_in_sample_lr(uint64_t *left, uint64_t *right)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_put_qword(int64_t(*left));
        replay_put_qword(int64_t(*right));
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        *left = uint64_t(replay_get_qword());
        *right = uint64_t(replay_get_qword());
    } else {
        return;
    }
    assert(replay_state.n_audio_samples > 0);
    replay_state.n_audio_samples--;
}

void replay_audio_in_finish(void)
{
    assert(replay_state.n_audio_samples == 0);
    if (replay_mode == REPLAY_MODE_PLAY) {
        replay_finish_event();
    }
}
