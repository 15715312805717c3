// Run control: the run state and its transition table, change-state
// handlers, starting and stopping the machine, the requests posted for the
// main loop and the actions configured for reboot, shutdown and panic.
// Everything runs under the BZL except the stop request (its own lock) and
// the shutdown request (release store, consumed by an atomic exchange).
#include "util/osdep.h"
#include "target/i386/cpu-arch.h"
#include "system/runstate.h"
#include "block/export.h"
#include "monitor/monitor.h"
#include "net/net-config.h"
#include "system/cpus.h"
#include "system/cpu-timers.h"
#include "system/bzl.h"
#include "hw/core/cpu.h"
#include "hw/core/boards.h"
#include "hw/core/resettable.h"
#include "replay/replay.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/thread.h"
#include "util/module.h"
#include "util/osdep-host.h"
#include "zom/object_interfaces.h"
#include "zapi/zapi-commands-run-state.h"
#include "zapi/zapi-events-run-state.h"
#include "trace/trace-system.h"
#include "accel/tcg/cpu-work.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/job.h"
#include "crypto/init.h"
#include "zapi/util.h"
#include "ui/console.h"
#include "audio/audio.h"
#include "migration/migration.h"

#include <iterator>

namespace
{

// One permitted change of run state. Pairs are directed: the way back needs its own row.
struct RunStateTransition {
    RunState from;
    RunState to;
};

constexpr RunStateTransition runstate_transitions_def[] = {
    {RUN_STATE_DEBUG, RUN_STATE_RUNNING},
    {RUN_STATE_DEBUG, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_DEBUG, RUN_STATE_PRELAUNCH},
    {RUN_STATE_DEBUG, RUN_STATE_SUSPENDED},

    {RUN_STATE_INMIGRATE, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_INMIGRATE, RUN_STATE_IO_ERROR},
    {RUN_STATE_INMIGRATE, RUN_STATE_PAUSED},
    {RUN_STATE_INMIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_INMIGRATE, RUN_STATE_SHUTDOWN},
    {RUN_STATE_INMIGRATE, RUN_STATE_SUSPENDED},
    {RUN_STATE_INMIGRATE, RUN_STATE_WATCHDOG},
    {RUN_STATE_INMIGRATE, RUN_STATE_GUEST_PANICKED},
    {RUN_STATE_INMIGRATE, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_INMIGRATE, RUN_STATE_PRELAUNCH},
    {RUN_STATE_INMIGRATE, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_INMIGRATE, RUN_STATE_COLO},

    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_PAUSED},
    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_PRELAUNCH},

    {RUN_STATE_IO_ERROR, RUN_STATE_RUNNING},
    {RUN_STATE_IO_ERROR, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_IO_ERROR, RUN_STATE_PRELAUNCH},

    {RUN_STATE_PAUSED, RUN_STATE_RUNNING},
    {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_PAUSED, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_PAUSED, RUN_STATE_PRELAUNCH},
    {RUN_STATE_PAUSED, RUN_STATE_COLO},
    {RUN_STATE_PAUSED, RUN_STATE_SUSPENDED},

    {RUN_STATE_POSTMIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_POSTMIGRATE, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH},

    {RUN_STATE_PRELAUNCH, RUN_STATE_RUNNING},
    {RUN_STATE_PRELAUNCH, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_PRELAUNCH, RUN_STATE_INMIGRATE},
    {RUN_STATE_PRELAUNCH, RUN_STATE_SUSPENDED},

    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_PAUSED},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_COLO},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_IO_ERROR},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_SHUTDOWN},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_SUSPENDED},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_WATCHDOG},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_GUEST_PANICKED},

    {RUN_STATE_RESTORE_VM, RUN_STATE_RUNNING},
    {RUN_STATE_RESTORE_VM, RUN_STATE_PRELAUNCH},
    {RUN_STATE_RESTORE_VM, RUN_STATE_SUSPENDED},

    {RUN_STATE_RUNNING, RUN_STATE_DEBUG},
    {RUN_STATE_RUNNING, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_RUNNING, RUN_STATE_IO_ERROR},
    {RUN_STATE_RUNNING, RUN_STATE_PAUSED},
    {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_RUNNING, RUN_STATE_RESTORE_VM},
    {RUN_STATE_RUNNING, RUN_STATE_SAVE_VM},
    {RUN_STATE_RUNNING, RUN_STATE_SHUTDOWN},
    {RUN_STATE_RUNNING, RUN_STATE_WATCHDOG},
    {RUN_STATE_RUNNING, RUN_STATE_GUEST_PANICKED},
    {RUN_STATE_RUNNING, RUN_STATE_COLO},
    {RUN_STATE_RUNNING, RUN_STATE_SUSPENDED},

    {RUN_STATE_SAVE_VM, RUN_STATE_RUNNING},
    {RUN_STATE_SAVE_VM, RUN_STATE_SUSPENDED},

    {RUN_STATE_SHUTDOWN, RUN_STATE_PAUSED},
    {RUN_STATE_SHUTDOWN, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_SHUTDOWN, RUN_STATE_PRELAUNCH},
    {RUN_STATE_SHUTDOWN, RUN_STATE_COLO},

    {RUN_STATE_SUSPENDED, RUN_STATE_RUNNING},
    {RUN_STATE_SUSPENDED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_SUSPENDED, RUN_STATE_PRELAUNCH},
    {RUN_STATE_SUSPENDED, RUN_STATE_COLO},
    {RUN_STATE_SUSPENDED, RUN_STATE_PAUSED},
    {RUN_STATE_SUSPENDED, RUN_STATE_SAVE_VM},
    {RUN_STATE_SUSPENDED, RUN_STATE_RESTORE_VM},
    {RUN_STATE_SUSPENDED, RUN_STATE_SHUTDOWN},

    {RUN_STATE_WATCHDOG, RUN_STATE_RUNNING},
    {RUN_STATE_WATCHDOG, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_WATCHDOG, RUN_STATE_PRELAUNCH},
    {RUN_STATE_WATCHDOG, RUN_STATE_COLO},

    {RUN_STATE_GUEST_PANICKED, RUN_STATE_RUNNING},
    {RUN_STATE_GUEST_PANICKED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_GUEST_PANICKED, RUN_STATE_PRELAUNCH},

    {RUN_STATE_COLO, RUN_STATE_RUNNING},
    {RUN_STATE_COLO, RUN_STATE_PRELAUNCH},
    {RUN_STATE_COLO, RUN_STATE_SHUTDOWN},

    {RUN_STATE__MAX, RUN_STATE__MAX},
};
// 85 real pairs plus the closing RUN_STATE__MAX row, so adding or removing a row means changing
// this count too.
static_assert(std::size(runstate_transitions_def) == 85 + 1);

RunState current_run_state = RUN_STATE_PRELAUNCH;
// Lookup table indexed [from][to]. It is all false until runstate_init fills it, so a change of
// state before that would abort.
bool runstate_valid_transitions[RUN_STATE__MAX][RUN_STATE__MAX];
// Remembers, while the machine is stopped, that it was suspended rather than running, so that the
// next start returns it to the suspended state.
int vm_was_suspended;

// The stop request may be posted without the BZL, so it has its own lock.
constinit ZuvoMutex vmstop_lock = {.lock = SRWLOCK_INIT, .initialized = true};
// RUN_STATE__MAX means that no stop is pending. There is one slot, so a later request replaces an
// earlier one that has not been taken.
RunState vmstop_requested = RUN_STATE__MAX;

ShutdownCause reset_requested;
// Holds a ShutdownCause, with 0 for none. A second request made before the main loop looks
// overwrites the first cause.
int shutdown_requested;
int shutdown_exit_code;
int shutdown_signal;
pid_t shutdown_pid;
// Set for a quit command, a forced request or a signal, and not cleared again in this file.
bool force_shutdown;
int powerdown_requested;
int debug_requested;
int suspend_requested;
WakeupReason wakeup_reason;
// One bit per wake-up reason. All are enabled at first except the "none" value, which is no real
// reason.
uint32_t wakeup_reason_mask = ~(1u << ZUVO_WAKEUP_REASON_NONE);
bool wakeup_suspend_enabled;

NotifierList powerdown_notifiers = NOTIFIER_LIST_INITIALIZER(powerdown_notifiers);
NotifierList suspend_notifiers = NOTIFIER_LIST_INITIALIZER(suspend_notifiers);
NotifierList wakeup_notifiers = NOTIFIER_LIST_INITIALIZER(wakeup_notifiers);
NotifierList shutdown_notifiers = NOTIFIER_LIST_INITIALIZER(shutdown_notifiers);
NotifierList exit_notifiers = NOTIFIER_LIST_INITIALIZER(exit_notifiers);

// Sorted by ascending priority; vm_state_notify walks it forwards on start and backwards on stop.
ZTAILQ_HEAD(, VMChangeStateEntry)
vm_change_state_head = ZTAILQ_HEAD_INITIALIZER(vm_change_state_head);

} // namespace

RebootAction reboot_action = REBOOT_ACTION_RESET;
ShutdownAction shutdown_action = SHUTDOWN_ACTION_POWEROFF;
PanicAction panic_action = PANIC_ACTION_SHUTDOWN;

// ---- The run state --------------------------------------------------------

void runstate_init(void)
{
    // Wipes the whole table, so runstate_replay_enable has to be called after this, or the
    // transition it adds is lost.
    memset(runstate_valid_transitions, 0, sizeof(runstate_valid_transitions));
    // The loop ends at the RUN_STATE__MAX row, which must stay last in the table.
    for (const RunStateTransition *p = runstate_transitions_def; p->from != RUN_STATE__MAX; p++) {
        runstate_valid_transitions[p->from][p->to] = true;
    }
}

void runstate_replay_enable(void)
{
    assert(replay_mode != REPLAY_MODE_NONE);
    if (replay_mode == REPLAY_MODE_PLAY) {
        // A replay may pass through a shutdown the recording resumed from.
        runstate_valid_transitions[RUN_STATE_SHUTDOWN][RUN_STATE_RUNNING] = true;
    }
}

bool runstate_check(RunState state)
{
    return current_run_state == state;
}

// The single place that moves the state along the table. A pair that is not listed is a
// programming error and aborts the process, so callers must know that the change is allowed.
void runstate_set(RunState new_state)
{
    assert(new_state < RUN_STATE__MAX);
    trace_runstate_set(current_run_state, zapi_enum_lookup(&RunState_lookup, current_run_state),
                       new_state, zapi_enum_lookup(&RunState_lookup, new_state));
    // Setting the current state again is accepted and does nothing, so no table row is needed for
    // a state to itself.
    if (current_run_state == new_state) {
        return;
    }
    if (!runstate_valid_transitions[current_run_state][new_state]) {
        error_report("invalid runstate transition: '%s' -> '%s'",
                     zapi_enum_lookup(&RunState_lookup, current_run_state),
                     zapi_enum_lookup(&RunState_lookup, new_state));
        abort();
    }
    current_run_state = new_state;
}

RunState runstate_get(void)
{
    return current_run_state;
}

bool runstate_is_running(void)
{
    return runstate_check(RUN_STATE_RUNNING);
}

// Live means that the machine has not been stopped. A suspended guest counts, although its vCPUs
// are paused, and do_vm_stop relies on this to stop it properly.
bool runstate_is_live(RunState state)
{
    return state == RUN_STATE_RUNNING || state == RUN_STATE_SUSPENDED;
}

// Neither of these states has a row to RUNNING in the table, whereas a reset takes the machine to
// PRELAUNCH, which does.
bool runstate_needs_reset(void)
{
    return runstate_check(RUN_STATE_INTERNAL_ERROR) || runstate_check(RUN_STATE_SHUTDOWN);
}

void vm_set_suspended(bool suspended)
{
    vm_was_suspended = suspended;
}

bool vm_get_suspended(void)
{
    return vm_was_suspended;
}

// The caller owns the returned structure.
StatusInfo *zmp_query_status(Error **)
{
    StatusInfo *info = g_new0(StatusInfo, 1);
    info->running = runstate_is_running();
    info->status = current_run_state;
    return info;
}

// ---- Change-state handlers ------------------------------------------------

VMChangeStateEntry *zuvo_add_vm_change_state_handler_prio_full(VMChangeStateHandler *cb,
                                                               VMChangeStateHandler *prepare_cb,
                                                               VMChangeStateHandlerWithRet *cb_ret,
                                                               void *opaque, int priority)
{
    // The list owns the entry; the returned pointer serves as the handle for
    // zuvo_del_vm_change_state_handler, which frees it.
    VMChangeStateEntry *e = new VMChangeStateEntry();
    e->cb = cb;
    e->prepare_cb = prepare_cb;
    e->cb_ret = cb_ret;
    e->opaque = opaque;
    e->priority = priority;

    // Before the first entry of strictly greater priority: equal
    // priorities keep their registration order.
    VMChangeStateEntry *other;
    ZTAILQ_FOREACH(other, &vm_change_state_head, entries)
    {
        if (priority < other->priority) {
            ZTAILQ_INSERT_BEFORE(other, e, entries);
            return e;
        }
    }
    // No entry has a greater priority, or the list is empty.
    ZTAILQ_INSERT_TAIL(&vm_change_state_head, e, entries);
    return e;
}

VMChangeStateEntry *zuvo_add_vm_change_state_handler_prio(VMChangeStateHandler *cb, void *opaque,
                                                          int priority)
{
    return zuvo_add_vm_change_state_handler_prio_full(cb, nullptr, nullptr, opaque, priority);
}

VMChangeStateEntry *zuvo_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque)
{
    return zuvo_add_vm_change_state_handler_prio(cb, opaque, 0);
}

void zuvo_del_vm_change_state_handler(VMChangeStateEntry *e)
{
    if (!e) {
        return;
    }
    // A null entry has returned above, so an owner may pass a handle it never obtained.
    ZTAILQ_REMOVE(&vm_change_state_head, e, entries);
    delete e;
}

// Tells the handlers about a start or a stop in two full passes: all prepare callbacks run before
// the first main callback. A start goes from low to high priority and a stop from high to low, so
// what was started last is stopped first. Results are collected only on a stop.
int vm_state_notify(bool running, RunState state)
{
    VMChangeStateEntry *e, *next;
    int ret = 0;

    trace_vm_state_notify(running, state, zapi_enum_lookup(&RunState_lookup, state));
    if (running) {
        // The safe form of the loop fetches the next entry beforehand, so a callback may delete
        // its own entry.
        ZTAILQ_FOREACH_SAFE(e, &vm_change_state_head, entries, next)
        {
            if (e->prepare_cb) {
                e->prepare_cb(e->opaque, running, state);
            }
        }
        ZTAILQ_FOREACH_SAFE(e, &vm_change_state_head, entries, next)
        {
            // cb takes precedence: cb_ret is called only for an entry without cb.
            if (e->cb) {
                e->cb(e->opaque, running, state);
            } else if (e->cb_ret) {
                // The result is dropped here, as a start always returns 0.
                e->cb_ret(e->opaque, running, state);
            }
        }
        return 0;
    }
    ZTAILQ_FOREACH_REVERSE_SAFE(e, &vm_change_state_head, entries, next)
    {
        if (e->prepare_cb) {
            e->prepare_cb(e->opaque, running, state);
        }
    }
    ZTAILQ_FOREACH_REVERSE_SAFE(e, &vm_change_state_head, entries, next)
    {
        if (e->cb) {
            e->cb(e->opaque, running, state);
        } else if (e->cb_ret) {
            // Errors are combined bit by bit, so the sum says that something failed but not
            // reliably what: -5 and -28 combine to -1. Callers should only test for non-zero.
            ret |= e->cb_ret(e->opaque, running, state);
        }
    }
    return ret;
}

// ---- Starting and stopping ------------------------------------------------

// Drains and flushes every block device.  No request reaches a driver
// yet, so after the drain nothing is left to flush and nothing can fail.
static int block_drain_and_flush_all(void)
{
    bdrv_drain_all();
    return bdrv_flush_all();
}

// Stops a live machine and flushes the disks. The state changes first, then the clock ticks stop,
// then the vCPUs, and only then do the handlers run, so they see a machine that has come to rest.
// A machine already stopped skips all that and is only flushed.
static int do_vm_stop(RunState state, bool send_stop)
{
    int ret = 0;
    RunState oldstate = runstate_get();

    if (runstate_is_live(oldstate)) {
        // Recorded only on leaving a live state, so a second stop of a stopped machine does not
        // erase it.
        vm_was_suspended = (oldstate == RUN_STATE_SUSPENDED);
        runstate_set(state);
        cpu_disable_ticks();
        // A suspended machine has its vCPUs paused already, from when it was suspended or because
        // vm_start did not resume them.
        if (oldstate == RUN_STATE_RUNNING) {
            pause_all_vcpus();
        }
        ret = vm_state_notify(false, state);
        if (send_stop) {
            zapi_event_send_stop();
        }
    }
    int flush = block_drain_and_flush_all();
    ret |= flush;
    trace_vm_stop_flush_all(ret);
    return ret;
}

// Like vm_stop with the shutdown state, but without a stop event and without the detour for vCPU
// threads.
int vm_shutdown(void)
{
    return do_vm_stop(RUN_STATE_SHUTDOWN, false);
}

int vm_stop(RunState state)
{
    if (zuvo_in_vcpu_thread()) {
        // A vCPU never stops the machine itself: the main loop does, once
        // this vCPU has left guest code.
        zuvo_system_vmstop_request_prepare();
        // Hands the state to the main loop and releases the lock taken by the prepare call above.
        zuvo_system_vmstop_request(state);
        cpu_stop_current();
        // Zero only means that the stop has been posted; its real outcome is not known to this
        // caller.
        return 0;
    }
    return do_vm_stop(state, true);
}

int vm_prepare_start(bool step_pending)
{
    (void)step_pending; // no accelerator in this build prepares a resume
    RunState requested;

    // Takes a pending stop request out of the slot. Left there, it would stop the machine again
    // soon after this start.
    zuvo_vmstop_requested(&requested);
    if (runstate_is_running()) {
        // A stop was asked for while we were already running: report it and
        // the resume that cancels it, so that a client sees both.
        if (requested != RUN_STATE__MAX) {
            zapi_event_send_stop();
            zapi_event_send_resume();
        }
        // Non-zero keeps vm_start from resuming vCPUs that are running already.
        return -1;
    }

    zapi_event_send_resume();
    cpu_enable_ticks();
    // A guest that was suspended when it was stopped goes back to being suspended. The function
    // then returns 1, so vm_start leaves the vCPUs paused until a wake-up.
    RunState state = vm_was_suspended ? RUN_STATE_SUSPENDED : RUN_STATE_RUNNING;
    runstate_set(state);
    vm_state_notify(true, state);
    // Used up by this start; the next stop records it afresh.
    vm_was_suspended = false;
    return state == RUN_STATE_SUSPENDED;
}

void vm_start(void)
{
    // Only 0 means that the vCPUs should run: -1 stands for already running, 1 for suspended.
    if (!vm_prepare_start(false)) {
        resume_all_vcpus();
    }
}

// Re-enters a saved state. A live one goes through vm_start, where vm_was_suspended chooses
// between running and suspended; others are simply set and must be allowed by the table.
void vm_resume(RunState state)
{
    if (runstate_is_live(state)) {
        vm_start();
    } else {
        runstate_set(state);
    }
}

// Ends in STATE whether or not the machine is live. One that is stopped already just changes its
// label, without a stop event or handler calls.
int vm_stop_force_state(RunState state)
{
    if (runstate_is_live(runstate_get())) {
        return vm_stop(state);
    }
    runstate_set(state);
    // Report again a flush error an earlier stop may have had.
    int ret = block_drain_and_flush_all();
    trace_vm_stop_flush_all(ret);
    return ret;
}

void zuvo_system_vmstop_request_prepare(void)
{
    // Returns with the lock held. The matching zuvo_system_vmstop_request must follow on the same
    // thread, or others that touch the stop request block for good.
    zuvo_mutex_lock(&vmstop_lock);
}

void zuvo_system_vmstop_request(RunState state)
{
    vmstop_requested = state;
    zuvo_mutex_unlock(&vmstop_lock);
    // Called after the unlock, so the woken main loop does not have to wait for this thread to
    // release it.
    zuvo_notify_event();
}

// Reads and clears the request in one locked step, so each request is delivered once. *R is
// written in either case and is RUN_STATE__MAX when nothing was pending.
bool zuvo_vmstop_requested(RunState *r)
{
    zuvo_mutex_lock(&vmstop_lock);
    *r = vmstop_requested;
    vmstop_requested = RUN_STATE__MAX;
    zuvo_mutex_unlock(&vmstop_lock);
    return *r < RUN_STATE__MAX;
}

// ---- Requests -------------------------------------------------------------

ShutdownCause zuvo_shutdown_requested_get(void)
{
    // Only looks; the main loop is what consumes the request. The acquire pairs with the release
    // store in zuvo_system_shutdown_request.
    return ShutdownCause(zatomic_load_acquire(&shutdown_requested));
}

ShutdownCause zuvo_reset_requested_get(void)
{
    return reset_requested;
}

bool zuvo_force_shutdown_requested(void)
{
    return force_shutdown;
}

void zuvo_system_reset_request(ShutdownCause reason)
{
    // With the reboot action set to shutdown, a guest reboot ends the machine instead. A subsystem
    // reset is exempt and stays a reset.
    if (reboot_action == REBOOT_ACTION_SHUTDOWN && reason != SHUTDOWN_CAUSE_SUBSYSTEM_RESET) {
        zuvo_system_shutdown_request(reason);
    } else {
        // No confidential guest exists in this build, so vCPUs that cannot
        // be reset still get an ordinary reset request.
        reset_requested = reason;
    }
    // When the request comes from a vCPU, it should leave guest code so that it does not run on
    // past the point where it asked.
    cpu_stop_current();
    zuvo_notify_event();
}

void zuvo_system_shutdown_request(ShutdownCause reason)
{
    trace_zuvo_system_shutdown_request(reason);
    replay_shutdown_request(reason);
    if (replay_mode != REPLAY_MODE_NONE) {
        // A vCPU that asked for the shutdown (or replayed the asking) runs
        // nothing more: otherwise how far it gets before the main loop stops
        // the machine depends on the host's timing, and a replay would end
        // at another instruction count than its recording.
        cpu_stop_current();
    }
    // The release store publishes what callers wrote beforehand, such as the exit code or the
    // signal and its sender, so a reader that sees the cause sees those too.
    zatomic_store_release(&shutdown_requested, int(reason));
    if (reason == SHUTDOWN_CAUSE_HOST_ZMP_QUIT) {
        force_shutdown = true;
    }
    zuvo_notify_event();
}

// Set by a shutdown request that the shutdown action "pause" must not hold;
// the main loop takes it with the request.
static bool shutdown_unheld;

void zuvo_system_forced_shutdown_request(ShutdownCause reason)
{
    // Both flags are set before the request is posted, so the main loop cannot take the request
    // without them.
    force_shutdown = true;
    shutdown_unheld = true;
    zuvo_system_shutdown_request(reason);
}

void zuvo_system_shutdown_request_with_code(ShutdownCause reason, int exit_code)
{
    // Stored first, because the main loop may pick up the request as soon as it is posted. A code
    // of 0 is treated there like no code at all.
    shutdown_exit_code = exit_code;
    zuvo_system_shutdown_request(reason);
}

void zuvo_system_killed(int signal, pid_t pid)
{
    shutdown_signal = signal;
    shutdown_pid = pid;
    // Overrides a configured "pause", so a termination signal ends the process instead of leaving
    // a stopped machine behind. The setting is not restored.
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
    force_shutdown = true;
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_SIGNAL);
}

void zuvo_system_powerdown_request(void)
{
    trace_zuvo_system_powerdown_request();
    powerdown_requested = 1;
    zuvo_notify_event();
}

void zuvo_system_suspend_request(void)
{
    // A suspended guest cannot be suspended again, so the repeat is dropped silently.
    if (runstate_check(RUN_STATE_SUSPENDED)) {
        return;
    }
    suspend_requested = 1;
    cpu_stop_current();
    zuvo_notify_event();
}

// Moves a suspended guest back to running and leaves the notifiers, the vCPUs and the event to the
// main loop. Asking while the guest is not suspended is an error.
void zuvo_system_wakeup_request(WakeupReason reason, Error **errp)
{
    trace_system_wakeup_request(reason);
    if (!runstate_check(RUN_STATE_SUSPENDED)) {
        error_setg(errp, "Unable to wake up: guest is not in suspended state");
        return;
    }
    // A reason that has been switched off is ignored without an error, so the caller cannot tell
    // from errp that nothing happened.
    if (!(wakeup_reason_mask & (1u << reason))) {
        return;
    }
    // The state changes at once, so a second wake-up before the main loop has acted fails the
    // suspended check above.
    runstate_set(RUN_STATE_RUNNING);
    wakeup_reason = reason;
    zuvo_notify_event();
}

void zuvo_system_wakeup_enable(WakeupReason reason, bool enabled)
{
    if (enabled) {
        // The reason is used as a bit number in a 32-bit mask, so it must stay below 32.
        wakeup_reason_mask |= (1u << reason);
    } else {
        wakeup_reason_mask &= ~(1u << reason);
    }
}

void zuvo_register_wakeup_support(void)
{
    wakeup_suspend_enabled = true;
}

bool zuvo_wakeup_suspend_enabled(void)
{
    return wakeup_suspend_enabled;
}

void zuvo_system_debug_request(void)
{
    debug_requested = 1;
    zuvo_notify_event();
}

void zuvo_register_powerdown_notifier(Notifier *notifier)
{
    notifier_list_add(&powerdown_notifiers, notifier);
}

void zuvo_register_suspend_notifier(Notifier *notifier)
{
    notifier_list_add(&suspend_notifiers, notifier);
}

void zuvo_register_wakeup_notifier(Notifier *notifier)
{
    notifier_list_add(&wakeup_notifiers, notifier);
}

void zuvo_register_shutdown_notifier(Notifier *notifier)
{
    notifier_list_add(&shutdown_notifiers, notifier);
}

// ---- The machine ----------------------------------------------------------

// Resets every device: through the board's own reset where it has one,
// else the whole reset tree (the registered handlers, ROM images among them).
static void reset_all_devices(ResetType type)
{
    // There may be no machine yet, in which case the reset tree is used.
    MachineClass *mc = current_machine ? MACHINE_GET_CLASS(current_machine) : nullptr;
    if (mc && mc->reset) {
        mc->reset(current_machine, type);
    } else {
        zuvo_devices_reset(type);
    }
}

// Resets the whole machine and is called by the main loop with the vCPUs paused. Loading a
// snapshot uses its own reset type and sends no event; other causes do a cold reset.
void zuvo_system_reset(ShutdownCause reason)
{
    cpu_synchronize_all_states();
    if (reason == SHUTDOWN_CAUSE_SNAPSHOT_LOAD) {
        reset_all_devices(RESET_TYPE_SNAPSHOT_LOAD);
    } else {
        // The translator's vCPUs are always resettable, so no guest state
        // needs rebuilding before the reset.
        reset_all_devices(RESET_TYPE_COLD);
        // Resets without a cause and subsystem resets are not announced to clients.
        if (reason != SHUTDOWN_CAUSE_NONE && reason != SHUTDOWN_CAUSE_SUBSYSTEM_RESET) {
            // The flag is true for causes numbered above SHUTDOWN_CAUSE_HOST_UI, so the place of a
            // new cause in the enumeration decides how it is reported.
            zapi_event_send_reset(reason > SHUTDOWN_CAUSE_HOST_UI, reason);
        }
    }
    if (cpus_are_resettable()) {
        cpu_synchronize_all_post_reset();
    }
    // A machine that was suspended before the reset must start in the running state afterwards.
    vm_set_suspended(false);
}

// Accepts the characters from space (32) to tilde (126). A line feed or a byte outside ASCII makes
// the whole message unprintable; an empty one passes.
static bool tdx_message_printable(const char *msg)
{
    for (const char *p = msg; *p; p++) {
        if (*p < 32 || *p > 126) {
            return false;
        }
    }
    return true;
}

static void log_panic_information(const GuestPanicInformation *info)
{
    switch (info->type) {
    case GUEST_PANIC_INFORMATION_TYPE_HYPER_V: {
        const GuestPanicInformationHyperV &h = info->u.hyper_v;
        zuvo_log_mask(LOG_GUEST_ERROR, "\nHV crash parameters: (%#llx %#llx %#llx %#llx %#llx)\n",
                      (unsigned long long)h.arg1, (unsigned long long)h.arg2,
                      (unsigned long long)h.arg3, (unsigned long long)h.arg4,
                      (unsigned long long)h.arg5);
        break;
    }
    case GUEST_PANIC_INFORMATION_TYPE_S390: {
        const GuestPanicInformationS390 &s = info->u.s390;
        zuvo_log_mask(LOG_GUEST_ERROR, " on cpu %d: %s\nPSW: 0x%016llx 0x%016llx\n", s.core,
                      zapi_enum_lookup(&S390CrashReason_lookup, s.reason),
                      (unsigned long long)s.psw_mask, (unsigned long long)s.psw_addr);
        break;
    }
    case GUEST_PANIC_INFORMATION_TYPE_TDX: {
        const GuestPanicInformationTdx &t = info->u.tdx;
        const char *msg = t.message ? t.message : "";
        char *shown;
        if (tdx_message_printable(msg)) {
            shown = g_strdup(msg);
        } else {
            // Each byte becomes two hex digits, so "A" followed by a line feed is shown as 410a.
            // This keeps control characters from the guest out of the log.
            GString *hex = g_string_new(nullptr);
            for (const char *p = msg; *p; p++) {
                g_string_append_printf(hex, "%02x", (unsigned char)*p);
            }
            shown = g_string_free(hex, FALSE);
        }
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "\nTDX guest reports fatal error. error code: 0x%x error message:\"%s\"\n",
                      t.error_code, shown);
        // Both branches allocate the text, so one release covers them.
        g_free(shown);
        // The page address is optional and is logged only when the guest supplied it.
        if (t.has_gpa) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "Additional error information can be found at gpa page: 0x%llx\n",
                          (unsigned long long)t.gpa);
        }
        break;
    }
    case GUEST_PANIC_INFORMATION_TYPE_SEV:
        zuvo_log_mask(LOG_GUEST_ERROR, "SEV termination (reason set: %d code: %d)", info->u.sev.set,
                      info->u.sev.code);
        break;
    default:
        break;
    }
}

static void panic_stop(GuestPanicAction action, GuestPanicInformation *info)
{
    zapi_event_send_guest_panicked(action, info);
    // On a vCPU thread this only posts the stop, and the main loop carries it out.
    vm_stop(RUN_STATE_GUEST_PANICKED);
}

// Reacts to a guest crash as the panic and shutdown actions say: stop, stop and shut down, or just
// report. It takes ownership of INFO, which may be null, and frees it, so a caller must not use it
// afterwards.
void zuvo_system_guest_panicked(GuestPanicInformation *info)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "Guest crashed");
    if (current_cpu) {
        current_cpu->crash_occurred = true;
    }
    switch (panic_action) {
    case PANIC_ACTION_PAUSE:
        panic_stop(GUEST_PANIC_ACTION_PAUSE, info);
        break;
    case PANIC_ACTION_SHUTDOWN:
        // A shutdown action of "pause" also applies to a panic: the machine is stopped for
        // inspection and no shutdown is requested.
        if (shutdown_action == SHUTDOWN_ACTION_PAUSE) {
            panic_stop(GUEST_PANIC_ACTION_PAUSE, info);
            break;
        }
        panic_stop(GUEST_PANIC_ACTION_POWEROFF, info);
        zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_PANIC);
        break;
    case PANIC_ACTION_EXIT_FAILURE:
        // Same steps as a shutdown after a panic; the failing exit status is chosen later, in
        // main_loop_should_exit.
        panic_stop(GUEST_PANIC_ACTION_POWEROFF, info);
        zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_PANIC);
        break;
    default:
        // The guest is left running, and clients just get the event.
        zapi_event_send_guest_panicked(GUEST_PANIC_ACTION_RUN, info);
        break;
    }
    // Done last because the events sent above still read INFO.
    if (info) {
        log_panic_information(info);
        zapi_free_GuestPanicInformation(info);
    }
}

// The guest handles this crash itself, so it is reported and the machine keeps running. INFO is
// freed here.
void zuvo_system_guest_crashloaded(GuestPanicInformation *info)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "Guest crash loaded");
    zapi_event_send_guest_crashloaded(GUEST_PANIC_ACTION_RUN, info);
    zapi_free_GuestPanicInformation(info);
}

void zuvo_system_guest_pvshutdown(void)
{
    zapi_event_send_guest_pvshutdown();
    zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
}

// Changes only the actions whose flag is given and leaves the others as they were.
void zmp_set_action(bool has_reboot, RebootAction reboot, bool has_shutdown,
                    ShutdownAction shutdown, bool has_panic, PanicAction panic, bool has_watchdog,
                    WatchdogAction watchdog, Error **errp)
{
    if (has_reboot) {
        reboot_action = reboot;
    }
    if (has_panic) {
        panic_action = panic;
    }
    if (has_watchdog) {
        // An error here goes to the caller through errp and does not hold back the shutdown action
        // below.
        zmp_watchdog_set_action(watchdog, errp);
    }
    if (has_shutdown) {
        shutdown_action = shutdown;
    }
}

// ---- The main loop --------------------------------------------------------

static void report_kill(void)
{
    // A test-protocol driver kills us on purpose; this build has none.
    if (!shutdown_signal) {
        // The shutdown did not come from a signal, so there is nothing to report.
        return;
    }
    if (shutdown_pid == 0) {
        error_report("terminating on signal %d", shutdown_signal);
    } else {
        char *name = nullptr;
        char *path = g_strdup_printf("/proc/%lld/comm", (long long)shutdown_pid);
        if (g_file_get_contents(path, &name, nullptr, nullptr)) {
            // The name in that file ends with a line feed, which would break the message. If the
            // file cannot be read, NAME stays null and the fallback text is printed.
            g_strchomp(name);
        }
        g_free(path);
        error_report("terminating on signal %d from pid %lld (%s)", shutdown_signal,
                     (long long)shutdown_pid, name ? name : "<unknown process>");
        g_free(name);
    }
    // Cleared so that a later shutdown with another cause is not blamed on this signal.
    shutdown_signal = 0;
}

// Handles the pending requests in a fixed order: debug stop, suspend, shutdown, reset, wake-up,
// power button, stop. It returns true only for a shutdown that is to end the process, with the
// exit code in *STATUS; requests further down are then left untouched.
bool main_loop_should_exit(int *status)
{
    RunState r;
    ShutdownCause request;

    if (debug_requested) {
        debug_requested = 0;
        vm_stop(RUN_STATE_DEBUG);
    }
    // If the checkpoint is refused, the request stays pending and is tried again on a later pass.
    if (suspend_requested && replay_checkpoint(CHECKPOINT_SUSPEND_REQUESTED)) {
        suspend_requested = 0;
        pause_all_vcpus();
        notifier_list_notify(&suspend_notifiers, nullptr);
        // The suspend notifiers have run by now, with the vCPUs paused, while the state was still
        // the old one.
        runstate_set(RUN_STATE_SUSPENDED);
        zapi_event_send_suspend();
    }
    // Fetches and clears in one step, so a request posted right after is kept for the next pass
    // and not wiped out.
    request = ShutdownCause(zatomic_xchg(&shutdown_requested, 0));
    if (request) {
        report_kill();
        zapi_event_send_shutdown(request > SHUTDOWN_CAUSE_HOST_UI, request);
        notifier_list_notify(&shutdown_notifiers, &request);
        // Taken with each shutdown request, so a forced one does not affect later ones.
        bool unheld = std::exchange(shutdown_unheld, false);
        if (shutdown_action != SHUTDOWN_ACTION_PAUSE || unheld) {
            // A non-zero code wins over the other rules. Otherwise a guest panic gives a failure
            // status if the panic action asks for it, and the rest counts as success.
            if (shutdown_exit_code) {
                *status = shutdown_exit_code;
            } else if (request == SHUTDOWN_CAUSE_GUEST_PANIC &&
                       panic_action == PANIC_ACTION_EXIT_FAILURE) {
                *status = EXIT_FAILURE;
            } else {
                *status = EXIT_SUCCESS;
            }
            return true;
        }
        // With the "pause" action the machine is only stopped; the loop carries on, and a later
        // reset can make it startable again.
        vm_stop(RUN_STATE_SHUTDOWN);
    }
    request = reset_requested;
    if (request && replay_checkpoint(CHECKPOINT_RESET_REQUESTED)) {
        // Cleared before the reset runs, so a reset asked for meanwhile is not lost.
        reset_requested = SHUTDOWN_CAUSE_NONE;
        pause_all_vcpus();
        zuvo_system_reset(request);
        resume_all_vcpus();
        // A machine that was stopped goes to PRELAUNCH. After a shutdown this is what makes a
        // restart possible: the table normally has no row from SHUTDOWN to RUNNING, but one from
        // PRELAUNCH.
        if (!runstate_check(RUN_STATE_RUNNING) && !runstate_check(RUN_STATE_INMIGRATE) &&
            !runstate_check(RUN_STATE_FINISH_MIGRATE)) {
            runstate_set(RUN_STATE_PRELAUNCH);
        }
    }
    // The state is already RUNNING, set by the request. The vCPUs are held while the notifiers
    // bring devices back, and are let go afterwards.
    if (wakeup_reason != ZUVO_WAKEUP_REASON_NONE) {
        pause_all_vcpus();
        // No machine class with a wake-up hook exists in this build.
        notifier_list_notify(&wakeup_notifiers, &wakeup_reason);
        wakeup_reason = ZUVO_WAKEUP_REASON_NONE;
        resume_all_vcpus();
        zapi_event_send_wakeup();
    }
    if (powerdown_requested) {
        powerdown_requested = 0;
        zapi_event_send_powerdown();
        notifier_list_notify(&powerdown_notifiers, nullptr);
    }
    // Carries out stops posted from other threads, among them those of vCPUs that called vm_stop.
    if (zuvo_vmstop_requested(&r)) {
        vm_stop(r);
    }
    return false;
}

int zuvo_main_loop(void)
{
    int status = EXIT_SUCCESS;
    // Requests are checked before each wait, so one made before the loop started is acted on
    // without waiting for an event.
    while (!main_loop_should_exit(&status)) {
        main_loop_wait(false);
    }
    return status;
}

void zuvo_add_exit_notifier(Notifier *notify)
{
    notifier_list_add(&exit_notifiers, notify);
}

void zuvo_remove_exit_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

void zuvo_run_exit_notifiers(void)
{
    // The process may exit with or without the BZL held by this thread. It is taken only where it
    // is missing, and then given back.
    if (bzl_locked()) {
        notifier_list_notify(&exit_notifiers, nullptr);
        return;
    }
    bzl_lock();
    notifier_list_notify(&exit_notifiers, nullptr);
    bzl_unlock();
}

// ---- Start-up and cleanup -------------------------------------------------

void zuvo_init_subsystems(void)
{
    os_set_line_buffering();
    module_call_init(MODULE_INIT_TRACE);
    zuvo_init_cpu_list();
    zuvo_init_cpu_loop();
    // Still held when this function returns, so the rest of start-up runs under it.
    bzl_lock();
    // Registered with atexit so that the notifiers also run when some error path calls exit
    // directly.
    atexit(zuvo_run_exit_notifiers);
    module_call_init(MODULE_INIT_ZOM);
    // The CPU types of the one target.
    x86_cpu_register_types();
    module_call_init(MODULE_INIT_MIGRATION);
    // Has to come before the first change of state, which would otherwise find an empty table and
    // abort.
    runstate_init();
    // vmstop_lock is statically initialised.  Migration and the monitor
    // have no global state to set up in this build.
    bdrv_init_with_whitelist();
    Error *err = nullptr;
    if (zcrypto_init(&err) < 0) {
        error_reportf_err(err, "cannot initialize crypto: ");
        exit(1);
    }
    os_setup_early_signal_handling();
    if (socket_init() < 0) {
        error_report("cannot initialize sockets");
        exit(EXIT_FAILURE);
    }
}

namespace
{
// Null unless someone wants to follow the order of the steps.
void (*cleanup_observer)(const char *step);

// The name is what the observer is told; the function does the work and gets the exit status.
struct CleanupStep {
    const char *name;
    void (*run)(int status);
};

void cleanup_vm_shutdown(int)
{
    vm_shutdown();
}

void cleanup_user_objects(int)
{
    user_creatable_cleanup();
}

// The steps of subsystems not in this build have nothing to close; they
// keep their place so that the order stays visible where they will go.
void cleanup_nothing_yet(int) {}

// Run from top to bottom, and the order matters. The machine is stopped before the block layer is
// drained, jobs are cancelled while it is drained, and only then are the block devices closed. The
// objects created by the user go last, after the subsystems that may still use them.
constexpr CleanupStep cleanup_steps[] = {
    {"gdb_exit", cleanup_nothing_yet},
    {"migration_shutdown", [](int) { migration_shutdown(); }},
    {"blk_exp_close_all", [](int) { blk_exp_close_all(); }},
    {"vm_shutdown", cleanup_vm_shutdown},
    {"replay_finish", [](int) { replay_finish(); }},
    {"bdrv_drain_all_begin", [](int) { bdrv_drain_all_begin(); }},
    {"job_cancel_sync_all", [](int) { job_cancel_sync_all(); }},
    {"bdrv_close_all", [](int) { bdrv_close_all(); }},
    {"net_cleanup", [](int) { net_cleanup(); }},
    {"audio_cleanup", [](int) { audio_cleanup(); }},
    {"monitor_cleanup", [](int) { monitor_cleanup(); }},
    {"zuvo_chr_cleanup", cleanup_nothing_yet},
    {"zuvo_display_cleanup", [](int) { zuvo_display_cleanup(); }},
    {"user_creatable_cleanup", cleanup_user_objects},
};
} // namespace

void zuvo_cleanup_set_observer(void (*observer)(const char *step))
{
    // There is one observer: setting another replaces it, and null turns it off.
    cleanup_observer = observer;
}

void zuvo_cleanup(int status)
{
    for (const CleanupStep &step : cleanup_steps) {
        if (cleanup_observer) {
            // Called before the step, so the last name reported is the step that was running if
            // cleanup hangs.
            cleanup_observer(step.name);
        }
        step.run(status);
    }
}
