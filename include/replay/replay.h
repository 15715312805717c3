// What the clocks, timers and the main loop need of record/replay.  Until
// record/replay itself is built the mode stays off: checkpoints always pass
// and the replay mutex is never taken.
#pragma once

#include "util/osdep.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "zapi/zapi-types-replay.h" // ReplayMode

typedef enum ReplayCheckpoint {
    CHECKPOINT_CLOCK_WARP_START = 0,
    CHECKPOINT_CLOCK_WARP_ACCOUNT = 1,
    CHECKPOINT_RESET_REQUESTED = 2,
    CHECKPOINT_SUSPEND_REQUESTED = 3,
    CHECKPOINT_CLOCK_VIRTUAL = 4,
    CHECKPOINT_CLOCK_HOST = 5,
    CHECKPOINT_CLOCK_VIRTUAL_RT = 6,
    CHECKPOINT_INIT = 7,
    CHECKPOINT_RESET = 8,
} ReplayCheckpoint;

typedef enum ReplayClockKind {
    REPLAY_CLOCK_HOST = 0,
    REPLAY_CLOCK_VIRTUAL_RT = 1,
} ReplayClockKind;

extern int replay_mode;

typedef struct ZuvoOpts ZuvoOpts;
// Takes the record/replay keys of the last "-icount" set (null: none).
void replay_configure(ZuvoOpts *opts);
// Takes the initial snapshot of a recording or replay.
void replay_vmstate_init(void);

bool replay_checkpoint(ReplayCheckpoint checkpoint);
// Starts recording or replaying once the machine is built; nothing to do
// while the mode is off.
void replay_start(void);
int64_t replay_save_clock(ReplayClockKind kind, int64_t clock, int64_t raw_icount);
int64_t replay_read_clock(ReplayClockKind kind, int64_t raw_icount);
// What instruction counting needs of the log: its queued asynchronous
// events run, whether an event is next, the instructions to the next
// event (replay only), and the executed ones subtracted from it.
void replay_async_events(void);
bool replay_has_event(void);
int64_t replay_get_instructions(void);
void replay_account_executed_instructions(void);
void replay_mutex_lock(void);
void replay_mutex_unlock(void);
// Ends recording or replaying (closing the log) before the process ends.
void replay_finish(void);
// A shutdown request, which a recording logs with its cause.
void replay_shutdown_request(ShutdownCause cause);

// Random bytes of the guest: recorded into, or read back from, the replay log.
int replay_read_random(void *buf, size_t len);
void replay_save_random(int ret, void *buf, size_t len);

// Input events from the input core: delivered at once while nothing is
// recorded or replayed.
typedef struct ZuvoConsole ZuvoConsole;
typedef struct ZuvoInputEvent ZuvoInputEvent;
void replay_input_event(ZuvoConsole *src, ZuvoInputEvent *evt);
void replay_input_sync_event(void);
// Whether asynchronous events are recorded or replayed.
bool replay_events_enabled(void);
// A one-shot bottom half in CTX; through the event queue of record/replay
// when events are recorded or replayed.
void replay_bh_schedule_oneshot_event(AioContext *ctx, ZEMUBHFunc *cb, void *opaque);
// Schedules BH as an asynchronous event (a plain schedule in this build).
void replay_bh_schedule_event(ZUVOBH *bh);
// The id of the next block request of the record/replay filter (0 while
// events are not recorded or replayed), and the completion BH of request
// ID handed to the event queue (a plain schedule while none exists).
uint64_t blkreplay_next_id(void);
void replay_block_event(ZUVOBH *bh, uint64_t id);
// For the tests of the layers that skip work under record/replay: makes
// replay_events_enabled answer ENABLED, without any log behind it.
void replay_events_set_enabled_for_test(bool enabled);

// Snapshots under record/replay: whether one may be taken now (not while
// events are queued), running the queued events, and the guest's
// instruction count.
bool replay_can_snapshot(void);
void replay_flush_events(void);
uint64_t replay_get_current_icount(void);
// For the tests of the snapshot refusals: makes replay_can_snapshot
// answer as if events were queued (PENDING) or not.
void replay_events_pending_set_for_test(bool pending);
