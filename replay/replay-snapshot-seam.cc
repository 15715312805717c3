// What snapshots ask of record/replay until record/replay exists: no event
// queue, so nothing is ever pending and flushing has nothing to run; the
// instruction count is the raw counter, which nothing reads while the mode
// stays off.
#include "util/osdep.h"
#include "replay/replay.h"
#include "accel/tcg/icount.h"

static bool events_pending_for_test;

bool replay_can_snapshot(void)
{
    return !events_pending_for_test;
}

void replay_flush_events(void)
{
}

uint64_t replay_get_current_icount(void)
{
    return uint64_t(icount_get_raw());
}

void replay_events_pending_set_for_test(bool pending)
{
    events_pending_for_test = pending;
}
