// Record/replay: what the clocks, timers, the execution engine, the main
// loop and the input sources need of the replay log.  With the mode "none"
// checkpoints pass, inputs go straight through and the mutex is not taken.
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
    CHECKPOINT_COUNT = 9,
} ReplayCheckpoint;

typedef enum ReplayClockKind {
    REPLAY_CLOCK_HOST = 0,
    REPLAY_CLOCK_VIRTUAL_RT = 1,
    REPLAY_CLOCK_COUNT = 2,
} ReplayClockKind;

typedef enum ReplayAsyncEventKind {
    REPLAY_ASYNC_EVENT_BH = 0,
    REPLAY_ASYNC_EVENT_BH_ONESHOT = 1,
    REPLAY_ASYNC_EVENT_INPUT = 2,
    REPLAY_ASYNC_EVENT_INPUT_SYNC = 3,
    REPLAY_ASYNC_EVENT_CHAR_READ = 4,
    REPLAY_ASYNC_EVENT_BLOCK = 5,
    REPLAY_ASYNC_EVENT_NET = 6,
    REPLAY_ASYNC_COUNT = 7,
} ReplayAsyncEventKind;

extern int replay_mode;

typedef struct ZUVOTimer ZUVOTimer;
// The replay breakpoint: the count at which a replay stops (all ones when
// none is set) and the timer the accounting arms when it is reached.
extern uint64_t replay_break_icount;
extern ZUVOTimer *replay_break_timer;

// Reverse debugging of a replay (play mode only; the replay mutex held
// where it changes the breakpoint).  replay_break sets the one-shot break
// at ICOUNT with the timer callback that runs when it is reached;
// replay_seek puts the run at ICOUNT through the nearest snapshot and stops
// there with CALLBACK.  The reverse step and continue of the debugger stub
// return false when they cannot start.
typedef void ZUVOTimerCB(void *opaque);
typedef struct Error Error;
void replay_break(uint64_t icount, ZUVOTimerCB *callback, void *opaque);
void replay_delete_break(void);
// The break callbacks: a pause, and the debug stop the debugger reports.
void replay_stop_vm(void *opaque);
void replay_stop_vm_debug(void *opaque);
bool replay_seek(int64_t icount, ZUVOTimerCB *callback, Error **errp);
bool replay_reverse_step(void);
bool replay_reverse_continue(void);
// Whether a reverse step or continue is in progress; a debugger breakpoint
// or watchpoint hit during one, which only records the count.
bool replay_running_debug(void);
void replay_breakpoint(void);
// A debugger connection opened: without the snapshot of "rrsnapshot" a
// replay takes one ("start_debugging") to go back to.
void replay_gdb_attached(void);

typedef struct ZuvoOpts ZuvoOpts;
// Takes the record/replay keys of the last "-icount" set (null: none).
void replay_configure(ZuvoOpts *opts);
// Takes the initial snapshot of a recording or replay.
void replay_vmstate_init(void);

// Records an error naming FEATURE, which cannot be recorded or replayed;
// replay_start reports the latest one.
void replay_add_blocker(const char *feature);
// The log's file name, or null.
const char *replay_get_filename(void);

bool replay_checkpoint(ReplayCheckpoint checkpoint);
// Starts recording or replaying once the machine is built: refuses the
// blockers and a run without instruction counting, then routes the
// asynchronous events through the log.
void replay_start(void);
// Whether a pending exception or interrupt may be delivered now (record:
// logs it; play: only where the log has it); whether the log has one next.
bool replay_exception(void);
bool replay_has_exception(void);
bool replay_interrupt(void);
bool replay_has_interrupt(void);
bool replay_mutex_locked(void);
// Ends the process on a divergence between the log and the run.
[[noreturn]] void replay_sync_error(const char *error);
// Ends a replay whose log names what this run cannot hold (a device that
// does not exist, a length other than the one asked for), with status 1.
[[noreturn]] void replay_log_does_not_fit(const char *what);
int64_t replay_save_clock(ReplayClockKind kind, int64_t clock, int64_t raw_icount);
int64_t replay_read_clock(ReplayClockKind kind, int64_t raw_icount);
// What instruction counting needs of the log: its queued asynchronous
// events run, whether an event is next, the instructions to the next
// event (replay only), and the executed ones subtracted from it.
void replay_async_events(void);
bool replay_has_event(void);
int64_t replay_get_instructions(void);
void replay_account_executed_instructions(void);
// In a replay, before the vCPU runs on: an expired timer of the virtual
// clock still waiting when the next record of instructions is due has no
// checkpoint in the log, which ends the replay with a synchronisation error
// naming it.
void replay_check_waiting_timers(void);
// The vCPU, with no instruction left to run, refused every request in
// INTERRUPT_REQUEST.  In a replay whose log delivers an interrupt next,
// nothing can change the CPU's state before that record any more: the
// replay has left the recording's path and ends with a synchronisation
// error instead of waiting for good.
void replay_check_refused_interrupt(int interrupt_request);
// The vCPU ran the instruction at which the log delivers an exception, and
// it raised none: the replay has left the recording's path and ends with a
// synchronisation error instead of running on outside the count.
void replay_check_missing_exception(void);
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
// recorded or replayed, queued in record, replaced by the log's in play.
typedef struct ZuvoConsole ZuvoConsole;
typedef struct ZuvoInputEvent ZuvoInputEvent;
void replay_input_event(ZuvoConsole *src, ZuvoInputEvent *evt);
void replay_input_sync_event(void);
// Queue an input event (taking EVT) or the end of an input batch.
void replay_add_input_event(ZuvoInputEvent *evt);
void replay_add_input_sync_event(void);
// Whether asynchronous events are recorded or replayed.
bool replay_events_enabled(void);
// A one-shot bottom half in CTX; through the event queue of record/replay
// when events are recorded or replayed.
void replay_bh_schedule_oneshot_event(AioContext *ctx, ZEMUBHFunc *cb, void *opaque);
// Schedules BH as an asynchronous event (a plain schedule while events are
// not recorded or replayed).
void replay_bh_schedule_event(ZUVOBH *bh);
// The id of the next block request of the record/replay filter (0 while
// events are not recorded or replayed), and the completion BH of request
// ID handed to the event queue (a plain schedule while events are off).
uint64_t blkreplay_next_id(void);
void replay_block_event(ZUVOBH *bh, uint64_t id);
// For the tests of the layers that skip work under record/replay: makes
// replay_events_enabled answer ENABLED, without any log behind it.
void replay_events_set_enabled_for_test(bool enabled);
// Whether the event queue holds anything.
bool replay_has_events(void);

// Snapshots under record/replay: whether one may be taken now (not while
// events are queued), running the queued events, and the guest's
// instruction count.
bool replay_can_snapshot(void);
void replay_flush_events(void);
uint64_t replay_get_current_icount(void);
// For the tests of the snapshot refusals: makes replay_can_snapshot
// answer as if events were queued (PENDING) or not.
void replay_events_pending_set_for_test(bool pending);
