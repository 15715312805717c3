// Random bytes handed to the guest under record/replay: logged with the
// generator's result in record, taken from the log in play.  A logged
// length other than the one asked for does not fit the run.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "util/error-report.h"

void replay_save_random(int ret, void *buf, size_t len)
{
    assert(replay_mutex_locked());
    replay_save_instructions();
    replay_put_event(EVENT_RANDOM);
    replay_put_dword(uint32_t(ret));
    replay_put_array(static_cast<const uint8_t *>(buf), len);
}

int replay_read_random(void *buf, size_t len)
{
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_RANDOM)) {
        error_report("Missing random event in the replay log");
        exit(1);
    }
    int ret = int(replay_get_dword());
    size_t got = replay_get_array(static_cast<uint8_t *>(buf), len, "a random byte count");
    if (got != len) {
        replay_log_does_not_fit("a random byte count");
    }
    replay_finish_event();
    return ret;
}
