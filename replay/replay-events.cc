// The queue of asynchronous events: bottom halves, block completions,
// console input, character-device input and network packets that would run
// at a host-dependent moment wait here while record/replay is on, and run
// where the log says.  In record they are logged and run at the engine's
// processing points; in play the log's events are matched against the
// queue (bottom halves by the instruction count they were scheduled at).
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "ui/input.h"
#include "util/error-report.h"

// One queued or logged piece of work. What opaque holds depends on the kind: a bottom half, a
// callback, an input event or a handler's own data. Only the one-shot kind uses opaque2, for the
// callback's argument. The id is the scheduling instruction count for bottom halves, the request
// number for block completions and 0 otherwise.
typedef struct Event {
    ReplayAsyncEventKind event_kind = REPLAY_ASYNC_EVENT_BH;
    void *opaque = nullptr;
    void *opaque2 = nullptr;
    uint64_t id = 0;
    ZTAILQ_ENTRY(Event) events = {};
} Event;

static ZTAILQ_HEAD(, Event) events_list = ZTAILQ_HEAD_INITIALIZER(events_list);
static bool events_enabled;
// Widens only what replay_events_enabled reports; queueing itself still depends on events_enabled.
static bool events_enabled_for_test;
static bool events_pending_for_test;

// Runs the work and disposes of an input payload, but leaves the Event itself to the caller, which
// may have it on the stack.
static void replay_run_event(Event *event)
{
    switch (event->event_kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BLOCK:
        aio_bh_call(static_cast<ZUVOBH *>(event->opaque));
        break;
    case REPLAY_ASYNC_EVENT_BH_ONESHOT:
        reinterpret_cast<ZEMUBHFunc *>(event->opaque)(event->opaque2);
        break;
    case REPLAY_ASYNC_EVENT_INPUT: {
        ZuvoInputEvent *evt = static_cast<ZuvoInputEvent *>(event->opaque);
        // The source console is not kept when input is queued, so delivery passes null.
        zuvo_input_event_send_impl(nullptr, evt);
        delete evt;
        break;
    }
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        zuvo_input_event_sync_impl();
        break;
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        replay_event_char_read_run(event->opaque);
        break;
    case REPLAY_ASYNC_EVENT_NET:
        replay_event_net_run(event->opaque);
        break;
    default:
        error_report("Replay: invalid async event ID (%d) in the queue", int(event->event_kind));
        exit(1);
    }
}

void replay_enable_events(void)
{
    // With the mode off the flag stays clear, so the scheduling functions below keep to the
    // ordinary bottom-half calls.
    if (replay_mode != REPLAY_MODE_NONE) {
        events_enabled = true;
    }
}

bool replay_events_enabled(void)
{
    return events_enabled || events_enabled_for_test;
}

bool replay_has_events(void)
{
    return !ZTAILQ_EMPTY(&events_list);
}

void replay_flush_events(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    // Events that a callback queues meanwhile join the tail and are drained by this same loop.
    while (!ZTAILQ_EMPTY(&events_list)) {
        Event *event = ZTAILQ_FIRST(&events_list);
        replay_run_event(event);
        ZTAILQ_REMOVE(&events_list, event, events);
        delete event;
    }
}

bool replay_can_snapshot(void)
{
    if (events_pending_for_test) {
        return false;
    }
    return replay_mode == REPLAY_MODE_NONE || !replay_has_events();
}

// Queues the work, or runs it at once in the caller when no log is open, the mode is off or events
// are disabled. Either way an input event passes to the queue, which deletes it after delivery, so
// it must come from new. The replay mutex is needed only on the queueing path.
void replay_add_event(ReplayAsyncEventKind event_kind, void *opaque, void *opaque2, uint64_t id)
{
    assert(event_kind < REPLAY_ASYNC_COUNT);
    if (!replay_file || replay_mode == REPLAY_MODE_NONE || !events_enabled) {
        Event tmp = {.event_kind = event_kind, .opaque = opaque, .opaque2 = opaque2, .id = id};
        replay_run_event(&tmp);
        return;
    }
    Event *event =
        new Event{.event_kind = event_kind, .opaque = opaque, .opaque2 = opaque2, .id = id};
    assert(replay_mutex_locked());
    ZTAILQ_INSERT_TAIL(&events_list, event, events);
    // Leave the execution loop so that the event is reached soon.
    if (CPUState *cpu = ZTAILQ_FIRST(&cpus_queue)) {
        cpu_exit(cpu);
    }
}

void replay_bh_schedule_event(ZUVOBH *bh)
{
    if (events_enabled) {
        replay_add_event(REPLAY_ASYNC_EVENT_BH, bh, nullptr, replay_get_current_icount());
    } else {
        // Not left to replay_add_event, which with events disabled would run the bottom half
        // inside this call instead of deferring it.
        zuvo_bh_schedule(bh);
    }
}

void replay_bh_schedule_oneshot_event(AioContext *ctx, ZEMUBHFunc *cb, void *opaque)
{
    if (events_enabled) {
        replay_add_event(REPLAY_ASYNC_EVENT_BH_ONESHOT, reinterpret_cast<void *>(cb), opaque,
                         replay_get_current_icount());
    } else {
        aio_bh_schedule_oneshot_full(ctx, cb, opaque, "cb");
    }
}

void replay_block_event(ZUVOBH *bh, uint64_t id)
{
    if (events_enabled) {
        replay_add_event(REPLAY_ASYNC_EVENT_BLOCK, bh, nullptr, id);
    } else {
        zuvo_bh_schedule(bh);
    }
}

uint64_t blkreplay_next_id(void)
{
    if (replay_events_enabled()) {
        // Numbers requests in the order they are issued, so a replay issuing them in the same
        // order gives each the id that was logged. While events are off, the counter does not
        // move.
        return replay_state.block_request_id++;
    }
    return 0;
}

void replay_add_input_event(ZuvoInputEvent *evt)
{
    replay_add_event(REPLAY_ASYNC_EVENT_INPUT, evt, nullptr, 0);
}

void replay_add_input_sync_event(void)
{
    replay_add_event(REPLAY_ASYNC_EVENT_INPUT_SYNC, nullptr, nullptr, 0);
}

static void replay_save_event(Event *event)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    // The kind is folded into the event code: with EVENT_ASYNC at 3, a block completion (kind 5)
    // is written as byte 8, followed by its id as a qword.
    replay_put_event(uint8_t(EVENT_ASYNC + unsigned(event->event_kind)));
    switch (event->event_kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BH_ONESHOT:
    case REPLAY_ASYNC_EVENT_BLOCK:
        replay_put_qword(int64_t(event->id));
        break;
    case REPLAY_ASYNC_EVENT_INPUT:
        replay_save_input_event(static_cast<ZuvoInputEvent *>(event->opaque));
        break;
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        break;
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        replay_event_char_read_save(event->opaque);
        break;
    case REPLAY_ASYNC_EVENT_NET:
        replay_event_net_save(event->opaque);
        break;
    default:
        error_report("Unknown ID %" PRIu64 " of replay event", event->id);
        exit(1);
    }
}

void replay_save_events(void)
{
    assert(replay_mutex_locked());
    while (!ZTAILQ_EMPTY(&events_list)) {
        Event *event = ZTAILQ_FIRST(&events_list);
        // Saving must come before running: running deletes an input event, and whatever the
        // callback logs itself has to follow this record.
        replay_save_event(event);
        replay_run_event(event);
        ZTAILQ_REMOVE(&events_list, event, events);
        delete event;
    }
}

// The event at the read position, built from the log or found in the
// queue; null when its work has not been scheduled yet in this run.
static Event *replay_read_event(void)
{
    ReplayAsyncEventKind kind = ReplayAsyncEventKind(replay_state.data_kind - EVENT_ASYNC);
    switch (kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BH_ONESHOT:
    case REPLAY_ASYNC_EVENT_BLOCK:
        // UINT64_MAX means the id is still in the log. Once read it is kept, because a failed
        // match leaves the record current and the next attempt must not consume another qword.
        if (replay_state.read_event_id == UINT64_MAX) {
            replay_state.read_event_id = uint64_t(replay_get_qword());
        }
        break;
    case REPLAY_ASYNC_EVENT_INPUT:
        // Input, character and network events carry their whole payload in the log, so they are
        // rebuilt from it and never looked up in the queue.
        return new Event{.event_kind = kind, .opaque = replay_read_input_event()};
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        return new Event{.event_kind = kind};
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        return new Event{.event_kind = kind, .opaque = replay_event_char_read_load()};
    case REPLAY_ASYNC_EVENT_NET:
        return new Event{.event_kind = kind, .opaque = replay_event_net_load()};
    default:
        error_report("Unknown ID %d of replay event", int(kind));
        exit(1);
    }
    Event *event;
    ZTAILQ_FOREACH(event, &events_list, events)
    {
        // Entries that do not match are skipped and stay queued. If the log asks for a bottom half
        // with id 500 and the queue holds 480 and then 500, the second is taken. Of two with equal
        // kind and id, the earlier queued one wins.
        if (event->event_kind == kind &&
            (replay_state.read_event_id == UINT64_MAX || replay_state.read_event_id == event->id)) {
            ZTAILQ_REMOVE(&events_list, event, events);
            return event;
        }
    }
    return nullptr;
}

void replay_read_events(void)
{
    assert(replay_mutex_locked());
    while (replay_state.data_kind >= EVENT_ASYNC && replay_state.data_kind <= EVENT_ASYNC_LAST) {
        Event *event = replay_read_event();
        if (!event) {
            // The record stays unread, with its id remembered, so a later call retries it once the
            // work has been queued.
            break;
        }
        // Moves to the next record before the callback runs, so that anything the callback reads
        // from the log starts after this event. The payload or id has been consumed by now, as
        // this requires.
        replay_finish_event();
        replay_state.read_event_id = UINT64_MAX;
        replay_run_event(event);
        delete event;
    }
}

void replay_init_events(void)
{
    // Has to happen before the first asynchronous record is read: any other value would pass for
    // an id already fetched, and the qword would be left in the log.
    replay_state.read_event_id = UINT64_MAX;
}

void replay_finish_events(void)
{
    // Cleared before the flush, so that work scheduled by the flushed callbacks is not queued
    // again.
    events_enabled = false;
    replay_flush_events();
}

void replay_events_set_enabled_for_test(bool enabled)
{
    events_enabled_for_test = enabled;
}

void replay_events_pending_set_for_test(bool pending)
{
    events_pending_for_test = pending;
}
