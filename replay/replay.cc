// Record/replay as the runtime library sees it.  No replay log can be opened
// yet, so the mode is always off: what an active mode would need aborts
// instead of inventing events.
#include "util/osdep.h"
#include "replay/replay.h"

int replay_mode = REPLAY_MODE_NONE;

ZUVO_NORETURN static void replay_no_log(const char *func)
{
    fprintf(stderr, "%s: no replay log is open\n", func);
    abort();
}

bool replay_checkpoint(ReplayCheckpoint)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return true;
    }
    replay_no_log(__func__);
}

int64_t replay_save_clock(ReplayClockKind, int64_t clock, int64_t)
{
    if (replay_mode != REPLAY_MODE_RECORD) {
        return clock;
    }
    replay_no_log(__func__);
}

int64_t replay_read_clock(ReplayClockKind, int64_t)
{
    replay_no_log(__func__);
}

void replay_async_events(void)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        replay_no_log(__func__);
    }
}

bool replay_has_event(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return false;
    }
    replay_no_log(__func__);
}

int64_t replay_get_instructions(void)
{
    replay_no_log(__func__);
}

void replay_account_executed_instructions(void)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        replay_no_log(__func__);
    }
}

void replay_mutex_lock(void)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        replay_no_log(__func__);
    }
}

void replay_mutex_unlock(void)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        replay_no_log(__func__);
    }
}

int replay_read_random(void *, size_t)
{
    replay_no_log(__func__);
}

void replay_save_random(int, void *, size_t)
{
    replay_no_log(__func__);
}

void replay_shutdown_request(ShutdownCause)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_no_log(__func__);
    }
}

void replay_start(void)
{
    // Record/replay cannot be switched on in this build, so there is no log
    // to open.
    g_assert(replay_mode == REPLAY_MODE_NONE);
}

void replay_finish(void)
{
    // Without a log there is nothing to close before the process ends.
}
