// Host clock readings under record/replay: a recording logs each reading
// of the HOST and VIRTUAL_RT clocks at its instruction count, and a replay
// returns the logged value, or the last one while none is due.
#include "util/osdep.h"
#include "replay/replay-internal.h"

int64_t replay_save_clock(ReplayClockKind kind, int64_t clock, int64_t raw_icount)
{
    assert(replay_file);
    assert(replay_mutex_locked());
    replay_advance_current_icount(uint64_t(raw_icount));
    replay_put_event(uint8_t(EVENT_CLOCK + unsigned(kind)));
    replay_put_qword(clock);
    return clock;
}

int64_t replay_read_clock(ReplayClockKind kind, int64_t raw_icount)
{
    assert(replay_file);
    assert(replay_mutex_locked());
    assert(kind < REPLAY_CLOCK_COUNT);
    replay_advance_current_icount(uint64_t(raw_icount));
    if (replay_next_event_is(int(EVENT_CLOCK + unsigned(kind)))) {
        int64_t clock = replay_get_qword();
        replay_check_error();
        replay_finish_event();
        replay_state.cached_clock[kind] = clock;
    }
    return replay_state.cached_clock[kind];
}
