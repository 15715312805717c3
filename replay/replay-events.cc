// Asynchronous events as record/replay sees them.  No replay log can be
// opened in this build, so events are never recorded or replayed and a
// scheduled event is a plain bottom half; the tests can claim events are
// on, to check what other layers leave out then, but no event may then be
// scheduled, since there is no queue to put it in.
#include "util/osdep.h"
#include "replay/replay.h"

static bool events_enabled_for_test;
// The block request counter of a recording; untouched while none runs.
static uint64_t block_request_id;

bool replay_events_enabled(void)
{
    return replay_mode != REPLAY_MODE_NONE || events_enabled_for_test;
}

void replay_bh_schedule_oneshot_event(AioContext *ctx, ZEMUBHFunc *cb, void *opaque)
{
    if (replay_events_enabled()) {
        fprintf(stderr, "%s: no replay event queue exists\n", __func__);
        abort();
    }
    aio_bh_schedule_oneshot(ctx, cb, opaque);
}

void replay_bh_schedule_event(ZUVOBH *bh)
{
    if (replay_events_enabled()) {
        fprintf(stderr, "%s: no replay event queue exists\n", __func__);
        abort();
    }
    zuvo_bh_schedule(bh);
}

uint64_t blkreplay_next_id(void)
{
    if (replay_events_enabled()) {
        return block_request_id++;
    }
    return 0;
}

void replay_block_event(ZUVOBH *bh, uint64_t id)
{
    if (replay_events_enabled()) {
        fprintf(stderr, "%s: no replay event queue exists for request %" PRIu64 "\n", __func__,
                id);
        abort();
    }
    zuvo_bh_schedule(bh);
}

void replay_events_set_enabled_for_test(bool enabled)
{
    events_enabled_for_test = enabled;
}
